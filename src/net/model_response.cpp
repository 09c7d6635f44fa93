#include "net/model_response.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "base/json_input.hpp"
#include "base/unicode_text.hpp"

namespace net {

namespace {

using nlohmann::json;
using unicode_text::ascii_lower;

constexpr std::array<std::string_view, 6> kSafetyWords{"filter", "block", "refus", "violation", "safety", "sensitive"};
constexpr std::array<std::string_view, 7> kFilterFinishReasons{"safety",   "refused",   "refusal",       "blocked",
                                                               "filtered", "sensitive", "content_filter"};
constexpr std::array<std::string_view, 5> kFinishReasonDetailWords{"filter", "safety", "refus", "sensitiv", "block"};
constexpr std::array<std::string_view, 3> kFilteredToolStatuses{"filtered", "blocked", "refused"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

template <std::size_t N>
bool equals_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A string member, trimmed; nothing when absent, not a string or blank.
std::optional<std::string> trimmed_string(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view t = unicode_text::trim(value->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool string_equals(const json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// The "text" strings of an array's objects, joined without separator, trimmed.
std::optional<std::string> concatenated_texts(const json& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (const json* text = member(part, "text"); text != nullptr && text->is_string()) {
      joined += text->get_ref<const std::string&>();
    }
  }
  std::string_view t = unicode_text::trim(joined);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A string or an array of text parts.
std::optional<std::string> content_text(const json* content) {
  if (content == nullptr) return std::nullopt;
  if (content->is_string()) return trimmed_string(content);
  if (content->is_array()) return concatenated_texts(*content);
  return std::nullopt;
}

class Extraction {
 public:
  ExtractedResponse finish() {
    out_.safety_markers.assign(markers_.begin(), markers_.end());
    return std::move(out_);
  }
  bool done() const { return out_.text.has_value(); }
  void set_text(std::optional<std::string> text) {
    if (text) out_.text = std::move(text);
  }
  void mark_filtered() { out_.content_filtered = true; }
  void add_marker(std::string marker) { markers_.insert(std::move(marker)); }

  // Arguments given as an object, or as JSON text holding one.
  void apply_arguments_value(const json* arguments) {
    if (arguments == nullptr) return;
    if (arguments->is_object()) return apply_correction_tool_arguments(*arguments);
    if (!arguments->is_string()) return;
    auto parsed = json_input::parse(arguments->get_ref<const std::string&>(), json_input::kServiceReply);
    if (parsed && parsed->is_object()) apply_correction_tool_arguments(*parsed);
  }

  void read_correction_tool_call(const json& call) {
    const json* function = member(call, "function");
    if (function == nullptr || !string_equals(member(*function, "name"), kCorrectionToolName)) return;
    apply_arguments_value(member(*function, "arguments"));
  }

  void read_tool_calls(const json* calls) {
    if (calls == nullptr || !calls->is_array()) return;
    for (const auto& call : *calls) {
      read_correction_tool_call(call);
      if (done()) return;
    }
  }

  void apply_correction_tool_arguments(const json& arguments) {
    if (auto status = trimmed_string(member(arguments, "status"))) {
      std::string lowered = ascii_lower(*status);
      if (equals_any(lowered, kFilteredToolStatuses)) mark_filtered();
      add_marker("status=" + lowered);
      out_.tool_status = std::move(status);
    }
    if (auto reason = trimmed_string(member(arguments, "reason"))) {
      add_marker("tool_reason=" + *reason);
      out_.tool_reason = std::move(reason);
    }
    if (!done()) set_text(trimmed_string(member(arguments, "text")));
  }

  bool collect_safety_markers(const json& value) {
    bool found = false;
    if (value.is_array()) {
      for (const auto& item : value) found = collect_safety_markers(item) || found;
      return found;
    }
    if (!value.is_object()) return false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string key = ascii_lower(it.key());
      if (it->is_boolean() && it->get<bool>() && contains_any(key, kSafetyWords)) {
        add_marker(it.key() + "=true");
        found = true;
      } else if (it->is_string()) {
        const std::string& raw = it->get_ref<const std::string&>();
        std::string lowered = ascii_lower(raw);
        bool add = key.find("finish_reason") != std::string::npos
                       ? contains_any(lowered, kSafetyWords)
                       : contains_any(key, kSafetyWords) && (lowered == "true" || contains_any(lowered, kSafetyWords));
        if (add) {
          add_marker(it.key() + "=" + raw);
          found = true;
        }
      }
      found = collect_safety_markers(*it) || found;
    }
    return found;
  }

  void read_top_level_message(const json& message) {
    read_tool_calls(member(message, "tool_calls"));
    if (!done()) set_text(content_text(member(message, "content")));
  }

  void read_output_items(const json& items) {
    for (const auto& item : items) {
      if (done()) return;
      const json* type = member(item, "type");
      const json* content = member(item, "content");
      if (string_equals(type, "message") && content != nullptr && content->is_array()) {
        std::string joined;
        for (const auto& part : *content) {
          const json* part_type = member(part, "type");
          if (string_equals(part_type, "output_text")) {
            if (const json* t = member(part, "text"); t != nullptr && t->is_string()) joined += t->get_ref<const std::string&>();
          } else if (string_equals(part_type, "refusal")) {
            mark_filtered();
            if (const json* r = member(part, "refusal"); r != nullptr && r->is_string()) {
              add_marker(r->get<std::string>());
            }
          }
        }
        std::string_view t = unicode_text::trim(joined);
        if (!t.empty()) set_text(std::string(t));
      } else if (string_equals(type, "function_call") && string_equals(member(item, "name"), kCorrectionToolName)) {
        apply_arguments_value(member(item, "arguments"));
      }
    }
  }

  void read_first_choice(const json& choice) {
    bool signal = false;
    if (const json* reason = member(choice, "finish_reason"); reason != nullptr && reason->is_string()) {
      const std::string& value = reason->get_ref<const std::string&>();
      if (equals_any(ascii_lower(value), kFilterFinishReasons)) {
        add_marker("finish_reason=" + value);
        signal = true;
      }
    }
    if (const json* detail = member(choice, "finish_reason_detail"); detail != nullptr && detail->is_string()) {
      const std::string& value = detail->get_ref<const std::string&>();
      if (contains_any(ascii_lower(value), kFinishReasonDetailWords)) {
        add_marker("finish_reason_detail=" + value);
        signal = true;
      }
    }
    if (const json* block = member(choice, "need_block"); block != nullptr && block->is_boolean() && block->get<bool>()) {
      add_marker("need_block=true");
      signal = true;
    }
    const json* message = member(choice, "message");
    if (message != nullptr && trimmed_string(member(*message, "refusal"))) {
      add_marker("message.refusal");
      signal = true;
    }
    for (std::string_view key : {"metadata", "message", "content_filter_results", "safety_result"}) {
      if (const json* part = member(choice, key)) signal = collect_safety_markers(*part) || signal;
    }
    if (signal) mark_filtered();
    if (message != nullptr) {
      read_tool_calls(member(*message, "tool_calls"));
      if (!done()) set_text(content_text(member(*message, "content")));
      if (!done()) set_text(trimmed_string(member(*message, "text")));
    }
    if (!done()) set_text(trimmed_string(member(choice, "output_text")));
  }

 private:
  ExtractedResponse out_;
  std::set<std::string> markers_;
};

// A non-negative JSON integer as its low 32 bits.
std::optional<std::uint32_t> low_bits(const json& value) {
  if (value.is_number_unsigned()) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// The count under `key`, or under `fallback` only when `key` is missing; a
// present value that is no non-negative integer counts 0.
std::uint32_t token_count(const json& usage, std::string_view key, std::string_view fallback) {
  const json* value = member(usage, key);
  if (value == nullptr) value = member(usage, fallback);
  if (value == nullptr) return 0;
  return low_bits(*value).value_or(0);
}

}  // namespace

ExtractedResponse extract_text_from_response(const json& response) {
  Extraction x;
  if (const json* message = member(response, "message")) x.read_top_level_message(*message);
  if (const json* output = member(response, "output"); !x.done() && output != nullptr && output->is_array()) {
    x.read_output_items(*output);
  }
  if (const json* choices = member(response, "choices");
      !x.done() && choices != nullptr && choices->is_array() && !choices->empty()) {
    x.read_first_choice(choices->front());
  }
  if (!x.done()) x.set_text(trimmed_string(member(response, "output_text")));
  return x.finish();
}

std::optional<TokenUsage> extract_usage_from_response(const json& response) {
  const json* usage = member(response, "usage");
  if (usage == nullptr) return std::nullopt;
  TokenUsage out;
  out.prompt_tokens = token_count(*usage, "prompt_tokens", "input_tokens");
  out.completion_tokens = token_count(*usage, "completion_tokens", "output_tokens");
  const json* total = member(*usage, "total_tokens");
  if (auto given = total ? low_bits(*total) : std::nullopt) {
    out.total_tokens = *given;
  } else {
    std::uint64_t sum = std::uint64_t{out.prompt_tokens} + out.completion_tokens;
    out.total_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
  }
  if (out.prompt_tokens == 0 && out.completion_tokens == 0 && out.total_tokens == 0) return std::nullopt;
  return out;
}

std::string content_filter_detail(const ExtractedResponse& extracted) {
  std::set<std::string> parts(extracted.safety_markers.begin(), extracted.safety_markers.end());
  if (extracted.tool_status) parts.insert("status=" + *extracted.tool_status);
  if (extracted.tool_reason) parts.insert(*extracted.tool_reason);
  if (parts.empty()) return "unknown safety signal";
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

}  // namespace net
