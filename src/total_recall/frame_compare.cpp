#include "total_recall/frame_compare.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/unicode_text.hpp"

namespace total_recall::frame_compare {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void block(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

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

std::uint64_t siphash13(std::span<const std::uint8_t> bytes) {
  SipState s;
  const std::size_t n = bytes.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.block(load_le(bytes.data() + i, 8));
  std::uint64_t last = load_le(bytes.data() + whole, n % 8) | (static_cast<std::uint64_t>(n & 0xff) << 56);
  s.block(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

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
  result.frame_hash = siphash13(message);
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
