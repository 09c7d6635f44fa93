#include "total_recall/learning_files.hpp"

#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "total_recall/store_root.hpp"

namespace total_recall::learning_detail {
namespace fs = std::filesystem;
namespace {

fs::path agent_dir(const fs::path& config_dir) { return total_recall_root(config_dir) / "agent"; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t count_of(const nlohmann::json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

}  // namespace

std::string episode_file_stem(std::string_view segment_id) {
  std::string slug;
  for (unsigned char c : segment_id) {
    // Every byte of a multi-byte character maps to "-": count one per character.
    if ((c & 0xC0) == 0x80) continue;
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    slug.push_back(keep ? static_cast<char>(c) : '-');
  }
  const auto first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  if (slug.empty()) slug = "episode";
  if (slug.size() > 60) slug.resize(60);
  return slug + "-" + digest::sha256_hex(segment_id).substr(0, 8);
}

namespace {

// One run record's usage; a record that does not read counts nothing.
struct RunUsage {
  LearningUsageTotals usage;
};

Result<RunUsage> read_run_usage(const fs::path& path) {
  RunUsage out;
  auto text = fs_util::read_file(path, json_input::kHistoryFile.max_bytes);
  if (!text) return out;
  auto value = json_input::parse(*text, json_input::crash_cut(json_input::kHistoryFile));
  if (!value || !value->is_object()) return out;
  auto usage = value->find("usage");
  if (usage == value->end() || !usage->is_object()) return out;
  out.usage.input_tokens = count_of(*usage, "input_tokens");
  out.usage.output_tokens = count_of(*usage, "output_tokens");
  out.usage.total_tokens = count_of(*usage, "total_tokens");
  if (auto est = usage->find("estimated"); est != usage->end() && est->is_boolean() && est->get<bool>()) {
    out.usage.estimated = true;
  }
  return out;
}

bool is_run_file_name(std::string_view name) { return name.ends_with(".json"); }

}  // namespace

Result<LearningUsageTotals> learning_usage_totals(const fs::path& config_dir) {
  rt::RecursiveLock lock(store_mutex());
  // Runs write through a temporary file and a rename, which changes the
  // folder: while it stays as it was, no record needs reading again.
  const fs::path runs = agent_dir(config_dir) / "runs";
  auto files = summaries_of<RunUsage>(runs).refresh(runs, true, is_run_file_name, read_run_usage);
  if (!files) return fail(files.error());
  LearningUsageTotals totals;
  for (const auto& [name, entry] : **files) {
    if (!entry.summary) continue;
    const LearningUsageTotals& u = entry.summary->usage;
    totals.input_tokens = saturating_add(totals.input_tokens, u.input_tokens);
    totals.output_tokens = saturating_add(totals.output_tokens, u.output_tokens);
    totals.total_tokens = saturating_add(totals.total_tokens, u.total_tokens);
    totals.estimated = totals.estimated || u.estimated;
  }
  return totals;
}

void purge_segment_artifacts(const fs::path& config_dir, std::string_view segment_id) {
  const std::string stem = episode_file_stem(segment_id);
  const fs::path agent = agent_dir(config_dir);
  for (const fs::path& path : {agent / "runs" / (stem + ".json"), agent / "summaries" / (stem + ".md"),
                               agent / "candidates" / (stem + ".json")}) {
    if (auto removed = remove_store_file(path); !removed) {
      logging::warn("[TotalRecall] Failed to delete session learning file path=\"{}\": {}", path.string(),
                    removed.error());
    }
  }
}

}  // namespace total_recall::learning_detail
