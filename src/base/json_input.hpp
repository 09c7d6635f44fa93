#pragma once
// Reading JSON text that comes from outside the process (page messages, later
// launches, stored files, model files, service replies) within limits: a size
// cap per source, checked before anything is read, and a nesting limit,
// enforced while the text is read, before anything recursive (writing it back,
// copying, destroying a tree) can touch it. Over either limit the reader
// answers with an error and nothing else happens.
//
// Every reader of outside JSON goes through here, either to a tree of the JSON
// library (`parse`) or event by event into its own structure (`read_events`),
// which keeps its memory near the size of its input.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace json_input {

// The 128th nested array or object is refused; 127 levels are read.
inline constexpr int kMaxDepth = 128;

struct Limits {
  std::size_t max_bytes = 0;
  int max_depth = kMaxDepth;
  // Zero bytes after the value are taken as no text: a crash can leave a
  // file's end zero-filled. Only readers of such files ask for it
  // (`crash_cut`); anywhere else a NUL byte after the value is refused.
  bool zero_filled_tail = false;
};

// The limits of a file a crash can cut, as `limits` are but for its end.
constexpr Limits crash_cut(Limits limits) {
  limits.zero_filled_tail = true;
  return limits;
}

// Size caps by source: far above the largest legitimate input, so that only a
// broken or hostile one meets them.
// A page message: a knowledge-asset upload chunk is 5,592,412 base64
// characters, a pasted chat image can be larger.
inline constexpr Limits kPageMessage{16u << 20};
// A later launch's arguments.
inline constexpr Limits kInstanceRequest{1u << 20};
// config.json and its backups (a real one holds tens of kilobytes).
inline constexpr Limits kConfigFile{4u << 20};
// dictionary.json: tens of thousands of entries.
inline constexpr Limits kDictionaryFile{16u << 20};
// Small state files (app_state.json).
inline constexpr Limits kStateFile{64u << 10};
// A model's vocabulary (tokens.json, tokens.txt, vocab.txt; the real ones are
// well under a megabyte).
inline constexpr Limits kVocabulary{16u << 20};
// The transcription history (transcriptions.json: thousands of records with
// their processing steps) and the memory's write-history logs.
inline constexpr Limits kHistoryFile{256u << 20};
// How much deeper than a model's reply a run record may hold one of its
// values: a request is the record's third level, and a request body holds a
// tool call's arguments six levels further in (Gemini's parts), with room to
// spare.
inline constexpr int kRunRecordNesting = 16;
// An agent run record: every model request in it holds the conversation up
// to that request. What the program accepted from a reply it can read back.
inline constexpr Limits kRunRecord{256u << 20, kMaxDepth + kRunRecordNesting};
// The chat's saved conversation: pictures sent in it are kept inline as
// base64, and a tool call's arguments stand five levels in (the session, its
// messages, a message, its content, the block).
inline constexpr Limits kChatSession{512u << 20, kMaxDepth + 5};
// A memory note, a skill or a skill's state file.
inline constexpr Limits kMemoryFile{16u << 20};
// A JSON reply of a network service or the update server.
inline constexpr Limits kServiceReply{32u << 20};
// JSON the program wrote itself and reads again (an answer or an event on its
// way to a page): no size cap, and as deep as the deepest it writes (a run
// record, shown in the trace viewer).
inline constexpr Limits kOwnJson{std::numeric_limits<std::size_t>::max(), kRunRecord.max_depth};

inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// "too large: {} bytes (at most {})" when `size` is over the cap.
Status check_size(std::size_t size, const Limits& limits);

// Line and column (both from 1) of byte `offset` of `text`.
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};
Position position_of(std::string_view text, std::size_t offset);

// What a streaming reader sees of one JSON text, in order. The nesting of the
// begin/end calls never reaches the limit. A handler returning false stops the
// reading; `refuse` does that with the reader's own error text.
class Events {
 public:
  virtual ~Events() = default;
  virtual bool null() = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool integer(std::int64_t value) = 0;  // negative integers
  virtual bool unsigned_integer(std::uint64_t value) = 0;
  // `text` is the number as written (an integer beyond 64 bits arrives here too).
  virtual bool floating(double value, std::string_view text) = 0;
  // The value and the key may be moved from.
  virtual bool string(std::string& value) = 0;
  virtual bool key(std::string& key) = 0;
  virtual bool begin_object() = 0;
  virtual bool end_object() = 0;
  virtual bool begin_array() = 0;
  virtual bool end_array() = 0;

  const std::string& refusal() const { return refusal_; }

 protected:
  bool refuse(std::string why) {
    refusal_ = std::move(why);
    return false;
  }

 private:
  std::string refusal_;
};

// Accepts every event: a reader derives from it and overrides what it looks at.
class AcceptAll : public Events {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool integer(std::int64_t) override { return true; }
  bool unsigned_integer(std::uint64_t) override { return true; }
  bool floating(double, std::string_view) override { return true; }
  bool string(std::string&) override { return true; }
  bool key(std::string&) override { return true; }
  bool begin_object() override { return true; }
  bool end_object() override { return true; }
  bool begin_array() override { return true; }
  bool end_array() override { return true; }
};

// Reads exactly one JSON value (white space around it; with
// `zero_filled_tail`, zero bytes after it). Fails with the size
// cap's text, the nesting limit's "recursion limit exceeded at line {} column
// {}", the JSON library's syntax error, or the handler's refusal.
Status read_events(std::string_view text, const Limits& limits, Events& events);

// Writes the events it receives back as compact JSON text: no white space,
// strings with the usual escapes and UTF-8 left as it is, numbers with a
// fraction or exponent as they were written.
class CompactWriter : public Events {
 public:
  // `for_script`: also escapes U+2028 and U+2029, which end a line in older
  // script engines, so the text can stand inside a script.
  explicit CompactWriter(std::string& out, bool for_script = false) : out_(out), for_script_(for_script) {}

  bool null() override;
  bool boolean(bool value) override;
  bool integer(std::int64_t value) override;
  bool unsigned_integer(std::uint64_t value) override;
  bool floating(double value, std::string_view text) override;
  bool string(std::string& value) override;
  bool key(std::string& key) override;
  bool begin_object() override;
  bool end_object() override;
  bool begin_array() override;
  bool end_array() override;

 private:
  void separate();
  void quoted(std::string_view text);

  std::string& out_;
  bool for_script_;
  bool need_comma_ = false;
};

// The JSON form of one byte below 0x80 inside a string: the short escapes,
// \u00XX for the other control characters, else the byte itself.
void append_escaped_ascii(std::string& out, unsigned char c);

// A JSON string literal of `text`: invalid UTF-8 becomes U+FFFD.
std::string quote(std::string_view text, bool for_script = false);

// Checks `text` and rewrites it compactly (CompactWriter) without building a tree.
Result<std::string> compact(std::string_view text, const Limits& limits, bool for_script = false);

// Builds a tree of the JSON library from the events it is given, as `parse`
// does; a reader that takes some values aside hands it the others.
class TreeBuilder final : public Events {
 public:
  explicit TreeBuilder(nlohmann::json& root);
  ~TreeBuilder() override;

  bool null() override;
  bool boolean(bool value) override;
  bool integer(std::int64_t value) override;
  bool unsigned_integer(std::uint64_t value) override;
  bool floating(double value, std::string_view text) override;
  bool string(std::string& value) override;
  bool key(std::string& key) override;
  bool begin_object() override;
  bool end_object() override;
  bool begin_array() override;
  bool end_array() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A tree of the JSON library, for readers that need one. Repeated keys keep
// the last value, as the library's own reader does. The tree costs several
// times the text; readers of large inputs use `read_events` instead.
Result<nlohmann::json> parse(std::string_view text, const Limits& limits);
Result<nlohmann::ordered_json> parse_ordered(std::string_view text, const Limits& limits);

}  // namespace json_input
