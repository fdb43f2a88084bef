// Dense matrix of doubles for the DNG colour set-up. Rows are reached through
// a row-start table, so that the row swaps of an LU factorisation with partial
// pivoting move table entries, not values. Storage comes from the runtime.
#pragma once

#include <cstdint>

class Matrix {
 public:
  Matrix() { Clear(); }
  Matrix(const Matrix& other);
  Matrix& operator=(const Matrix&) = delete;
  ~Matrix() { Free(); }

  // All fields zero, no storage (storage held before is not freed).
  void Clear();
  // On an empty matrix: rows 0 becomes 1, cols 0 becomes rows; rows x cols
  // values from `values` row by row, or zeros. False when memory ran out.
  bool SetSize(uint32_t rows, uint32_t cols, const double* values = nullptr);
  // Frees both blocks; true when both existed.
  bool Free();
  void Scale(double s);
  // this = a x b; false (and nothing changed) unless a.cols == b.rows.
  bool SetProduct(const Matrix& a, const Matrix& b);
  // this = transpose of s; false unless s has storage and dimensions.
  bool SetTranspose(const Matrix& s);
  // Doolittle LU with partial pivoting in place; false for a non-square or
  // singular matrix (factored stays 0).
  bool DecomposeLu();
  // Solves A x = b with the factors; b and x hold rows values.
  bool SolveLu(const double* b, double* x) const;
  // Replaces the factors by the inverse of the factored matrix.
  bool InvertLu();

  // Takes over other's storage (this must hold none); other becomes empty.
  void TakeFrom(Matrix& other);

  double& At(uint32_t i, uint32_t j) { return data[rowStart[i] + j]; }
  double At(uint32_t i, uint32_t j) const { return data[rowStart[i] + j]; }
  bool HasStorage() const { return data && rowStart; }

  double* data;
  uint32_t* rowStart;
  uint32_t cols;
  uint32_t rows;
  uint32_t permuted;
  uint32_t swaps;
  uint32_t factored;
};
