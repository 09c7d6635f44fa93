#include "memory/migration.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "config/companion_records.hpp"
#include "config/dir.hpp"
#include "config/text.hpp"
#include "memory/assets.hpp"
#include "memory/dictionary_document.hpp"
#include "memory/storage.hpp"

namespace memory::migration {

namespace {

// Whether `path` exists. Only "no such file" is absent: a stat that fails
// otherwise says nothing, and a step that writes or deletes must not guess.
Result<bool> present(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(fmt::format("Cannot check {}: {}", path.string(), std::strerror(errno)));
}

void migrate_attachments(const std::filesystem::path& config_dir) {
  auto report = assets::migrate_legacy_knowledge_attachments(config_dir);
  if (!report) {
    logging::error("[Migration] Knowledge attachment directory migration failed; legacy data was retained");
    return;
  }
  if (report->moved_files != 0 || report->updated_notes != 0) {
    logging::info("[Migration] Knowledge attachments moved to assets: {} file(s), {} note(s) updated",
                  report->moved_files, report->updated_notes);
  }
  if (report->remaining_entries != 0) {
    logging::warn("[Migration] {} legacy knowledge attachment entry/entries remain because they could not be moved "
                  "without overwrite",
                  report->remaining_entries);
  }
}

}  // namespace

void run_startup_migration() {
  auto dir = config::get_config_dir();
  if (!dir) {
    logging::error("[Migration] Knowledge attachment directory migration failed; legacy data was retained");
    return;
  }
  run_startup_migration_in(*dir);
}

void run_startup_migration_in(const std::filesystem::path& config_dir) {
  migrate_attachments(config_dir);
  migrate_dictionary(config_dir);
}

void migrate_dictionary(const std::filesystem::path& config_dir) {
  std::filesystem::path legacy = config_dir / "dictionary.json";
  std::filesystem::path backup = config_dir / "dictionary.json.bak";
  auto has_legacy = present(legacy);
  if (!has_legacy) {
    logging::error("Dictionary migration failed: {}", has_legacy.error());
    return;
  }
  if (!*has_legacy) {
    logging::debug("No legacy dictionary.json found, skipping migration");
    return;
  }
  std::filesystem::path slot = storage::memory_dir(config_dir) / "dictionary.md";
  auto converted = [&]() -> Status {
    auto text = fs_util::read_file(legacy, json_input::kDictionaryFile.max_bytes);
    if (!text) return fail(text.error());
    std::vector<config::DictionaryEntry> entries;
    if (!config::text::is_blank(*text)) {
      auto parsed = config::record::from_text<std::vector<config::DictionaryEntry>>(*text);
      if (!parsed) return fail(parsed.error());
      entries = std::move(*parsed);
    }
    // An older program wrote the settings page's list here while the document
    // already existed: its entries join the document rather than being set aside.
    std::string document;
    auto has_document = present(slot);
    if (!has_document) return fail(has_document.error());
    if (*has_document) {
      logging::info("dictionary.md already exists, merging dictionary.json into it");
      auto current = storage::read_tree_file(config_dir, slot, json_input::kDictionaryFile.max_bytes);
      if (!current) return fail(current.error());
      document = std::move(*current);
    }
    std::string merged = dictionary_document::merge_entries(document, entries);
    if (!*has_document || merged != document) {
      if (auto made = storage::make_tree_dir(config_dir, slot.parent_path()); !made) return made;
      if (auto written = storage::write_text_atomically(config_dir, slot, merged); !written) return written;
    }
    if (::rename(legacy.c_str(), backup.c_str()) != 0) return fail(std::strerror(errno));
    logging::info("Legacy dictionary.json renamed to dictionary.json.bak");
    return {};
  }();
  if (converted) {
    logging::info("Dictionary migration completed successfully");
  } else {
    logging::error("Dictionary migration failed: {}", converted.error());
  }
}

std::optional<LegacyCoreBackup> parse_legacy_core_backup_entry(const std::filesystem::directory_entry& entry,
                                                               std::string_view prefix) {
  std::string name = entry.path().filename().string();
  constexpr std::string_view kSuffix = ".backup.md";
  if (!unicode_text::is_valid_utf8(name) || !name.starts_with(prefix) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view digits = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(c - '0');
    if (number > (UINT64_MAX - d) / 10) return std::nullopt;
    number = number * 10 + d;
  }
  return LegacyCoreBackup{number, entry.path()};
}

}  // namespace memory::migration
