/*
 * Runs many circuits of one shared width and packs the results into a flat row-major array, where
 * row b belongs to circuit b. The batch_* functions first get the common width from
 * validate_batch, then size the output through checked_rows, then let for_each_state simulate the
 * circuits and pass each final state to a callback that fills one row. Rows do not overlap, so
 * callbacks can write from several threads without a lock. bind_batch comes before all this: it
 * expands one base circuit and a table of numbers into the list of circuits to run.
 */
#include "lumora/engine/batch.hpp"

#include <stdexcept>
#include <string>

#include "lumora/engine/measure.hpp"
#include "lumora/engine/parallel.hpp"
#include "lumora/engine/stop.hpp"

namespace lumora::engine {

namespace {

// Bounds rows * width * item by 2^60 bytes using divisions, so the test itself cannot overflow.
// For width 1024 and 16-byte items the limit is 2^60 / 2^10 / 2^4 = 2^46 rows. A width of 0 skips
// the division and gives 0 entries.
std::size_t checked_rows(std::size_t rows, std::size_t width, std::size_t item) {
    if (width != 0 && rows > (std::size_t{1} << 60) / width / item)
        throw std::invalid_argument("batch result of " + std::to_string(rows) + " x " + std::to_string(width) +
                                    " entries is too large");
    return rows * width;
}

// Runs each circuit into a scratch state and hands it to `use(b, state)`.
template <class Use>
void for_each_state(std::span<const Circuit> circuits, int n, const RunOptions &options, Use &&use) {
    const std::size_t dim = std::size_t{1} << n;
    auto one = [&](std::size_t b, StateVector &s) {
        const Program program(circuits[b], options);
        // The scratch buffer still holds the previous circuit's final state, so it is cleared and
        // set to |0...0> before each run.
        s.assign(dim, cplx{});
        s[0] = 1;
        program.run_from_zero(s);
        use(b, s);
    };
    // Narrow registers spread the circuits over threads; from kParallelQubits up, circuits run one
    // after another and share a single scratch state, so only one buffer of 2^n amplitudes exists
    // here.
    if (n < kParallelQubits) {
        parallel_for(circuits.size(), [&](std::size_t b) {
            // Keeps its allocation between circuits handled by the same thread.
            thread_local StateVector s;
            one(b, s);
        });
    } else {
        StateVector s;
        for (std::size_t b = 0; b < circuits.size(); ++b) {
            poll_stop();
            one(b, s);
        }
    }
}

} // namespace

// Returns the common qubit count, or 0 for an empty batch, which callers then treat as zero rows.
// Circuit 0 is fully validated first, so a bad width throws before a caller shifts by it.
int validate_batch(std::span<const Circuit> circuits) {
    if (circuits.empty()) return 0;
    const int n = circuits[0].n_qubits;
    for (std::size_t b = 0; b < circuits.size(); ++b) {
        if (circuits[b].n_qubits != n)
            throw std::invalid_argument("circuit " + std::to_string(b) + " has " +
                                        std::to_string(circuits[b].n_qubits) + " qubits, circuit 0 has " +
                                        std::to_string(n));
        // Rethrows with the same exception type so callers can still tell range errors from other
        // bad input, now with the circuit's index in front.
        try {
            validate(circuits[b]);
        } catch (const std::out_of_range &e) {
            throw std::out_of_range("circuit " + std::to_string(b) + ": " + e.what());
        } catch (const std::invalid_argument &e) {
            throw std::invalid_argument("circuit " + std::to_string(b) + ": " + e.what());
        }
    }
    return n;
}

std::vector<cplx> batch_states(std::span<const Circuit> circuits, const RunOptions &options) {
    const int n = validate_batch(circuits);
    const std::size_t dim = std::size_t{1} << n;
    // Three circuits of 2 qubits give 12 entries, with circuit 2 in entries 8 to 11.
    std::vector<cplx> out(checked_rows(circuits.size(), dim, sizeof(cplx)));
    for_each_state(circuits, n, options,
                   [&](std::size_t b, const StateVector &s) { std::copy(s.begin(), s.end(), out.begin() + b * dim); });
    return out;
}

std::vector<double> batch_probabilities(std::span<const Circuit> circuits, const RunOptions &options) {
    const int n = validate_batch(circuits);
    const std::size_t dim = std::size_t{1} << n;
    std::vector<double> out(checked_rows(circuits.size(), dim, sizeof(double)));
    for_each_state(circuits, n, options, [&](std::size_t b, const StateVector &s) {
        const std::vector<double> p = probabilities(s);
        std::copy(p.begin(), p.end(), out.begin() + b * dim);
    });
    return out;
}

std::vector<double> batch_expectations(std::span<const Circuit> circuits,
                                       std::span<const std::vector<PauliTerm>> observables, const RunOptions &options) {
    const int n = validate_batch(circuits);
    const std::size_t k = observables.size();
    std::vector<double> out(checked_rows(circuits.size(), k, sizeof(double)));
    // Comes after validate_batch, so malformed circuits throw even when there are no observables.
    if (circuits.empty() || k == 0) return out;
    // Bad observables fail before any simulation.
    const StateVector probe = zero_state(n < kParallelQubits ? n : 0);
    // The values are dropped; the calls matter only for what they throw. Wider registers skip
    // this, and their probe is a single amplitude.
    if (n < kParallelQubits)
        for (const auto &terms : observables) expectation_pauli_sum(probe, terms);
    for_each_state(circuits, n, options, [&](std::size_t b, const StateVector &s) {
        for (std::size_t j = 0; j < k; ++j) out[b * k + j] = expectation_pauli_sum(s, observables[j]);
    });
    return out;
}

std::vector<Circuit> bind_batch(const Circuit &base, std::span<const ParameterBinding> bindings,
                                std::span<const double> parameters, std::size_t columns) {
    // The conditional keeps the modulo away from zero: with no columns, only an empty parameter
    // list is accepted.
    if (columns == 0 ? !parameters.empty() : parameters.size() % columns != 0)
        throw std::invalid_argument("parameters hold " + std::to_string(parameters.size()) +
                                    " values, not a whole number of rows of " + std::to_string(columns));
    for (const ParameterBinding &p : bindings) {
        if (p.op >= base.ops.size())
            throw std::out_of_range("binding names op " + std::to_string(p.op) + " of " +
                                    std::to_string(base.ops.size()));
        // Must follow the op range check, since it indexes base.ops with p.op.
        if (p.slot < 0 || p.slot >= param_count(base.ops[p.op].kind))
            throw std::out_of_range("op " + std::to_string(p.op) + " (" + std::string(kind_name(base.ops[p.op].kind)) +
                                    ") has no parameter " + std::to_string(p.slot));
        if (p.column >= columns)
            throw std::out_of_range("binding names column " + std::to_string(p.column) + " of " +
                                    std::to_string(columns));
    }
    const std::size_t rows = columns == 0 ? 0 : parameters.size() / columns;
    // Each row starts as a full copy of base, so parameters without a binding keep their base
    // values. With 2 columns and 6 values there are 3 circuits, and row 2, column 1 reads
    // parameters[5]; a value of 0.25 with scale 2 and offset 0.5 binds 1.0. If two bindings name
    // the same slot, the later one wins.
    std::vector<Circuit> out(rows, base);
    for (std::size_t r = 0; r < rows; ++r)
        for (const ParameterBinding &p : bindings)
            out[r].ops[p.op].params[p.slot] = p.offset + p.scale * parameters[r * columns + p.column];
    return out;
}

} // namespace lumora::engine
