#pragma once
// Where the addresses of a run or a conversation came from. A model reads
// pages, notes, screens, the clipboard and past dictations, and whatever it
// read can tell it to put the user's data into an address. An address
// carries nothing the model composed only when it is one of these:
// - written in the user's own words (of this run, or of this conversation);
// - a link of a page fetched in this run or conversation by a request that
//   itself carried nothing the model composed (such a page cannot know the
//   user's data in advance), or where a server sent such a request on;
// - on a host the user configured (the chosen model provider, the program's
//   own services).
// Any other address, whatever its host, is the model's own composition.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace agent::url_provenance {

// Bounds on what one run keeps: an address longer than this is never known,
// a page gives at most kMaxLinksPerPage links, and past kMaxKnown addresses
// nothing more is learned (later ones ask).
inline constexpr std::size_t kMaxAddressBytes = 8192;
inline constexpr std::size_t kMaxLinksPerPage = 4096;
inline constexpr std::size_t kMaxKnown = 65536;

// The form addresses are compared in: the host in lower case, the port (the
// scheme's default when none is named), the path, "?" and the query, "#" and
// the fragment; none for what does not read as an http or https address.
std::optional<std::string> address_key(std::string_view url);
// "host:port" of an address; none as above.
std::optional<std::string> origin_key(std::string_view url);

// The addresses written in `text`: those with a scheme, and those that begin
// with a host name ("example.com/docs"), taken as https.
std::vector<std::string> addresses_in_words(std::string_view text);
// The links of a page (its href values), read against `base_url`, the
// page's own address; http and https only, at most kMaxLinksPerPage.
std::vector<std::string> page_links(std::string_view html, std::string_view base_url);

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
  // An address a server gave of itself (a redirect's target) for a request
  // that carried nothing the model composed.
  void add_address(std::string_view url);
  // A page fetched by such a request: its address and its links.
  void add_page(std::string_view url, std::string_view html);
  // Every address on this host is the user's choice.
  void add_configured_host(std::string_view url);

  bool composed_by_model(std::string_view url) const;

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
