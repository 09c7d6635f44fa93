#pragma once
// The arguments of a command: the call's payload (a JSON object keyed by the
// arguments' camelCase names, or a raw byte body), one reader per argument
// type, and the dispatch's decoding error texts. Thread-safe: pure functions
// and immutable payloads.
#include <any>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/json_node.hpp"

namespace commands::args {

enum class Type {
  String,
  Boolean,
  UnsignedInteger,   // 0 ..= 2^64 - 1
  SignedInteger,     // -2^63 ..= 2^63 - 1
  Unsigned32,        // 0 ..= 2^32 - 1
  StringArray,
  ByteArray,         // integers 0 ..= 255, read aside while parsing
  Configuration,     // config::AppConfig, as config.json holds it
  MouseTrigger,      // config::mouse_trigger_config::MouseTriggerConfig
  Skill,             // config::skills::SkillEntry, all six fields required
  DictionaryEntries, // std::vector<config::DictionaryEntry>
  ChatAttachments,   // an array of objects (config::json::Node)
  TokenUsage,        // config::TokenUsage
  FocusInfo,         // config::FocusInfo
  MemoryType,        // memory::storage::MemoryType by name
  SkillScope,        // config::skills::SkillScope by name
  AssetSource,       // memory::assets::KnowledgeAssetUploadSource by name
  AnyJson,           // any value (config::json::Node)
  // Supplied by the dispatch from the shell's managed state, never read from
  // the payload; their place in a row is their place in the decoding order.
  State,             // config::AppState
  Pending,           // PendingUpdate
};

// One argument of a command row.
struct Spec {
  std::string_view key;  // camelCase payload key; the parameter name for State and Pending
  Type type = Type::String;
  bool optional = false;
};

bool is_context(Type type);
// The words of the table test and of the log ("string", "configuration object", ...).
std::string_view type_name(Type type);

// --- texts of the dispatch ---
std::string invalid_args(std::string_view key, std::string_view command, std::string_view inner);
std::string missing_required_key(std::string_view command, std::string_view key);
std::string bytes_payload_used(std::string_view command, std::string_view key);
std::string not_managed(std::string_view field, std::string_view command);

// A call's payload. Built once per call; read-only afterwards.
class Payload {
 public:
  // `byte_keys`: top-level keys whose arrays of byte values are collected
  // straight into bytes, never into a JSON tree (a recording would take a
  // hundred times its size there).
  static Payload parse(std::string_view text, bool raw_bytes, const std::vector<std::string_view>& byte_keys);

  // The keyed argument's value: an empty `std::any` for an absent optional
  // argument, else the value of the type the row names (see Type). The error
  // is the whole "invalid args" text.
  Result<std::any> read(std::string_view command, const Spec& spec) const;

  // A payload that is neither a JSON object nor a raw body: refused at the
  // first keyed argument.
  bool malformed() const { return malformed_; }

 private:
  class Reader;
  struct ByteArray {
    std::vector<unsigned char> bytes;
    std::optional<std::string> error;  // the first element that is no byte
  };

  bool raw_bytes_ = false;
  bool malformed_ = false;
  config::json::Node object_;
  std::map<std::string, ByteArray, std::less<>> byte_arrays_;
};

}  // namespace commands::args
