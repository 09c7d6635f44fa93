#pragma once
// A stored screen-activity event as the recall tests build them: a capture
// in one app with its image and thumbnail named after its id.
#include <cstdint>
#include <string>

#include "total_recall/timeline.hpp"

namespace test_support {

inline total_recall::TotalRecallEvent recall_event(
    std::string id, std::int64_t ts, total_recall::CaptureTrigger trigger = total_recall::CaptureTrigger::Click) {
  total_recall::TotalRecallEvent e;
  e.id = std::move(id);
  e.timestamp_ms = ts;
  e.trigger = trigger;
  e.app = "WeChat";
  e.screenshot_path = "memory/.total-recall/assets/d/" + e.id + ".jpg";
  e.thumb_path = "memory/.total-recall/thumbs/d/" + e.id + ".jpg";
  e.width = 10;
  e.height = 20;
  e.file_size = 100;
  return e;
}

}  // namespace test_support
