// Screenshots as JPEG: which pictures are scaled and to what size, how
// transparency is flattened, and the files themselves decoded back by
// another decoder (size, mean colour, baseline without chroma subsampling).
#include "screenshot/jpeg.hpp"

#include <gtest/gtest.h>

// A decoder of its own, not the encoder's library, reads the files back.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include <array>
#include <cmath>

namespace {

using screenshot::RgbaImage;
using screenshot::ScreenshotConfig;

struct SizeCase {
  std::uint32_t width, height;
  ScreenshotConfig config;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> expected;
};

TEST(ScreenshotScaling, OnlyWiderPicturesAreScaledToTheConfiguredWidth) {
  using P = std::pair<std::uint32_t, std::uint32_t>;
  const std::vector<SizeCase> cases = {
      {2048, 1152, {2048, 0, 94}, std::nullopt},
      {2049, 1152, {2048, 0, 94}, P{2048, 1151}},
      {2560, 1440, {2048, 0, 94}, P{2048, 1152}},
      {3000, 1, {420, 0, 76}, P{420, 1}},  // 0.14 rounds to 0, raised to 1
      {1000, 200, {420, 300, 76}, P{420, 300}},
      {4000, 4000, {420, 300, 76}, P{420, 300}},
      {300, 1000, {420, 300, 76}, std::nullopt},
      {5000, 3000, {0, 0, 94}, std::nullopt},
      {1000, 8000, {2048, 0, 94}, std::nullopt},
      {3001, 2000, {2048, 0, 94}, P{2048, 1365}},  // 1364.88 rounds up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " max " << c.config.max_width);
    EXPECT_EQ(screenshot::scaled_size(c.width, c.height, c.config), c.expected);
  }
}

TEST(ScreenshotScaling, TransparencyIsFlattenedOntoTheBackground) {
  const std::vector<std::uint8_t> rgba = {0, 0, 0, 0,  0, 0, 0, 128,  10, 20, 30, 255,  200, 100, 50, 255,  7, 7};
  EXPECT_EQ(screenshot::flatten_rgba_onto_background(rgba),
            (std::vector<std::uint8_t>{249, 250, 251, 124, 125, 125, 10, 20, 30, 200, 100, 50}));
  EXPECT_TRUE(screenshot::flatten_rgba_onto_background(std::vector<std::uint8_t>{1, 2, 3}).empty());
}

RgbaImage picture(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> left,
                  std::array<std::uint8_t, 4> right) {
  RgbaImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto& c = x < w / 2 ? left : right;
      std::copy(c.begin(), c.end(), image.pixels.begin() + (static_cast<std::size_t>(y) * w + x) * 4);
    }
  }
  return image;
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  // Mean colour of the columns [x0, x1).
  std::array<double, 3> mean(int x0, int x1) const {
    std::array<double, 3> sum{0, 0, 0};
    for (int y = 0; y < height; ++y) {
      for (int x = x0; x < x1; ++x) {
        for (int c = 0; c < 3; ++c) sum[c] += rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c];
      }
    }
    const double n = static_cast<double>(height) * (x1 - x0);
    return {sum[0] / n, sum[1] / n, sum[2] / n};
  }
};

Decoded decode(const std::string& jpeg) {
  Decoded d;
  int comp = 0;
  stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(jpeg.data()), static_cast<int>(jpeg.size()),
                                      &d.width, &d.height, &comp, 3);
  if (px == nullptr) return d;
  d.rgb.assign(px, px + static_cast<std::size_t>(d.width) * d.height * 3);
  stbi_image_free(px);
  return d;
}

// The sampling factors of the baseline frame header's components; empty when
// the file has no baseline (SOF0) header.
std::vector<int> baseline_sampling(const std::string& jpeg) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (static_cast<std::uint8_t>(jpeg[i]) != 0xFF) continue;
    const auto marker = static_cast<std::uint8_t>(jpeg[i + 1]);
    if (marker == 0xC0) {
      const int components = static_cast<std::uint8_t>(jpeg[i + 9]);
      std::vector<int> factors;
      for (int c = 0; c < components; ++c) factors.push_back(static_cast<std::uint8_t>(jpeg[i + 11 + 3 * c]));
      return factors;
    }
    if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) return {};
  }
  return {};
}

void expect_colour(const std::array<double, 3>& mean, std::array<int, 3> expected, double tolerance) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean[c], expected[c], tolerance) << "channel " << c;
}

TEST(ScreenshotJpeg, AWideScreenIsScaledAndKeepsItsColours) {
  auto jpeg = screenshot::encode_image_as_jpeg_bytes_sync(picture(2560, 1440, {200, 30, 60, 255}, {10, 240, 128, 255}),
                                                         ScreenshotConfig{});
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(baseline_sampling(*jpeg), (std::vector<int>{0x11, 0x11, 0x11}));
  Decoded d = decode(*jpeg);
  ASSERT_EQ(d.width, 2048);
  ASSERT_EQ(d.height, 1152);
  // Away from the edge, where the filter's ringing lives.
  expect_colour(d.mean(0, 1000), {200, 30, 60}, 2.0);
  expect_colour(d.mean(1048, 2048), {10, 240, 128}, 2.0);
}

TEST(ScreenshotJpeg, PartlyTransparentPicturesAreResampledPremultipliedAndFlattened) {
  // Half-transparent red beside transparent green: premultiplied resampling
  // keeps the green out of the red, and flattening blends each onto the background.
  auto jpeg = screenshot::encode_image_as_jpeg_bytes_sync(picture(3000, 100, {255, 0, 0, 128}, {0, 255, 0, 0}),
                                                         ScreenshotConfig{2048, 0, 94});
  ASSERT_TRUE(jpeg) << jpeg.error();
  Decoded d = decode(*jpeg);
  ASSERT_EQ(d.width, 2048);
  ASSERT_EQ(d.height, 68);
  expect_colour(d.mean(100, 900), {252, 125, 125}, 3.0);
  expect_colour(d.mean(1148, 1948), {249, 250, 251}, 3.0);
}

TEST(ScreenshotJpeg, UnscaledPicturesAreEncodedWholeAndQualityIsClamped) {
  auto tall = screenshot::encode_image_as_jpeg_bytes_sync(picture(1000, 8000, {0, 0, 255, 255}, {0, 0, 255, 255}),
                                                         ScreenshotConfig{});
  ASSERT_TRUE(tall) << tall.error();
  Decoded d = decode(*tall);
  EXPECT_EQ(d.width, 1000);
  EXPECT_EQ(d.height, 8000);
  expect_colour(d.mean(0, 1000), {0, 0, 255}, 2.0);

  auto at = [](std::uint8_t quality) {
    return screenshot::encode_image_as_jpeg_bytes_sync(picture(64, 64, {90, 20, 200, 200}, {3, 150, 7, 255}),
                                                      ScreenshotConfig{2048, 0, quality})
        .value();
  };
  EXPECT_EQ(at(0), at(1));
  EXPECT_EQ(at(255), at(100));
  EXPECT_LT(at(1).size(), at(100).size());
}

TEST(ScreenshotJpeg, ThePoolFormGivesTheSameFile) {
  const auto image = picture(300, 200, {1, 2, 3, 255}, {250, 251, 252, 255});
  EXPECT_EQ(screenshot::encode_image_as_jpeg_bytes(image, ScreenshotConfig{}).value(),
            screenshot::encode_image_as_jpeg_bytes_sync(image, ScreenshotConfig{}).value());
  RgbaImage broken{10, 10, std::vector<std::uint8_t>(12)};
  EXPECT_EQ(screenshot::encode_image_as_jpeg_bytes_sync(broken, ScreenshotConfig{}).error().rfind(
                "Failed to encode image as JPEG: ", 0),
            0u);
  RgbaImage wide_broken{3000, 10, std::vector<std::uint8_t>(12)};
  EXPECT_EQ(screenshot::encode_image_as_jpeg_bytes_sync(wide_broken, ScreenshotConfig{}).error().rfind(
                "Failed to create source image: ", 0),
            0u);
}

}  // namespace
