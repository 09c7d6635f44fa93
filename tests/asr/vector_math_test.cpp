#include "asr/vector_math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

namespace vm = asr::vector_math;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The definition: first strict maximum from minus infinity.
std::size_t reference_argmax(const std::vector<float>& v) {
  float best = -kInf;
  std::size_t index = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] > best) {
      best = v[i];
      index = i;
    }
  }
  return index;
}

TEST(VectorMathArgmax, FirstMaximumWinsAcrossLanesAndTheTail) {
  struct Case {
    const char* name;
    std::vector<float> values;
    std::size_t want;
  };
  auto row = [](std::size_t n, std::vector<std::pair<std::size_t, float>> set, float fill = 0.0f) {
    std::vector<float> v(n, fill);
    for (auto [i, x] : set) v[i] = x;
    return v;
  };
  const Case cases[] = {
      {"empty", {}, 0},
      {"first element", row(40, {{0, 5.0f}}), 0},
      {"in the tail", row(37, {{36, 5.0f}}), 36},
      {"tie in one lane", row(40, {{20, 3.0f}, {4, 3.0f}}), 4},
      {"tie across lanes, later lane first", row(40, {{6, 3.0f}, {17, 3.0f}}), 6},
      {"tie across sets", row(64, {{33, 2.0f}, {18, 2.0f}, {50, 2.0f}}), 18},
      {"tie between lanes and tail", row(35, {{34, 2.0f}, {1, 2.0f}}), 1},
      {"all zero", row(48, {}), 0},
      {"all minus infinity", row(48, {}, -kInf), 0},
      {"all NaN", row(48, {}, kNan), 0},
      {"NaN never wins", row(48, {{3, kNan}, {30, -1.0f}}, -kInf), 30},
      {"NaN before the maximum", row(48, {{0, kNan}, {9, 1.0f}}, -5.0f), 9},
      {"infinity", row(48, {{40, kInf}, {41, kInf}}), 40},
  };
  for (const auto& c : cases) EXPECT_EQ(vm::argmax(c.values), c.want) << c.name;
}

TEST(VectorMathArgmax, MatchesTheDefinitionOnRandomRowsWithTies) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> small(-3, 3);  // few distinct values: many ties
  std::uniform_int_distribution<std::size_t> length(0, 300);
  for (int trial = 0; trial < 2000; ++trial) {
    std::vector<float> v(length(rng));
    for (auto& x : v) {
      const int r = small(rng);
      x = r == -3 ? kNan : r == 3 && trial % 5 == 0 ? -kInf : static_cast<float>(r);
    }
    ASSERT_EQ(vm::argmax(v), reference_argmax(v)) << "trial " << trial << ", length " << v.size();
  }
}

// Rows as long as a model's vocabulary, read block by block: the maximum's
// value in several blocks, NaN and infinities anywhere, and rows of no number.
TEST(VectorMathArgmax, MatchesTheDefinitionOnLongRows) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> length(1000, 9000);
  std::uniform_int_distribution<int> kind(0, 9);
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<float> v(length(rng));
    const float fill = trial % 7 == 0 ? kNan : trial % 11 == 0 ? -kInf : -1.0f;
    for (auto& x : v) {
      const int k = kind(rng);
      x = k == 0 ? kNan : k == 1 ? -kInf : k == 2 && trial % 3 == 0 ? 0.0f : fill;
    }
    // The largest value a few times, in different blocks; sometimes -0 and +0.
    std::uniform_int_distribution<std::size_t> at(0, v.size() - 1);
    const float top = trial % 4 == 0 ? kInf : trial % 4 == 1 ? -0.0f : 2.0f;
    for (int copies = trial % 5; copies > 0; --copies) v[at(rng)] = top;
    ASSERT_EQ(vm::argmax(v), reference_argmax(v)) << "trial " << trial << ", length " << v.size();
  }
}

// The spectrum of a real signal from the half-length complex transform, at
// sizes with and without a tail past the last group of four bins, against
// the direct transform in double precision.
TEST(VectorMathRealPowerSpectrum, MatchesTheDirectTransform) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> sample(-1000.0f, 1000.0f);
  for (std::size_t m : {1u, 2u, 4u, 5u, 7u, 8u, 13u, 64u, 256u}) {
    std::vector<float> x(2 * m);
    for (auto& v : x) v = sample(rng);
    x[0] += 3000.0f;  // a mean, so that the first and last bins differ
    std::vector<float> z(2 * m), cos_sin(2 * (m + 1));
    for (std::size_t k = 0; k < m; ++k) {
      double re = 0, im = 0;
      for (std::size_t n = 0; n < m; ++n) {
        const double a = -2 * M_PI * static_cast<double>(k * n % m) / static_cast<double>(m);
        re += x[2 * n] * std::cos(a) - x[2 * n + 1] * std::sin(a);
        im += x[2 * n] * std::sin(a) + x[2 * n + 1] * std::cos(a);
      }
      z[2 * k] = static_cast<float>(re);
      z[2 * k + 1] = static_cast<float>(im);
    }
    for (std::size_t k = 0; k <= m; ++k) {
      cos_sin[2 * k] = static_cast<float>(std::cos(M_PI * static_cast<double>(k) / static_cast<double>(m)));
      cos_sin[2 * k + 1] = static_cast<float>(std::sin(M_PI * static_cast<double>(k) / static_cast<double>(m)));
    }
    std::vector<float> power(m + 1);
    vm::real_power_spectrum(z.data(), cos_sin.data(), power);
    std::vector<double> want(m + 1);
    double largest = 0;
    for (std::size_t k = 0; k <= m; ++k) {
      double re = 0, im = 0;
      for (std::size_t n = 0; n < 2 * m; ++n) {
        const double a = -2 * M_PI * static_cast<double>(k * n % (2 * m)) / static_cast<double>(2 * m);
        re += x[n] * std::cos(a);
        im += x[n] * std::sin(a);
      }
      want[k] = re * re + im * im;
      largest = std::max(largest, want[k]);
    }
    for (std::size_t k = 0; k <= m; ++k) {
      EXPECT_NEAR(power[k], want[k], 1e-5 * largest + 1e-5 * want[k]) << "M = " << m << ", bin " << k;
    }
  }
}

// Groups of four and the values after the last group, across the range the
// features meet (the floor, small powers, huge ones).
TEST(VectorMathLogAbove, NaturalLogarithmAboveTheFloor) {
  const std::vector<float> values{0.0f, -3.0f, 1e-30f, 1e-20f, 2e-20f, 1e-7f, 0.5f,  1.0f,  2.0f,
                                  3.0f, 1e3f,  1.7e9f, 3e15f,  1e30f,  kNan,  kInf,  7.25f, 1e-19f};
  for (std::size_t n = 0; n <= values.size(); ++n) {
    std::vector<float> v(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
    vm::log_above(v, 1e-20f);
    for (std::size_t k = 0; k < n; ++k) {
      const double x = values[k] > 1e-20f ? values[k] : 1e-20f;
      const double want = std::log(x);
      if (std::isinf(want)) {
        EXPECT_EQ(v[k], kInf) << k;
      } else {
        EXPECT_NEAR(v[k], want, 4e-7 * std::max(1.0, std::abs(want))) << "value " << values[k] << " of " << n;
      }
    }
  }
}

}  // namespace
