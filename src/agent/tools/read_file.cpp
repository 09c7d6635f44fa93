#include "agent/tools/read_file.hpp"

#include <gumbo.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/approval.hpp"
#include "agent/fs_safe.hpp"
#include "agent/path_utils.hpp"
#include "agent/read_policy.hpp"
#include "agent/tools/tool_host.hpp"
#include "agent/tools/tool_text.hpp"
#include "agent/tools/web_fetch.hpp"
#include "agent/url_utils.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "config/skills/builtin.hpp"
#include "config/skills/storage.hpp"
#include "memory/storage.hpp"
#include "net/url.hpp"
#include "platform/browser_tab.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/clock.hpp"

namespace agent::tools::read_file {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using types::ToolParameterSchema;
using types::ToolResult;

constexpr std::string_view kDescription =
    "Read a file or virtual resource.\n"
    "\n"
    "PATHS:\n"
    "- Absolute path or ~/... : host files \u2014 only when the user's spoken command referred to that "
    "file/folder/path; otherwise rejected. Knowledge base and virtual resources below are always available.\n"
    "- Relative path : resolved to $HOME (matches shell cwd) \u2014 same rule as absolute paths\n"
    "- memory/... : Shortcut prefix for application memory files (core slots plus knowledge notes under "
    "memory/knowledge/)\n"
    "- skills/... : Shortcut prefix for skill definitions on disk\n"
    "- builtin://<name> : Read-only compiled-in built-in skill (looked up by name)\n"
    "- screenshot : Capture current screen\n"
    "- config : App configuration (keys masked)\n"
    "- browser : Current browser tab URL, title (the URL where the browser tells it)\n"
    "- devices : Audio input devices\n"
    "- status : App runtime status\n"
    "- https://... : Fetch web page as text\n"
    "\n"
    "Note: clipboard is a separate tool (not a virtual path here). Use clipboard.read_text/write_text.\n"
    "\n"
    "Text files: returns raw file content without line-number prefixes, so text copied from read_file can be used "
    "directly as edit_file.old_text. Continuation notices are appended only when output is truncated or "
    "line-limited.\n"
    "\n"
    "Safety: files opened via fs-safe (rejects symlinks, caps at 5MB). Symlink / TooLarge errors indicate a safety or "
    "resource issue \u2014 tell the user, do not retry with shell.\n"
    "\n"
    "When offset/limit are omitted, reads as much relevant text as the current model budget allows, so medium-sized "
    "files can be loaded in one call. Use offset/limit for explicit pagination in large files (limit defaults to 2000 "
    "when offset is provided).";

constexpr std::string_view kInlinedSlotMessage =
    "memory/dictionary.md and memory/style.md are already fully inlined in the system prompt \u2014 never re-read them "
    "(if the prompt has no such section, the file is empty). Information absent from the inlined content does not "
    "exist in these files: stop searching and notify the user via respond that it is missing.";
constexpr std::string_view kHostLockedMessage =
    "Host file access is locked for this run: the user's command did not mention any file, folder, or path. Do not "
    "retry with other paths. The knowledge base (memory/...) and virtual resources remain available; if the task "
    "needs that file, notify the user to name it explicitly.";
constexpr std::string_view kConfigFileUnreadable =
    "Refused: this is the app's own configuration file and it does not read as JSON, so its keys could not be "
    "masked. Read the configuration with read_file path config instead.";
constexpr std::string_view kNoteSystemNote =
    "\n\n[System note] Fields left blank in this note mean the user has not provided that information: treat them as "
    "missing; never infer or invent a value.";
constexpr std::string_view kScreenshotDisabled =
    "Screenshot is disabled by the user (\u8bbe\u7f6e\u2192\u6743\u9650\u2192\u300c\u7528\u4e8e\u5e2e\u6211\u8bf4"
    "\u300d\u5f00\u5173\u5df2\u5173\u95ed). Do not retry; proceed without visual context.";

constexpr std::array<std::string_view, 9> kSecretWords = {"api_key", "apikey",      "secret", "token",     "password",
                                                          "access_key", "private_key", "bearer", "credential"};

// Lines keep their line feed; a last piece without one is a line too.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    auto end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

std::string_view drop_chars(std::string_view text, std::uint64_t count) {
  auto kept = prefix_chars(text, count);
  return text.substr(kept.size());
}

std::string page_preview(std::string_view page) {
  auto lines = split_lines(page);
  std::string head;
  for (std::size_t i = 0; i < lines.size() && i < 20; ++i) head.append(lines[i]);
  if (unicode_text::count_chars(head) > 2000) return std::string(prefix_chars(head, 2000)) + "\u2026";
  return head;
}

json null_or(std::optional<std::uint64_t> value) { return value ? json(*value) : json(nullptr); }

std::string decode_six_entities(std::string text) {
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&nbsp;", " "}, {"&#39;", "'"}};
  for (const auto& [entity, plain] : kEntities) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
      auto hit = text.find(entity, pos);
      if (hit == std::string::npos) break;
      out.append(text, pos, hit - pos);
      out.append(plain);
      pos = hit + entity.size();
    }
    out.append(text, pos);
    text = std::move(out);
  }
  return text;
}

bool is_removed(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NAV: case GUMBO_TAG_FOOTER: case GUMBO_TAG_HEADER:
    case GUMBO_TAG_ASIDE: case GUMBO_TAG_IFRAME: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_SVG: case GUMBO_TAG_FORM:
      return true;
    default:
      return false;
  }
}

bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_BR: case GUMBO_TAG_TR: case GUMBO_TAG_LI: case GUMBO_TAG_H1:
    case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
    case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE:
      return true;
    default:
      return false;
  }
}

std::string_view content_mark(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_H1: return "# ";
    case GUMBO_TAG_H2: return "## ";
    case GUMBO_TAG_H3: return "### ";
    case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: return "#### ";
    case GUMBO_TAG_LI: return "- ";
    default: return "";
  }
}

// Appends what `node` gives ahead of its children; its children when they
// are to be read, else null.
const GumboVector* open_node(const GumboNode* node, std::string& out) {
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      out.append(node->v.text.text);
      return nullptr;
    case GUMBO_NODE_DOCUMENT:
      return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      auto tag = node->v.element.tag;
      if (is_removed(tag)) return nullptr;
      if (is_block(tag)) out += '\n';
      out.append(content_mark(tag));
      return &node->v.element.children;
    }
    default:
      return nullptr;
  }
}

// The text of the tree in document order. A page nests as deep as it likes,
// so the walk keeps its own stack.
void collect_text(const GumboNode* root, std::string& out) {
  std::vector<std::pair<const GumboVector*, unsigned>> open;
  if (const GumboVector* children = open_node(root, out)) open.emplace_back(children, 0);
  while (!open.empty()) {
    auto& [children, next] = open.back();
    if (next == children->length) {
      open.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children->data[next++]);
    if (const GumboVector* grandchildren = open_node(child, out)) open.emplace_back(grandchildren, 0);
  }
}

// The page with every numeric character reference past U+10FFFF written as
// "&#xFFFD;": the parser adds up the digits of such a reference in a value
// that wraps, and gives a byte that is no UTF-8 or eats the text after it.
// The digits are read with a ceiling, so a reference of any length costs
// its length once.
std::string cap_numeric_references(std::string_view html) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = html.find("&#"); at != std::string_view::npos; at = html.find("&#", at)) {
    std::size_t i = at + 2;
    const bool hex = i < html.size() && (html[i] == 'x' || html[i] == 'X');
    if (hex) ++i;
    const std::size_t digits_at = i;
    std::uint32_t value = 0;
    for (; i < html.size(); ++i) {
      const char c = html[i];
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) break;
      value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit), 0x110000);
    }
    if (i == digits_at || value <= 0x10FFFF) {
      at = i;
      continue;
    }
    if (i < html.size() && html[i] == ';') ++i;
    out.append(html, copied, at - copied);
    out.append("&#xFFFD;");
    copied = at = i;
  }
  if (copied == 0) return std::string(html);
  out.append(html, copied);
  return out;
}

// The parser's memory, all in one place so that a parse can be given up at
// any allocation: when the tool is stopped (its time limit, a cancel) or the
// tree outgrows kMaxParseBytes, the allocation jumps back out of the parser
// and the arena frees everything at once. Nested or misnested markup costs
// the parser time that grows with the square of its depth, and no other hook
// reaches into it.
class ParseArena {
 public:
  explicit ParseArena(std::stop_token stop) : stop_(std::move(stop)) {}
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;
  ~ParseArena() {
    while (blocks_ != nullptr) {
      Block* next = blocks_->next;
      std::free(blocks_);
      blocks_ = next;
    }
  }

  // Jumps to `escape` instead of returning when the parse is to end. No
  // object with a destructor lives in the frames it leaves (the parser's C
  // frames and this one).
  static void* allocate(void* self, std::size_t size) {
    auto* arena = static_cast<ParseArena*>(self);
    if (arena->stop_.stop_requested() || size > kMaxParseBytes - arena->live_) std::longjmp(arena->escape, 1);
    auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (block == nullptr) std::longjmp(arena->escape, 1);
    block->size = size;
    block->prev = nullptr;
    block->next = arena->blocks_;
    if (arena->blocks_ != nullptr) arena->blocks_->prev = block;
    arena->blocks_ = block;
    arena->live_ += size;
    return block + 1;
  }
  static void deallocate(void* self, void* ptr) {
    if (ptr == nullptr) return;
    auto* arena = static_cast<ParseArena*>(self);
    Block* block = static_cast<Block*>(ptr) - 1;
    if (block->prev != nullptr) block->prev->next = block->next;
    else arena->blocks_ = block->next;
    if (block->next != nullptr) block->next->prev = block->prev;
    arena->live_ -= block->size;
    std::free(block);
  }

  std::jmp_buf escape;

 private:
  struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
    std::size_t size;
  };

  std::stop_token stop_;
  Block* blocks_ = nullptr;
  std::size_t live_ = 0;
};

// The page's tree, or null when the arena ended the parse. The tree lives
// as long as the arena; it is never destroyed node by node (the parser's own
// destructor recurses once per level).
const GumboOutput* parse_in(ParseArena& arena, std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &ParseArena::allocate;
  options.deallocator = &ParseArena::deallocate;
  options.userdata = &arena;
  // Nothing reads them, and each holds a copy of the open elements.
  options.max_errors = 0;
  if (setjmp(arena.escape) != 0) return nullptr;
  return gumbo_parse_with_options(&options, html.data(), html.size());
}

bool sensitive_key(std::string_view key) {
  auto lower = unicode_text::to_lower(key);
  for (auto word : kSecretWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// The user information of every URL inside the text, in each form a setting
// is accepted in ("http:user:pw@proxy" too), and the values of query
// parameters that name a secret.
std::string mask_url_credentials(std::string input) {
  std::string text = net::url::mask_userinfo(input, "****");
  std::size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string::npos) {
    auto start = pos + 3;
    // Query parameters up to the end of the URL.
    auto url_end = text.find_first_of(" \t\n\"'", start);
    if (url_end == std::string::npos) url_end = text.size();
    auto q = text.find('?', start);
    if (q != std::string::npos && q < url_end) {
      std::size_t p = q + 1;
      while (p < url_end) {
        auto amp = text.find_first_of("&#", p);
        if (amp == std::string::npos || amp > url_end) amp = url_end;
        auto eq = text.find('=', p);
        if (eq != std::string::npos && eq < amp && sensitive_key(std::string_view(text).substr(p, eq - p)) &&
            amp > eq + 1) {
          text.replace(eq + 1, amp - eq - 1, "****");
          url_end = url_end - (amp - eq - 1) + 4;
          amp = eq + 5;
        }
        if (amp < text.size() && text[amp] == '#') break;
        p = amp + 1;
      }
    }
    pos = start;
  }
  return text;
}

void mask_every_string(json& value) {
  if (value.is_string()) {
    value = mask_secret(value.get_ref<const std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) mask_every_string(item);
  }
}

std::optional<std::uint64_t> non_negative(const json& arguments, std::string_view key) {
  auto it = arguments.find(key);
  if (it == arguments.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

struct Paging {
  std::uint64_t offset = 0, char_offset = 0, limit = kUnlimited;
};

const char* recording_state_name(RecordingState state) {
  switch (state) {
    case RecordingState::Recording: return "recording";
    case RecordingState::Processing: return "processing";
    default: return "idle";
  }
}

// The browsers whose windows we know on this desktop: the names their
// Linux builds give their window class or program (lower case), the name
// shown, and the ends their window titles carry after the tab's title.
struct BrowserRow {
  std::array<std::string_view, 3> ids;
  std::string_view shown;
  std::array<std::string_view, 2> title_ends;
};
constexpr std::array<BrowserRow, 5> kBrowsers{{
    {{"firefox", "firefox-esr", "navigator"}, "Firefox", {" \u2014 Mozilla Firefox", " - Mozilla Firefox"}},
    {{"google-chrome", "google-chrome-stable", "chrome"}, "Google Chrome", {" - Google Chrome", ""}},
    {{"chromium", "chromium-browser", ""}, "Chromium", {" - Chromium", ""}},
    {{"microsoft-edge", "microsoft-edge-stable", "msedge"}, "Microsoft Edge", {" - Microsoft Edge", ""}},
    {{"brave-browser", "brave", ""}, "Brave Browser", {" - Brave", ""}},
}};

const BrowserRow* find_browser(const config::FocusInfo& focus) {
  std::vector<std::string> names;
  if (focus.window_class) names.push_back(unicode_text::ascii_lower(*focus.window_class));
  if (focus.app_executable) {
    names.push_back(unicode_text::ascii_lower(fs::path(*focus.app_executable).filename().string()));
  }
  names.push_back(unicode_text::ascii_lower(focus.app_name));
  for (const auto& row : kBrowsers) {
    for (const auto& name : names) {
      for (auto id : row.ids) {
        if (!id.empty() && name == id) return &row;
      }
    }
  }
  return nullptr;
}

// The tab's title as the window's title carries it, without the browser's
// name after it.
std::string title_from_window(const BrowserRow& row, const config::FocusInfo& focus) {
  std::string title(unicode_text::trim(focus.window_title.value_or("")));
  for (auto end : row.title_ends) {
    if (!end.empty() && title.ends_with(end)) {
      title.resize(title.size() - end.size());
      break;
    }
  }
  // A window titled only with the browser's name has no tab title.
  if (title == row.shown) title.clear();
  return title;
}

// What the browser resource answers of the frontmost window: the browser's
// name and its front tab's address and title, both asked of the browser at
// once. The title falls back to the window's; an address the browser does
// not tell is said to be unreadable, with the reason.
ToolResult browser_tab_result(const config::FocusInfo& focus, const std::shared_ptr<platform::BrowserTabs>& tabs) {
  ToolResult result;
  result.title = "browser";
  const BrowserRow* row = find_browser(focus);
  if (row == nullptr) {
    const std::string& name = focus.app_name.empty() ? focus.window_class.value_or("") : focus.app_name;
    result.output = fmt::format(
        "Frontmost app is '{}', which is not a supported browser.\nSupported: Firefox, Google Chrome, Chromium, "
        "Microsoft Edge, Brave Browser.",
        name);
    result.preview = fmt::format("not a browser: {}", name);
    return result;
  }
  BrowserTabAnswers answers{fail(std::string(kNoBrowserReader)), fail(std::string(kNoBrowserReader))};
  if (tabs) {
    auto ask = [&](platform::BrowserTabs::Field field) {
      return rt::spawn_blocking([tabs, focus, field] { return tabs->front_tab(focus, field); });
    };
    auto address = ask(platform::BrowserTabs::Field::Address);
    auto title = ask(platform::BrowserTabs::Field::Title);
    answers = join_browser_tab_queries(std::move(address), std::move(title),
                                       std::chrono::steady_clock::now() + kBrowserQueryLimit);
  }
  std::string url = answers.address ? std::string(unicode_text::trim(*answers.address)) : std::string();
  std::string title = answers.title ? std::string(unicode_text::trim(*answers.title)) : std::string();
  if (title.empty()) title = title_from_window(*row, focus);
  result.output = fmt::format("Browser: {}\n", row->shown);
  if (!url.empty()) result.output += fmt::format("URL: {}\n", url);
  if (!title.empty()) result.output += fmt::format("Title: {}\n", title);
  if (url.empty()) {
    result.output += fmt::format("The tab's URL cannot be read: {}.\n",
                                 answers.address ? std::string("the browser gave no URL") : answers.address.error());
  }
  result.preview = !title.empty() ? title : !url.empty() ? url : std::string(row->shown);
  return result;
}

}  // namespace

BrowserTabAnswers join_browser_tab_queries(std::future<Result<std::string>> address,
                                           std::future<Result<std::string>> title,
                                           std::chrono::steady_clock::time_point deadline) {
  auto take = [deadline](std::future<Result<std::string>>& query) -> Result<std::string> {
    if (!query.valid() || query.wait_until(deadline) != std::future_status::ready) {
      return fail(std::string(kBrowserNoAnswer));
    }
    return query.get();
  };
  // One deadline for both: the second wait has what the first left over.
  Result<std::string> first = take(address);
  return {std::move(first), take(title)};
}

ToolResult build_text_file_result(std::string title, std::string_view content, std::uint64_t offset,
                                  std::uint64_t char_offset, std::uint64_t limit, std::uint64_t max_chars) {
  auto lines = split_lines(content);
  const std::uint64_t total = lines.size();
  std::string page;
  std::string note;
  bool truncated = false, full_read = false;
  std::optional<std::uint64_t> next_offset, next_char;
  if (limit == 0) {
    truncated = offset < total;
    full_read = content.empty();
    if (truncated) {
      next_offset = offset;
      next_char = char_offset;
    }
  } else if (offset >= total) {
    full_read = content.empty();
  } else {
    std::uint64_t end = limit > total - offset ? total : offset + limit;
    std::uint64_t taken = 0;
    bool budget_stop = false;
    std::uint64_t stop_line = end, stop_char = 0;
    for (std::uint64_t i = offset; i < end; ++i) {
      std::uint64_t skip = i == offset ? char_offset : 0;
      auto rest = drop_chars(lines[i], skip);
      if (taken >= max_chars) {
        budget_stop = true;
        stop_line = i;
        stop_char = skip;
        break;
      }
      auto rest_chars = unicode_text::count_chars(rest);
      if (rest_chars > max_chars - taken) {
        auto room = max_chars - taken;
        page.append(prefix_chars(rest, room));
        budget_stop = true;
        stop_line = i;
        stop_char = skip + room;
        break;
      }
      page.append(rest);
      taken += rest_chars;
    }
    truncated = budget_stop || stop_line < total;
    if (budget_stop) {
      note = stop_char > 0 ? fmt::format("[Output truncated at {} chars. Use offset={}, char_offset={} to continue.]",
                                         max_chars, stop_line, stop_char)
                           : fmt::format("[Output truncated at {} chars. Use offset={} to continue.]", max_chars,
                                         stop_line);
    } else if (stop_line < total) {
      note = fmt::format("[Showing lines {}-{} of {}. Use offset={} to continue.]", offset + 1, stop_line, total,
                         stop_line);
    }
    if (truncated) {
      next_offset = stop_line;
      next_char = budget_stop ? stop_char : 0;
    }
    full_read = offset == 0 && char_offset == 0 && !truncated;
  }
  ToolResult result;
  result.preview = page_preview(page);
  auto chars_returned = unicode_text::count_chars(page);
  if (!note.empty()) {
    if (page.empty()) {
      page = note;
    } else {
      page += page.back() == '\n' ? "\n" : "\n\n";
      page += note;
    }
  }
  result.title = std::move(title);
  result.output = std::move(page);
  result.truncated = truncated;
  result.metadata = json{{"full_read", full_read},
                         {"truncated", truncated},
                         {"offset", offset},
                         {"char_offset", char_offset},
                         {"limit", limit == kUnlimited ? json(nullptr) : json(limit)},
                         {"total_lines", total},
                         {"next_offset", null_or(next_offset)},
                         {"next_char_offset", null_or(next_char)},
                         {"chars_returned", chars_returned},
                         {"max_output_chars", max_chars}};
  return result;
}

Result<ToolResult> read_regular_text_file(const fs::path& path, const std::string& title, std::uint64_t offset,
                                          std::uint64_t char_offset, std::uint64_t limit, std::uint64_t max_chars,
                                          const fs::path& data_dir, read_policy::Keeper* places) {
  using Kind = fs_safe::SafeOpenError::Kind;
  auto read = read_policy::read(path, data_dir,
                                {.max_size = kMaxFileBytes,
                                 .utf8 = true,
                                 .config_masked = true,
                                 .places = places ? places->get(data_dir) : nullptr});
  if (!read) {
    if (!read.error().open_error) return std::unexpected(std::move(read.error().refusal));
    const auto& error = *read.error().open_error;
    switch (error.kind) {
      case Kind::NotFound:
        return std::unexpected(fmt::format("File not found: {}", title));
      case Kind::Symlink:
        return std::unexpected(fmt::format("Symlink blocked: {}. Explain to the user; do not use shell to bypass.", title));
      case Kind::NotRegularFile:
        return std::unexpected(fmt::format("Not a regular file: {}", title));
      case Kind::IdentityChanged:
        return std::unexpected(fmt::format(
            "Path identity changed during read: {} (possible TOCTOU). Tell the user; do not retry blindly.", title));
      case Kind::TooLarge:
        return std::unexpected(fmt::format(
            "File too large: {} bytes (max {}). For large files use shell: `tail -n 200 <path>` (Unix) or "
            "`Get-Content -Tail 200 '<path>'` (Windows).",
            error.size, error.max));
      default:
        return std::unexpected(fmt::format("Failed to read file: {}", error.message()));
    }
  }
  if (read->place == read_policy::Place::ConfigFile) {
    // The program's keys: shown as the "config" path shows them.
    auto value = json_input::parse(read->bytes, json_input::kConfigFile);
    if (!value) return std::unexpected(std::string(kConfigFileUnreadable));
    mask_sensitive_fields(*value);
    read->bytes = value->dump(2, ' ', false, json::error_handler_t::replace);
  }
  return build_text_file_result(title, read->bytes, offset, char_offset, limit, max_chars);
}

bool is_inlined_core_slot(const fs::path& path, const fs::path& config_dir) {
  // Compared component by component, "." components dropped, ".." kept.
  auto parts = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p)
      if (part != "." && !part.empty()) out.push_back(part);
    return out;
  };
  auto file = parts(path);
  if (file.empty()) return false;
  auto name = file.back().string();
  if (name != "style.md" && name != "dictionary.md") return false;
  file.pop_back();
  return file == parts(config_dir / "memory");
}

bool is_voice_assistant_skill_file(std::string_view path, const std::vector<config::skills::SkillEntry>& skills) {
  constexpr std::string_view kPrefix = "skills/voice_assistant/";
  if (!path.starts_with(kPrefix)) return false;
  auto rest = path.substr(kPrefix.size());
  auto dir = rest.substr(0, rest.find('/'));
  if (dir.empty()) return false;
  for (const auto& skill : skills)
    if (skill.scope == config::skills::SkillScope::VoiceAssistant && skill.enabled &&
        skill.source == config::skills::SkillSource::User && skill.name == dir)
      return true;
  return false;
}

std::optional<config::skills::SkillEntry> find_builtin_voice_assistant_skill(std::string_view name) {
  for (auto& skill : config::skills::builtin::builtin_skills())
    if (skill.scope == config::skills::SkillScope::VoiceAssistant && skill.name == name) return skill;
  return std::nullopt;
}

std::string strip_html_tags(std::string_view html) {
  std::string out;
  bool in_tag = false, in_script = false, in_style = false;
  for (std::size_t i = 0; i < html.size(); ++i) {
    char c = html[i];
    if (c == '<') {
      auto ahead = unicode_text::ascii_lower(html.substr(i, 8));
      if (ahead.starts_with("<script")) {
        in_script = true;
      } else if (ahead.starts_with("</script")) {
        in_script = false;
      } else if (ahead.starts_with("<style")) {
        in_style = true;
      } else if (ahead.starts_with("</style")) {
        in_style = false;
      }
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag && !in_script && !in_style) {
      out += c;
    }
  }
  return decode_six_entities(std::move(out));
}

std::string extract_readable_content(std::string_view html, std::stop_token stop) {
  std::string text;
  {
    ParseArena arena(std::move(stop));
    const std::string page = cap_numeric_references(html);
    if (const GumboOutput* parsed = parse_in(arena, page)) collect_text(parsed->document, text);
  }
  // Checked once, here, before the text goes on to the model.
  if (!unicode_text::is_valid_utf8(text)) text = unicode_text::sanitize_utf8(text);
  if (unicode_text::trim(text).empty()) return strip_html_tags(html);
  std::string out;
  int empty_run = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    auto line = std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    line = unicode_text::trim(line);
    if (!line.empty()) {
      out.append(line);
      out += '\n';
      empty_run = 0;
    } else if (++empty_run < 3) {
      out += '\n';
    }
  }
  return decode_six_entities(std::move(out));
}

std::string decode_page_text(std::string_view body, std::string_view content_type) {
  std::string charset = "utf-8";
  auto lower = unicode_text::ascii_lower(content_type);
  if (auto at = lower.find("charset="); at != std::string::npos) {
    auto value = lower.substr(at + 8);
    value = value.substr(0, value.find(';'));
    std::string cleaned;
    for (char c : value)
      if (c != '"' && c != '\'' && c != ' ') cleaned += c;
    if (!cleaned.empty()) charset = cleaned;
  }
  if (body.starts_with("\xEF\xBB\xBF")) {
    body.remove_prefix(3);
    charset = "utf-8";
  } else if (body.starts_with("\xFF\xFE")) {
    body.remove_prefix(2);
    charset = "utf-16le";
  } else if (body.starts_with("\xFE\xFF")) {
    body.remove_prefix(2);
    charset = "utf-16be";
  }
  if (charset == "utf-8" || charset == "utf8") return unicode_text::sanitize_utf8(body);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString decoded(body.data(), static_cast<int32_t>(body.size()), charset.c_str());
  if (decoded.isBogus()) return unicode_text::sanitize_utf8(body);  // an unknown charset reads as UTF-8
  (void)status;
  std::string out;
  decoded.toUTF8String(out);
  return out;
}

std::string mask_secret(std::string_view value) {
  if (value.empty()) return {};
  auto chars = unicode_text::count_chars(value);
  if (chars < 16) return "****";
  return "****" + std::string(value.substr(prefix_chars(value, chars - 4).size()));
}

void mask_sensitive_fields(json& value) {
  if (value.is_array()) {
    for (auto& item : value) mask_sensitive_fields(item);
  } else if (value.is_object()) {
    for (auto& [key, item] : value.items()) {
      if (sensitive_key(key)) {
        mask_every_string(item);
      } else {
        mask_sensitive_fields(item);
      }
    }
  } else if (value.is_string()) {
    value = mask_url_credentials(value.get<std::string>());
  }
}

ToolResult build_screenshot_tool_result(types::ScreenshotRecord record) {
  ToolResult result;
  result.title = "screenshot";
  result.preview = "Screenshot captured";
  result.output = fmt::format("Screenshot captured successfully.\nImage data: [base64 JPEG, {} bytes]\n",
                              record.image_base64.size());
  if (record.saved_path) result.output += fmt::format("Saved to {}\n", *record.saved_path);
  result.output += "Note: The image has been captured and is available for vision analysis.";
  json meta = {{"image_base64", std::move(record.image_base64)},
               {"mime", "image/jpeg"},
               {"capture_scope", record.whole_screen ? "screen" : "focused_window"}};
  if (record.saved_path) meta["screenshot_path"] = *record.saved_path;
  result.metadata = std::move(meta);
  return result;
}

types::ToolDefinition ReadFileTool::definition() const {
  return {"read_file", std::string(kDescription),
          parameters_schema(
              {{"path", ToolParameterSchema::string(
                            "Absolute path, ~/..., relative path (resolved to $HOME), memory/..., skills/..., or a "
                            "virtual keyword (screenshot/config/browser/devices/status/notification/https://.../"
                            "builtin://<name>)")},
               {"offset", ToolParameterSchema::integer(
                              "0-based line offset to start reading from. Prefer values from continuation notices.")},
               {"limit", ToolParameterSchema::integer(fmt::format("Number of lines to read (default {})",
                                                                  kDefaultLineLimit))},
               {"char_offset", ToolParameterSchema::integer("0-based character offset within the starting line. Only "
                                                            "needed when a continuation notice includes it.")}},
              {"path"})};
}

std::optional<types::OutsideAction> ReadFileTool::outside_action(const json& arguments,
                                                                 const types::ToolContext& context) const {
  auto path = string_argument(arguments, "path");
  if (!path) return std::nullopt;
  auto resolved = path_utils::resolve_path(*path, context.data_dir, false);
  if (!resolved) return std::nullopt;
  const auto* page = std::get_if<path_utils::resolved::Url>(&*resolved);
  if (page == nullptr || !url_utils::validate_url(page->url)) return std::nullopt;
  return approval::request_action(context, {"GET", page->url, {}, std::nullopt});
}

Result<ToolResult> ReadFileTool::execute(json arguments, const types::ToolContext& context,
                                         std::stop_token stop) const {
  auto path = string_argument(arguments, "path");
  if (!path) return std::unexpected(missing_parameter("path"));
  Paging paging;
  paging.offset = non_negative(arguments, "offset").value_or(0);
  paging.char_offset = non_negative(arguments, "char_offset").value_or(0);
  if (arguments.contains("offset") || arguments.contains("limit") || arguments.contains("char_offset"))
    paging.limit = non_negative(arguments, "limit").value_or(kDefaultLineLimit);
  const auto budget = context.read_file_max_output_chars;
  auto resolved = path_utils::resolve_path(*path, context.data_dir, false);
  if (!resolved) return std::unexpected(resolved.error().display());
  auto read_text = [&](const fs::path& file) {
    return read_regular_text_file(file, *path, paging.offset, paging.char_offset, paging.limit, budget,
                                  context.data_dir, context.app.read_places.get());
  };
  const ToolHost* host = context.app.tools.get();
  namespace r = path_utils::resolved;

  return std::visit(
      [&](auto& target) -> Result<ToolResult> {
        using T = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<T, r::Memory>) {
          if (context.enforce_transcript_gates && is_inlined_core_slot(target.path, context.data_dir)) {
            logging::warn("[Agent] read_file blocked re-read of inlined core slot: {}", *path);
            return std::unexpected(std::string(kInlinedSlotMessage));
          }
          auto result = read_text(target.path);
          if (result && memory::storage::is_note_markdown_file(target.path)) result->output += kNoteSystemNote;
          return result;
        } else if constexpr (std::is_same_v<T, r::Skills>) {
          if (is_voice_assistant_skill_file(*path, config::skills::storage::load_all_skills()))
            context.skill_instructions_read->store(true);
          return read_text(target.path);
        } else if constexpr (std::is_same_v<T, r::Host>) {
          if (context.enforce_transcript_gates &&
              !path_utils::transcript_references_host_file(context.user_command.value_or("")))
            return std::unexpected(std::string(kHostLockedMessage));
          return read_text(target.path);
        } else if constexpr (std::is_same_v<T, r::Builtin>) {
          auto skill = find_builtin_voice_assistant_skill(target.name);
          if (!skill) return std::unexpected(fmt::format("Built-in skill not found: {}", target.name));
          auto text = fmt::format("---\nname: {}\ndescription: {}\n---\n\n{}", skill->name, skill->description,
                                  skill->content);
          return build_text_file_result("builtin://" + target.name, text, paging.offset, paging.char_offset,
                                        paging.limit, budget);
        } else if constexpr (std::is_same_v<T, r::Url>) {
          web_fetch::WebRequest request;
          request.url = target.url;
          request.max_body_bytes = kMaxPageBytes;
          request.clock = context.app.clock.get();
          request.stop = stop;
          request.context = &context;
          request.tool = name();
          auto response = web_fetch::fetch(request);
          if (!response) return std::unexpected(web_fetch::error_text(response.error(), "Failed to fetch URL: "));
          if (response->status < 200 || response->status > 299)
            return std::unexpected(fmt::format("HTTP {} {} for URL: {}", response->status,
                                               web_fetch::reason_phrase(response->status), target.url));
          auto text = extract_readable_content(
              decode_page_text(response->body, response->header("Content-Type").value_or("")), stop);
          ToolResult result;
          result.title = target.url;
          result.preview = first_lines(text, 20);
          result.output = std::move(text);
          result.metadata = json{{"status", response->status}};
          return result;
        } else if constexpr (std::is_same_v<T, r::Screenshot>) {
          ToolResult result;
          result.title = "screenshot";
          // The switch as it is now, not as the run began.
          if (!context.screenshot_enabled || (context.premise && !context.premise->screen_allowed())) {
            result.output = kScreenshotDisabled;
            result.preview = "screenshot disabled by user";
            return result;
          }
          std::optional<types::PendingScreenshot> pending;
          {
            rt::MutexLock lock(context.pending_screenshot->mutex);
            pending.swap(context.pending_screenshot->task);
          }
          if (pending) {
            auto record = pending->get();
            if (record) return build_screenshot_tool_result(*record);
            logging::warn("[Agent] Prefetch screenshot failed, falling back to live capture: {}", record.error());
          }
          if (!host || !host->capture_screenshot)
            return std::unexpected(std::string("Screenshot failed: no screen capture is available"));
          std::optional<config::FocusInfo> focus;
          if (context.activity_context_target) focus = context.activity_context_target->focus;
          rt::Clock& clock = context.app.clock ? *context.app.clock : rt::default_clock();
          auto shot = host->capture_screenshot(context.data_dir, std::move(focus), clock);
          if (!shot) return std::unexpected("Screenshot failed: " + shot.error());
          return build_screenshot_tool_result(std::move(*shot));
        } else if constexpr (std::is_same_v<T, r::Config>) {
          if (!host || !host->config_value)
            return std::unexpected(std::string("Config serialization error: the configuration is not available"));
          auto value = host->config_value();
          if (!value) return std::unexpected("Config serialization error: " + value.error());
          mask_sensitive_fields(*value);
          ToolResult result;
          result.title = "config";
          result.output = value->dump(2, ' ', false, json::error_handler_t::replace);
          result.preview = first_lines(result.output, 20);
          return result;
        } else if constexpr (std::is_same_v<T, r::Devices>) {
          if (!host || !host->input_devices)
            return std::unexpected(std::string("Failed to list audio devices: no audio system is available"));
          auto devices = host->input_devices();
          if (!devices) return std::unexpected("Failed to list audio devices: " + devices.error());
          std::string configured = host->configured_input_device ? host->configured_input_device().value_or("auto")
                                                                 : std::string("auto");
          std::string out = "Audio Input Devices:\n\n";
          for (const auto& device : *devices)
            out += fmt::format("  - {}{}\n", device.name, device.is_default ? " [system default]" : "");
          out += fmt::format("\nCurrently selected: {}\n", configured);
          out += fmt::format("Total devices: {}\n", devices->size());
          ToolResult result;
          result.title = "devices";
          result.output = std::move(out);
          result.preview = fmt::format("{} audio devices", devices->size());
          return result;
        } else if constexpr (std::is_same_v<T, r::Status>) {
          auto state = host && host->recording_state ? host->recording_state() : RecordingState::Idle;
          std::string configured = host && host->configured_input_device
                                       ? host->configured_input_device().value_or("auto")
                                       : std::string("auto");
          ToolResult result;
          result.title = "status";
          result.output = fmt::format("Application Status:\n\nRecording: {}\nAudio device: {}\nPlatform: {}\n",
                                      recording_state_name(state), configured, "linux");
          result.preview = fmt::format("Status: {}", recording_state_name(state));
          return result;
        } else if constexpr (std::is_same_v<T, r::Browser>) {
          if (!host || !host->frontmost_focus) {
            return std::unexpected(std::string("Failed to detect frontmost app: no desktop"));
          }
          auto focus = host->frontmost_focus();
          if (!focus) return std::unexpected(fmt::format("Failed to detect frontmost app: {}", focus.error()));
          return browser_tab_result(*focus, host->browser_tabs);
        } else {
          return std::unexpected(std::string("Unknown path: notification is write-only"));
        }
      },
      *resolved);
}

}  // namespace agent::tools::read_file
