// The channel-to-byte rule: clamped in double precision before the integer
// part is taken, non-finite values to 0.
#include "pixels/colour_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ClampToByte, TableOfValues) {
  struct Case {
    double value;
    int expected;
  };
  const Case cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {0.999, 0},
      {1.0, 1},
      {127.5, 127},
      {254.999, 254},
      {255.0, 255},
      {255.5, 255},
      {-0.5, 0},
      {-1.0, 0},
      // Far outside any integer type: clamped before conversion.
      {1e12, 255},
      {-1e12, 0},
      {1e300, 255},
      {-1e300, 0},
      {std::numeric_limits<double>::max(), 255},
      {std::numeric_limits<double>::lowest(), 0},
      {std::numeric_limits<double>::denorm_min(), 0},
      // Not finite: 0 whatever the sign.
      {kNaN, 0},
      {-kNaN, 0},
      {kInf, 0},
      {-kInf, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ClampToByte(c.value), c.expected) << "value " << c.value;
}

TEST(UnitToByte, ScalesRoundsAndClamps) {
  struct Case {
    double value;
    int expected;
  };
  const Case cases[] = {
      {0.0, 0},
      {1.0, 255},
      {0.5, 128},
      {0.5 / 255, 1},
      {0.49 / 255, 0},
      {-0.01, 0},
      {1.01, 255},
      {1e9, 255},
      {-1e9, 0},
      {kNaN, 0},
      {kInf, 0},
      {-kInf, 0},
      // A negative Z raised to a fractional power is NaN before the matrix.
      {std::pow(-0.25, 1 / 2.2), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(UnitToByte(c.value), c.expected) << "value " << c.value;
}

}  // namespace
