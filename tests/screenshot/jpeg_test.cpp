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
#include <thread>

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

// The numbers of the restart markers in the file's scan, in order, and the
// restart interval its header sets (0: none).
struct Restarts {
  std::uint32_t interval = 0;
  std::vector<int> markers;
};

Restarts restarts_of(const std::string& jpeg) {
  Restarts r;
  std::size_t i = 2;
  while (i + 4 <= jpeg.size()) {
    const auto marker = static_cast<std::uint8_t>(jpeg[i + 1]);
    const std::size_t length = static_cast<std::uint8_t>(jpeg[i + 2]) << 8 | static_cast<std::uint8_t>(jpeg[i + 3]);
    if (marker == 0xDD) r.interval = static_cast<std::uint8_t>(jpeg[i + 4]) << 8 | static_cast<std::uint8_t>(jpeg[i + 5]);
    i += 2 + length;
    if (marker == 0xDA) break;
  }
  for (; i + 1 < jpeg.size(); ++i) {
    if (static_cast<std::uint8_t>(jpeg[i]) != 0xFF) continue;
    const auto next = static_cast<std::uint8_t>(jpeg[i + 1]);
    if (next >= 0xD0 && next <= 0xD7) r.markers.push_back(next - 0xD0);
  }
  return r;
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

// Squares of `side` pixels in two colours, like a checkerboard.
RgbaImage squares(std::uint32_t w, std::uint32_t h, std::uint32_t side, std::array<std::uint8_t, 4> dark,
                  std::array<std::uint8_t, 4> light) {
  RgbaImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto& c = ((x / side + y / side) % 2 == 0) ? dark : light;
      std::copy(c.begin(), c.end(), image.pixels.begin() + (static_cast<std::size_t>(y) * w + x) * 4);
    }
  }
  return image;
}

TEST(ScreenshotJpeg, ScaledSquaresStayInPlaceAcrossTheWholePicture) {
  // 2880 x 1800 to 2048 x 1280: squares of 72 become squares of 51.2. The
  // middle of every square keeps its colour, whichever rows and columns the
  // work was split along.
  const std::array<std::uint8_t, 4> dark{20, 40, 160, 255}, light{240, 230, 90, 255};
  auto jpeg = screenshot::encode_image_as_jpeg_bytes_sync(squares(2880, 1800, 72, dark, light), ScreenshotConfig{});
  ASSERT_TRUE(jpeg) << jpeg.error();
  Decoded d = decode(*jpeg);
  ASSERT_EQ(d.width, 2048);
  ASSERT_EQ(d.height, 1280);
  const double side = 72.0 * 2048 / 2880;
  int wrong = 0;
  for (int row = 0; row < 25; ++row) {
    for (int column = 0; column < 40; ++column) {
      const int cx = static_cast<int>((column + 0.5) * side), cy = static_cast<int>((row + 0.5) * side);
      const auto& expected = (row + column) % 2 == 0 ? dark : light;
      for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (int y = cy - 12; y < cy + 12; ++y) {
          for (int x = cx - 12; x < cx + 12; ++x) sum += d.rgb[(static_cast<std::size_t>(y) * d.width + x) * 3 + c];
        }
        if (std::abs(sum / (24 * 24) - expected[c]) > 3.0) ++wrong;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(ScreenshotJpeg, ALargePictureIsOneScanWithRestartsInOrder) {
  // Bands of 40 rows in turn dark and light, 2048 x 2000, not scaled: every
  // band decodes in its place, and the scan's restart markers count 0..7 round.
  const std::array<std::uint8_t, 4> dark{30, 30, 30, 255}, light{250, 240, 200, 255};
  RgbaImage image = squares(2048, 2000, 40, dark, dark);
  for (std::uint32_t y = 0; y < 2000; ++y) {
    if ((y / 40) % 2 == 0) continue;
    for (std::uint32_t x = 0; x < 2048; ++x) {
      std::copy(light.begin(), light.end(), image.pixels.begin() + (static_cast<std::size_t>(y) * 2048 + x) * 4);
    }
  }
  auto jpeg = screenshot::encode_image_as_jpeg_bytes_sync(std::move(image), ScreenshotConfig{});
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(baseline_sampling(*jpeg), (std::vector<int>{0x11, 0x11, 0x11}));
  const Restarts r = restarts_of(*jpeg);
  for (std::size_t i = 0; i < r.markers.size(); ++i) EXPECT_EQ(r.markers[i], static_cast<int>(i % 8)) << i;
  if (!r.markers.empty()) {
    // Each interval is whole rows of 8 x 8 blocks, and they cover the picture.
    ASSERT_GT(r.interval, 0u);
    EXPECT_EQ(r.interval % 256, 0u);
    EXPECT_GE((r.markers.size() + 1) * r.interval / 256 * 8, 2000u);
    EXPECT_LT(r.markers.size() * r.interval / 256 * 8, 2000u);
  }
  Decoded d = decode(*jpeg);
  ASSERT_EQ(d.width, 2048);
  ASSERT_EQ(d.height, 2000);
  int wrong = 0;
  for (int band = 0; band < 50; ++band) {
    const auto& expected = band % 2 == 0 ? dark : light;
    for (int c = 0; c < 3; ++c) {
      double sum = 0;
      for (int y = band * 40 + 4; y < band * 40 + 36; ++y) {
        for (int x = 0; x < 2048; ++x) sum += d.rgb[(static_cast<std::size_t>(y) * 2048 + x) * 3 + c];
      }
      if (std::abs(sum / (32.0 * 2048) - expected[c]) > 2.0) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(ScreenshotJpeg, PicturesOfOtherSizesOrTransparencyInTurnAndAtOnceGiveTheirOwnFiles) {
  // The scaler is set up once for a size and kept: each picture, however the
  // ones before it or beside it differed, comes out as it did the first time.
  struct Case {
    RgbaImage image;
    ScreenshotConfig config;
  };
  const std::vector<Case> cases = {
      {picture(3000, 120, {200, 30, 60, 255}, {10, 240, 128, 255}), ScreenshotConfig{}},
      {picture(3000, 120, {255, 0, 0, 128}, {0, 255, 0, 0}), ScreenshotConfig{}},  // same size, with alpha
      {picture(2600, 300, {90, 90, 20, 255}, {5, 6, 7, 255}), ScreenshotConfig{}},
      {picture(2600, 300, {90, 90, 20, 255}, {5, 6, 7, 255}), ScreenshotConfig{2048, 100, 94}},  // other height
      {picture(2600, 300, {90, 90, 20, 255}, {5, 6, 7, 255}), ScreenshotConfig{420, 0, 76}},
  };
  auto encode = [&](std::size_t i) {
    auto jpeg = screenshot::encode_image_as_jpeg_bytes_sync(cases[i].image, cases[i].config);
    return jpeg ? *jpeg : "error: " + jpeg.error();
  };
  std::vector<std::string> first;
  for (std::size_t i = 0; i < cases.size(); ++i) first.push_back(encode(i));
  for (std::size_t i = cases.size(); i-- > 0;) EXPECT_EQ(encode(i), first[i]) << "again, case " << i;
  EXPECT_NE(first[0], first[1]);
  EXPECT_NE(first[2], first[3]);

  std::vector<std::vector<std::string>> made(4);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < made.size(); ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t k = 0; k < 3 * cases.size(); ++k) made[t].push_back(encode((k + t) % cases.size()));
      });
    }
  }
  for (std::size_t t = 0; t < made.size(); ++t) {
    for (std::size_t k = 0; k < made[t].size(); ++k) {
      EXPECT_EQ(made[t][k], first[(k + t) % cases.size()]) << "thread " << t << ", picture " << k;
    }
  }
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
