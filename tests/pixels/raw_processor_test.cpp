// The DNG colour set-up's matrix class and the unpacking of stored raw
// samples.
#include "pixels/raw_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "pixel_support.h"
#include "pixels/matrix.h"
#include "pixels/row_converter.h"

namespace {

// A 0 in the top-left corner forces the exchange: column 0 holds 0 and 1, so row 1 must become the
// first pivot row.
TEST(Matrix, DecomposeLuPivotsOnTheLargestValueAndCountsSwaps) {
  Matrix m;
  const double swap[] = {0, 1, 1, 0};
  ASSERT_TRUE(m.SetSize(2, 2, swap));
  ASSERT_TRUE(m.DecomposeLu());
  EXPECT_EQ(m.swaps, 1u);
  EXPECT_EQ(m.permuted, 1u);
  // Rows are exchanged through rowStart, which holds element offsets and not row numbers. With two
  // columns row 1 begins at element 2, so the order after one swap reads 2, 0.
  EXPECT_EQ(m.rowStart[0], 2u);
  EXPECT_EQ(m.rowStart[1], 0u);

  // The first row with the largest absolute value is the pivot (-4, not 3).
  Matrix p;
  const double v[] = {1, 2, 3, -4, 5, 6, 3, 8, 10};
  ASSERT_TRUE(p.SetSize(3, 3, v));
  ASSERT_TRUE(p.DecomposeLu());
  EXPECT_EQ(p.rowStart[0], 3u);
  EXPECT_EQ(p.factored, 1u);
}

TEST(Matrix, SingularOrNonSquareMatricesDoNotFactor) {
  Matrix zeroColumn;
  // Column 0 is zero in each row, so there is no pivot to divide by. InvertLu depends on factored
  // and must refuse as well once the factoring has failed.
  const double z[] = {0, 1, 2, 0, 3, 4, 0, 5, 7};
  ASSERT_TRUE(zeroColumn.SetSize(3, 3, z));
  EXPECT_FALSE(zeroColumn.DecomposeLu());
  EXPECT_EQ(zeroColumn.factored, 0u);
  EXPECT_FALSE(zeroColumn.InvertLu());

  Matrix wide;
  ASSERT_TRUE(wide.SetSize(2, 3));
  EXPECT_FALSE(wide.DecomposeLu());
}

TEST(Matrix, InverseTimesMatrixIsTheIdentity) {
  const double v[] = {0.6722, -0.0635, -0.0963, -0.4287, 1.2460, 0.2028, -0.0908, 0.2162, 0.5668};
  Matrix a, inv;
  ASSERT_TRUE(a.SetSize(3, 3, v));
  // The inverse is built in place, so inv starts with the values of a, and a stays untouched for
  // the product. DecomposeLu has to come before InvertLu, which works on the factors.
  ASSERT_TRUE(inv.SetSize(3, 3, v));
  ASSERT_TRUE(inv.DecomposeLu());
  ASSERT_TRUE(inv.InvertLu());
  Matrix product;
  ASSERT_TRUE(product.SetProduct(a, inv));
  for (uint32_t i = 0; i < 3; ++i)
    for (uint32_t j = 0; j < 3; ++j) EXPECT_NEAR(product.At(i, j), i == j ? 1.0 : 0.0, 1e-12) << i << "," << j;
}

TEST(Matrix, ProductOfMismatchedSizesFailsAndLeavesTheTarget) {
  Matrix a, b, target;
  // A product needs as many columns on the left as rows on the right; here 3 meets 2. The sizes
  // must be compared before the target is resized, or its 7 and 8 would be lost.
  ASSERT_TRUE(a.SetSize(3, 3));
  ASSERT_TRUE(b.SetSize(2, 1));
  const double keep[] = {7, 8};
  ASSERT_TRUE(target.SetSize(1, 2, keep));
  EXPECT_FALSE(target.SetProduct(a, b));
  EXPECT_EQ(target.rows, 1u);
  EXPECT_EQ(target.cols, 2u);
  EXPECT_EQ(target.At(0, 1), 8.0);
}

TEST(Matrix, TransposeAndCopy) {
  const double v[] = {1, 2, 3, 4, 5, 6};
  Matrix a, t;
  ASSERT_TRUE(a.SetSize(2, 3, v));
  ASSERT_TRUE(t.SetTranspose(a));
  EXPECT_EQ(t.rows, 3u);
  // Element (2, 1) of the transpose is element (1, 2) of the source, the last of the six values.
  EXPECT_EQ(t.At(2, 1), 6.0);
  Matrix c(t);
  EXPECT_EQ(c.At(1, 0), 2.0);
  Matrix empty;
  EXPECT_FALSE(t.SetTranspose(empty));
}

// Samples packed as TIFF packs them: from the most significant bit, each row
// starting on a byte; 16-bit samples in the file's byte order.
TEST(UnpackSamples, EveryDepthFromEightToSixteenBits) {
  for (uint32_t bits = 8; bits <= 16; ++bits) {
    for (bool big : {false, true}) {
      std::vector<uint16_t> values;
      // 37 is odd, so most depths end inside a byte: 37 x 9 = 333 bits are 41 bytes and 5 bits.
      for (uint32_t i = 0; i < 37; ++i) values.push_back(uint16_t((i * 40503u + 17u) & ((1u << bits) - 1)));
      std::vector<uint8_t> packed;
      uint64_t acc = 0;
      int n = 0;
      for (uint16_t v : values) {
        if (bits == 16) {
          packed.push_back(uint8_t(big ? v >> 8 : v));
          packed.push_back(uint8_t(big ? v : v >> 8));
          continue;
        }
        // Fewer than 8 bits are left over from the previous sample, so n stays at 22 or less.
        // Older bits still in acc move up and are cut off by the uint8_t cast.
        acc = acc << bits | v;
        n += int(bits);
        while (n >= 8) {
          packed.push_back(uint8_t(acc >> (n - 8)));
          n -= 8;
        }
      }
      // The last bits go to the top of their byte with zeros below: 5 left-over bits are shifted
      // up by 3.
      if (n) packed.push_back(uint8_t(acc << (8 - n)));
      std::vector<uint16_t> out(values.size() + 1, 0xABCD);
      UnpackSamples(packed.data(), uint32_t(values.size()), bits, big, out.data());
      for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(out[i], values[i]) << bits << " bits, sample " << i;
      EXPECT_EQ(out.back(), 0xABCD) << "wrote past the samples";
    }
  }
}

// A CFA page with a 2 x 2 pattern is decoded two rows at a time; other
// repeat dimensions and pattern values above 2 are refused.
TEST(RawSetUp, CfaPatternsAndRowsPerCall) {
  struct Case {
    uint16_t rows, cols;
    uint8_t pattern[4];
    bool ok;
  };
  // The last pattern has the right dimensions and no value above 2, yet it is refused: it has 0
  // and 1 but no 2. The accepted ones each hold 0, 1 and 2, with 1 twice, and the two 1s may share
  // a column.
  const Case cases[] = {
      {2, 2, {0, 1, 1, 2}, true},  {2, 2, {1, 0, 2, 1}, true}, {2, 2, {0, 1, 2, 1}, true},
      {0, 0, {0, 1, 1, 2}, false}, {6, 6, {0, 1, 1, 2}, false}, {2, 2, {0, 1, 3, 2}, false},
      {2, 2, {0, 0, 1, 1}, false},
  };
  for (const Case& c : cases) {
    TestPage page;
    page.Layout(32803, 16, 1);
    page.dir->imageWidth = page.dir->tileWidth = 8;
    page.dir->imageLength = page.dir->tileLength = 8;
    page.TwoShorts(33421, c.rows, c.cols);
    // The entry is made with a placeholder value, then count and value are overwritten, because
    // the pattern is four separate bytes and not one number.
    TiffEntry* e = page.Tag(33422, 0, fieldtype::kByte);
    e->count = 4;
    std::memcpy(e->value, c.pattern, 4);
    RowConverter* conv = &page.dir->rowConverter;
    const ResultCode r = Select(conv, page.dir, 0);
    if (c.ok) {
      EXPECT_EQ(r, rc::kOk);
      EXPECT_EQ(conv->rowFunction, CfaRow);
      EXPECT_EQ(RowsPerCall(conv), 2u);
    } else {
      EXPECT_EQ(r, rc::kUnsupportedLayout) << c.rows << "x" << c.cols;
      EXPECT_EQ(RowsPerCall(conv), 1u);
    }
  }
}

}  // namespace
