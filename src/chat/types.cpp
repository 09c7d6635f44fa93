#include "chat/types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "base/json_input.hpp"
#include "base/random_id.hpp"

namespace chat::types {

namespace rec = config::record;

const rec::Enum<ChatRole>& describe(rec::Tag<ChatRole>) {
  static const rec::Enum<ChatRole> e{{{ChatRole::User, "user"}, {ChatRole::Assistant, "assistant"}}};
  return e;
}

const rec::Record<TokenUsage>& describe(rec::Tag<TokenUsage>) {
  return rec::described<TokenUsage>("TokenUsage", [](auto& r) {
    r.field("input", &TokenUsage::input);
    r.field("output", &TokenUsage::output);
    r.field("cache_read", &TokenUsage::cache_read).or_default().omit_if_absent();
    r.field("cache_write", &TokenUsage::cache_write).or_default().omit_if_absent();
    r.field("cost", &TokenUsage::cost).or_default().omit_if_absent();
    r.field("credits", &TokenUsage::credits).or_default().omit_if_absent();
    r.field("elapsed_ms", &TokenUsage::elapsed_ms).or_default().omit_if_absent();
  });
}

const rec::Record<Attachment>& describe(rec::Tag<Attachment>) {
  return rec::described<Attachment>("Attachment", [](auto& r) {
    r.field("media_type", &Attachment::media_type);
    r.field("data_base64", &Attachment::data_base64);
  });
}

// The variants' own fields; the "type" tag is read and written around them.
const rec::Record<Base64Image>& describe(rec::Tag<Base64Image>) {
  return rec::described<Base64Image>("variant ImageSource::Base64", [](auto& r) {
    r.field("media_type", &Base64Image::media_type);
    r.field("data", &Base64Image::data);
  });
}
const rec::Record<PathImage>& describe(rec::Tag<PathImage>) {
  return rec::described<PathImage>("variant ImageSource::Path", [](auto& r) {
    r.field("media_type", &PathImage::media_type);
    r.field("path", &PathImage::path);
  });
}
const rec::Record<TextBlock>& describe(rec::Tag<TextBlock>) {
  return rec::described<TextBlock>("variant ContentBlock::Text", [](auto& r) {
    r.field("text", &TextBlock::text);
  });
}
const rec::Record<ImageBlock>& describe(rec::Tag<ImageBlock>) {
  return rec::described<ImageBlock>("variant ContentBlock::Image", [](auto& r) {
    r.field("source", &ImageBlock::source);
  });
}
const rec::Record<ToolUseBlock>& describe(rec::Tag<ToolUseBlock>) {
  return rec::described<ToolUseBlock>("variant ContentBlock::ToolUse", [](auto& r) {
    r.field("id", &ToolUseBlock::id);
    r.field("name", &ToolUseBlock::name);
    r.field("input", &ToolUseBlock::input);
    r.field("provider_metadata", &ToolUseBlock::provider_metadata).or_default().omit_if_absent();
  });
}
const rec::Record<ToolResultBlock>& describe(rec::Tag<ToolResultBlock>) {
  return rec::described<ToolResultBlock>("variant ContentBlock::ToolResult", [](auto& r) {
    r.field("tool_use_id", &ToolResultBlock::tool_use_id);
    r.field("content", &ToolResultBlock::content);
    r.field("is_error", &ToolResultBlock::is_error).or_default().omit_if_absent();
  });
}

const rec::Record<ChatMessage>& describe(rec::Tag<ChatMessage>) {
  return rec::described<ChatMessage>("ChatMessage", [](auto& r) {
    r.field("id", &ChatMessage::id);
    r.field("role", &ChatMessage::role);
    r.field("content", &ChatMessage::content);
    r.field("provider", &ChatMessage::provider).omit_if_absent();
    r.field("model", &ChatMessage::model).omit_if_absent();
    r.field("timestamp", &ChatMessage::timestamp);
    r.field("usage", &ChatMessage::usage).or_default().omit_if_absent();
    r.field("error", &ChatMessage::error).or_default().omit_if_absent();
  });
}

const rec::Record<ChatSession>& describe(rec::Tag<ChatSession>) {
  return rec::described<ChatSession>("ChatSession", [](auto& r) {
    r.field("session_id", &ChatSession::session_id);
    r.field("created_at", &ChatSession::created_at);
    r.field("updated_at", &ChatSession::updated_at);
    r.field("messages", &ChatSession::messages);
  });
}

// Event variants: written only.
const rec::Record<AssistantDelta>& describe(rec::Tag<AssistantDelta>) {
  return rec::described<AssistantDelta>("variant ChatEvent::AssistantDelta",
                                        [](auto& r) { r.field("text", &AssistantDelta::text); });
}
const rec::Record<ToolCallStart>& describe(rec::Tag<ToolCallStart>) {
  return rec::described<ToolCallStart>("variant ChatEvent::ToolCallStart", [](auto& r) {
    r.field("tool_call_id", &ToolCallStart::tool_call_id);
    r.field("tool", &ToolCallStart::tool);
    r.field("arguments", &ToolCallStart::arguments);
  });
}
const rec::Record<ToolActivity>& describe(rec::Tag<ToolActivity>) {
  return rec::described<ToolActivity>("variant ChatEvent::ToolActivity", [](auto& r) {
    r.field("id", &ToolActivity::id);
    r.field("tool", &ToolActivity::tool);
    r.field("title", &ToolActivity::title);
  });
}
const rec::Record<PlanUpdate>& describe(rec::Tag<PlanUpdate>) {
  return rec::described<PlanUpdate>("variant ChatEvent::PlanUpdate", [](auto& r) {
    r.field("steps", &PlanUpdate::steps);
    r.field("explanation", &PlanUpdate::explanation).or_default().omit_if_absent();
  });
}
const rec::Record<ToolResultEvent>& describe(rec::Tag<ToolResultEvent>) {
  return rec::described<ToolResultEvent>("variant ChatEvent::ToolResult", [](auto& r) {
    r.field("tool_call_id", &ToolResultEvent::tool_call_id);
    r.field("success", &ToolResultEvent::success);
    r.field("output", &ToolResultEvent::output);
    r.field("summary", &ToolResultEvent::summary);
  });
}
const rec::Record<Done>& describe(rec::Tag<Done>) {
  return rec::described<Done>("variant ChatEvent::Done", [](auto& r) {
    r.field("message_id", &Done::message_id);
    r.field("usage", &Done::usage);
  });
}
const rec::Record<ErrorEvent>& describe(rec::Tag<ErrorEvent>) {
  return rec::described<ErrorEvent>("variant ChatEvent::Error", [](auto& r) {
    r.field("message", &ErrorEvent::message);
    r.field("message_id", &ErrorEvent::message_id).or_default().omit_if_absent();
  });
}
const rec::Record<ApprovalRequest>& describe(rec::Tag<ApprovalRequest>) {
  return rec::described<ApprovalRequest>("variant ChatEvent::ApprovalRequest", [](auto& r) {
    r.field("id", &ApprovalRequest::id);
    r.field("tool_call_id", &ApprovalRequest::tool_call_id);
    r.field("tool", &ApprovalRequest::tool);
    r.field("kind", &ApprovalRequest::kind);
    r.field("verb", &ApprovalRequest::verb);
    r.field("subject", &ApprovalRequest::subject);
    r.field("headers", &ApprovalRequest::headers).omit_if_absent();
    r.field("body", &ApprovalRequest::body).omit_if_absent();
    r.field("redirected_from", &ApprovalRequest::redirected_from).omit_if_absent();
  });
}
const rec::Record<ApprovalClosed>& describe(rec::Tag<ApprovalClosed>) {
  return rec::described<ApprovalClosed>("variant ChatEvent::ApprovalClosed", [](auto& r) {
    r.field("id", &ApprovalClosed::id);
    r.field("outcome", &ApprovalClosed::outcome);
  });
}

namespace {

using BodyReader = std::function<rec::ReadStatus(std::size_t index, const json::Node& body)>;

// A record tagged by "type": an object holding the tag beside the variant's
// fields (in any order), or an array whose first element is the tag.
rec::ReadStatus read_tagged(const json::Node& n, const rec::Reader& r, const std::vector<std::string>& names,
                            std::string_view expected, const BodyReader& read_body) {
  if (n.kind == json::Kind::Invalid) return r.syntax();
  std::size_t index = 0;
  if (n.kind == json::Kind::Object) {
    const json::Member* tag = nullptr;
    for (const auto& m : n.members()) {
      if (m.key != "type") continue;
      if (tag != nullptr) return r.fail_after("duplicate field `type`", m.colon);
      tag = &m;
    }
    if (tag == nullptr) return r.fail_after("missing field `type`", n.end);
    if (tag->value.kind != json::Kind::String) return r.invalid_type(tag->value, "variant identifier");
    if (auto st = rec::read_variant(tag->value, r, names, index); !st) return st;
    // The body's record skips the tag as a key it does not know.
    return read_body(index, n);
  }
  if (n.kind == json::Kind::Array) {
    if (n.items().empty()) {
      return r.fail_after(fmt::format("invalid length 0, expected {}", expected), n.end);
    }
    const json::Node& tag = n.items().front();
    if (tag.kind != json::Kind::String) return r.invalid_type(tag, "variant identifier");
    if (auto st = rec::read_variant(tag, r, names, index); !st) return st;
    json::Node body = json::Node::array();
    auto& items = body.mutable_items();
    items.assign(n.items().begin() + 1, n.items().end());
    body.begin = n.begin;
    body.end = n.end;
    return read_body(index, body);
  }
  return r.invalid_type(n, expected);
}

json::Node with_tag(std::string_view tag, json::Node body) {
  json::Node out = json::Node::object();
  out.add("type", json::Node::string_value(std::string(tag)));
  for (auto& m : body.mutable_members()) out.add(std::move(m.key), std::move(m.value));
  return out;
}

template <class Variant, std::size_t I = 0>
rec::ReadStatus read_alternative(std::size_t index, const json::Node& body, const rec::Reader& r, Variant& out) {
  if constexpr (I < std::variant_size_v<Variant>) {
    if (index == I) {
      std::variant_alternative_t<I, Variant> v{};
      if (auto st = rec::read_value(body, r, v); !st) return st;
      out = std::move(v);
      return {};
    }
    return read_alternative<Variant, I + 1>(index, body, r, out);
  } else {
    return {};
  }
}

template <class Variant>
json::Node write_alternative(const std::vector<std::string>& names, const Variant& v) {
  return std::visit(
      [&](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        return with_tag(names[v.index()], rec::Codec<A>::write(alt));
      },
      v);
}

const std::vector<std::string>& image_names() {
  static const std::vector<std::string> names{"base64", "path"};
  return names;
}
const std::vector<std::string>& block_names() {
  static const std::vector<std::string> names{"text", "image", "tool_use", "tool_result"};
  return names;
}
const std::vector<std::string>& event_names() {
  static const std::vector<std::string> names{"assistant_delta", "tool_call_start", "tool_activity",
                                              "plan_update",     "tool_result",     "done",
                                              "error",           "approval_request", "approval_closed"};
  return names;
}

}  // namespace

json::Node sorted_keys(const json::Node& value) {
  if (value.kind == json::Kind::Array) {
    json::Node out = json::Node::array();
    for (const auto& item : value.items()) out.mutable_items().push_back(sorted_keys(item));
    return out;
  }
  if (value.kind != json::Kind::Object) return value;
  std::vector<const json::Member*> members;
  for (const auto& m : value.members()) members.push_back(&m);
  // A repeated key keeps its last value, as a parsed object would.
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  json::Node out = json::Node::object();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1]->key == members[i]->key) continue;
    out.add(members[i]->key, sorted_keys(members[i]->value));
  }
  return out;
}

ChatSession ChatSession::empty(std::int64_t now_ms) {
  ChatSession s;
  s.session_id = random_id::uuid_v4();
  s.created_at = now_ms;
  s.updated_at = now_ms;
  return s;
}

ChatSession ChatSession::empty() {
  using namespace std::chrono;
  return empty(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

Result<ChatSession> read_session(std::string_view text) {
  return rec::from_text<ChatSession>(text, json_input::kChatSession.max_depth);
}
Result<ChatSession> read_session(const json::TextDocument& document) {
  return rec::from_document<ChatSession>(document);
}
std::string write_session_pretty(const ChatSession& session) { return rec::to_pretty(session); }
std::string write_session_compact(const ChatSession& session) { return rec::to_compact(session); }

Result<std::vector<Attachment>> read_attachments(const json::Node& value) {
  return rec::from_node<std::vector<Attachment>>(value);
}
std::string write_attachment(const Attachment& attachment) { return rec::to_compact(attachment); }
std::string write_event(const ChatEvent& event) { return rec::to_compact(event); }

}  // namespace chat::types

namespace config::record {

using namespace chat::types;

ReadStatus Codec<ImageSource>::read(const json::Node& n, const Reader& r, ImageSource& out) {
  return read_tagged(n, r, image_names(), "internally tagged enum ImageSource",
                     [&](std::size_t i, const json::Node& body) { return read_alternative(i, body, r, out.value); });
}
json::Node Codec<ImageSource>::write(const ImageSource& v) { return write_alternative(image_names(), v.value); }

ReadStatus Codec<ContentBlock>::read(const json::Node& n, const Reader& r, ContentBlock& out) {
  return read_tagged(n, r, block_names(), "internally tagged enum ContentBlock",
                     [&](std::size_t i, const json::Node& body) { return read_alternative(i, body, r, out.value); });
}
json::Node Codec<ContentBlock>::write(const ContentBlock& v) {
  // Only the free values change; a text or a picture is written as it is.
  if (const auto* use = std::get_if<ToolUseBlock>(&v.value)) {
    ToolUseBlock sorted{use->id, use->name, sorted_keys(use->input), std::nullopt};
    if (use->provider_metadata) sorted.provider_metadata = sorted_keys(*use->provider_metadata);
    return with_tag(block_names()[v.value.index()], Codec<ToolUseBlock>::write(sorted));
  }
  if (const auto* result = std::get_if<ToolResultBlock>(&v.value)) {
    ToolResultBlock sorted{result->tool_use_id, sorted_keys(result->content), result->is_error};
    return with_tag(block_names()[v.value.index()], Codec<ToolResultBlock>::write(sorted));
  }
  return write_alternative(block_names(), v.value);
}

ReadStatus Codec<ChatEvent>::read(const json::Node&, const Reader& r, ChatEvent&) {
  return r.fail("chat events are never read");
}
json::Node Codec<ChatEvent>::write(const ChatEvent& v) { return write_alternative(event_names(), v.value); }

}  // namespace config::record
