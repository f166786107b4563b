/*
 * Rearranges and traces matrices over a da x db product space, where row or column i * db + k
 * stands for the pair (i, k). The source stride `cols` is counted in elements, so a row may be
 * longer than the part that is read. Partial transposes move raw bytes of a given element size and
 * use the same stride for the destination, while realign and the traces work on cplx and produce
 * packed output. Source and destination must not overlap, because data is copied straight across
 * with memcpy.
 */
#include "lumora/engine/bipartite.hpp"

#include <algorithm>
#include <cstring>

namespace lumora::engine {

namespace {

// With 16-byte elements a tile covers 32 * 32 * 16 = 16 KiB on each side.
constexpr std::size_t kTile = 32;

// dst[(i,k),(j,l)] = src[(i,l),(j,k)]: each db x db block transposed in
// place of itself, tiled so both sides stay in cache. W = 0: element width
// taken at run time.
template <std::size_t W>
void transpose_b(const unsigned char *src, unsigned char *dst, std::size_t cols, std::size_t da, std::size_t db,
                 std::size_t width) {
    // A nonzero W makes the memcpy length a compile-time constant, so each element copy can become
    // a plain load and store.
    const std::size_t w = W ? W : width;
    for (std::size_t i = 0; i < da; ++i)
        for (std::size_t j = 0; j < da; ++j) {
            const std::size_t r0 = i * db, c0 = j * db;
            for (std::size_t kt = 0; kt < db; kt += kTile)
                for (std::size_t lt = 0; lt < db; lt += kTile) {
                    // Clips the last tile: db = 40 gives tiles 0 to 31 and 32 to 39.
                    const std::size_t ke = std::min(db, kt + kTile), le = std::min(db, lt + kTile);
                    for (std::size_t k = kt; k < ke; ++k) {
                        // The output runs along row k of block (i, j) while the input walks down
                        // column k of the same source block, one stride of cols elements per step.
                        unsigned char *out = dst + ((r0 + k) * cols + c0) * w;
                        const unsigned char *in = src + (r0 * cols + c0 + k) * w;
                        for (std::size_t l = lt; l < le; ++l) std::memcpy(out + l * w, in + l * cols * w, w);
                    }
                }
        }
}

} // namespace

void partial_transpose_bytes(const unsigned char *src, unsigned char *dst, std::size_t cols, std::size_t da,
                             std::size_t db, bool transpose_a, std::size_t itemsize) {
    // An empty factor leaves nothing to move, and dst is untouched.
    if (da == 0 || db == 0) return;
    if (transpose_a) {
        // Row (i, k) of the result, block column j, is row (j, k), block column i: contiguous runs of db.
        const std::size_t run = db * itemsize;
        for (std::size_t i = 0; i < da; ++i)
            for (std::size_t k = 0; k < db; ++k) {
                // For da = db = 2 and cols = 4, result row (0, 1), block column 1 is copied from
                // offset (1 * 2 + 1) * 4 + 0 = 12, the start of source row 3.
                unsigned char *out = dst + ((i * db + k) * cols) * itemsize;
                for (std::size_t j = 0; j < da; ++j)
                    std::memcpy(out + j * run, src + ((j * db + k) * cols + i * db) * itemsize, run);
            }
        return;
    }
    // Common element sizes get a fixed-width copy loop; other sizes use the run-time width.
    switch (itemsize) {
        case 16: transpose_b<16>(src, dst, cols, da, db, 16); break;
        case 8: transpose_b<8>(src, dst, cols, da, db, 8); break;
        case 4: transpose_b<4>(src, dst, cols, da, db, 4); break;
        default: transpose_b<0>(src, dst, cols, da, db, itemsize); break;
    }
}

// Flattens the db x db block (i, k) of src into row i * da + k of dst, which must hold da * da *
// db * db entries. With da = db = 2, block (1, 0) starts at source row 2 and becomes dst row 2.
void realign(const cplx *src, std::size_t cols, std::size_t da, std::size_t db, cplx *dst) {
    const std::size_t out_cols = db * db;
    for (std::size_t i = 0; i < da; ++i)
        for (std::size_t k = 0; k < da; ++k) {
            cplx *out = dst + (i * da + k) * out_cols;
            for (std::size_t j = 0; j < db; ++j)
                std::memcpy(out + j * db, src + (i * db + j) * cols + k * db, db * sizeof(cplx));
        }
}

std::vector<cplx> bipartite_partial_trace(const cplx *src, std::size_t cols, std::size_t da, std::size_t db,
                                          bool keep_a) {
    // Keeping A sums the diagonal of each block (i, j); keeping B adds up the diagonal blocks (k,
    // k).
    if (keep_a) {
        std::vector<cplx> out(da * da);
        for (std::size_t i = 0; i < da; ++i)
            for (std::size_t j = 0; j < da; ++j) {
                cplx acc = 0.0;
                for (std::size_t k = 0; k < db; ++k) acc += src[(i * db + k) * cols + j * db + k];
                out[i * da + j] = acc;
            }
        return out;
    }
    std::vector<cplx> out(db * db);
    for (std::size_t k = 0; k < da; ++k)
        for (std::size_t i = 0; i < db; ++i) {
            // Row i of diagonal block (k, k): for db = 3, k = 1, i = 2 this is source row 5 from
            // column 3.
            const cplx *row = src + (k * db + i) * cols + k * db;
            cplx *o = out.data() + i * db;
            for (std::size_t j = 0; j < db; ++j) o[j] += row[j];
        }
    return out;
}

// Reads psi as a da x db row-major matrix M and returns M times its conjugate transpose. The
// result is Hermitian, so only j >= i is summed and the other half is mirrored with a conjugate.
std::vector<cplx> reduced_from_vector(const cplx *psi, std::size_t da, std::size_t db) {
    std::vector<cplx> out(da * da);
    for (std::size_t i = 0; i < da; ++i)
        for (std::size_t j = i; j < da; ++j) {
            cplx acc = 0.0;
            const cplx *a = psi + i * db, *b = psi + j * db;
            for (std::size_t k = 0; k < db; ++k) acc += a[k] * std::conj(b[k]);
            out[i * da + j] = acc;
            out[j * da + i] = std::conj(acc);
        }
    return out;
}

} // namespace lumora::engine
