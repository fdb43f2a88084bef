/*
 * Keeps a matrix as one block of doubles plus a table of row offsets, with arithmetic, LU
 * factorisation, solving and inversion on top. Element access goes through the table, so pivoting
 * reorders rows without moving values. For an inverse, DecomposeLu must succeed first; InvertLu
 * then runs SolveLu once per column. Products and transposes are built in a temporary whose
 * storage TakeFrom hands over.
 */
#include "pixels/matrix.h"

#include <cmath>

#include "platform/runtime.h"

// Copies through At, so rows land in logical order under a fresh table. The factored flag stays 0,
// so SolveLu refuses a copy of factors. If memory runs out the copy is empty, which HasStorage
// reveals.
Matrix::Matrix(const Matrix& other) {
  Clear();
  if (!other.HasStorage()) return;
  if (!SetSize(other.rows, other.cols)) return;
  for (uint32_t i = 0; i < rows; ++i)
    for (uint32_t j = 0; j < cols; ++j) At(i, j) = other.At(i, j);
}

void Matrix::TakeFrom(Matrix& other) {
  data = other.data;
  rowStart = other.rowStart;
  cols = other.cols;
  rows = other.rows;
  permuted = other.permuted;
  swaps = other.swaps;
  factored = other.factored;
  // Otherwise both destructors would free the same blocks.
  other.Clear();
}

void Matrix::Clear() {
  data = nullptr;
  rowStart = nullptr;
  cols = rows = 0;
  permuted = swaps = factored = 0;
}

bool Matrix::SetSize(uint32_t r, uint32_t c, const double* values) {
  if (r == 0) r = 1;
  if (c == 0) c = r;
  // A colour matrix is a few rows of a few samples; nothing near 2^16 values.
  const uint64_t n = uint64_t(r) * c;
  // The cap also keeps each offset i * c in rowStart within 32 bits.
  if (n > (uint64_t(1) << 24)) return false;
  data = static_cast<double*>(MKallocI(n * sizeof(double), 255));
  rowStart = static_cast<uint32_t*>(MKallocI(uint64_t(r) * sizeof(uint32_t), 255));
  if (!data || !rowStart) {
    Free();
    return false;
  }
  rows = r;
  cols = c;
  for (uint64_t k = 0; k < n; ++k) data[k] = values ? values[k] : 0.0;
  for (uint32_t i = 0; i < r; ++i) rowStart[i] = i * c;
  permuted = swaps = factored = 0;
  return true;
}

bool Matrix::Free() {
  const bool both = data && rowStart;
  MKfree(data);
  MKfree(rowStart);
  Clear();
  return both;
}

void Matrix::Scale(double s) {
  if (!HasStorage()) return;
  for (uint32_t i = 0; i < rows; ++i)
    for (uint32_t j = 0; j < cols; ++j) At(i, j) *= s;
}

bool Matrix::SetProduct(const Matrix& a, const Matrix& b) {
  if (!a.HasStorage() || !b.HasStorage() || a.cols != b.rows) return false;
  // The operands may be this matrix: compute into a fresh one first.
  Matrix result;
  if (!result.SetSize(a.rows, b.cols)) return false;
  for (uint32_t i = 0; i < a.rows; ++i)
    for (uint32_t j = 0; j < b.cols; ++j) {
      double sum = 0.0;
      for (uint32_t k = 0; k < a.cols; ++k) sum += a.At(i, k) * b.At(k, j);
      result.At(i, j) = sum;
    }
  // TakeFrom overwrites the pointers, so the old blocks must go first.
  Free();
  TakeFrom(result);
  return true;
}

bool Matrix::SetTranspose(const Matrix& s) {
  if (!s.HasStorage() || s.rows == 0 || s.cols == 0) return false;
  Matrix result;
  if (!result.SetSize(s.cols, s.rows)) return false;
  for (uint32_t i = 0; i < result.rows; ++i)
    for (uint32_t j = 0; j < result.cols; ++j) result.At(i, j) = s.At(j, i);
  Free();
  TakeFrom(result);
  return true;
}

bool Matrix::DecomposeLu() {
  if (!HasStorage() || rows != cols) return false;
  swaps = 0;
  factored = 0;
  const uint32_t n = rows;
  for (uint32_t c = 0; c < n; ++c) {
    uint32_t pivot = c;
    double largest = std::fabs(At(c, c));
    for (uint32_t r = c + 1; r < n; ++r) {
      const double v = std::fabs(At(r, c));
      if (v > largest) {
        largest = v;
        pivot = r;
      }
    }
    // Zero (or NaN) in the whole column: singular.
    if (!(largest > 0.0)) return false;
    // Swapping table entries carries along the multipliers already stored left of column c, as the
    // factors require.
    if (pivot != c) {
      const uint32_t t = rowStart[c];
      rowStart[c] = rowStart[pivot];
      rowStart[pivot] = t;
      ++swaps;
      permuted = 1;
    }
    for (uint32_t r = c + 1; r < n; ++r) {
      // The multiplier replaces the eliminated value; the ones on L's diagonal are not stored.
      At(r, c) /= At(c, c);
      for (uint32_t j = c + 1; j < n; ++j) At(r, j) -= At(c, j) * At(r, c);
    }
  }
  factored = 1;
  return true;
}

bool Matrix::SolveLu(const double* b, double* x) const {
  if (!HasStorage() || rows != cols || !factored) return false;
  const uint32_t n = rows;
  // b is in the original row order, and rowStart[i] / cols tells which row now stands at i. With 3
  // columns and rowStart {6, 0, 3}, x starts as b[2], b[0], b[1], so b and x must be separate
  // arrays.
  for (uint32_t i = 0; i < n; ++i) x[i] = b[rowStart[i] / cols];
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t k = 0; k < i; ++k) x[i] -= At(i, k) * x[k];
  for (uint32_t i = n; i-- > 0;) {
    for (uint32_t k = i + 1; k < n; ++k) x[i] -= At(i, k) * x[k];
    x[i] /= At(i, i);
  }
  return true;
}

bool Matrix::InvertLu() {
  if (!HasStorage() || rows != cols || !factored) return false;
  const uint32_t n = rows;
  // The inverse is collected aside because each SolveLu call still needs the factors. For n = 3
  // this is 15 doubles, with unit at 9 and solution at 12.
  auto* scratch = static_cast<double*>(MKallocI(uint64_t(n) * (n + 2) * sizeof(double), 255));
  if (!scratch) return false;
  double* inverse = scratch;
  double* unit = scratch + uint64_t(n) * n;
  double* solution = unit + n;
  for (uint32_t j = 0; j < n; ++j) {
    for (uint32_t i = 0; i < n; ++i) unit[i] = i == j ? 1.0 : 0.0;
    SolveLu(unit, solution);
    for (uint32_t i = 0; i < n; ++i) inverse[uint64_t(i) * n + j] = solution[i];
  }
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j = 0; j < n; ++j) At(i, j) = inverse[uint64_t(i) * n + j];
  MKfree(scratch);
  // The values are no longer factors, so SolveLu must refuse them.
  factored = 0;
  return true;
}
