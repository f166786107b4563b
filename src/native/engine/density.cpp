/*
 * Builds dense matrices from circuits and state vectors and computes noise, purity, spectra and
 * entropies from them. Matrices are flat row-major d x d arrays, so memory grows as 4^n and the
 * qubit count is checked before they are allocated. entanglement_entropy chains
 * reduced_density_matrix, von_neumann_entropy and hermitian_eigenvalues, and the last of these
 * uses LAPACK for larger matrices if a routine can be found and a Jacobi iteration otherwise. The
 * LAPACK pointer is shared atomic state, set directly or fetched on first need from a registered
 * provider.
 */
#include "lumora/engine/density.hpp"
#include "lumora/engine/stop.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "lumora/engine/parallel.hpp"
#include "util.hpp"

#include <atomic>
#include <mutex>

namespace lumora::engine {

namespace {

void check_dense_qubits(int n, const char *what) {
    if (n > kMaxDenseQubits)
        throw std::invalid_argument(std::string(what) + ": " + std::to_string(n) + " qubits exceed the limit of " +
                                    std::to_string(kMaxDenseQubits));
}

// Side of a square matrix stored in `size` entries.
std::size_t square_dim(std::size_t size, const char *what) {
    // Rounding absorbs the error of the floating-point root, and the exact integer test then
    // decides: 12 entries round to d = 3, and 9 != 12 throws.
    std::size_t d = static_cast<std::size_t>(std::llround(std::sqrt(static_cast<double>(size))));
    if (d == 0 || d * d != size)
        throw std::invalid_argument(std::string(what) + ": " + std::to_string(size) +
                                    " entries do not form a non-empty square matrix");
    return d;
}

std::atomic<ZheevdFn> g_zheevd{nullptr};
std::atomic<ZheevdProvider> g_provider{nullptr};
// Shared by all callers of zheevd, so once a provider call has completed, no provider is asked
// again, even if it returned null.
std::once_flag g_provider_once;

// Returns the known routine or asks the provider for it. Worker threads never call the provider;
// until some other thread has resolved the pointer they get null, and eigenvalues fall back to
// Jacobi. A null provider returns before the once flag is used, so one registered later still gets
// its turn.
ZheevdFn zheevd() {
    if (ZheevdFn f = g_zheevd.load()) return f;
    if (on_worker_thread()) return nullptr;
    ZheevdProvider p = g_provider.load();
    if (!p) return nullptr;
    std::call_once(g_provider_once, [&] {
        ZheevdFn f = p();
        ZheevdFn expected = nullptr;
        // Stores the provider's answer only if the pointer is still null, so a routine set through
        // set_lapack_zheevd in the meantime wins.
        g_zheevd.compare_exchange_strong(expected, f);
    });
    return g_zheevd.load();
}

// Eigenvalues of the Hermitian `a` (d x d, row-major, overwritten), or false
// when LAPACK failed. Row-major Hermitian data read column-major is its
// conjugate, which has the same spectrum.
bool lapack_eigenvalues(ZheevdFn f, std::vector<cplx> &a, std::size_t d, std::vector<double> &ev) {
    char jobz = 'N', uplo = 'L';
    int n = static_cast<int>(d), lda = n, info = 0;
    // Length -1 is LAPACK's workspace query: the first call only writes the needed sizes to wq, rq
    // and iq, and the second call does the work.
    int lwork = -1, lrwork = -1, liwork = -1;
    cplx wq;
    double rq = 0;
    int iq = 0;
    ev.assign(d, 0.0);
    f(&jobz, &uplo, &n, a.data(), &lda, ev.data(), &wq, &lwork, &rq, &lrwork, &iq, &liwork, &info);
    if (info != 0) return false;
    lwork = std::max(1, static_cast<int>(wq.real()));
    lrwork = std::max(1, static_cast<int>(rq));
    liwork = std::max(1, iq);
    std::vector<cplx> work(static_cast<std::size_t>(lwork));
    std::vector<double> rwork(static_cast<std::size_t>(lrwork));
    std::vector<int> iwork(static_cast<std::size_t>(liwork));
    f(&jobz, &uplo, &n, a.data(), &lda, ev.data(), work.data(), &lwork, rwork.data(), &lrwork, iwork.data(), &liwork,
      &info);
    if (info != 0) return false;
    std::sort(ev.begin(), ev.end());
    return true;
}

} // namespace

void set_lapack_provider(ZheevdProvider provider) noexcept { g_provider.store(provider); }
// Takes effect for the next lookup and bypasses the provider.
void set_lapack_zheevd(ZheevdFn fn) noexcept { g_zheevd.store(fn); }
// May itself trigger the provider call, and can be false on a worker thread before the routine is
// resolved.
bool lapack_available() { return zheevd() != nullptr; }

std::vector<cplx> circuit_unitary(const Circuit &circuit, const RunOptions &options) {
    check_dense_qubits(circuit.n_qubits, "circuit_unitary");
    // Compiled once and shared read-only by all tasks.
    const Program program(circuit, options);
    const std::size_t d = std::size_t{1} << circuit.n_qubits;
    std::vector<cplx> u(d * d);
    // Columns in parallel; each column runs on one thread, so the result does
    // not depend on the thread count.
    const std::size_t per = d >= 64 ? 16 : d;
    parallel_for(d / per, [&](std::size_t t) {
        std::vector<cplx> col(d);
        for (std::size_t j = t * per; j < (t + 1) * per; ++j) {
            std::fill(col.begin(), col.end(), cplx{});
            // Column j of the unitary is the circuit's action on basis state j, so this uses run
            // rather than run_from_zero.
            col[j] = 1;
            program.run(col);
            for (std::size_t i = 0; i < d; ++i) u[i * d + j] = col[i];
        }
    });
    return u;
}

namespace {

// The op on the column qubits of a vectorised density matrix: conj(U), with
// every qubit moved up by n. Real gates keep their kind (and their kernel).
Op conjugate_on_columns(const Op &op, int n) {
    Op out = op;
    for (int &q : out.targets) q += n;
    for (int &q : out.controls) q += n;
    const std::vector<cplx> u = gate_matrix(op);
    // A real matrix equals its conjugate, so shifting the qubits is enough.
    if (std::all_of(u.begin(), u.end(), [](cplx x) { return x.imag() == 0.0; })) return out;
    // Only one- and two-target kinds have complex matrices.
    std::vector<cplx> conj(u.size());
    std::transform(u.begin(), u.end(), conj.begin(), [](cplx x) { return std::conj(x); });
    // gate_matrix leaves out op.controls, so the shifted controls are passed on separately.
    return make_matrix_op(out.targets, std::move(conj), out.controls);
}

} // namespace

// Simulates the density matrix as a state of 2n qubits: the low n qubits index rows, the high n
// index columns, and the all-zero start is |0><0|. Each op is applied as U on the rows and conj(U)
// on the columns, followed by a depolarizing channel on each qubit it touches, controls included.
std::vector<double> depolarized_probabilities(const Circuit &circuit, double p, const RunOptions &options) {
    validate(circuit);
    check_dense_qubits(circuit.n_qubits, "depolarized_probabilities");
    // Written as a negated range test so that NaN is rejected too.
    if (!(p >= 0.0 && p <= 1.0)) throw std::invalid_argument("error probability must be in [0, 1]");
    const int n = circuit.n_qubits;
    // On (row bit, column bit) of one qubit: populations mix by 2p/3,
    // coherences shrink by 1 - 4p/3.
    const double stay = 1.0 - 2.0 * p / 3.0, flip = 2.0 * p / 3.0, keep = 1.0 - 4.0 * p / 3.0;
    // Indices 0 and 3 have equal row and column bits and are the populations; 1 and 2 are the
    // coherences. The matrix is the same with the two bits exchanged, so the order of q and q + n
    // does not matter.
    const std::vector<cplx> channel = {stay, 0, 0, flip, 0, keep, 0, 0, 0, 0, keep, 0, flip, 0, 0, stay};
    Circuit doubled;
    doubled.n_qubits = 2 * n;
    for (const Op &op : circuit.ops) {
        doubled.ops.push_back(op);
        doubled.ops.push_back(conjugate_on_columns(op, n));
        if (p == 0.0) continue;
        for (const std::vector<int> *qs : {&op.targets, &op.controls})
            for (int q : *qs) doubled.ops.push_back(make_matrix_op({q, q + n}, channel));
    }
    const StateVector rho = simulate(doubled, options);
    const std::size_t d = std::size_t{1} << n;
    // Diagonal entry x lies at x * d + x: for n = 2 these are 0, 5, 10 and 15. Clamped values are
    // not renormalised.
    std::vector<double> probs(d);
    // Rounding can leave a diagonal entry a hair below zero.
    for (std::size_t x = 0; x < d; ++x) probs[x] = std::max(0.0, rho[x * (d + 1)].real());
    return probs;
}

// Outer product of the state with its conjugate; each task writes its own row.
std::vector<cplx> density_matrix(ConstStateSpan state) {
    const int n = qubit_count(state.size());
    check_dense_qubits(n, "density_matrix");
    const std::size_t d = state.size();
    std::vector<cplx> rho(d * d);
    parallel_for(d, [&](std::size_t i) {
        for (std::size_t j = 0; j < d; ++j) rho[i * d + j] = state[i] * std::conj(state[j]);
    });
    return rho;
}

std::vector<cplx> reduced_density_matrix(ConstStateSpan state, std::span<const int> keep) {
    const int n = qubit_count(state.size());
    detail::check_qubit_list(keep, n, "reduced_density_matrix");
    check_dense_qubits(static_cast<int>(keep.size()), "reduced_density_matrix");
    // A full index is base | off[a]: off[a] carries the kept qubits and env(e) the traced-out
    // ones.
    const std::vector<std::uint64_t> off = detail::scatter_offsets(n, keep);
    const detail::ZeroInserter env(n, keep);
    const std::size_t d = off.size();
    const std::uint64_t n_env = std::uint64_t{1} << (n - static_cast<int>(keep.size()));
    // Up to 64 partial matrices over slices of the environment while they stay
    // small next to the state; the split depends only on the sizes.
    std::size_t parts = std::min<std::uint64_t>(64, n_env >> 6);
    while (parts > 1 && parts * d * d > state.size() / 4) parts /= 2;
    // Fewer than 64 environment states shift down to 0 parts. Otherwise parts is a power of two
    // and divides n_env exactly. With 20 qubits and 8 kept, n_env >> 6 is 64, but 64 * 65536
    // exceeds 2^20 / 4 = 262144, so parts is halved down to 4.
    if (parts == 0) parts = 1;
    std::vector<cplx> partial(parts * d * d);
    const std::uint64_t per = n_env / parts;
    parallel_for(parts, [&](std::size_t t) {
        // Each task adds into its own partial matrix, so no locking is needed.
        cplx *rho = partial.data() + t * d * d;
        std::vector<cplx> v(d);
        for (std::uint64_t e = t * per; e < (t + 1) * per; ++e) {
            const std::uint64_t base = env(e);
            for (std::size_t a = 0; a < d; ++a) v[a] = state[base | off[a]];
            for (std::size_t a = 0; a < d; ++a) {
                const double ar = v[a].real(), ai = v[a].imag();
                // A zero amplitude adds nothing to its row, which saves the inner loop on sparse
                // states.
                if (ar == 0 && ai == 0) continue;
                cplx *row = rho + a * d;
                for (std::size_t b = 0; b < d; ++b) {
                    const double br = v[b].real(), bi = v[b].imag();
                    // v[a] * conj(v[b]) written out in real arithmetic.
                    row[b] += cplx{ar * br + ai * bi, ai * br - ar * bi};
                }
            }
        }
    });
    if (parts == 1) return partial;
    // Partials are added in a fixed order, so the rounding does not depend on how threads were
    // scheduled.
    std::vector<cplx> rho(d * d);
    for (std::size_t t = 0; t < parts; ++t)
        for (std::size_t x = 0; x < d * d; ++x) rho[x] += partial[t * d * d + x];
    return rho;
}

std::vector<cplx> partial_trace(std::span<const cplx> rho, std::span<const int> keep) {
    const std::size_t dim = square_dim(rho.size(), "partial_trace");
    const int n = qubit_count(dim);
    detail::check_qubit_list(keep, n, "partial_trace");
    const std::vector<std::uint64_t> off = detail::scatter_offsets(n, keep);
    const detail::ZeroInserter env(n, keep);
    const std::size_t d = off.size();
    const std::uint64_t n_env = std::uint64_t{1} << (n - static_cast<int>(keep.size()));
    std::vector<cplx> out(d * d);
    // Sums the entries whose row and column agree on all traced-out qubits.
    for (std::uint64_t e = 0; e < n_env; ++e) {
        const std::uint64_t base = env(e);
        for (std::size_t a = 0; a < d; ++a)
            for (std::size_t b = 0; b < d; ++b) out[a * d + b] += rho[(base | off[a]) * dim + (base | off[b])];
    }
    return out;
}

// Computes the trace of rho * rho by pairing entry (i, j) with (j, i), which does not assume a
// Hermitian input. A pure state gives 1, an evenly mixed qubit 0.5.
double purity(std::span<const cplx> rho) {
    const std::size_t d = square_dim(rho.size(), "purity");
    return parallel_sum<double>(d, [&](std::size_t i) {
        double s = 0;
        for (std::size_t j = 0; j < d; ++j) s += (rho[i * d + j] * rho[j * d + i]).real();
        return s;
    });
}

std::vector<double> hermitian_eigenvalues(std::span<const cplx> matrix) {
    const std::size_t d = square_dim(matrix.size(), "hermitian_eigenvalues");
    if (d > kMaxEigenDim)
        throw std::invalid_argument("hermitian_eigenvalues: dimension " + std::to_string(d) + " exceeds the limit of " +
                                    std::to_string(kMaxEigenDim));
    for (const cplx &z : matrix)
        if (!std::isfinite(z.real()) || !std::isfinite(z.imag()))
            throw std::invalid_argument("hermitian_eigenvalues: matrix has non-finite entries");
    // Averages the matrix with its conjugate transpose, so only the Hermitian part of the input
    // counts.
    std::vector<cplx> a(d * d);
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j) a[i * d + j] = 0.5 * (matrix[i * d + j] + std::conj(matrix[j * d + i]));
    for (std::size_t i = 0; i < d; ++i) a[i * d + i] = a[i * d + i].real();
    if (d > kJacobiMaxDim) {
        if (ZheevdFn f = zheevd()) {
            std::vector<double> ev;
            // LAPACK overwrites its input; the copy leaves `a` intact for the Jacobi loop if the
            // routine reports failure.
            std::vector<cplx> copy = a;
            if (lapack_eigenvalues(f, copy, d, ev)) return ev;
        }
    }

    // Squared Frobenius norm, which the rotations preserve, so it serves as a fixed scale for the
    // stopping test. The limit 1e-30 on squares means about 1e-15 on magnitudes. After 100 sweeps
    // the current diagonal is used as it stands.
    double total = 0;
    for (const cplx &z : a) total += std::norm(z);
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0;
        for (std::size_t p = 0; p < d; ++p)
            for (std::size_t q = p + 1; q < d; ++q) off += std::norm(a[p * d + q]);
        if (off <= 1e-30 * total || off == 0) break;
        for (std::size_t p = 0; p < d; ++p) {
            poll_stop();
            for (std::size_t q = p + 1; q < d; ++q) {
                const cplx apq = a[p * d + q];
                const double g = std::abs(apq);
                // Avoids dividing by a vanishing magnitude just below.
                if (g < 1e-300) continue;
                // Phase the pair so that the (p, q) entry is real, then a real Jacobi
                // rotation zeroes it.
                const cplx ph = std::conj(apq) / g; // e^{-i arg(apq)}
                const double app = a[p * d + p].real(), aqq = a[q * d + q].real();
                // t is the smaller root of t^2 + 2 * theta * t - 1 = 0, which keeps the rotation
                // within 45 degrees. For app = aqq = 1 and g = 0.5: theta = 0, t = 1, and the
                // diagonal becomes 0.5 and 1.5.
                const double theta = (aqq - app) / (2 * g);
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (std::size_t k = 0; k < d; ++k) {
                    // The 2 x 2 block of p and q is set in closed form after this loop. The other
                    // entries are written together with their mirror images, so the matrix stays
                    // Hermitian for the next pair.
                    if (k == p || k == q) continue;
                    const cplx akp = a[k * d + p], akq = ph * a[k * d + q];
                    const cplx nkp = c * akp - s * akq, nkq = s * akp + c * akq;
                    a[k * d + p] = nkp;
                    a[p * d + k] = std::conj(nkp);
                    a[k * d + q] = nkq;
                    a[q * d + k] = std::conj(nkq);
                }
                a[p * d + p] = app - t * g;
                a[q * d + q] = aqq + t * g;
                // Set to exact zero instead of a rounded residue; later rotations may fill these
                // entries again.
                a[p * d + q] = a[q * d + p] = 0;
            }
        }
    }
    std::vector<double> ev(d);
    for (std::size_t i = 0; i < d; ++i) ev[i] = a[i * d + i].real();
    std::sort(ev.begin(), ev.end());
    return ev;
}

double von_neumann_entropy(std::span<const cplx> rho, double log_base) {
    // Base 1 would divide by log(1) = 0, and the negated comparison also rejects NaN.
    if (!(log_base > 0) || log_base == 1 || !std::isfinite(log_base))
        throw std::invalid_argument("log_base must be positive, finite and not 1");
    double h = 0;
    // Skipping tiny eigenvalues takes 0 * log(0) as 0 and keeps slightly negative rounding results
    // out of the logarithm. Eigenvalues 0.5 and 0.5 in base 2 give 1.
    for (double l : hermitian_eigenvalues(rho))
        if (l > 1e-15) h -= l * std::log(l);
    return h / std::log(log_base);
}

double entanglement_entropy(ConstStateSpan state, std::span<const int> keep, double log_base) {
    const int n = qubit_count(state.size());
    detail::check_qubit_list(keep, n, "entanglement_entropy");
    // Both sides of a pure state share their nonzero spectrum.
    std::vector<int> side(keep.begin(), keep.end());
    // Works on the smaller side: with 10 qubits and 7 kept, the other 3 need an 8 x 8 matrix
    // instead of 128 x 128. Keeping all qubits leaves an empty side and a 1 x 1 matrix.
    if (2 * keep.size() > static_cast<std::size_t>(n)) {
        side.clear();
        for (int q = 0; q < n; ++q)
            if (std::find(keep.begin(), keep.end(), q) == keep.end()) side.push_back(q);
    }
    return von_neumann_entropy(reduced_density_matrix(state, side), log_base);
}

} // namespace lumora::engine
