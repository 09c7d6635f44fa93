#include "commands/args.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json_input.hpp"
#include "config/app_config.hpp"
#include "config/companion_records.hpp"
#include "config/focus_info.hpp"
#include "config/history_records.hpp"
#include "config/json_reader.hpp"
#include "config/mouse_trigger_config.hpp"
#include "config/record.hpp"
#include "config/skills/skills.hpp"
#include "memory/assets.hpp"
#include "memory/storage.hpp"

namespace commands::args {

namespace {

namespace json = config::json;
namespace record = config::record;

// The first wrong element of a byte array, in the JSON reader's words.
std::string byte_fault(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return fmt::format("invalid value: integer `{}`, expected u8", v.get<std::uint64_t>());
  if (v.is_number_integer()) return fmt::format("invalid value: integer `{}`, expected u8", v.get<std::int64_t>());
  if (v.is_number_float()) return fmt::format("invalid type: floating point `{}`, expected u8", v.get<double>());
  return fmt::format("invalid type: {}, expected u8", v.type_name());
}

template <class T>
Result<std::any> as_record(const json::Node& value) {
  auto read = record::from_node<T>(value);
  if (!read) return fail(read.error());
  return std::any(std::move(*read));
}

template <class E>
Result<std::any> as_choice(const json::Node& value, std::optional<E> (*parse)(std::string_view),
                           std::string_view expected) {
  auto text = record::from_node<std::string>(value);
  if (!text) return fail(text.error());
  if (auto parsed = parse(*text)) return std::any(*parsed);
  return fail(fmt::format("unknown variant `{}`, expected {}", *text, expected));
}

std::optional<config::skills::SkillSource> parse_skill_source(std::string_view name) {
  return config::skills::parse_source(name);
}

// A skill as the front end sends it: every field is required, also those a
// stored skill could do without.
Result<std::any> as_skill(const json::Node& v) {
  if (v.kind != json::Kind::Object) {
    return fail(fmt::format("invalid type: {}, expected struct SkillEntry", json::describe_found(v)));
  }
  for (const char* key : {"name", "description", "content", "scope", "enabled", "source"}) {
    if (v.find(key) == nullptr) return fail(fmt::format("missing field `{}`", key));
  }
  config::skills::SkillEntry skill;
  auto text = [&](const char* key, std::string& out) -> Status {
    auto read = record::from_node<std::string>(*v.find(key));
    if (!read) return fail(read.error());
    out = std::move(*read);
    return {};
  };
  if (auto ok = text("name", skill.name); !ok) return fail(ok.error());
  if (auto ok = text("description", skill.description); !ok) return fail(ok.error());
  if (auto ok = text("content", skill.content); !ok) return fail(ok.error());
  auto scope = as_choice(*v.find("scope"), config::skills::parse_scope, "`voice_input` or `voice_assistant`");
  if (!scope) return fail(scope.error());
  skill.scope = std::any_cast<config::skills::SkillScope>(*scope);
  auto enabled = record::from_node<bool>(*v.find("enabled"));
  if (!enabled) return fail(enabled.error());
  skill.enabled = *enabled;
  auto source = as_choice(*v.find("source"), parse_skill_source, "`builtin` or `user`");
  if (!source) return fail(source.error());
  skill.source = std::any_cast<config::skills::SkillSource>(*source);
  return std::any(std::move(skill));
}

// An array whose every element is an object; the records themselves belong
// to the chat, which reads them.
Result<std::any> as_object_array(const json::Node& v) {
  if (v.kind != json::Kind::Array) return fail(fmt::format("invalid type: {}, expected a sequence", json::describe_found(v)));
  for (const auto& item : v.items()) {
    if (item.kind != json::Kind::Object) {
      return fail(fmt::format("invalid type: {}, expected a map", json::describe_found(item)));
    }
  }
  return std::any(v);
}

Result<std::any> read_value(Type type, const json::Node& v) {
  switch (type) {
    case Type::String: return as_record<std::string>(v);
    case Type::Boolean: return as_record<bool>(v);
    case Type::UnsignedInteger: return as_record<std::uint64_t>(v);
    case Type::SignedInteger: return as_record<std::int64_t>(v);
    case Type::Unsigned32: return as_record<std::uint32_t>(v);
    case Type::StringArray: return as_record<std::vector<std::string>>(v);
    case Type::Configuration: return as_record<config::AppConfig>(v);
    case Type::MouseTrigger: return as_record<config::mouse_trigger_config::MouseTriggerConfig>(v);
    case Type::Skill: return as_skill(v);
    case Type::DictionaryEntries: return as_record<std::vector<config::DictionaryEntry>>(v);
    case Type::ChatAttachments: return as_object_array(v);
    case Type::TokenUsage: return as_record<config::TokenUsage>(v);
    case Type::FocusInfo: return as_record<config::FocusInfo>(v);
    case Type::MemoryType:
      return as_choice(v, memory::storage::parse_memory_type,
                       "one of `dictionary`, `style`, `user`, `preference`, `note`");
    case Type::SkillScope: return as_choice(v, config::skills::parse_scope, "`voice_input` or `voice_assistant`");
    case Type::AssetSource: return as_choice(v, memory::assets::parse_upload_source, "`paste` or `drop`");
    case Type::AnyJson: return std::any(v);
    case Type::ByteArray:
    case Type::State:
    case Type::Pending: break;
  }
  return fail("not a payload argument");
}

}  // namespace

bool is_context(Type type) { return type == Type::State || type == Type::Pending; }

std::string_view type_name(Type type) {
  switch (type) {
    case Type::String: return "string";
    case Type::Boolean: return "boolean";
    case Type::UnsignedInteger: return "unsigned integer";
    case Type::SignedInteger: return "signed integer";
    case Type::Unsigned32: return "unsigned 32-bit integer";
    case Type::StringArray: return "array of strings";
    case Type::ByteArray: return "array of byte values";
    case Type::Configuration: return "configuration object";
    case Type::MouseTrigger: return "mouse-trigger settings object";
    case Type::Skill: return "skill object";
    case Type::DictionaryEntries: return "array of dictionary entry objects";
    case Type::ChatAttachments: return "array of chat attachment objects";
    case Type::TokenUsage: return "token-usage object";
    case Type::FocusInfo: return "focus-information object";
    case Type::MemoryType: return "memory type";
    case Type::SkillScope: return "skill scope";
    case Type::AssetSource: return "asset source";
    case Type::AnyJson: return "any JSON value";
    case Type::State: return "AppState";
    case Type::Pending: return "pending-update slot";
  }
  return "";
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view inner) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

std::string missing_required_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_used(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string not_managed(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
      command);
}

// Reads a payload into a tree, except the arrays under the byte keys of the
// top-level object, which go straight into bytes.
class Payload::Reader final : public json_input::Events {
 public:
  Reader(nlohmann::json& root, const std::vector<std::string_view>& byte_keys, Payload& out)
      : tree_(root), byte_keys_(byte_keys), out_(out) {}

  bool null() override { return element(nlohmann::json(nullptr)) || (key_out() && tree_.null()); }
  bool boolean(bool value) override { return element(nlohmann::json(value)) || (key_out() && tree_.boolean(value)); }
  bool integer(std::int64_t value) override {
    return element(nlohmann::json(value)) || (key_out() && tree_.integer(value));
  }
  bool unsigned_integer(std::uint64_t value) override {
    if (collecting_ != nullptr && nested_ == 0 && value <= 255) {
      collecting_->bytes.push_back(static_cast<unsigned char>(value));
      return true;
    }
    return element(nlohmann::json(value)) || (key_out() && tree_.unsigned_integer(value));
  }
  bool floating(double value, std::string_view text) override {
    return element(nlohmann::json(value)) || (key_out() && tree_.floating(value, text));
  }
  bool string(std::string& value) override {
    return element(nlohmann::json(value)) || (key_out() && tree_.string(value));
  }
  bool key(std::string& key) override {
    if (collecting_ != nullptr) return true;
    if (depth_ == 1 && object_root_) {
      // Held back until its value shows whether it is a byte array.
      held_key_ = std::move(key);
      key_held_ = true;
      return true;
    }
    return tree_.key(key);
  }
  bool begin_object() override {
    if (collecting_ != nullptr) return enter_element("map");
    if (depth_++ == 0) object_root_ = true;
    return key_out() && tree_.begin_object();
  }
  bool begin_array() override {
    if (collecting_ != nullptr) return enter_element("sequence");
    if (key_held_ && std::find(byte_keys_.begin(), byte_keys_.end(), held_key_) != byte_keys_.end()) {
      key_held_ = false;
      collecting_ = &out_.byte_arrays_[held_key_];
      *collecting_ = ByteArray{};
      return true;
    }
    ++depth_;
    return key_out() && tree_.begin_array();
  }
  bool end_object() override {
    if (collecting_ != nullptr) {
      --nested_;
      return true;
    }
    --depth_;
    return tree_.end_object();
  }
  bool end_array() override {
    if (collecting_ != nullptr) {
      if (nested_ == 0) {
        collecting_ = nullptr;
      } else {
        --nested_;
      }
      return true;
    }
    --depth_;
    return tree_.end_array();
  }

 private:
  // A value inside a byte array, which is no byte: true when it was one of
  // the array's (its first such element is the array's error).
  bool element(const nlohmann::json& value) {
    if (collecting_ == nullptr) return false;
    if (nested_ == 0 && !collecting_->error) collecting_->error = byte_fault(value);
    return true;
  }
  bool enter_element(std::string_view kind) {
    if (nested_++ == 0 && !collecting_->error) collecting_->error = fmt::format("invalid type: {}, expected u8", kind);
    return true;
  }
  // A held key goes on to the tree ahead of its value.
  bool key_out() {
    if (!key_held_) return true;
    key_held_ = false;
    return tree_.key(held_key_);
  }

  json_input::TreeBuilder tree_;
  const std::vector<std::string_view>& byte_keys_;
  Payload& out_;
  int depth_ = 0;  // of the tree, the collected arrays not counted
  bool object_root_ = false;
  std::string held_key_;
  bool key_held_ = false;
  ByteArray* collecting_ = nullptr;
  int nested_ = 0;  // containers open inside the array being collected
};

Payload Payload::parse(std::string_view text, bool raw_bytes, const std::vector<std::string_view>& byte_keys) {
  Payload out;
  out.raw_bytes_ = raw_bytes;
  if (raw_bytes) return out;
  if (text.empty()) text = "{}";
  // The text's size and nesting were checked where it entered the program
  // (the page bridge, the instance socket); an upload chunk is not read twice.
  nlohmann::json value;
  Reader reader(value, byte_keys, out);
  if (auto read = json_input::read_events(text, json_input::kPageMessage, reader); !read || !value.is_object()) {
    out.malformed_ = true;
    out.byte_arrays_.clear();
    return out;
  }
  // A byte key given again with another value is still read as its bytes.
  for (auto& [name, bytes] : out.byte_arrays_) value.erase(name);
  out.object_ = json::from_library(value);
  return out;
}

Result<std::any> Payload::read(std::string_view command, const Spec& spec) const {
  auto invalid = [&](std::string_view inner) { return fail(invalid_args(spec.key, command, inner)); };
  if (raw_bytes_) return invalid(bytes_payload_used(command, spec.key));
  if (malformed_) return invalid("the arguments are not a JSON object");
  if (spec.type == Type::ByteArray) {
    if (auto found = byte_arrays_.find(spec.key); found != byte_arrays_.end()) {
      if (found->second.error) return invalid(*found->second.error);
      return std::any(std::vector<std::uint8_t>(found->second.bytes.begin(), found->second.bytes.end()));
    }
  }
  const json::Node* value = object_.find(spec.key);
  if (value == nullptr || value->is_null()) {
    if (spec.optional) return std::any();
    if (value == nullptr) return invalid(missing_required_key(command, spec.key));
  }
  if (spec.type == Type::ByteArray) {
    // Not an array (an array was read aside above).
    return invalid(fmt::format("invalid type: {}, expected a sequence", json::describe_found(*value)));
  }
  auto read = read_value(spec.type, *value);
  if (!read) return invalid(read.error());
  return read;
}

}  // namespace commands::args
