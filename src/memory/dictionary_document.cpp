#include "memory/dictionary_document.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <tuple>

#include "base/digest.hpp"
#include "base/edition.hpp"
#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/lifetime.hpp"
#include "config/text.hpp"
#include "memory/storage.hpp"
#include "memory/storage_files.hpp"
#include "rt/mutex.hpp"

namespace memory::dictionary_document {

namespace {

using config::DictionaryEntry;
using config::text::trim;

constexpr std::array<std::string_view, 3> kArrows = {"→", "->", "=>"};
constexpr std::string_view kBullet = "•";
constexpr std::string_view kNoteOpen = "（";
constexpr std::string_view kNoteClose = "）";
constexpr std::string_view kRuleSeparator = " → ";

// The lines of a document, without their line feeds (and a carriage return
// before one); a final line feed opens no line of its own.
std::vector<std::string> split_lines(std::string_view document) {
  std::vector<std::string> lines;
  while (!document.empty()) {
    auto nl = document.find('\n');
    std::string_view line = document.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    document.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view strip_marks(std::string_view line) {
  for (;;) {
    line = trim(line);
    if (line.starts_with('-') || line.starts_with('*')) {
      line.remove_prefix(1);
    } else if (line.starts_with(kBullet)) {
      line.remove_prefix(kBullet.size());
    } else {
      return line;
    }
  }
}

// What an entry is compared by: the page may hand back an entry it made
// itself, under an id the document does not know.
using ContentKey = std::tuple<std::string, std::string, std::string>;

// An optional text as a view of the entry's own text (an absent one is empty),
// never of a copy that ends with the statement.
std::string_view text_of(const std::optional<std::string>& text PLINVA_LIFETIMEBOUND) {
  return text ? std::string_view(*text) : std::string_view();
}

ContentKey content_of(const DictionaryEntry& e) {
  return {std::string(trim(e.term)), std::string(trim(text_of(e.replacement))), std::string(trim(text_of(e.note)))};
}

// The entry a line stands for, without its id; none for a heading or a line
// without text.
std::optional<DictionaryEntry> parse_line(std::string_view raw) {
  std::string_view line = trim(raw);
  if (line.empty() || line.starts_with('#')) return std::nullopt;
  std::string_view body = strip_marks(line);
  if (body.empty()) return std::nullopt;
  DictionaryEntry entry;
  if (body.ends_with(kNoteClose)) {
    auto open = body.rfind(kNoteOpen);
    if (open != std::string_view::npos && open > 0) {
      auto note = trim(body.substr(open + kNoteOpen.size(), body.size() - kNoteClose.size() - open - kNoteOpen.size()));
      if (!note.empty()) entry.note = std::string(note);
      body = trim(body.substr(0, open));
    }
  }
  for (std::string_view arrow : kArrows) {
    auto at = body.find(arrow);
    if (at == std::string_view::npos) continue;
    auto left = trim(body.substr(0, at));
    auto right = trim(body.substr(at + arrow.size()));
    if (!left.empty() && !right.empty()) {
      entry.term = std::string(left);
      entry.replacement = std::string(right);
    }
    break;
  }
  if (entry.term.empty()) entry.term = std::string(body);
  return entry;
}

struct Line {
  std::string raw;
  std::optional<DictionaryEntry> entry;  // with its id
};

std::vector<Line> read_lines(std::string_view document) {
  std::vector<Line> out;
  std::map<std::string, int> seen;
  for (auto& raw : split_lines(document)) {
    auto entry = parse_line(raw);
    Line line{std::move(raw), std::move(entry)};
    if (line.entry) {
      const std::string text(trim(line.raw));
      int occurrence = seen[text]++;
      line.entry->id = fmt::format("d{}-{}", digest::sha256_hex(text).substr(0, 16), occurrence);
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::string join(const std::vector<std::string>& lines) {
  std::size_t end = lines.size();
  while (end > 0 && config::text::is_blank(lines[end - 1])) --end;
  std::string out;
  for (std::size_t i = 0; i < end; ++i) {
    out += lines[i];
    out += '\n';
  }
  return out;
}

bool spans_lines(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

Status check_entry(const DictionaryEntry& e) {
  auto term = trim(e.term);
  if (term.empty()) return fail(std::string(edition::text("词典中的词语不能为空", "A dictionary term cannot be empty")));
  if (spans_lines(e.term) || spans_lines(text_of(e.replacement)) || spans_lines(text_of(e.note))) {
    return fail(std::string(edition::text("词典条目不能换行", "A dictionary entry must fit on one line")));
  }
  if (term.starts_with('#')) {
    return fail(std::string(edition::text("词语不能以“#”开头", "A dictionary term cannot start with “#”")));
  }
  return {};
}

}  // namespace

std::vector<DictionaryEntry> read_entries(std::string_view document) {
  std::vector<DictionaryEntry> out;
  for (auto& line : read_lines(document)) {
    if (line.entry) out.push_back(std::move(*line.entry));
  }
  return out;
}

std::string entry_line(const DictionaryEntry& entry) {
  std::string out(trim(entry.term));
  if (auto replacement = trim(text_of(entry.replacement)); !replacement.empty()) {
    out += kRuleSeparator;
    out += replacement;
  }
  if (auto note = trim(text_of(entry.note)); !note.empty()) {
    out += kNoteOpen;
    out += note;
    out += kNoteClose;
  }
  return out;
}

Result<std::string> apply_entries(std::string_view document, std::span<const DictionaryEntry> entries) {
  for (const auto& e : entries) {
    if (auto ok = check_entry(e); !ok) return fail(ok.error());
  }
  auto lines = read_lines(document);
  std::vector<bool> used(entries.size(), false);
  std::vector<std::optional<std::size_t>> match(lines.size());
  std::map<std::string, std::size_t> by_id;
  for (std::size_t j = 0; j < entries.size(); ++j) by_id.emplace(entries[j].id, j);
  // By id first, so that a line keeps the entry the page showed for it ...
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].entry) continue;
    auto found = by_id.find(lines[i].entry->id);
    if (found == by_id.end() || used[found->second]) continue;
    used[found->second] = true;
    match[i] = found->second;
  }
  // ... then by content, for entries under ids the document does not know.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].entry || match[i]) continue;
    const auto key = content_of(*lines[i].entry);
    for (std::size_t j = 0; j < entries.size(); ++j) {
      if (used[j] || content_of(entries[j]) != key) continue;
      used[j] = true;
      match[i] = j;
      break;
    }
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].entry) {
      out.push_back(std::move(lines[i].raw));
    } else if (match[i]) {
      const auto& wanted = entries[*match[i]];
      out.push_back(content_of(wanted) == content_of(*lines[i].entry) ? std::move(lines[i].raw) : entry_line(wanted));
    }
  }
  for (std::size_t j = 0; j < entries.size(); ++j) {
    if (!used[j]) out.push_back(entry_line(entries[j]));
  }
  return join(out);
}

std::string merge_entries(std::string_view document, std::span<const DictionaryEntry> entries) {
  std::vector<std::string> out = split_lines(document);
  std::vector<ContentKey> present;
  for (const auto& e : read_entries(document)) present.push_back(content_of(e));
  for (DictionaryEntry e : entries) {
    // An older file may hold what a line cannot: its line breaks become spaces.
    for (auto* text : {&e.term, e.replacement ? &*e.replacement : nullptr, e.note ? &*e.note : nullptr}) {
      if (text == nullptr) continue;
      for (char& c : *text) {
        if (c == '\n' || c == '\r') c = ' ';
      }
    }
    if (trim(e.term).empty()) continue;
    auto key = content_of(e);
    if (std::find(present.begin(), present.end(), key) != present.end()) continue;
    present.push_back(std::move(key));
    out.push_back(entry_line(e));
  }
  return join(out);
}

Result<std::vector<DictionaryEntry>> read_stored_entries(const std::filesystem::path& config_dir) {
  // Reached from the configuration directory without following a link, as
  // every other read of the memory tree: a planted link is never read.
  auto relative = storage::tree_relative(config_dir, storage::memory_dir(config_dir) / "dictionary.md");
  if (!relative) return fail(relative.error());
  auto text = fs_util::read_beneath_if_exists(config_dir, *relative, json_input::kDictionaryFile.max_bytes);
  if (!text) return fail(text.error());
  if (!*text) return std::vector<DictionaryEntry>{};
  return read_entries(**text);
}

Result<std::vector<DictionaryEntry>> load_entries() {
  auto file = storage::load_core_memory(storage::MemoryType::Dictionary);
  if (!file) return fail(file.error());
  return read_entries(file->content);
}

Result<std::vector<DictionaryEntry>> save_entries(storage::CoreDocumentLocks& locks,
                                                  std::span<const DictionaryEntry> entries) {
  rt::RecursiveLock lock(locks.of(storage::MemoryType::Dictionary));
  auto file = storage::load_core_memory(storage::MemoryType::Dictionary);
  if (!file) return fail(file.error());
  auto document = apply_entries(file->content, entries);
  if (!document) return fail(document.error());
  if (*document == file->content) return read_entries(file->content);
  auto saved = storage::save_core_memory_content(locks, storage::MemoryType::Dictionary, *document);
  if (!saved) return fail(saved.error());
  return read_entries(saved->content);
}

Result<bool> update_stored_document(storage::CoreDocumentLocks& locks, const std::filesystem::path& config_dir,
                                    const DocumentChange& change) {
  rt::RecursiveLock lock(locks.of(storage::MemoryType::Dictionary));
  const auto path = storage::memory_dir(config_dir) / "dictionary.md";
  std::string current;
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
    auto text = storage::read_tree_file(config_dir, path, json_input::kDictionaryFile.max_bytes);
    if (!text) return fail(fmt::format("Failed to read dictionary.md: {}", text.error()));
    current = std::move(*text);
  }
  auto changed = change(current);
  if (!changed) return fail(changed.error());
  if (!*changed || **changed == current) return false;
  if (auto made = storage::make_tree_dir(config_dir, path.parent_path()); !made) {
    return fail(fmt::format("Failed to create memory directory: {}", made.error()));
  }
  if (auto written = storage::write_text_atomically(config_dir, path, **changed); !written) {
    return fail(fmt::format("Failed to write dictionary.md: {}", written.error()));
  }
  return true;
}

}  // namespace memory::dictionary_document
