#pragma once
// Bipartite rearrangements of dense matrices for any d_A x d_B split: the
// first factor is the more significant one (row index a*d_B + b). Row-major
// buffers with a row stride of `cols` elements; only the leading
// (d_A*d_B) x (d_A*d_B) block is read, and callers check that it fits.

#include <cstddef>
#include <vector>

#include "lumora/engine/types.hpp"

namespace lumora::engine {

// Partial transpose over the first factor (transpose_a) or the second, of
// elements of `itemsize` bytes (the permutation is the same for any element
// type). `dst` has the layout of `src`; entries outside the block are left
// as they are.
void partial_transpose_bytes(const unsigned char *src, unsigned char *dst, std::size_t cols, std::size_t da,
                             std::size_t db, bool transpose_a, std::size_t itemsize);

// Realignment R[i*da + k][j*db + l] = rho[i*db + j][k*db + l] into a dense
// (da*da) x (db*db) buffer.
void realign(const cplx *src, std::size_t cols, std::size_t da, std::size_t db, cplx *dst);

// Trace over the second factor (keep_a: da x da result) or over the first
// (db x db).
std::vector<cplx> bipartite_partial_trace(const cplx *src, std::size_t cols, std::size_t da, std::size_t db,
                                          bool keep_a);

// Reduced state of the first factor of a vector: M M^H with M the vector as a
// da x db matrix, without forming the outer product.
std::vector<cplx> reduced_from_vector(const cplx *psi, std::size_t da, std::size_t db);

} // namespace lumora::engine
