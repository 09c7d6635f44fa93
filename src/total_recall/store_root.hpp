#pragma once
// Where the screen-activity store lives (memory/.total-recall under the
// configuration directory), how its folders are made (owner-only), and the
// one lock every change of it holds.
#include <filesystem>
#include <mutex>
#include <string>

#include "base/result.hpp"

namespace total_recall {

std::filesystem::path total_recall_root(const std::filesystem::path& config_dir);
// Creates `dir` and its missing parents owner-only; `dir` itself is set to
// 0700 even when it existed.
Status make_store_dir(const std::filesystem::path& dir);
// Recursive: an operation may call another (an episode update reads the timeline).
std::unique_lock<std::recursive_mutex> lock_store();
// True the first time `what` is asked about in this process: an unreadable
// line is read again on every listing and is logged once, not each time.
bool first_report(const std::string& what);

}  // namespace total_recall
