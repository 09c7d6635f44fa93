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

// A registry key: trimmed, "__unknown__" when blank.
std::string registry_key(std::string_view raw_key) {
  std::string key(unicode_text::trim(raw_key));
  if (key.empty()) key = "__unknown__";
  return key;
}

}  // namespace

FrameComparison FrameComparer::compare_with_threshold(const RgbaImage& frame, double threshold) {
  return compare_against(frame, threshold, last_);
}

FrameComparison FrameComparer::compare_with_kept(const RgbaImage& frame, double threshold) {
  return compare_against(frame, threshold, kept_ ? kept_ : last_);
}

FrameComparison FrameComparer::compare_against(const RgbaImage& frame, double threshold,
                                               const std::optional<Seen>& baseline) {
  const std::uint32_t d = downscale_ == 0 ? 1 : downscale_;
  const std::uint32_t w = std::max<std::uint32_t>(frame.width / d, 1);
  const std::uint32_t h = std::max<std::uint32_t>(frame.height / d, 1);
  auto pixels = std::make_shared<const std::vector<std::uint8_t>>(downscaled(frame, w, h));
  // The length first, as eight little-endian bytes, then the pixels.
  std::vector<std::uint8_t> message(8 + pixels->size());
  const std::uint64_t n = pixels->size();
  for (int i = 0; i < 8; ++i) message[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(pixels->begin(), pixels->end(), message.begin() + 8);
  FrameComparison result;
  result.frame_hash = digest::siphash13(message);
  if (!baseline) {
    result.diff_score = 1.0;
    result.changed = true;
  } else if (baseline->hash == result.frame_hash) {
    result.diff_score = 0.0;
    result.changed = false;
  } else if (baseline->width != w || baseline->height != h) {
    result.diff_score = 1.0;
    result.changed = true;
  } else {
    std::uint64_t sum = 0;
    const auto& now = *pixels;
    const auto& prev = *baseline->pixels;
    for (std::size_t i = 0; i < now.size(); ++i) sum += static_cast<std::uint64_t>(std::abs(now[i] - prev[i]));
    result.diff_score = static_cast<double>(sum) / (static_cast<double>(now.size()) * 255.0);
    result.changed = result.diff_score > threshold;
  }
  last_ = Seen{result.frame_hash, std::move(pixels), w, h};
  return result;
}

FrameComparer& FrameComparerRegistry::comparer(std::string_view raw_key) {
  const std::string key = registry_key(raw_key);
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
  return it->second;
}

FrameComparison FrameComparerRegistry::compare_with_threshold(std::string_view raw_key, const RgbaImage& frame,
                                                              double threshold) {
  return comparer(raw_key).compare_with_threshold(frame, threshold);
}

FrameComparison FrameComparerRegistry::compare_with_kept(std::string_view raw_key, const RgbaImage& frame,
                                                         double threshold) {
  return comparer(raw_key).compare_with_kept(frame, threshold);
}

void FrameComparerRegistry::keep(std::string_view raw_key) {
  if (auto it = comparers_.find(registry_key(raw_key)); it != comparers_.end()) it->second.keep();
}

void FrameComparerRegistry::clear() {
  comparers_.clear();
  order_.clear();
}

}  // namespace total_recall::frame_compare
