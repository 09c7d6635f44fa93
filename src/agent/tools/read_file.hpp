#pragma once
// The read_file tool: a file of the memory or skills tree or of the machine,
// a built-in skill, a web page, or a virtual resource (screenshot, config,
// browser, devices, status), handed back as text in pages that fit the
// model's budget, with continuation notes that say how to read on.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/tool_registry.hpp"
#include "config/skills/skills.hpp"

namespace agent::tools::read_file {

inline constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t kDefaultLineLimit = 2000;
inline constexpr std::uint64_t kMaxFileBytes = 5242880;
// What is kept of a web page's body.
inline constexpr std::size_t kMaxPageBytes = 5242880;
// The most memory the tree of a page may take: far above a real page (a 4 MB
// page of paragraphs and links takes 70 MB), reached only by markup made to
// flood the parser.
inline constexpr std::size_t kMaxParseBytes = 256u << 20;

// The window of `content` from line `offset`, character `char_offset` of that
// line, at most `limit` lines and `max_chars` characters, with its note and
// the paging facts in the metadata.
types::ToolResult build_text_file_result(std::string title, std::string_view content, std::uint64_t offset,
                                         std::uint64_t char_offset, std::uint64_t limit, std::uint64_t max_chars);
// The safe read (no links, regular files, identity checked, 5 MiB, UTF-8)
// under the read policy of the data directory `data_dir` (the program's
// configuration files masked as the "config" path masks them), then the
// window; `title` is the path as the model wrote it; `places` the run's
// kept protected places (none: worked out for this read).
Result<types::ToolResult> read_regular_text_file(const std::filesystem::path& path, const std::string& title,
                                                 std::uint64_t offset, std::uint64_t char_offset,
                                                 std::uint64_t limit, std::uint64_t max_chars,
                                                 const std::filesystem::path& data_dir,
                                                 read_policy::Keeper* places = nullptr);

// memory/style.md or memory/dictionary.md of the configuration directory.
bool is_inlined_core_slot(const std::filesystem::path& path, const std::filesystem::path& config_dir);
// "skills/voice_assistant/<name>..." of an enabled user skill of that scope.
bool is_voice_assistant_skill_file(std::string_view path, const std::vector<config::skills::SkillEntry>& skills);
std::optional<config::skills::SkillEntry> find_builtin_voice_assistant_skill(std::string_view name);

// Tags, scripts and styles removed; six entities decoded.
std::string strip_html_tags(std::string_view html);
// The page's readable text: page chrome dropped, blocks on lines of their
// own, headings and list items marked, at most two empty lines in a row.
// A parse that is stopped, or whose tree would pass kMaxParseBytes, gives the
// page's text without tags instead.
std::string extract_readable_content(std::string_view html, std::stop_token stop = {});
// A response body as UTF-8: a byte-order mark first, else the charset of the
// Content-Type, else UTF-8; undecodable bytes become U+FFFD.
std::string decode_page_text(std::string_view body, std::string_view content_type);

// Masks, in place, every string under a key that names a secret (at any
// depth below it) and the credentials inside URLs anywhere.
void mask_sensitive_fields(nlohmann::json& value);
// "****", and the last 4 characters for values of 16 characters or more.
std::string mask_secret(std::string_view value);

types::ToolResult build_screenshot_tool_result(types::ScreenshotRecord record);

// The browser's two answers for the browser resource, the address first.
struct BrowserTabAnswers {
  Result<std::string> address;
  Result<std::string> title;
};
// How long the browser resource waits for the browser's answers.
inline constexpr std::chrono::seconds kBrowserQueryLimit{5};
inline constexpr std::string_view kBrowserNoAnswer = "the browser did not answer in time";
inline constexpr std::string_view kNoBrowserReader = "this desktop offers no way to ask the browser";
// Waits for both queries, which already run, until `deadline` at most; one
// that has not answered by then counts as failed ("the browser did not
// answer in time") and is left to end on its own.
BrowserTabAnswers join_browser_tab_queries(std::future<Result<std::string>> address,
                                           std::future<Result<std::string>> title,
                                           std::chrono::steady_clock::time_point deadline);

class ReadFileTool final : public tool_registry::AgentTool {
 public:
  std::string_view name() const override { return "read_file"; }
  types::ToolDefinition definition() const override;
  Result<types::ToolResult> execute(nlohmann::json arguments, const types::ToolContext& context,
                                    std::stop_token stop) const override;
  // A page whose address the model composed.
  std::optional<types::OutsideAction> outside_action(const nlohmann::json& arguments,
                                                     const types::ToolContext& context) const override;
};

}  // namespace agent::tools::read_file
