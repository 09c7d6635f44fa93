#pragma once
// A fresh, empty configuration directory for each history test, and small
// helpers to arrange and inspect its files.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/dir.hpp"
#include "config/history_records.hpp"
#include "config/record.hpp"
#include "history/output_format.hpp"
#include "history/transcription_records.hpp"
#include "history/transcription_store.hpp"
#include "support/temp_dir.hpp"

namespace history_test {

namespace fs = std::filesystem;

// While alive, writing a file beyond `bytes` fails with EFBIG: a full disk
// for the writes of this process, root included.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

class HistoryTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto made = config::get_config_dir();
    ASSERT_TRUE(made) << made.error();
    dir = *made;
    test_support::empty_directory(dir);
  }

  fs::path file() const { return transcription_storage::store_path(dir); }

  // Replaces a file as an outside editor would: a new file renamed into place.
  static void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    fs::path tmp = path;
    tmp += ".test-tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
    }
    fs::rename(tmp, path);
  }

  static std::string read_file(const fs::path& path) { return test_support::slurp(path); }

  config::TranscriptionStore stored() const {
    auto store = config::record::from_text<config::TranscriptionStore>(read_file(file()));
    EXPECT_TRUE(store) << store.error();
    return store ? *store : config::TranscriptionStore{};
  }

  void store_records(std::vector<config::TranscriptionRecord> records, std::string version = "1.0") {
    write_file(file(), config::record::to_pretty(config::TranscriptionStore{std::move(version), std::move(records)}));
  }

  static config::TranscriptionRecord record(std::string id, std::string status = "success",
                                            std::string type = "voice_input") {
    config::TranscriptionRecord r;
    r.id = std::move(id);
    r.text = "text of " + r.id;
    r.timestamp = 1700000000;
    r.audio_file = "recordings/" + r.id + ".wav";
    r.duration_ms = 1000;
    r.status = std::move(status);
    r.record_type = std::move(type);
    return r;
  }

  // A WAV file's bytes of `samples` samples (44-byte header, 16-bit mono).
  static std::vector<std::uint8_t> wav_of(std::size_t samples) {
    std::vector<std::uint8_t> wav(44 + samples * 2, 0);
    const char* riff = "RIFF";
    std::copy(riff, riff + 4, wav.begin());
    return wav;
  }

  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }

  // Temporary files the atomic write leaves behind, if any.
  std::vector<fs::path> temp_files() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with(".transcriptions.")) out.push_back(entry.path());
    }
    return out;
  }

  // Histories kept aside ("transcriptions.json.corrupt-..."), oldest name first.
  std::vector<fs::path> aside_files() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with("transcriptions.json.corrupt-")) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir;
  // The history the program would hand every reader and writer.
  std::shared_ptr<transcription_storage::History> shared_history = std::make_shared<transcription_storage::History>();
  transcription_storage::History& history = *shared_history;
};

// What a reply bundle pasted at the cursor delivered.
inline transcription_output::OutputDelivery pasted_reply(std::string text) {
  return {std::move(text), "reply_bundle", "paste_triggered", "paste_triggered", "unknown", std::nullopt};
}

inline transcription_storage::TranscriptionUpdate update_of(std::string text, std::string status) {
  transcription_storage::TranscriptionUpdate u;
  u.result.text = std::move(text);
  u.status = std::move(status);
  return u;
}

inline transcription_storage::VoiceInputResult input_result(std::string text, std::string status) {
  transcription_storage::VoiceInputResult v;
  v.result.text = std::move(text);
  v.status = std::move(status);
  return v;
}

}  // namespace history_test
