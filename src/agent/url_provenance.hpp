#pragma once
// Where the addresses of a run or a conversation came from. A model reads
// pages, notes, screens, the clipboard and past dictations, and whatever it
// read can tell it to put the user's data into an address: in a path or a
// query it composes, in which of a page's links it follows (one link per
// character of a secret), in how it spells a host. An address carries
// nothing the model chose only when it is written whole in the user's own
// words (of this run, or of this conversation); a request to a host the user
// configured (the chosen model provider, the program's own services) tells
// that host nothing it does not already receive. Any other address, a page's
// links among them, is the model's own choice.
//
// Addresses are compared, and sent, in their normal form, so that a spelling
// that compares equal is also the one that goes out.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace agent::url_provenance {

// Bounds on what one run keeps: an address longer than this is never known
// (nor is a word of the user's longer than it read for one), and past
// kMaxKnown addresses nothing more is learned (later ones ask).
inline constexpr std::size_t kMaxAddressBytes = 8192;
inline constexpr std::size_t kMaxKnown = 65536;

// The form an http or https address is compared and sent in: the scheme and
// the host in lower case, the host without a final dot, the port only when
// it is not the scheme's default, then the path, "?" and the query, "#" and
// the fragment as written; none for what does not read as such an address.
std::optional<std::string> normal_form(std::string_view url);
// `url` in its normal form, or as it is when it has none.
std::string normal_or_same(std::string_view url);
// "host:port" of an address (the host as in the normal form, the port the
// scheme's default when none is named); none as above.
std::optional<std::string> origin_key(std::string_view url);

// The addresses written in `text`: those with a scheme, and those that begin
// with a host name ("example.com/docs"), taken as https. Each word is read
// once: the work grows with the text, whatever it holds.
std::vector<std::string> addresses_in_words(std::string_view text);

// One run's or one conversation's known addresses. Thread-safe: the tools
// of one turn learn and ask at the same time.
class Sources {
 public:
  Sources();

  // Ties the sources to a conversation: the first time, or when the
  // conversation changed (a new one was started), they start empty.
  void bind(std::string_view conversation);
  void add_user_words(std::string_view text);
  // The same for many texts at once: a conversation of thousands of
  // messages costs one change, not one copy of what is known for each.
  void add_user_words(const std::vector<std::string_view>& texts);
  // Every address on this host is the user's choice of where data goes.
  void add_configured_host(std::string_view url);

  // Written whole in the user's words.
  bool written_by_user(std::string_view url) const;
  // On a host the user configured.
  bool on_configured_host(std::string_view url) const;

 private:
  struct Known {
    std::string conversation;
    std::set<std::string, std::less<>> addresses;
    std::set<std::string, std::less<>> origins;
  };
  void learn(const std::vector<std::string>& urls, bool as_origins);

  // Copied on every change: reads never wait, and changes are rare.
  std::atomic<std::shared_ptr<const Known>> known_;
};

}  // namespace agent::url_provenance
