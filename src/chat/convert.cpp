#include "chat/convert.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agent/read_policy.hpp"
#include "base/digest.hpp"
#include "base/fs_util.hpp"
#include "base/unicode_text.hpp"
#include "chat/turn_texts.hpp"
#include "config/record.hpp"

namespace chat::runner {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace chat::types;

namespace {

// A stored picture is far below this; a larger file is not a chat picture.
constexpr std::size_t kMaxStoredImage = 64u << 20;

bool blank(std::string_view text) { return unicode_text::trim(text).empty(); }

json library_json(const config::json::Node& node) { return config::record::to_library_value(node); }

// The block's free value as the text a model reads: a string as it is,
// anything else as compact JSON.
void append_content_text(std::string& out, const config::json::Node& content) {
  if (content.kind == config::json::Kind::String) {
    out += content.text();
  } else {
    out += config::record::write_compact_node(content);
  }
}

std::string content_text(const config::json::Node& content) {
  std::string out;
  append_content_text(out, content);
  return out;
}

// The picture's bytes, only from below the configuration directory and
// without following links, so that a stored conversation cannot make the
// chat send any other file of the user's to a model; nor the program's keys
// (its configuration files, the Codex sign-in) from there.
std::optional<std::string> read_stored_image(const fs::path& config_dir, const std::string& path,
                                             const agent::read_policy::Protected* places) {
  fs::path p(path);
  fs::path relative = p.is_absolute() ? p.lexically_normal().lexically_relative(config_dir.lexically_normal()) : p;
  if (!fs_util::plain_names(relative)) return std::nullopt;
  std::shared_ptr<const agent::read_policy::Protected> own;
  if (places == nullptr || places->data_dir() != config_dir) {
    own = agent::read_policy::Protected::take(config_dir);
    places = own.get();
  }
  if (places->place_of(config_dir / relative) != agent::read_policy::Place::Ordinary) return std::nullopt;
  auto fd = fs_util::open_regular_beneath(config_dir, relative, nullptr, fs_util::OtherNames::Refused, kMaxStoredImage);
  if (!fd) return std::nullopt;
  // The file it is, not the name it has: another name of a key file, or a
  // key folder mounted on the way, is not sent.
  auto judged = places->judge(fd->get());
  if (!judged || *judged != agent::read_policy::Place::Ordinary) return std::nullopt;
  auto bytes = fs_util::read_all(fd->get(), kMaxStoredImage);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

json image_part(std::string_view media_type, std::string_view data) {
  return {{"type", "image_url"}, {"image_url", {{"url", fmt::format("data:{};base64,{}", media_type, data)}}}};
}

}  // namespace

std::vector<ContentBlock> build_user_content(std::string_view text, const std::vector<Attachment>& attachments) {
  std::vector<ContentBlock> out;
  if (!blank(text)) out.push_back({TextBlock{std::string(text)}});
  for (const auto& a : attachments) out.push_back({ImageBlock{ImageSource{Base64Image{a.media_type, a.data_base64}}}});
  if (out.empty()) out.push_back({TextBlock{" "}});
  return out;
}

std::vector<ContentBlock> tool_result_blocks_from_tool_output(std::string_view tool_call_id,
                                                              const agent::types::ToolResult& result,
                                                              std::optional<bool> is_error) {
  std::vector<ContentBlock> out;
  out.push_back({ToolResultBlock{std::string(tool_call_id), config::json::Node::string_value(result.output), is_error}});
  if (!result.metadata) return out;
  const json& meta = result.metadata->get();
  if (!meta.is_object()) return out;
  auto images = meta.find("images");
  if (images == meta.end() || !images->is_array()) return out;
  for (const auto& image : *images) {
    if (!image.is_object()) continue;
    auto data = image.find("image_base64");
    if (data == image.end() || !data->is_string()) continue;
    auto mime = image.find("mime");
    std::string media = mime != image.end() && mime->is_string() ? mime->get<std::string>() : "image/jpeg";
    out.push_back({ImageBlock{ImageSource{Base64Image{std::move(media), data->get<std::string>()}}}});
  }
  return out;
}

namespace {

// An object of the JSON library built in place from its members, each
// moved in: the request of a long conversation has thousands of them.
template <class... Values>
json object_of(std::pair<const char*, Values>... members) {
  json out(json::value_t::object);
  auto& object = out.get_ref<json::object_t&>();
  (object.emplace(members.first, std::move(members.second)), ...);
  return out;
}

}  // namespace

void append_openai_messages(const ChatMessage& message, const fs::path* config_dir, std::vector<json>& out,
                            const agent::read_policy::Protected* places) {
  if (message.role == ChatRole::Assistant) {
    std::string text;
    bool has_text = false;
    json calls = json::array();
    for (const auto& block : message.content) {
      if (const auto* t = std::get_if<TextBlock>(&block.value)) {
        text += t->text;
        has_text = true;
      } else if (const auto* use = std::get_if<ToolUseBlock>(&block.value)) {
        json call = {{"id", use->id},
                     {"type", "function"},
                     {"function", {{"name", use->name}, {"arguments", config::record::write_compact_node(use->input)}}}};
        if (use->provider_metadata) {
          json meta = library_json(*use->provider_metadata);
          call["provider_metadata"] = meta;
          const json::json_pointer at("/gemini/thoughtSignature");
          if (meta.contains(at) && meta[at].is_string()) {
            call["extra_content"] = {{"thought_signature", meta[at]}};
          }
        }
        calls.push_back(std::move(call));
      }
    }
    json msg = object_of(std::pair{"role", json("assistant")},
                         std::pair{"content", has_text ? json(std::move(text)) : json(nullptr)});
    if (!calls.empty()) msg["tool_calls"] = std::move(calls);
    out.push_back(std::move(msg));
    return;
  }
  json parts = json::array();
  std::size_t texts = 0;
  for (const auto& block : message.content) {
    if (const auto* t = std::get_if<TextBlock>(&block.value)) {
      parts.push_back(object_of(std::pair{"type", json("text")}, std::pair{"text", json(t->text)}));
      ++texts;
    } else if (const auto* image = std::get_if<ImageBlock>(&block.value)) {
      if (const auto* b64 = std::get_if<Base64Image>(&image->source.value)) {
        parts.push_back(image_part(b64->media_type, b64->data));
      } else if (const auto* stored = std::get_if<PathImage>(&image->source.value); stored && config_dir) {
        if (auto bytes = read_stored_image(*config_dir, stored->path, places)) {
          parts.push_back(image_part(stored->media_type, digest::base64(*bytes)));
        }
      }
    } else if (const auto* result = std::get_if<ToolResultBlock>(&block.value)) {
      std::string text = result->is_error.value_or(false) ? "[Error] " : "";
      append_content_text(text, result->content);
      out.push_back(object_of(std::pair{"role", json("tool")}, std::pair{"tool_call_id", json(result->tool_use_id)},
                                std::pair{"content", json(std::move(text))}));
    }
  }
  if (parts.empty()) return;
  // One text stands as the message's content itself.
  json content = parts.size() == 1 && texts == 1 ? std::move(parts[0]["text"]) : std::move(parts);
  out.push_back(object_of(std::pair{"role", json("user")}, std::pair{"content", std::move(content)}));
}

std::vector<agent::types::JsonValue> message_to_openai(const ChatMessage& message,
                                                       const std::optional<fs::path>& config_dir) {
  std::vector<json> messages;
  append_openai_messages(message, config_dir ? &*config_dir : nullptr, messages);
  std::vector<agent::types::JsonValue> out;
  out.reserve(messages.size());
  for (auto& m : messages) out.emplace_back(std::move(m));
  return out;
}

std::string local_codex_current_user_text(std::string_view user_text) {
  if (!blank(user_text)) return std::string(user_text);
  return "用户发送了图片附件，请根据附件继续。";
}

std::string build_local_codex_chat_user_message(const ChatSession& session, std::string_view user_text) {
  const std::size_t m = session.messages.size();
  if (m < 2) return local_codex_current_user_text(user_text);
  const std::size_t start = m >= 22 ? m - 21 : 0;
  std::string out = "这是聊天页同一个 session 的历史记录。请结合历史继续回答，只在需要时使用工具。\n\n# 历史\n";
  if (m >= 22) out += fmt::format("（已省略更早的 {} 条消息）\n", m - 21);
  for (std::size_t i = start; i + 1 < m; ++i) {
    const ChatMessage& msg = session.messages[i];
    std::string joined;
    bool first = true;
    for (const auto& block : msg.content) {
      std::string piece;
      if (const auto* t = std::get_if<TextBlock>(&block.value)) {
        piece = t->text;
      } else if (std::holds_alternative<ImageBlock>(block.value)) {
        piece = "[图片]";
      } else if (const auto* use = std::get_if<ToolUseBlock>(&block.value)) {
        piece = fmt::format("[调用工具: {}]", use->name);
      } else if (const auto* r = std::get_if<ToolResultBlock>(&block.value)) {
        piece = (r->is_error.value_or(false) ? "[工具错误: " : "[工具结果: ") +
                truncate_chars(content_text(r->content), 500) + "]";
      }
      if (!first) joined += '\n';
      joined += piece;
      first = false;
    }
    if (blank(joined)) continue;
    out += msg.role == ChatRole::User ? "用户" : "助手";
    out += ": " + truncate_chars(joined, 2000) + "\n";
  }
  out += "\n# 当前用户消息\n" + local_codex_current_user_text(user_text);
  return out;
}

}  // namespace chat::runner
