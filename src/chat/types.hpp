#pragma once
// The chat's records: the one saved conversation, its messages and their
// content blocks, the images the page attaches, the token usage of a turn and
// the events a running turn sends the page. Each record has one description
// (config::record), from which the stored file's pretty form, the compact form
// of command answers and events, and the strict readers all follow.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/types.hpp"
#include "base/result.hpp"
#include "config/json_node.hpp"
#include "config/record.hpp"

namespace chat::types {

namespace json = config::json;

enum class ChatRole : std::uint8_t { User, Assistant };
const config::record::Enum<ChatRole>& describe(config::record::Tag<ChatRole>);

struct TokenUsage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::optional<std::uint64_t> cache_read;
  std::optional<std::uint64_t> cache_write;
  std::optional<double> cost;
  std::optional<double> credits;
  std::optional<std::uint64_t> elapsed_ms;
  bool operator==(const TokenUsage&) const = default;
};
const config::record::Record<TokenUsage>& describe(config::record::Tag<TokenUsage>);

struct Attachment {
  std::string media_type;
  std::string data_base64;
  bool operator==(const Attachment&) const = default;
};
const config::record::Record<Attachment>& describe(config::record::Tag<Attachment>);

// Where an image block's picture comes from.
struct Base64Image {
  std::string media_type;
  std::string data;
  bool operator==(const Base64Image&) const = default;
};
struct PathImage {
  std::string media_type;
  std::string path;  // relative to the configuration directory unless absolute
  bool operator==(const PathImage&) const = default;
};
struct ImageSource {
  std::variant<Base64Image, PathImage> value;
  bool operator==(const ImageSource&) const = default;
};

struct TextBlock {
  std::string text;
  bool operator==(const TextBlock&) const = default;
};
struct ImageBlock {
  ImageSource source;
  bool operator==(const ImageBlock&) const = default;
};
struct ToolUseBlock {
  std::string id;
  std::string name;
  json::Node input;
  std::optional<json::Node> provider_metadata;
  bool operator==(const ToolUseBlock&) const = default;
};
struct ToolResultBlock {
  std::string tool_use_id;
  json::Node content;
  std::optional<bool> is_error;
  bool operator==(const ToolResultBlock&) const = default;
};
struct ContentBlock {
  std::variant<TextBlock, ImageBlock, ToolUseBlock, ToolResultBlock> value;
  bool operator==(const ContentBlock&) const = default;
};

struct ChatMessage {
  std::string id;
  ChatRole role = ChatRole::User;
  std::vector<ContentBlock> content;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::int64_t timestamp = 0;
  std::optional<TokenUsage> usage;
  std::optional<std::string> error;
  bool operator==(const ChatMessage&) const = default;
};
const config::record::Record<ChatMessage>& describe(config::record::Tag<ChatMessage>);

struct ChatSession {
  std::string session_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::vector<ChatMessage> messages;
  bool operator==(const ChatSession&) const = default;

  // A new conversation: a fresh id, both times `now_ms`, no messages.
  static ChatSession empty(std::int64_t now_ms);
  static ChatSession empty();
};
const config::record::Record<ChatSession>& describe(config::record::Tag<ChatSession>);

// One step of a plan the model reports (the agent's record).
using PlanStep = agent::types::PlanStep;

// The payload of "chat-event": only ever written.
struct AssistantDelta {
  std::string text;
};
struct ToolCallStart {
  std::string tool_call_id;
  std::string tool;
  json::Node arguments;
};
struct ToolActivity {
  std::string id;
  std::string tool;
  std::string title;
};
struct PlanUpdate {
  std::vector<PlanStep> steps;
  std::optional<std::string> explanation;
};
struct ToolResultEvent {
  std::string tool_call_id;
  bool success = false;
  json::Node output;
  std::string summary;
};
struct Done {
  std::string message_id;
  TokenUsage usage;
};
struct ErrorEvent {
  std::string message;
  // The stored interrupted answer, when the text shown before the failure was kept.
  std::optional<std::string> message_id;
};
// A tool call waits for the user's Allow or Deny: the kind ("command",
// "file", "clipboard_file", "request"), its verb and the exact command, path
// or address; then how the question ended ("allowed", "denied", "timed_out",
// "stopped").
struct ApprovalRequest {
  std::string id;
  std::string tool_call_id;
  std::string tool;
  std::string kind;
  std::string verb;
  std::string subject;
  // A request's headers of the model's ([name, value] pairs), its body, and
  // for a redirect the address that sent it on.
  std::optional<json::Node> headers;
  std::optional<std::string> body;
  std::optional<std::string> redirected_from;
};
struct ApprovalClosed {
  std::string id;
  std::string outcome;
};
struct ChatEvent {
  std::variant<AssistantDelta, ToolCallStart, ToolActivity, PlanUpdate, ToolResultEvent, Done, ErrorEvent,
               ApprovalRequest, ApprovalClosed>
      value;
};

// The stored file's form and the compact form of answers.
Result<ChatSession> read_session(std::string_view text);
// The same from the text already parsed.
Result<ChatSession> read_session(const json::TextDocument& document);
std::string write_session_pretty(const ChatSession& session);
std::string write_session_compact(const ChatSession& session);
// The page's attachments, from an already parsed argument.
Result<std::vector<Attachment>> read_attachments(const json::Node& value);
std::string write_attachment(const Attachment& attachment);
std::string write_event(const ChatEvent& event);

// Object members of free JSON values in ascending byte order of their keys,
// at every depth, so that the stored file does not depend on the order a
// model or a tool produced.
json::Node sorted_keys(const json::Node& value);

}  // namespace chat::types

namespace config::record {
template <>
struct Codec<chat::types::ImageSource> {
  static ReadStatus read(const json::Node& n, const Reader& r, chat::types::ImageSource& out);
  static json::Node write(const chat::types::ImageSource& v);
};
template <>
struct Codec<chat::types::ContentBlock> {
  static ReadStatus read(const json::Node& n, const Reader& r, chat::types::ContentBlock& out);
  static json::Node write(const chat::types::ContentBlock& v);
};
template <>
struct Codec<chat::types::ChatEvent> {
  static ReadStatus read(const json::Node& n, const Reader& r, chat::types::ChatEvent& out);
  static json::Node write(const chat::types::ChatEvent& v);
};
}  // namespace config::record
