/*
 * Applies a given Pauli to one qubit of a state, or lets one uniform sample pick the Pauli of a
 * depolarizing error and returns the pick.
 */
#include "lumora/engine/noise.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "lumora/engine/simulator.hpp"

namespace lumora::engine {

void apply_pauli(StateSpan state, int qubit, Pauli pauli) {
    switch (pauli) {
        case Pauli::I: {
            // Identity changes nothing, but a bad qubit index still throws, whichever Pauli was
            // drawn.
            const int n = qubit_count(state.size());
            if (qubit < 0 || qubit >= n)
                throw std::out_of_range("qubit " + std::to_string(qubit) + " out of range [0, " + std::to_string(n) +
                                        ")");
            return;
        }
        case Pauli::X: return apply_op(state, make_op(Kind::X, {qubit}));
        case Pauli::Y: return apply_op(state, make_op(Kind::Y, {qubit}));
        case Pauli::Z: return apply_op(state, make_op(Kind::Z, {qubit}));
    }
    throw std::invalid_argument("unknown Pauli");
}

Pauli apply_depolarizing(StateSpan state, int qubit, double p, double u) {
    if (!(p >= 0.0 && p <= 1.0)) throw std::invalid_argument("error probability must be in [0, 1]");
    if (!(u >= 0.0 && u < 1.0)) throw std::invalid_argument("uniform sample must be in [0, 1)");
    Pauli e = Pauli::I;
    if (u < p) {
        // Here p > 0, because 0 <= u < p. The ratio splits [0, p) into three equal parts: p = 0.3,
        // u = 0.25 gives k = 2 and Pauli value 3. Rounding up to 3 is held at 2 below.
        const int k = static_cast<int>(3.0 * u / p);
        e = static_cast<Pauli>(1 + (k < 2 ? k : 2));
    }
    apply_pauli(state, qubit, e);
    return e;
}

Pauli apply_depolarizing(StateSpan state, int qubit, double p, const UniformSource &uniform) {
    if (!uniform) throw std::invalid_argument("uniform source is empty");
    return apply_depolarizing(state, qubit, p, uniform());
}

} // namespace lumora::engine
