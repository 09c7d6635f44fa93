// The learning records' readers on arbitrary file bytes, as a run record, a
// candidates file and a summary: what a run record reads as writes back and
// reads again unchanged, and none of them fails on a file that exists.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "config/record.hpp"
#include "harness.hpp"
#include "total_recall/learning_files.hpp"
#include "total_recall/learning_records.hpp"

namespace {

namespace fs = std::filesystem;
namespace ld = total_recall::learning_detail;
namespace rec = config::record;

const fs::path& config_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "plinva-learning-fuzz-XXXXXX").string();
    fs::path made = ::mkdtemp(pattern.data());
    for (const auto& p : {ld::run_path(made, "s"), ld::candidates_path(made, "s"), ld::summary_path(made, "s")}) {
      fs::create_directories(p.parent_path());
    }
    return made;
  }();
  return dir;
}

void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const fs::path& dir = config_dir();
  const std::string stem = "s";

  write(ld::run_path(dir, stem), text);
  if (auto run = ld::read_learning_run(dir, stem); run && *run) {
    auto again = rec::from_text<ld::StoredLearningRun>(rec::to_pretty(**run));
    if (!again) fuzz::broken("a run record written by the program does not read back: " + again.error());
    fuzz::expect(*again == **run, "a run record changed on a write and a read back");
  }
  (void)ld::read_run_status(dir, "episode");
  auto totals = ld::learning_usage_totals(dir);
  if (!totals) fuzz::broken("the token totals fail on a run record: " + totals.error());

  write(ld::candidates_path(dir, stem), text);
  if (auto candidates = ld::read_candidates(ld::candidates_path(dir, stem)); candidates) {
    for (const auto& c : *candidates) fuzz::expect(!c.status.empty(), "a candidate read without its status");
  }

  write(ld::summary_path(dir, stem), text);
  auto summary = ld::read_summary(ld::summary_path(dir, stem));
  if (!summary) fuzz::broken("a summary that exists does not read: " + summary.error());
  fuzz::expect(summary->has_value() && (*summary)->size() <= text.size(), "a summary read longer than its file");
  return 0;
}
