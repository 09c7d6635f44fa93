#pragma once
// Whether a fresh frame of a conversation differs enough from the last one
// compared to be worth keeping: frames are compared at a quarter of their
// size, identical ones settled by a 64-bit hash, others by the mean byte
// difference. One comparer per conversation key, the 256 most recently
// used kept. Used only on the observer task.
#include <cstdint>
#include <deque>
#include <map>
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

 private:
  std::optional<std::uint64_t> last_hash_;
  std::optional<std::vector<std::uint8_t>> last_pixels_;
  std::uint32_t last_width_ = 0;
  std::uint32_t last_height_ = 0;
  std::uint32_t downscale_;
};

class FrameComparerRegistry {
 public:
  static constexpr std::size_t kCapacity = 256;
  FrameComparison compare_with_threshold(std::string_view key, const RgbaImage& frame, double threshold);
  void clear();
  std::size_t size() const { return comparers_.size(); }

 private:
  std::map<std::string, FrameComparer, std::less<>> comparers_;
  std::deque<std::string> order_;  // least recently used first
};

}  // namespace total_recall::frame_compare
