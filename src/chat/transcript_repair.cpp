#include "chat/transcript_repair.hpp"

#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <system_error>

#include "base/logging.hpp"
#include "base/random_id.hpp"
#include "base/unicode_text.hpp"
#include "config/json_writer.hpp"

namespace chat::transcript_repair {

namespace fs = std::filesystem;
using namespace chat::types;

namespace {

ContentBlock placeholder(std::string_view id, const char* text) {
  return {ToolResultBlock{std::string(id), json::Node::string_value(text), true}};
}

std::uint64_t estimate_chars(std::size_t chars) {
  const auto n = static_cast<float>(chars);
  return static_cast<std::uint64_t>(std::ceil(n * 0.25f * 1.2f));
}

std::uint64_t estimate_text(std::string_view text) {
  // Counted as decoded characters; valid text without decoding it.
  return estimate_chars(unicode_text::is_valid_utf8(text) ? unicode_text::count_chars(text)
                                                          : unicode_text::decode_utf8(text).size());
}

// A value's estimate counts the characters of its compact text, which is
// always valid, without writing that text.
std::uint64_t estimate_value(const json::Node& value) { return estimate_chars(config::json::compact_chars(value)); }

int replace_missing_images(std::vector<ChatMessage>& messages, const fs::path& base_dir) {
  int replaced = 0;
  for (auto& m : messages) {
    for (auto& block : m.content) {
      const auto* image = std::get_if<ImageBlock>(&block.value);
      if (image == nullptr) continue;
      const auto* stored = std::get_if<PathImage>(&image->source.value);
      if (stored == nullptr) continue;
      std::error_code ec;
      const auto st = fs::status(base_dir / stored->path, ec);
      if (!ec && st.type() != fs::file_type::not_found) continue;
      logging::warn("[Chat:repair] Attachment file missing; replacing with placeholder: {}", stored->path);
      block = ContentBlock{TextBlock{"[Image attachment missing: " + stored->path + "]"}};
      ++replaced;
    }
  }
  if (replaced > 0) logging::warn("[Chat:repair] Repaired {} missing attachments", replaced);
  return replaced;
}

int drop_orphan_results(std::vector<ChatMessage>& messages) {
  // Views of the calls' ids: only results in user messages go below.
  std::unordered_set<std::string_view> calls;
  for (const auto& m : messages) {
    if (m.role != ChatRole::Assistant) continue;
    for (const auto& block : m.content) {
      if (const auto* use = std::get_if<ToolUseBlock>(&block.value)) calls.insert(use->id);
    }
  }
  int dropped = 0;
  for (auto& m : messages) {
    if (m.role != ChatRole::User) continue;
    std::erase_if(m.content, [&](const ContentBlock& block) {
      const auto* result = std::get_if<ToolResultBlock>(&block.value);
      if (result == nullptr || calls.contains(result->tool_use_id)) return false;
      logging::warn("[Chat:repair] Dropped orphan tool_result tool_use_id={}", result->tool_use_id);
      ++dropped;
      return true;
    });
  }
  if (dropped > 0) logging::warn("[Chat:repair] Dropped {} orphan tool_result entries", dropped);
  return dropped;
}

int answer_open_calls(std::vector<ChatMessage>& messages) {
  int answered_messages = 0;
  std::size_t i = 0;
  while (i < messages.size()) {
    if (messages[i].role != ChatRole::Assistant) {
      ++i;
      continue;
    }
    std::vector<std::string> ids;
    for (const auto& block : messages[i].content) {
      if (const auto* use = std::get_if<ToolUseBlock>(&block.value)) ids.push_back(use->id);
    }
    const bool next_is_user = i + 1 < messages.size() && messages[i + 1].role == ChatRole::User;
    std::set<std::string> answered;
    if (next_is_user) {
      for (const auto& block : messages[i + 1].content) {
        if (const auto* r = std::get_if<ToolResultBlock>(&block.value)) answered.insert(r->tool_use_id);
      }
    }
    std::vector<ContentBlock> missing;
    for (const auto& id : ids) {
      if (!answered.contains(id)) missing.push_back(restart_lost_tool_result(id));
    }
    if (missing.empty()) {
      ++i;
      continue;
    }
    logging::warn("[Chat:repair] assistant message {} is missing {} tool_result entries; synthesizing placeholders",
                  messages[i].id, missing.size());
    ++answered_messages;
    if (next_is_user) {
      auto& content = messages[i + 1].content;
      content.insert(content.end(), missing.begin(), missing.end());
    } else {
      ChatMessage answer;
      answer.id = random_id::uuid_v4();
      answer.role = ChatRole::User;
      answer.content = std::move(missing);
      answer.timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
      messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(i + 1), std::move(answer));
    }
    i += 2;
  }
  return answered_messages;
}

}  // namespace

ContentBlock timeout_tool_result(std::string_view id) { return placeholder(id, "[Tool timed out after 120s]"); }
ContentBlock cancelled_tool_result(std::string_view id) {
  return placeholder(id, "[Tool execution cancelled by user]");
}
ContentBlock restart_lost_tool_result(std::string_view id) {
  return placeholder(id, "[Tool result lost due to app restart]");
}

bool repair(std::vector<ChatMessage>& messages, const fs::path& base_dir) {
  int changes = replace_missing_images(messages, base_dir);
  changes += drop_orphan_results(messages);
  changes += static_cast<int>(std::erase_if(messages, [](const ChatMessage& m) { return m.content.empty(); }));
  changes += answer_open_calls(messages);
  return changes > 0;
}

std::uint64_t estimate_message_tokens(const std::vector<ContentBlock>& content) {
  std::uint64_t total = 4;
  for (const auto& block : content) {
    if (const auto* t = std::get_if<TextBlock>(&block.value)) {
      total += estimate_text(t->text);
    } else if (std::holds_alternative<ImageBlock>(block.value)) {
      total += 1600;
    } else if (const auto* use = std::get_if<ToolUseBlock>(&block.value)) {
      total += estimate_text(use->name) + estimate_value(use->input);
    } else if (const auto* r = std::get_if<ToolResultBlock>(&block.value)) {
      total += estimate_value(r->content);
    }
  }
  return total;
}

}  // namespace chat::transcript_repair
