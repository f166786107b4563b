#pragma once
// Dense matrices derived from circuits and states. All matrices are
// row-major std::vector<cplx> of size dim*dim.

#include <cstddef>
#include <span>
#include <vector>

#include "lumora/engine/circuit.hpp"
#include "lumora/engine/simulator.hpp"
#include "lumora/engine/types.hpp"

namespace lumora::engine {

// Limits on dense objects: a 2^12 x 2^12 complex matrix is already 256 MiB.
inline constexpr int kMaxDenseQubits = 12;
// Jacobi eigenvalues cost O(dim^3) per sweep; larger inputs are refused.
inline constexpr std::size_t kMaxEigenDim = 1024;

// Unitary of the circuit (n_qubits <= kMaxDenseQubits), built column by
// column by running the circuit on each basis state.
std::vector<cplx> circuit_unitary(const Circuit &circuit, const RunOptions &options = {});

// Probabilities of the basis states (index as in a state vector) after
// `circuit` from |0...0> with a depolarising channel of probability p (X, Y,
// Z each p/3) on every qubit an op touches, right after that op: the
// diagonal of the exact density matrix. Runs the circuit on the 2n-qubit
// vectorisation of rho (row index on qubits 0..n-1, column index on qubits
// n..2n-1: U on the rows, conj(U) on the columns, the channel on each pair),
// so it costs a 4^n-amplitude state (n <= kMaxDenseQubits) and about four
// times the work of a 2n-qubit circuit of the same ops.
std::vector<double> depolarized_probabilities(const Circuit &circuit, double p, const RunOptions &options = {});

// rho = |psi><psi| (n <= kMaxDenseQubits).
std::vector<cplx> density_matrix(ConstStateSpan state);

// Tr_{others}(|psi><psi|) keeping the listed qubits in the given order (first
// listed = most significant bit); at most kMaxDenseQubits kept.
std::vector<cplx> reduced_density_matrix(ConstStateSpan state, std::span<const int> keep);
// Same for a density matrix of 2^n x 2^n entries.
std::vector<cplx> partial_trace(std::span<const cplx> rho, std::span<const int> keep);

// Tr(rho^2).
double purity(std::span<const cplx> rho);

// Eigenvalues (ascending) of a Hermitian matrix; only the Hermitian part
// (M + M^H)/2 is used. Small matrices (dim <= kJacobiMaxDim) use cyclic
// complex Jacobi rotations, larger ones LAPACK's zheevd when the host made
// it available (below), else Jacobi too.
std::vector<double> hermitian_eigenvalues(std::span<const cplx> matrix);
// (Measured per call: Jacobi 2.5 us / 4.4 us / 17.5 us at 2 / 4 / 8, zheevd 3.3 / 4.6 / 7.9 us.)
inline constexpr std::size_t kJacobiMaxDim = 4;

// LAPACK zheevd with the Fortran calling convention (all arguments by
// pointer), as scipy.linalg.cython_lapack exports it.
using ZheevdFn = void (*)(char *jobz, char *uplo, int *n, cplx *a, int *lda, double *w, cplx *work, int *lwork,
                          double *rwork, int *lrwork, int *iwork, int *liwork, int *info);
// Called at most once, on the first eigenproblem that wants LAPACK, from the
// thread that asked (never a pool worker); answers nullptr when none exists.
using ZheevdProvider = ZheevdFn (*)();
void set_lapack_provider(ZheevdProvider provider) noexcept;
// Installs `fn` directly (nullptr: Jacobi only).
void set_lapack_zheevd(ZheevdFn fn) noexcept;
// Whether eigenproblems above kJacobiMaxDim use LAPACK (asks the provider).
bool lapack_available();

// -Sum lambda log(lambda) over the eigenvalues of rho, in units of
// log(log_base) (2 = bits). Eigenvalues below 1e-15 count as zero.
double von_neumann_entropy(std::span<const cplx> rho, double log_base = 2.0);
// Entropy of the reduced state of `keep` for a pure state; diagonalises the
// smaller side of the bipartition.
double entanglement_entropy(ConstStateSpan state, std::span<const int> keep, double log_base = 2.0);

} // namespace lumora::engine
