#include "agent/path_utils.hpp"

#include <cstdlib>

#include "agent/security.hpp"
#include "base/unicode_text.hpp"
#include "memory/assets.hpp"

namespace agent::path_utils {

namespace {

namespace fs = std::filesystem;
using Kind = PathError::Kind;

std::unexpected<PathError> refuse(Kind kind, std::string message) { return std::unexpected(PathError{kind, std::move(message)}); }

std::string slashes(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

std::string as_text(const fs::path& path) { return unicode_text::sanitize_utf8(path.string()); }

// The path relative to `root`, component by component; nothing when it does
// not lie under it.
std::optional<fs::path> relative_to(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

}  // namespace

std::string PathError::display() const {
  switch (kind) {
    case Kind::OutsideSandbox: return "Path outside sandbox: " + message;
    case Kind::Traversal: return "Path traversal not allowed: " + message;
    case Kind::ReadOnly: return "Cannot write to read-only path: " + message;
    case Kind::Unresolved: return "Unknown path: " + message;
  }
  return message;
}

std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home);
}

std::optional<std::string> strip_virtual_prefix(std::string_view path, std::string_view prefix) {
  std::string p = slashes(std::string(path));
  std::string pre = slashes(std::string(prefix));
  if (!p.starts_with(pre)) return std::nullopt;
  std::string rest(path.substr(prefix.size()));
  if (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.erase(0, 1);
  if (rest.empty()) rest = ".";
  return rest;
}

bool is_path_within(const fs::path& path, const fs::path& root) {
  std::string p = slashes(as_text(path));
  std::string r = slashes(as_text(root));
  std::string bare = r;
  while (!bare.empty() && bare.back() == '/') bare.pop_back();
  if (p == bare) return true;
  std::string with_slash = r.ends_with('/') ? r : r + "/";
  return p.starts_with(with_slash);
}

std::expected<ResolvedPath, PathError> classify_sandbox_path(const fs::path& path, const fs::path& data_dir,
                                                             bool for_writing) {
  fs::path memory_root = data_dir / "memory";
  fs::path skills_root = data_dir / "skills";
  if (is_path_within(path, memory_root)) return resolved::Memory{path};
  if (!is_path_within(path, skills_root)) return resolved::Host{path};
  if (!for_writing) return resolved::Skills{path};
  auto rel = relative_to(path, skills_root);
  if (!rel) return refuse(Kind::Traversal, as_text(path));
  std::string text = slashes(as_text(*rel));
  if (text == "voice_assistant" || text.starts_with("voice_assistant/")) return resolved::Skills{path};
  return refuse(Kind::ReadOnly, "Only skills/voice_assistant/* is writable for the agent: " + as_text(path));
}

std::expected<ResolvedPath, PathError> resolve_path(std::string_view raw, const fs::path& data_dir, bool for_writing) {
  std::string p(unicode_text::trim(raw));
  if (auto secure = security::validate_path_security(p); !secure) return refuse(Kind::Traversal, secure.error());
  std::string l = unicode_text::to_lower(p);
  if (l.starts_with("builtin://")) {
    if (for_writing) return refuse(Kind::ReadOnly, "builtin:// is read-only");
    std::string name(unicode_text::trim(std::string_view(p).substr(10)));
    if (name.empty()) return refuse(Kind::Unresolved, "builtin:// scheme requires a skill name");
    if (name.find_first_of("/\\") != std::string::npos) {
      return refuse(Kind::Traversal, "builtin:// skill name must not contain path separators: " + name);
    }
    return resolved::Builtin{name};
  }
  if (l.starts_with("https://") || l.starts_with("http://")) {
    if (for_writing) return refuse(Kind::ReadOnly, "Cannot write to URLs");
    return resolved::Url{p};
  }
  if (l == "browser") {
    if (for_writing) return refuse(Kind::ReadOnly, "browser is read-only");
    return resolved::Browser{};
  }
  if (l == "devices") {
    if (for_writing) return refuse(Kind::ReadOnly, "devices is read-only");
    return resolved::Devices{};
  }
  if (l == "notification") {
    if (!for_writing) return refuse(Kind::Unresolved, "notification is write-only");
    return resolved::Notification{};
  }
  if (l == "screenshot") {
    if (for_writing) return refuse(Kind::ReadOnly, "Cannot write to screenshot");
    return resolved::Screenshot{};
  }
  if (l == "config") return resolved::Config{};
  if (l == "status") {
    if (for_writing) return refuse(Kind::ReadOnly, "status is read-only");
    return resolved::Status{};
  }

  fs::path c;
  std::optional<std::string> rest;
  if ((rest = strip_virtual_prefix(p, "memory/")) || (rest = strip_virtual_prefix(p, "memory"))) {
    c = data_dir / "memory" / *rest;
  } else if ((rest = strip_virtual_prefix(p, "skills/")) || (rest = strip_virtual_prefix(p, "skills"))) {
    c = data_dir / "skills" / *rest;
  } else if (p == "~" || p.starts_with("~/") || p.starts_with("~\\")) {
    auto home = home_dir();
    if (!home) return refuse(Kind::Unresolved, "home dir unavailable");
    c = p == "~" ? *home : *home / p.substr(2);
  } else if (fs::path(p).is_absolute()) {
    c = p;
  } else {
    auto home = home_dir();
    if (!home) return refuse(Kind::Unresolved, "home dir unavailable");
    c = *home / p;
  }
  return classify_sandbox_path(c, data_dir, for_writing);
}

bool is_memory_system_path(const fs::path& path, const fs::path& data_dir) {
  if (memory::assets::is_managed_knowledge_asset_path(data_dir, path)) return true;
  auto rel = relative_to(path, data_dir / "memory");
  if (!rel) return false;
  for (const auto& part : *rel) {
    std::string text = part.string();
    if (!unicode_text::is_valid_utf8(text)) continue;
    if (text.starts_with('.')) return true;
  }
  return false;
}

bool transcript_references_host_file(std::string_view transcript) {
  std::string lower = unicode_text::to_lower(transcript);
  for (std::string_view word : {"文件", "文件夹", "目录", "路径", "桌面", "下载", "文稿", "访达", "磁盘", "硬盘", "截图文件"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  static constexpr std::string_view kWords[] = {"file",   "files",   "path",      "disk",      "folder",
                                                "finder", "desktop", "directory", "downloads", "documents"};
  std::string word;
  auto matches = [&] {
    for (auto w : kWords) {
      if (word == w) return true;
    }
    return false;
  };
  for (char c : lower + " ") {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      word += c;
      continue;
    }
    if (!word.empty() && matches()) return true;
    word.clear();
  }
  return false;
}

Result<std::string> parse_voice_assistant_skill_path(const fs::path& path, const fs::path& data_dir) {
  auto rel = relative_to(path, data_dir / "skills" / "voice_assistant");
  if (!rel) return fail("Path must be under skills/voice_assistant/");
  std::vector<fs::path> parts(rel->begin(), rel->end());
  if (parts.size() != 2) {
    return fail("Path must be exactly skills/voice_assistant/<dir>/SKILL.md (bundled resources like scripts/ are not "
                "supported yet). Got " +
                std::to_string(parts.size()) + " segment(s).");
  }
  if (parts[1].string() != "SKILL.md") {
    return fail("Last path segment must be 'SKILL.md'. Got: \"" + as_text(parts[1]) + "\"");
  }
  std::string dir = parts[0].string();
  if (!unicode_text::is_valid_utf8(dir)) return fail("Skill directory name must be valid UTF-8");
  return dir;
}

}  // namespace agent::path_utils
