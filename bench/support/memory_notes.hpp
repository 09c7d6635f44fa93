#pragma once
// A home as a desktop user's looks (some key folders and stores there, most
// not) and the program's data folder with 40 knowledge notes, About Me, the
// FAQ, the style and the dictionary, for the benchmarks of what a prompt
// reads. HOME and the XDG folders point into it for as long as it lives.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/read_policy.hpp"
#include "config/dir.hpp"

namespace bench_notes {

inline constexpr int kNotes = 40;

inline void put(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class Scene {
 public:
  Scene() {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "plinva-prompt-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    const fs::path home = root_ / "home";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    // The stores the machine's own variables move are not this home's.
    for (auto name : agent::read_policy::variables()) {
      if (!name.starts_with("HOME") && !name.starts_with("XDG_")) ::unsetenv(std::string(name).c_str());
    }
    for (const char* file : {".ssh/id_ed25519", ".gnupg/pubring.kbx", ".config/gh/hosts.yml", ".bash_history",
                             ".mozilla/firefox/profiles.ini", ".config/chromium/Local State", ".cargo/config.toml",
                             ".local/share/keyrings/login.keyring", "Documents/todo.txt"}) {
      put(home / file, "x\n");
    }
    fs::create_directories(root_ / "runtime");
    dir_ = *config::get_config_dir();
    const fs::path knowledge = dir_ / "memory" / "knowledge";
    for (int i = 0; i < kNotes; ++i) {
      const std::string n = std::to_string(i);
      put(knowledge / ("Note " + n + ".md"),
          "---\ndescription: \"What the team agreed on topic " + n + ", with the dates and the people\"\n---\n# Topic " + n +
              "\n\n" + std::string(600, 'a') + "\n\n![diagram](./assets/diagram-" + n + ".png)\n[sheet](./assets/sheet-" + n +
              ".xlsx)\n");
    }
    put(knowledge / "About Me.md", "---\ndescription: me\n---\n# About me\nName: Anna\nPhone: 0123\n");
    put(knowledge / "FAQ.md", "# FAQ\nQ: Opening hours?\nA: 9 to 5.\n");
    put(dir_ / "memory" / "style.md", "Keep answers short and friendly.\n");
    put(dir_ / "memory" / "dictionary.md", "Plinva\nGPT -> GPT-4o\n");
    // Changed long ago, as a user's folders are.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory()) fs::last_write_time(it->path(), long_ago);
    }
    fs::last_write_time(root_, long_ago);
  }
  ~Scene() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path dir_;
};

}  // namespace bench_notes
