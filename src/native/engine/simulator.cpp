#include "lumora/engine/simulator.hpp"
#include "lumora/engine/stop.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "kernels.hpp"
#include "lumora/engine/parallel.hpp"

namespace lumora::engine {

namespace {

using detail::GateSpec;
using detail::make_spec;

// Runs `kernel` over the whole state, its loop split into ranges across the
// pool once the state is large enough. Each amplitude is written by exactly
// one range, so the result does not depend on the split.
template <class K> void split(const GateSpec &g, K &&kernel) {
    const std::uint64_t count = detail::loop_count(g);
    if (g.n < kParallelQubits || count < (std::uint64_t{1} << 12)) return kernel(g);
    const std::uint64_t tasks = std::min<std::uint64_t>(count >> 11, 256);
    parallel_for(static_cast<std::size_t>(tasks), [&](std::size_t t) {
        GateSpec part = g;
        part.first = (count / tasks * t) & ~std::uint64_t{1};
        part.last = t + 1 == tasks ? count : (count / tasks * (t + 1)) & ~std::uint64_t{1};
        kernel(part);
    });
}

// Dense matrix of `op` on the qubits [controls..., targets...], first listed =
// most significant bit.
std::vector<cplx> controlled_matrix(const Op &op) {
    const std::vector<cplx> u = gate_matrix(op);
    const std::size_t k = op.targets.size(), nc = op.controls.size();
    if (nc == 0) return u;
    const std::size_t du = std::size_t{1} << k, d = std::size_t{1} << (k + nc), off = d - du;
    std::vector<cplx> m(d * d);
    for (std::size_t i = 0; i < off; ++i) m[i * d + i] = 1;
    for (std::size_t r = 0; r < du; ++r)
        for (std::size_t c = 0; c < du; ++c) m[(off + r) * d + off + c] = u[r * du + c];
    return m;
}

// Re-indexes a matrix given on `qubits` (first = most significant) into the
// kernels' order: bit positions ascending, local bit j <-> positions[j].
void to_local(int n, const std::vector<int> &qubits, const std::vector<cplx> &m_user, std::vector<int> &positions,
              std::vector<cplx> &m_local) {
    const int k = static_cast<int>(qubits.size());
    const std::size_t d = std::size_t{1} << k;
    positions.resize(k);
    for (int j = 0; j < k; ++j) positions[j] = n - 1 - qubits[j];
    std::vector<int> sorted = positions;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> rank(k);
    for (int j = 0; j < k; ++j)
        rank[j] = static_cast<int>(std::lower_bound(sorted.begin(), sorted.end(), positions[j]) - sorted.begin());
    std::vector<std::size_t> map(d);
    for (std::size_t u = 0; u < d; ++u) {
        std::size_t l = 0;
        for (int j = 0; j < k; ++j)
            if ((u >> (k - 1 - j)) & 1) l |= std::size_t{1} << rank[j];
        map[u] = l;
    }
    m_local.assign(d * d, 0);
    for (std::size_t r = 0; r < d; ++r)
        for (std::size_t c = 0; c < d; ++c) m_local[map[r] * d + map[c]] = m_user[r * d + c];
    positions = std::move(sorted);
}

void positions_of(int n, const std::vector<int> &qubits, std::vector<int> &out) {
    out.clear();
    for (int q : qubits) out.push_back(n - 1 - q);
}

// `op` is valid for n qubits.
void apply_validated(cplx *a, int n, const Op &op, bool simd) {
    std::vector<int> ctrl, tgt;
    positions_of(n, op.controls, ctrl);
    positions_of(n, op.targets, tgt);
    auto spec = [&](std::vector<int> t, std::vector<int> extra_ctrl) {
        extra_ctrl.insert(extra_ctrl.end(), ctrl.begin(), ctrl.end());
        std::sort(t.begin(), t.end());
        return make_spec(n, t.data(), static_cast<int>(t.size()), extra_ctrl.data(),
                         static_cast<int>(extra_ctrl.size()));
    };
    auto phase = [&](cplx ph) {
        split(spec(tgt, {}), [&](const GateSpec &g) { detail::apply_phase_on_ones(a, g, ph); });
    };
    auto flip = [&](const GateSpec &s) { split(s, [&](const GateSpec &g) { detail::apply_flip(a, g); }); };
    auto swap = [&](const GateSpec &s) { split(s, [&](const GateSpec &g) { detail::apply_swap(a, g); }); };
    switch (op.kind) {
        case Kind::I: return;
        case Kind::X: return flip(spec(tgt, {}));
        case Kind::CNOT: return flip(spec({tgt[1]}, {tgt[0]}));
        case Kind::CCX: return flip(spec({tgt[2]}, {tgt[0], tgt[1]}));
        case Kind::SWAP: return swap(spec(tgt, {}));
        case Kind::CSWAP: return swap(spec({tgt[1], tgt[2]}, {tgt[0]}));
        case Kind::Z:
        case Kind::CZ: return phase(-1.0);
        case Kind::S: return phase({0.0, 1.0});
        case Kind::Sdg: return phase({0.0, -1.0});
        case Kind::T:
        case Kind::Tdg:
        case Kind::P: {
            const std::vector<cplx> m = gate_matrix(op);
            return phase(m[3]);
        }
        case Kind::RZ: {
            const std::vector<cplx> m = gate_matrix(op);
            const cplx d[2] = {m[0], m[3]};
            return split(spec(tgt, {}), [&](const GateSpec &g) { detail::apply_diagonal(a, g, d, simd); });
        }
        default: break;
    }
    // Everything else is a dense 1- or 2-qubit matrix.
    std::vector<int> pos;
    std::vector<cplx> m;
    to_local(n, op.targets, gate_matrix(op), pos, m);
    split(spec(pos, {}), [&](const GateSpec &g) { detail::apply_dense(a, g, m.data(), simd); });
}

// Multiplies `gate` (on positions `gp`, a subset of `bp`) into `block` from the
// left; both matrices in local order.
void compose(const std::vector<int> &bp, std::vector<cplx> &block, const std::vector<int> &gp,
             const std::vector<cplx> &gate) {
    const int k = static_cast<int>(bp.size());
    const std::size_t d = std::size_t{1} << k;
    int local[detail::kMaxKernelQubits];
    for (std::size_t j = 0; j < gp.size(); ++j)
        local[j] = static_cast<int>(std::lower_bound(bp.begin(), bp.end(), gp[j]) - bp.begin());
    const GateSpec g = make_spec(k, local, static_cast<int>(gp.size()), nullptr, 0);
    std::vector<cplx> col(d);
    for (std::size_t c = 0; c < d; ++c) {
        for (std::size_t r = 0; r < d; ++r) col[r] = block[r * d + c];
        detail::apply_dense(col.data(), g, gate.data(), false);
        for (std::size_t r = 0; r < d; ++r) block[r * d + c] = col[r];
    }
}

std::vector<cplx> identity(std::size_t d) {
    std::vector<cplx> m(d * d);
    for (std::size_t i = 0; i < d; ++i) m[i * d + i] = 1;
    return m;
}

} // namespace

bool simd_available() { return detail::cpu_has_avx2_fma(); }

void apply_op(StateSpan state, const Op &op, bool use_simd) {
    const int n = qubit_count(state.size());
    validate(op, n);
    apply_validated(state.data(), n, op, use_simd);
}

Program::Program(const Circuit &circuit, const RunOptions &options) {
    validate(circuit);
    if (options.max_fused_qubits < 0 || options.max_fused_qubits > kMaxFusedQubits)
        throw std::invalid_argument("max_fused_qubits must be in [0, " + std::to_string(kMaxFusedQubits) + "], got " +
                                    std::to_string(options.max_fused_qubits));
    n_qubits_ = circuit.n_qubits;
    use_simd_ = options.use_simd;
    fuse(circuit, static_cast<std::size_t>(options.max_fused_qubits));
    // Wider blocks pay only when they fold in enough gates: two-qubit gates on
    // scattered pairs make three-qubit blocks that are dense where their parts
    // were not. Large states take whichever width costs fewer multiply-adds.
    if (options.max_fused_qubits >= 3 && n_qubits_ >= kWidthChoiceQubits) {
        Program narrow;
        narrow.n_qubits_ = n_qubits_;
        narrow.use_simd_ = use_simd_;
        narrow.fuse(circuit, 2);
        if (narrow.estimated_cost() < estimated_cost()) {
            blocks_ = std::move(narrow.blocks_);
            unfused_ = std::move(narrow.unfused_);
        }
    }
}

double Program::estimated_cost() const {
    // Each block also streams its chunk through the core once: about one
    // multiply-add per amplitude.
    constexpr double kPerBlock = 1.0;
    double total = 0;
    for (const Block &b : blocks_) {
        double c = 2.0;
        if (b.unfused < 0)
            c = b.diagonal ? 1.0 : detail::dense_cost(static_cast<int>(b.positions.size()), b.matrix.data(), use_simd_);
        total += c + kPerBlock;
    }
    return total;
}

void Program::fuse(const Circuit &circuit, std::size_t max_k) {
    const int n = n_qubits_;
    blocks_.clear();
    unfused_.clear();

    // Greedy fusion. A block is "open" while it is the latest block on every
    // one of its qubits: it then commutes with everything after it, so gates
    // may be multiplied into it and it may be moved to the end of the list.
    struct Work {
        Block block;
        bool alive = true;
        bool open = true;
    };
    std::vector<Work> work;
    std::vector<int> latest(n, -1);
    std::vector<int> pos, cand;
    std::vector<cplx> m;

    for (const Op &op : circuit.ops) {
        if (op.kind == Kind::I) continue;
        std::vector<int> qubits = op.controls;
        qubits.insert(qubits.end(), op.targets.begin(), op.targets.end());
        cand.clear();
        for (int q : qubits) {
            const int b = latest[n - 1 - q];
            if (b >= 0 && work[b].open && std::find(cand.begin(), cand.end(), b) == cand.end()) cand.push_back(b);
        }
        if (qubits.size() > max_k) {
            for (int b : cand) work[b].open = false;
            Work w;
            w.block.unfused = static_cast<int>(unfused_.size());
            positions_of(n, qubits, w.block.positions);
            std::sort(w.block.positions.begin(), w.block.positions.end());
            w.open = false;
            unfused_.push_back(op);
            for (int p : w.block.positions) latest[p] = static_cast<int>(work.size());
            work.push_back(std::move(w));
            continue;
        }
        to_local(n, qubits, controlled_matrix(op), pos, m);
        std::stable_sort(cand.begin(), cand.end(),
                         [&](int x, int y) { return work[x].block.positions.size() < work[y].block.positions.size(); });
        std::vector<int> uni = pos, absorbed;
        for (int b : cand) {
            std::vector<int> merged;
            const auto &bp = work[b].block.positions;
            std::set_union(uni.begin(), uni.end(), bp.begin(), bp.end(), std::back_inserter(merged));
            if (merged.size() <= max_k) {
                uni = std::move(merged);
                absorbed.push_back(b);
            } else {
                work[b].open = false;
            }
        }
        if (absorbed.size() == 1 && work[absorbed[0]].block.positions == uni) {
            Block &blk = work[absorbed[0]].block;
            compose(blk.positions, blk.matrix, pos, m);
            continue;
        }
        Work w;
        w.block.positions = uni;
        w.block.matrix = identity(std::size_t{1} << uni.size());
        std::sort(absorbed.begin(), absorbed.end());
        for (int b : absorbed) {
            compose(uni, w.block.matrix, work[b].block.positions, work[b].block.matrix);
            work[b].alive = false;
        }
        compose(uni, w.block.matrix, pos, m);
        for (int p : uni) latest[p] = static_cast<int>(work.size());
        work.push_back(std::move(w));
    }

    for (Work &w : work) {
        if (!w.alive) continue;
        Block &b = w.block;
        if (b.unfused < 0) {
            const std::size_t d = std::size_t{1} << b.positions.size();
            b.diagonal = true;
            for (std::size_t r = 0; r < d && b.diagonal; ++r)
                for (std::size_t c = 0; c < d; ++c)
                    if (r != c && b.matrix[r * d + c] != cplx{}) {
                        b.diagonal = false;
                        break;
                    }
            if (b.diagonal) {
                std::vector<cplx> diag(d);
                for (std::size_t i = 0; i < d; ++i) diag[i] = b.matrix[i * d + i];
                b.matrix = std::move(diag);
            }
        }
        blocks_.push_back(std::move(b));
    }
}

namespace {

// Cache blocking. A stage is a run of fused blocks that all act inside one
// window of L bit positions: the c lowest positions plus L-c consecutive ones
// starting at `start` (start == c: simply the L lowest positions). The state
// is then processed one chunk of 2^L amplitudes at a time (the other bits
// fixed), small enough to stay in the core's caches, so the state is streamed once per
// stage instead of once per block. Non-contiguous chunks are copied into a
// small buffer and back.
// (Overridable at build time for tuning experiments.)
#ifndef LUMORA_CHUNK_BITS
#define LUMORA_CHUNK_BITS 16
#endif
#ifndef LUMORA_RUN_BITS
#define LUMORA_RUN_BITS 4
#endif
constexpr int kChunkBits =
    LUMORA_CHUNK_BITS;                    // 2^16 amplitudes = 1 MiB (measured: 7-9 % faster than 2^14 at 22-24 qubits)
constexpr int kRunBits = LUMORA_RUN_BITS; // contiguous amplitudes per copied run (c)

constexpr int kHighBits = kChunkBits - kRunBits; // window positions above the run
// Runs of a stage's blocks that leave the two top chunk bits alone sweep
// quarter chunks (256 KiB), which stay in a core's L2.
constexpr int kSubBits = kChunkBits - 2;
constexpr std::uint64_t kRunMask = (std::uint64_t{1} << kRunBits) - 1;

void apply_block_spec(cplx *a, const GateSpec &g, const Program::Block &b, bool simd) {
    if (b.diagonal) detail::apply_diagonal(a, g, b.matrix.data(), simd);
    else detail::apply_dense(a, g, b.matrix.data(), simd);
}

// Inside a chunk: always on the calling thread.
void apply_block(cplx *a, int n, const Program::Block &b, const int *positions, bool simd) {
    apply_block_spec(a, make_spec(n, positions, static_cast<int>(b.positions.size()), nullptr, 0), b, simd);
}

// On the whole state. Positions in `zero` (other than the block's own and
// bit 0, which the SIMD kernels need free) hold only zeros where set: the loop
// leaves them out, as if they were controls that must be 0.
void apply_block_split(cplx *a, int n, const Program::Block &b, bool simd, std::uint64_t zero = 0) {
    int skip[64];
    int ns = 0;
    for (int p : b.positions) zero &= ~(std::uint64_t{1} << p);
    for (int p = 1; p < n; ++p)
        if ((zero >> p) & 1) skip[ns++] = p;
    GateSpec g = make_spec(n, b.positions.data(), static_cast<int>(b.positions.size()), skip, ns);
    g.cmask = 0;
    split(g, [&](const GateSpec &part) { apply_block_spec(a, part, b, simd); });
}

} // namespace

void Program::run(StateSpan state, std::size_t *passes) const { run_impl(state, passes, 0); }

void Program::run_from_zero(StateSpan state, std::size_t *passes) const {
    run_impl(state, passes, n_qubits_ >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n_qubits_) - 1);
}

void Program::run_impl(StateSpan state, std::size_t *passes, std::uint64_t zero) const {
    std::size_t scratch = 0;
    std::size_t &count = passes ? *passes : scratch;
    count = 0;
    if (state.size() != (std::size_t{1} << n_qubits_))
        throw std::invalid_argument("state has " + std::to_string(state.size()) + " amplitudes, program needs " +
                                    std::to_string(std::size_t{1} << n_qubits_));
    cplx *a = state.data();
    const int n = n_qubits_;
    auto run_single = [&](const Block &b) {
        if (b.unfused >= 0) apply_validated(a, n, unfused_[b.unfused], use_simd_);
        else apply_block_split(a, n, b, use_simd_, zero);
        for (int p : b.positions) zero &= ~(std::uint64_t{1} << p);
    };
    if (n <= kChunkBits) {
        for (const Block &b : blocks_) {
            poll_stop();
            run_single(b);
        }
        count = blocks_.size();
        return;
    }

    const std::size_t m = blocks_.size();
    std::vector<std::uint64_t> masks(m, 0);
    for (std::size_t i = 0; i < m; ++i)
        for (int p : blocks_[i].positions) masks[i] |= std::uint64_t{1} << p;
    // Gathered windows need a 2^L buffer; only use them while it stays small
    // next to the state.
    const bool gather = n >= kChunkBits + 3;
    const int last_start = gather ? n - kHighBits : kRunBits;

    std::vector<char> done(m, 0);
    // Blocks not run yet, in program order, from `head` on. Each stage looks
    // only at the first kLookahead of them, which keeps scheduling linear in
    // the program length.
    constexpr std::size_t kLookahead = 512;
    std::vector<std::size_t> pending(m), taken, best;
    for (std::size_t i = 0; i < m; ++i) pending[i] = i;
    std::size_t head = 0;
    std::vector<int> local;
    const std::uint64_t all = (n >= 64) ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
    const std::uint64_t contiguous = ((std::uint64_t{1} << kHighBits) - 1) << kRunBits;

    while (head < m) {
        poll_stop();
        const std::size_t end = std::min(m, head + kLookahead);
        // A window is the run bits plus kHighBits positions above them. Blocks
        // are taken in program order when ready (no earlier pending block shares
        // a position with them) and inside the window. Candidates: every window
        // of consecutive positions, and one assembled greedily from the positions
        // the ready blocks need (far-apart gates); the most blocks wins, ties
        // going to the cheaper consecutive windows.
        std::uint64_t best_high = 0;
        best.clear();
        // Blocks a window would take, in program order.
        auto take = [&](std::uint64_t high) {
            const std::uint64_t w = kRunMask | high;
            std::uint64_t blocked = 0;
            taken.clear();
            for (std::size_t x = head; x < end; ++x) {
                const std::size_t i = pending[x];
                const std::uint64_t bm = masks[i];
                if (blocks_[i].unfused < 0 && (bm & ~w) == 0 && (bm & blocked) == 0) taken.push_back(i);
                else blocked |= bm;
                if ((blocked & all) == all) break;
            }
            return taken.size();
        };
        auto try_window = [&](std::uint64_t high) {
            take(high);
            if (taken.size() > best.size()) {
                best.swap(taken);
                best_high = high;
            }
        };
        for (int start = kRunBits; start <= last_start; ++start)
            try_window(((std::uint64_t{1} << kHighBits) - 1) << start);
        if (gather) {
            std::uint64_t high = 0, blocked = 0;
            int used = 0;
            for (std::size_t x = head; x < end && used < kHighBits; ++x) {
                const std::size_t i = pending[x];
                const std::uint64_t bm = masks[i];
                if (blocks_[i].unfused >= 0 || (bm & blocked)) {
                    blocked |= bm;
                    continue;
                }
                const std::uint64_t need = bm & ~kRunMask & ~high;
                const int k = std::popcount(need);
                if (used + k <= kHighBits) {
                    high |= need;
                    used += k;
                } else {
                    blocked |= bm;
                }
            }
            // Fill the window with the lowest free positions: rows get longer.
            for (int p = kRunBits; p < n && used < kHighBits; ++p)
                if (!((high >> p) & 1)) {
                    high |= std::uint64_t{1} << p;
                    ++used;
                }
            // Greedy in program order leaves out positions that later blocks
            // need; exchanging one window position for one outside it while
            // that takes more blocks often saves a pass when gates pair up
            // scattered qubits (a few hundred cheap counts against a pass).
            if (used == kHighBits) {
                std::size_t have = take(high);
                for (int round = 0; round < 4; ++round) {
                    std::uint64_t better = high;
                    for (int p = kRunBits; p < n; ++p) {
                        if (!((high >> p) & 1)) continue;
                        for (int q = kRunBits; q < n; ++q) {
                            if ((high >> q) & 1) continue;
                            const std::uint64_t h = (high & ~(std::uint64_t{1} << p)) | (std::uint64_t{1} << q);
                            const std::size_t got = take(h);
                            if (got > have) {
                                have = got;
                                better = h;
                            }
                        }
                    }
                    if (better == high) break;
                    high = better;
                }
            }
            if (high != contiguous) try_window(high);
        }
        if (best.size() <= 1) {
            // Nothing worth blocking: run the first pending block on the whole state.
            const std::size_t i = pending[head];
            run_single(blocks_[i]);
            done[i] = 1;
            ++count;
        } else {
            // Window positions above the run, ascending.
            int hp[kHighBits];
            for (int p = 0, j = 0; p < n; ++p)
                if ((best_high >> p) & 1) hp[j++] = p;
            // Chunk coordinates: run bit p stays p, the j-th entry of `order`
            // becomes kRunBits + j. A gathered window may take its positions in
            // any order: the two that the fewest of the stage's blocks touch go
            // to the top, so runs of blocks that leave them alone sweep quarter
            // chunks that stay in the core's L2 instead of the whole chunk.
            int order[kHighBits];
            std::copy(hp, hp + kHighBits, order);
            if (best_high != contiguous) {
                int uses[kHighBits] = {};
                for (std::size_t i : best)
                    for (int j = 0; j < kHighBits; ++j) uses[j] += (masks[i] >> hp[j]) & 1;
                int top[2] = {-1, -1}; // least used, ties to the higher position
                for (int j = kHighBits; j-- > 0;) {
                    if (top[0] < 0 || uses[j] < uses[top[0]]) {
                        top[1] = top[0];
                        top[0] = j;
                    } else if (top[1] < 0 || uses[j] < uses[top[1]]) {
                        top[1] = j;
                    }
                }
                int k = 0;
                for (int j = 0; j < kHighBits; ++j)
                    if (j != top[0] && j != top[1]) order[k++] = hp[j];
                order[k++] = hp[std::min(top[0], top[1])];
                order[k++] = hp[std::max(top[0], top[1])];
            }
            auto local_position = [&](int p) {
                if (p < kRunBits) return p;
                int j = 0;
                while (order[j] != p) ++j;
                return kRunBits + j;
            };
            std::vector<int> offsets;
            std::vector<char> wide; // touches one of the two top chunk bits
            local.clear();
            for (std::size_t i : best) {
                offsets.push_back(static_cast<int>(local.size()));
                bool w = false;
                for (int p : blocks_[i].positions) {
                    local.push_back(local_position(p));
                    w = w || local.back() >= kSubBits;
                }
                wide.push_back(w);
            }
            auto run_stage = [&](cplx *chunk) {
                for (std::size_t j = 0; j < best.size();) {
                    std::size_t e = j;
                    while (e < best.size() && !wide[e]) ++e;
                    if (e - j >= 2) {
                        for (std::uint64_t q = 0; q < (std::uint64_t{1} << (kChunkBits - kSubBits)); ++q)
                            for (std::size_t x = j; x < e; ++x)
                                apply_block(chunk + (q << kSubBits), kSubBits, blocks_[best[x]],
                                            local.data() + offsets[x], use_simd_);
                        j = e;
                    } else {
                        apply_block(chunk, kChunkBits, blocks_[best[j]], local.data() + offsets[j], use_simd_);
                        ++j;
                    }
                }
            };
            const std::uint64_t chunks = std::uint64_t{1} << (n - kChunkBits);
            const std::uint64_t len = std::uint64_t{1} << kChunkBits;
            // A chunk with a still-zero position set outside the window is zero
            // and stays so: the stage acts inside the window only.
            if (best_high == contiguous) {
                parallel_for(chunks, [&](std::size_t c) {
                    if ((static_cast<std::uint64_t>(c) << kChunkBits) & zero) return;
                    run_stage(a + c * len);
                });
            } else {
                const std::uint64_t run = std::uint64_t{1} << kRunBits;
                const std::uint64_t rows = std::uint64_t{1} << kHighBits;
                std::vector<std::uint64_t> row_offset(rows, 0);
                for (std::uint64_t r = 0; r < rows; ++r)
                    for (int j = 0; j < kHighBits; ++j)
                        if ((r >> j) & 1) row_offset[r] |= std::uint64_t{1} << order[j];
                // Window positions that continue the run upwards make rows adjacent
                // in memory: copy them as one longer run.
                int joined = 0;
                while (joined < kHighBits && order[joined] == kRunBits + joined) ++joined;
                const std::uint64_t step = std::uint64_t{1} << joined, span = run << joined;
                parallel_for(chunks, [&](std::size_t c) {
                    thread_local std::vector<cplx> buffer;
                    buffer.resize(len);
                    std::uint64_t b = static_cast<std::uint64_t>(c) << kRunBits;
                    for (int j = 0; j < kHighBits; ++j) {
                        const std::uint64_t lo = (std::uint64_t{1} << hp[j]) - 1;
                        b = ((b & ~lo) << 1) | (b & lo);
                    }
                    if (b & zero) return;
                    cplx *base = a + b;
                    detail::copy_rows(buffer.data(), base, row_offset.data(), rows, step, span, run, true, use_simd_);
                    run_stage(buffer.data());
                    detail::copy_rows(buffer.data(), base, row_offset.data(), rows, step, span, run, false, use_simd_);
                });
            }
            for (std::size_t i : best) {
                done[i] = 1;
                zero &= ~masks[i];
            }
            ++count;
        }
        // Everything run this round lies in [head, end): compact that range
        // towards its end, keeping the order.
        std::size_t out = end;
        for (std::size_t x = end; x-- > head;)
            if (!done[pending[x]]) pending[--out] = pending[x];
        head = out;
    }
}

void run(StateSpan state, const Circuit &circuit, const RunOptions &options) {
    const int n = qubit_count(state.size());
    if (n != circuit.n_qubits)
        throw std::invalid_argument("state has " + std::to_string(n) + " qubits, circuit has " +
                                    std::to_string(circuit.n_qubits));
    Program(circuit, options).run(state);
}

StateVector simulate(const Circuit &circuit, const RunOptions &options) {
    Program program(circuit, options);
    StateVector state = zero_state(circuit.n_qubits);
    program.run_from_zero(state);
    return state;
}

} // namespace lumora::engine
