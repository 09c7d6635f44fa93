#pragma once
// Images the local Codex agent generated during a turn: the paths its
// messages name or the newest file of the thread's folder, the trust test
// (a regular file of at most 25 MiB under one of the agent's image folders),
// the owner-only staged copy under tmp/codex-generated-images and the
// record kept for the history.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/codex/env.hpp"
#include "agent/fs_safe.hpp"
#include "agent/types.hpp"
#include "base/result.hpp"

namespace agent::codex_runtime {

inline constexpr std::uint64_t kMaxGeneratedImageBytes = 26214400;
inline constexpr std::size_t kMaxGeneratedImages = 5;

struct LocalGeneratedOutput {
  std::filesystem::path path;
  std::string file_name;
  std::string media_type;
  std::uint64_t size_bytes = 0;
  bool delivered = false;          // made the answer of the turn
  bool clipboard_copied = false;   // and put on the clipboard
  bool answer_image = false;       // the staged copy of the turn's answer
};

bool has_generated_image_extension(const std::filesystem::path& path);
std::optional<std::string> generated_image_media_type(const std::filesystem::path& path);
void remember_generated_image_path(std::vector<std::filesystem::path>& list, const std::filesystem::path& path);
// Adds every path a string anywhere in `value` names under a generated_images folder.
void collect_generated_image_paths(const nlohmann::json& value, std::vector<std::filesystem::path>& list,
                                   const EnvLookup& env = process_env());
// The last five listed that still exist, oldest first.
std::vector<std::filesystem::path> existing_generated_image_paths(const std::vector<std::filesystem::path>& list);
std::vector<std::filesystem::path> generated_image_roots(const std::optional<std::filesystem::path>& config_dir,
                                                         const EnvLookup& env = process_env());
std::optional<std::filesystem::path> latest_codex_generated_image_for_thread(std::string_view thread_id,
                                                                              const std::filesystem::path& config_dir,
                                                                              const EnvLookup& env = process_env());
Result<std::filesystem::path> trusted_codex_generated_image_source(const std::filesystem::path& config_dir,
                                                                   const std::filesystem::path& candidate,
                                                                   const EnvLookup& env = process_env());
// `race` lets a test swap a folder between the checks and the open.
Result<std::filesystem::path> copy_generated_image_to_app_tmp(const std::filesystem::path& config_dir,
                                                              const std::filesystem::path& source,
                                                              const EnvLookup& env = process_env(),
                                                              const fs_safe::RaceHook& race = {});
Result<LocalGeneratedOutput> describe_local_generated_output(const std::filesystem::path& path, bool clipboard_copied);
// The record as the run's outcome carries it: wanted on the clipboard (it was
// delivered), copied there, and retained as the answer itself.
types::GeneratedOutput to_generated_output(const LocalGeneratedOutput& output);
Result<LocalGeneratedOutput> retain_generated_image_for_history(const std::filesystem::path& config_dir,
                                                                const std::filesystem::path& source,
                                                                const EnvLookup& env = process_env());

}  // namespace agent::codex_runtime
