#pragma once
// Whether a fresh frame of a conversation differs enough from the last one
// compared to be worth keeping: frames are compared at a quarter of their
// size, identical ones settled by a 64-bit hash, others by the mean byte
// difference. One comparer per conversation key, the 256 most recently
// used kept. A comparer also remembers the last frame that was kept, so that
// a capture can be judged against what the timeline shows rather than
// against a frame that was looked at and dropped. Used only on the observer
// task.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "screenshot/screen_capture_bridge.hpp"

namespace total_recall::frame_compare {

using screen_capture_bridge::RgbaImage;

struct FrameComparison {
  double diff_score = 0.0;
  std::uint64_t frame_hash = 0;
  bool changed = false;
};

class FrameComparer {
 public:
  explicit FrameComparer(std::uint32_t downscale = 4) : downscale_(downscale) {}
  // Compares with the previous frame and takes this one as the next baseline.
  FrameComparison compare_with_threshold(const RgbaImage& frame, double threshold);
  // The same, but judged against the last frame kept (see keep()) when one
  // was; this frame still becomes the next baseline.
  FrameComparison compare_with_kept(const RgbaImage& frame, double threshold);
  // The frame compared last was kept.
  void keep() { kept_ = last_; }

 private:
  struct Seen {
    std::uint64_t hash = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> pixels;  // shared by the two baselines
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  FrameComparison compare_against(const RgbaImage& frame, double threshold, const std::optional<Seen>& baseline);

  std::optional<Seen> last_;
  std::optional<Seen> kept_;
  std::uint32_t downscale_;
};

class FrameComparerRegistry {
 public:
  static constexpr std::size_t kCapacity = 256;
  FrameComparison compare_with_threshold(std::string_view key, const RgbaImage& frame, double threshold);
  FrameComparison compare_with_kept(std::string_view key, const RgbaImage& frame, double threshold);
  // The frame last compared under `key` was kept; nothing for an unknown key.
  void keep(std::string_view key);
  void clear();
  std::size_t size() const { return comparers_.size(); }

 private:
  FrameComparer& comparer(std::string_view raw_key);

  std::map<std::string, FrameComparer, std::less<>> comparers_;
  std::deque<std::string> order_;  // least recently used first
};

}  // namespace total_recall::frame_compare
