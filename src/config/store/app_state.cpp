#include "config/store/app_state.hpp"

#include <fmt/core.h>
#include <sys/stat.h>

#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "config/dir.hpp"
#include "config/store/ai_presets.hpp"
#include "config/text.hpp"
#include "memory/dictionary_document.hpp"

namespace config {

Result<std::vector<DictionaryEntry>> load_dictionary_from_disk() {
  auto dir = get_config_dir();
  if (!dir) return fail(dir.error());
  auto entries = memory::dictionary_document::read_stored_entries(*dir);
  if (!entries) return fail(fmt::format("Failed to read dictionary file: {}", entries.error()));
  return std::move(*entries);
}

AppState AppState::create(std::vector<skills::SkillEntry> loaded_skills) {
  std::vector<DictionaryEntry> dictionary;
  if (auto loaded = load_dictionary_from_disk()) {
    dictionary = std::move(*loaded);
  } else {
    logging::warn("[Config] Failed to load dictionary from disk: {}", loaded.error());
  }
  AppState s;
  s.config = make_cell(default_config());
  s.session_token = make_cell<std::optional<std::string>>();
  s.dictionary = make_cell(std::move(dictionary));
  s.skills = make_cell(std::move(loaded_skills));
  s.core_documents = std::make_shared<memory::storage::CoreDocumentLocks>();
  s.mouse_monitor_running = make_flag();
  s.sign_in_waiting = make_flag();
  s.is_injecting = make_flag();
  s.learning_segments = make_cell<std::set<std::string>>();
  return s;
}

}  // namespace config
