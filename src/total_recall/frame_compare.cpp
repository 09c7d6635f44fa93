#include "total_recall/frame_compare.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/digest.hpp"
#include "base/unicode_text.hpp"

namespace total_recall::frame_compare {
namespace {

// The frame at w x h by nearest neighbour (the source pixel under each
// target pixel's centre), as RGBA bytes.
std::vector<std::uint8_t> downscaled(const RgbaImage& frame, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4, 0);
  const std::uint64_t W = frame.width, H = frame.height;
  if (W == 0 || H == 0 || frame.pixels.size() < W * H * 4) return out;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint64_t sy = std::min<std::uint64_t>((2 * y + 1) * H / (2 * h), H - 1);
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint64_t sx = std::min<std::uint64_t>((2 * x + 1) * W / (2 * w), W - 1);
      std::copy_n(frame.pixels.data() + (sy * W + sx) * 4, 4, out.data() + (static_cast<std::size_t>(y) * w + x) * 4);
    }
  }
  return out;
}

}  // namespace

FrameComparison FrameComparer::compare_with_threshold(const RgbaImage& frame, double threshold) {
  const std::uint32_t d = downscale_ == 0 ? 1 : downscale_;
  const std::uint32_t w = std::max<std::uint32_t>(frame.width / d, 1);
  const std::uint32_t h = std::max<std::uint32_t>(frame.height / d, 1);
  std::vector<std::uint8_t> pixels = downscaled(frame, w, h);
  // The length first, as eight little-endian bytes, then the pixels.
  std::vector<std::uint8_t> message(8 + pixels.size());
  const std::uint64_t n = pixels.size();
  for (int i = 0; i < 8; ++i) message[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(pixels.begin(), pixels.end(), message.begin() + 8);
  FrameComparison result;
  result.frame_hash = digest::siphash13(message);
  if (!last_pixels_) {
    result.diff_score = 1.0;
    result.changed = true;
  } else if (last_hash_ && *last_hash_ == result.frame_hash) {
    result.diff_score = 0.0;
    result.changed = false;
  } else if (last_width_ != w || last_height_ != h) {
    result.diff_score = 1.0;
    result.changed = true;
  } else {
    std::uint64_t sum = 0;
    const auto& prev = *last_pixels_;
    for (std::size_t i = 0; i < pixels.size(); ++i) sum += static_cast<std::uint64_t>(std::abs(pixels[i] - prev[i]));
    result.diff_score = static_cast<double>(sum) / (static_cast<double>(pixels.size()) * 255.0);
    result.changed = result.diff_score > threshold;
  }
  last_hash_ = result.frame_hash;
  last_pixels_ = std::move(pixels);
  last_width_ = w;
  last_height_ = h;
  return result;
}

FrameComparison FrameComparerRegistry::compare_with_threshold(std::string_view raw_key, const RgbaImage& frame,
                                                              double threshold) {
  std::string key(unicode_text::trim(raw_key));
  if (key.empty()) key = "__unknown__";
  auto it = comparers_.find(key);
  if (it != comparers_.end()) {
    order_.erase(std::find(order_.begin(), order_.end(), key));
    order_.push_back(key);
  } else {
    while (comparers_.size() >= kCapacity && !order_.empty()) {
      comparers_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
    it = comparers_.emplace(key, FrameComparer(4)).first;
  }
  return it->second.compare_with_threshold(frame, threshold);
}

void FrameComparerRegistry::clear() {
  comparers_.clear();
  order_.clear();
}

}  // namespace total_recall::frame_compare
