#pragma once
// A captured moment of a watched chat, stored as the observer stores it: its
// picture file (and thumbnail, when asked), its timeline line and its episode.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "total_recall/episodes.hpp"
#include "total_recall/timeline.hpp"

namespace commands_test {

inline total_recall::TotalRecallEvent record_recall_event(const std::filesystem::path& config_dir, std::string id,
                                                          std::int64_t ts, bool with_thumb) {
  total_recall::TotalRecallEvent e;
  e.id = std::move(id);
  e.timestamp_ms = ts;
  e.trigger = total_recall::CaptureTrigger::Click;
  e.app = "WeChat";
  e.conversation_key = "wechat:Team";
  e.screenshot_path = "memory/.total-recall/assets/2026-12-19/" + e.id + ".jpg";
  if (with_thumb) e.thumb_path = "memory/.total-recall/thumbs/2026-12-19/" + e.id + ".jpg";
  for (const auto& p : {e.screenshot_path, e.thumb_path}) {
    if (p.empty()) continue;
    std::filesystem::create_directories((config_dir / p).parent_path());
    std::ofstream(config_dir / p) << "\xFF\xD8" << e.id;
  }
  EXPECT_TRUE(total_recall::timeline::append_event(config_dir, e));
  EXPECT_TRUE(total_recall::episodes::record_event(config_dir, e));
  return e;
}

}  // namespace commands_test
