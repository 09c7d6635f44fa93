#pragma once
// Conversations as the chat page builds them, for the chat benchmarks: rounds
// of a user's question, a reply that calls a tool, the tool's result and the
// final reply, with the texts a real conversation has (several lines,
// quotes, code, Chinese, tool output of a kilobyte and more). No pictures:
// they are written as they are, so a conversation of text costs the writer
// the most per byte.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "chat/types.hpp"
#include "config/dir.hpp"
#include "config/json_node.hpp"

namespace bench_chat {

namespace types = chat::types;
namespace json = config::json;

inline std::string repeat_to(std::string_view unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

inline types::TokenUsage usage(std::uint64_t i) {
  types::TokenUsage u;
  u.input = 1200 + i;
  u.output = 300 + i % 97;
  u.cache_read = 800;
  u.cost = 0.00123 + static_cast<double>(i) * 1e-6;
  u.elapsed_ms = 2100 + i % 500;
  return u;
}

// Message `i` of a conversation: its place in the round of four decides its kind.
inline types::ChatMessage message(std::uint64_t i) {
  types::ChatMessage m;
  m.id = "5d1c0a2e-7b4f-4c39-9e21-" + std::to_string(100000000000 + i);
  m.timestamp = 1760000000000 + static_cast<std::int64_t>(i) * 1500;
  const std::string n = std::to_string(i);
  switch (i % 4) {
    case 0:
      m.role = types::ChatRole::User;
      m.content.push_back({types::TextBlock{"Could you look at notes-" + n +
                                            ".md and tell me what the \"next steps\" are?\n请简短回答。"}});
      break;
    case 1: {
      m.role = types::ChatRole::Assistant;
      m.content.push_back({types::TextBlock{"I'll read the file first to see what it says about the next steps."}});
      json::Node input = json::Node::object();
      input.add("path", json::Node::string_value("/home/user/notes/notes-" + n + ".md"));
      input.add("max_chars", json::Node::uint_value(4000));
      m.content.push_back({types::ToolUseBlock{"call_" + n, "read_file", std::move(input), std::nullopt}});
      m.provider = "deepseek";
      m.model = "deepseek-chat";
      m.usage = usage(i);
      break;
    }
    case 2:
      m.role = types::ChatRole::User;
      m.content.push_back({types::ToolResultBlock{
          "call_" + std::to_string(i - 1),
          json::Node::string_value("# Notes " + n + "\n\n" +
                                   repeat_to("- [ ] Ask \"Mia\" about the release\tdate; 确认发布时间。\n"
                                             "- [x] Send the draft to the team, with the figures of Q3.\n",
                                             1400)),
          std::nullopt}});
      break;
    default:
      m.role = types::ChatRole::Assistant;
      m.content.push_back({types::TextBlock{
          "The next steps in notes-" + n + ".md are:\n\n" +
          repeat_to("1. **Ask Mia** about the release date (确认发布时间).\n"
                    "2. Check the `build.sh` output:\n```sh\n./build.sh --release \"$TARGET\"\n```\n",
                    800)}});
      m.provider = "deepseek";
      m.model = "deepseek-chat";
      m.usage = usage(i);
      break;
  }
  return m;
}

inline types::ChatSession conversation(std::uint64_t messages) {
  types::ChatSession s;
  s.session_id = "0f6c5a1e-3d2b-4f8a-9c7e-5b4a3d2c1b0a";
  s.created_at = 1760000000000;
  s.updated_at = s.created_at;
  for (std::uint64_t i = 0; i < messages; ++i) s.messages.push_back(message(i));
  return s;
}

// A private data directory on the machine's disk, the program's for as long
// as it lives.
class DataDir {
 public:
  DataDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "plinva-chat-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    dir_ = *config::get_config_dir();
  }
  ~DataDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path dir_;
};

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace bench_chat
