#include "lumora/engine/simulator.hpp"
#include "lumora/engine/stop.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "kernels.hpp"

namespace lumora::engine {

namespace {

using detail::GateSpec;
using detail::make_spec;

// Dense matrix of `op` on the qubits [controls..., targets...], first listed =
// most significant bit.
std::vector<cplx> controlled_matrix(const Op& op) {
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
void to_local(int n, const std::vector<int>& qubits, const std::vector<cplx>& m_user,
              std::vector<int>& positions, std::vector<cplx>& m_local) {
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

void positions_of(int n, const std::vector<int>& qubits, std::vector<int>& out) {
  out.clear();
  for (int q : qubits) out.push_back(n - 1 - q);
}

// `op` is valid for n qubits.
void apply_validated(cplx* a, int n, const Op& op, bool simd) {
  std::vector<int> ctrl, tgt;
  positions_of(n, op.controls, ctrl);
  positions_of(n, op.targets, tgt);
  auto spec = [&](std::vector<int> t, std::vector<int> extra_ctrl) {
    extra_ctrl.insert(extra_ctrl.end(), ctrl.begin(), ctrl.end());
    std::sort(t.begin(), t.end());
    return make_spec(n, t.data(), static_cast<int>(t.size()), extra_ctrl.data(),
                     static_cast<int>(extra_ctrl.size()));
  };
  auto phase = [&](cplx ph) { detail::apply_phase_on_ones(a, spec(tgt, {}), ph); };
  switch (op.kind) {
    case Kind::I: return;
    case Kind::X: return detail::apply_flip(a, spec(tgt, {}));
    case Kind::CNOT: return detail::apply_flip(a, spec({tgt[1]}, {tgt[0]}));
    case Kind::CCX: return detail::apply_flip(a, spec({tgt[2]}, {tgt[0], tgt[1]}));
    case Kind::SWAP: return detail::apply_swap(a, spec(tgt, {}));
    case Kind::CSWAP: return detail::apply_swap(a, spec({tgt[1], tgt[2]}, {tgt[0]}));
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
      return detail::apply_diagonal(a, spec(tgt, {}), d, simd);
    }
    default: break;
  }
  // Everything else is a dense 1- or 2-qubit matrix.
  std::vector<int> pos;
  std::vector<cplx> m;
  to_local(n, op.targets, gate_matrix(op), pos, m);
  detail::apply_dense(a, spec(pos, {}), m.data(), simd);
}

// Multiplies `gate` (on positions `gp`, a subset of `bp`) into `block` from the
// left; both matrices in local order.
void compose(const std::vector<int>& bp, std::vector<cplx>& block, const std::vector<int>& gp,
             const std::vector<cplx>& gate) {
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

}  // namespace

bool simd_available() { return detail::cpu_has_avx2_fma(); }

void apply_op(StateSpan state, const Op& op, bool use_simd) {
  const int n = qubit_count(state.size());
  validate(op, n);
  apply_validated(state.data(), n, op, use_simd);
}

Program::Program(const Circuit& circuit, const RunOptions& options) {
  validate(circuit);
  if (options.max_fused_qubits < 0 || options.max_fused_qubits > kMaxFusedQubits)
    throw std::invalid_argument("max_fused_qubits must be in [0, " + std::to_string(kMaxFusedQubits) +
                                "], got " + std::to_string(options.max_fused_qubits));
  n_qubits_ = circuit.n_qubits;
  use_simd_ = options.use_simd;
  const int n = n_qubits_;
  const std::size_t max_k = static_cast<std::size_t>(options.max_fused_qubits);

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

  for (const Op& op : circuit.ops) {
    if (op.kind == Kind::I) continue;
    std::vector<int> qubits = op.controls;
    qubits.insert(qubits.end(), op.targets.begin(), op.targets.end());
    cand.clear();
    for (int q : qubits) {
      const int b = latest[n - 1 - q];
      if (b >= 0 && work[b].open && std::find(cand.begin(), cand.end(), b) == cand.end())
        cand.push_back(b);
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
    std::stable_sort(cand.begin(), cand.end(), [&](int x, int y) {
      return work[x].block.positions.size() < work[y].block.positions.size();
    });
    std::vector<int> uni = pos, absorbed;
    for (int b : cand) {
      std::vector<int> merged;
      const auto& bp = work[b].block.positions;
      std::set_union(uni.begin(), uni.end(), bp.begin(), bp.end(), std::back_inserter(merged));
      if (merged.size() <= max_k) {
        uni = std::move(merged);
        absorbed.push_back(b);
      } else {
        work[b].open = false;
      }
    }
    if (absorbed.size() == 1 && work[absorbed[0]].block.positions == uni) {
      Block& blk = work[absorbed[0]].block;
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

  for (Work& w : work) {
    if (!w.alive) continue;
    Block& b = w.block;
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
// fixed), small enough to stay in L2, so the state is streamed once per
// stage instead of once per block. Non-contiguous chunks are copied into a
// small buffer and back.
constexpr int kChunkBits = 14;  // 2^14 amplitudes = 256 KiB
constexpr int kRunBits = 4;     // contiguous amplitudes per copied run (c)

std::uint64_t window_mask(int start) {
  const std::uint64_t low = (std::uint64_t{1} << kRunBits) - 1;
  return low | (((std::uint64_t{1} << (kChunkBits - kRunBits)) - 1) << start);
}

int local_position(int p, int start) { return p < kRunBits ? p : p - start + kRunBits; }

void apply_block(cplx* a, int n, const Program::Block& b, const int* positions, bool simd) {
  const GateSpec g = make_spec(n, positions, static_cast<int>(b.positions.size()), nullptr, 0);
  if (b.diagonal)
    detail::apply_diagonal(a, g, b.matrix.data(), simd);
  else
    detail::apply_dense(a, g, b.matrix.data(), simd);
}

}  // namespace

void Program::run(StateSpan state) const {
  if (state.size() != (std::size_t{1} << n_qubits_))
    throw std::invalid_argument("state has " + std::to_string(state.size()) + " amplitudes, program needs " +
                                std::to_string(std::size_t{1} << n_qubits_));
  cplx* a = state.data();
  const int n = n_qubits_;
  auto run_single = [&](const Block& b) {
    if (b.unfused >= 0)
      apply_validated(a, n, unfused_[b.unfused], use_simd_);
    else
      apply_block(a, n, b, b.positions.data(), use_simd_);
  };
  if (n <= kChunkBits) {
    for (const Block& b : blocks_) {
      poll_stop();
      run_single(b);
    }
    return;
  }

  const std::size_t m = blocks_.size();
  std::vector<std::uint64_t> masks(m, 0);
  for (std::size_t i = 0; i < m; ++i)
    for (int p : blocks_[i].positions) masks[i] |= std::uint64_t{1} << p;
  // Gathered windows need a 2^L buffer; only use them while it stays small
  // next to the state.
  const bool gather = n >= kChunkBits + 3;
  const int last_start = gather ? n - (kChunkBits - kRunBits) : kRunBits;

  std::vector<char> done(m, 0);
  // Blocks not run yet, in program order, from `head` on. Each stage looks
  // only at the first kLookahead of them, which keeps scheduling linear in
  // the program length.
  constexpr std::size_t kLookahead = 512;
  std::vector<std::size_t> pending(m), taken, best;
  for (std::size_t i = 0; i < m; ++i) pending[i] = i;
  std::size_t head = 0;
  std::vector<cplx> buffer;
  std::vector<int> local;
  const std::uint64_t all = (n >= 64) ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;

  while (head < m) {
    poll_stop();
    const std::size_t end = std::min(m, head + kLookahead);
    // Pick the window that takes the most blocks that are ready (no earlier
    // pending block shares a position with them) or become ready within it.
    int best_start = -1;
    best.clear();
    for (int start = kRunBits; start <= last_start; ++start) {
      const std::uint64_t w = window_mask(start);
      std::uint64_t blocked = 0;
      taken.clear();
      for (std::size_t x = head; x < end; ++x) {
        const std::size_t i = pending[x];
        const std::uint64_t bm = masks[i];
        if (blocks_[i].unfused < 0 && (bm & ~w) == 0 && (bm & blocked) == 0)
          taken.push_back(i);
        else
          blocked |= bm;
        if ((blocked & all) == all) break;
      }
      if (taken.size() > best.size()) {
        best.swap(taken);
        best_start = start;
      }
    }
    if (best.size() <= 1) {
      // Nothing worth blocking: run the first pending block on the whole state.
      const std::size_t i = pending[head];
      run_single(blocks_[i]);
      done[i] = 1;
    } else {
      // Block positions in chunk coordinates (ascending order is preserved).
      std::vector<int> offsets;
      local.clear();
      for (std::size_t i : best) {
        offsets.push_back(static_cast<int>(local.size()));
        for (int p : blocks_[i].positions) local.push_back(local_position(p, best_start));
      }
      const std::uint64_t chunks = std::uint64_t{1} << (n - kChunkBits);
      const std::uint64_t len = std::uint64_t{1} << kChunkBits;
      if (best_start == kRunBits) {
        for (std::uint64_t c = 0; c < chunks; ++c) {
          cplx* base = a + c * len;
          for (std::size_t j = 0; j < best.size(); ++j)
            apply_block(base, kChunkBits, blocks_[best[j]], local.data() + offsets[j], use_simd_);
        }
      } else {
        buffer.resize(len);
        const int mid_bits = best_start - kRunBits;  // free bits between the run and the window
        const int hi_shift = best_start + (kChunkBits - kRunBits);
        const std::uint64_t run = std::uint64_t{1} << kRunBits;
        const std::uint64_t rows = std::uint64_t{1} << (kChunkBits - kRunBits);
        for (std::uint64_t c = 0; c < chunks; ++c) {
          const std::uint64_t lo = c & ((std::uint64_t{1} << mid_bits) - 1);
          const std::uint64_t hi = c >> mid_bits;
          cplx* base = a + ((lo << kRunBits) | (hi << hi_shift));
          for (std::uint64_t r = 0; r < rows; ++r)
            std::copy_n(base + (r << best_start), run, buffer.data() + r * run);
          for (std::size_t j = 0; j < best.size(); ++j)
            apply_block(buffer.data(), kChunkBits, blocks_[best[j]], local.data() + offsets[j], use_simd_);
          for (std::uint64_t r = 0; r < rows; ++r)
            std::copy_n(buffer.data() + r * run, run, base + (r << best_start));
        }
      }
      for (std::size_t i : best) done[i] = 1;
    }
    // Everything run this round lies in [head, end): compact that range
    // towards its end, keeping the order.
    std::size_t out = end;
    for (std::size_t x = end; x-- > head;)
      if (!done[pending[x]]) pending[--out] = pending[x];
    head = out;
  }
}

void run(StateSpan state, const Circuit& circuit, const RunOptions& options) {
  const int n = qubit_count(state.size());
  if (n != circuit.n_qubits)
    throw std::invalid_argument("state has " + std::to_string(n) + " qubits, circuit has " +
                                std::to_string(circuit.n_qubits));
  Program(circuit, options).run(state);
}

StateVector simulate(const Circuit& circuit, const RunOptions& options) {
  Program program(circuit, options);
  StateVector state = zero_state(circuit.n_qubits);
  program.run(state);
  return state;
}

}  // namespace lumora::engine
