// VQE: the energy of a caller's ansatz circuits, exact on the state-vector
// engine (or estimated from a backend's counts), minimised with SciPy.
#include <lumora/algorithms/minimize.hpp>
#include <lumora/algorithms/statevec.hpp>
#include <lumora/embed/append.hpp>

#include <cmath>
#include <map>
#include <memory>
#include <unordered_map>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace la = lumora::algorithms;
namespace eng = lumora::engine;
using rt::Arg;
using rt::Args;
using rt::Kind;
using cplx = std::complex<double>;

namespace {

// Searches for the parameters that minimise a circuit's energy by handing SciPy an objective that
// builds the circuit and sums its weighted Pauli terms. run() picks a starting vector, and each
// objective call goes through _compute_expectation, which takes one of three routes: measured
// counts, one shared simulated state, or the Python-visible methods. The ansatz creators return
// Python functions whose angle counts sit in a module-wide table that run() consults. Module
// initialisation fills N and S, which the functions here read at call time.
constexpr const char *kModule = "lumora.algorithms.vqe";
constexpr double kPi = 3.141592653589793;

LUMORA_NAMES(hamiltonian, ansatz_factory, optimizer_method, max_iterations, tol, _simulate_circuit, _pauli_expectation,
             _compute_expectation, counts, n_parameters, n_qubits, gates, gate_type, targets, controls, parameters,
             name);

struct State {
    lumora::embed::CircuitApi api;
    la::Variational var;
    rt::Immortal result_cls;
    // The class's own methods: while an instance still uses both, the energy
    // is computed on one simulated state.
    rt::Immortal own_simulate, own_expectation;
    // Keyword-name tuple for the vectorcall in measured_copy, null until import. Its order must
    // match the last three entries of argv there.
    PyObject *kw_add = nullptr;
};
State S;

// The module's own factories and the parameter count each reads, so a run
// without a starting vector can size it (their circuits register no names).
// Never destroyed: factories may outlive the C++ statics at exit.
std::unordered_map<PyObject *, long long> &g_factories = *new std::unordered_map<PyObject *, long long>();
// Ties a table entry to the life of its factory. The key is a bare address that holds no
// reference, so without the erase a later object at the same address would inherit the angle
// count. While fn is null there is nothing to erase.
struct Registration {
    PyObject *fn = nullptr;
    ~Registration() {
        if (fn) g_factories.erase(fn);
    }
};

LUMORA_ARGS(InitArgs, self, hamiltonian, ansatz_factory, optimizer_method, max_iterations, tol);
nb::object vqe_init(Args &a) {
    using P = InitArgs;
    nb::handle self = a.self();
    rt::setattr(self, N.hamiltonian, a[P::hamiltonian]);
    rt::setattr(self, N.ansatz_factory, a[P::ansatz_factory]);
    rt::setattr(self, N.optimizer_method, a[P::optimizer_method]);
    rt::setattr(self, N.max_iterations, a[P::max_iterations]);
    rt::setattr(self, N.tol, rt::py_float(a.to_double(P::tol)));
    rt::setattr(self, S.var.iteration_history, nb::list());
    rt::setattr(self, S.var.n_evals, nb::int_(0));
    return nb::none();
}

LUMORA_ARGS(SimulateArgs, self, circuit);
nb::object simulate_circuit(Args &a) { return la::to_numpy_state(la::simulate_lsb(a[SimulateArgs::circuit])); }

LUMORA_ARGS(ApplyGateArgs, self, state, gate, n_qubits);
nb::object apply_gate(Args &a) { return la::apply_gate_lsb(a[ApplyGateArgs::state], a[ApplyGateArgs::gate]); }

LUMORA_ARGS(ExpectationArgs, self, state, pauli_string);
nb::object pauli_expectation(Args &a) {
    std::vector<cplx> s = la::state_from(a[ExpectationArgs::state]);
    std::u32string p = la::code_points(a[ExpectationArgs::pauli_string], "pauli_string");
    return rt::py_float(la::pauli_expectation_lsb(s, p));
}

// A copy of `circuit` (gates re-added through add_gate) followed by the basis
// change that turns X and Y letters into Z measurements.
nb::object measured_copy(nb::handle circuit, const std::u32string &p) {
    nb::object nq = rt::getattr(circuit, N.n_qubits);
    nb::object copy = S.api.new_circuit(nq);
    nb::object add = copy.attr("add_gate");
    for (const nb::object &g : rt::seq_items(rt::getattr(circuit, N.gates))) {
        nb::object targets = rt::getattr(g, N.targets);
        if (PyList_Check(targets.ptr())) targets = rt::snapshot(targets);
        nb::object gt = rt::getattr(g, N.gate_type), ctl = rt::getattr(g, N.controls),
                   prm = rt::getattr(g, N.parameters), nm = rt::getattr(g, N.name);
        // Two positional arguments followed by three keyword values: the 2 below is the positional
        // count, and the order of the rest must follow S.kw_add, or values would land under the
        // wrong keywords.
        PyObject *argv[] = {gt.ptr(), targets.ptr(), ctl.ptr(), prm.ptr(), nm.ptr()};
        rt::steal_or_throw(PyObject_Vectorcall(add.ptr(), argv, 2, S.kw_add));
    }
    // The basis change must come after every copied gate, as it rotates the final state just
    // before readout.
    auto w = S.api.writer(copy);
    nb::object h = S.api.member("H"), rz = S.api.member("RZ");
    nb::object minus_half = nb::float_(-kPi / 2);
    for (size_t q = 0; q < p.size(); ++q) {
        if (p[q] == U'X') {
            w.add(h, {nb::int_(q)});
        } else if (p[q] == U'Y') {
            nb::object qq = nb::int_(q);
            // RZ(-pi/2) turns the Y axis onto X and H then turns X onto Z. The order matters: with
            // H first, Y would end up along X, which the readout does not see.
            w.add(rz, {qq}, minus_half);
            w.add(h, {qq});
        }
    }
    return copy;
}

// Sum of coefficient x <P> from a backend of the backend interface: one
// execution per distinct basis change, at the backend's default shots.
nb::object counts_energy(nb::handle backend, nb::handle circuit, const std::vector<nb::object> &ham) {
    std::map<std::u32string, std::vector<std::pair<std::string, double>>> by_basis;
    nb::object total = nb::float_(0.0);
    for (const nb::object &item : ham) {
        auto [coef, pauli] = la::unpack2(item);
        std::u32string p = la::code_points(pauli, "pauli_string");
        std::u32string basis(p.size(), U'I');
        std::vector<size_t> positions;
        for (size_t q = 0; q < p.size(); ++q) {
            if (p[q] == U'X' || p[q] == U'Y') basis[q] = p[q];
            if (p[q] == U'X' || p[q] == U'Y' || p[q] == U'Z') positions.push_back(q);
        }
        while (!basis.empty() && basis.back() == U'I') basis.pop_back();
        // With no X, Y or Z in the string the term is the identity, worth exactly 1 without
        // executing anything.
        double value = 1.0;
        if (!positions.empty()) {
            auto it = by_basis.find(basis);
            if (it == by_basis.end()) {
                nb::object c = measured_copy(circuit, basis);
                nb::object res = backend.attr("execute")(c);
                std::vector<std::pair<std::string, double>> counts;
                for (auto &[k, v] : rt::dict_items(rt::getattr(res, N.counts)))
                    counts.emplace_back(rt::as_text(k, "bitstring"), rt::to_double(v));
                it = by_basis.emplace(basis, std::move(counts)).first;
            }
            // Each outcome counts as +1 or -1 by the parity of the ones at the term's positions,
            // where character q of the bitstring is qubit q. For ZZ with 00 seen 600 times, 11
            // seen 300 and 01 seen 100, acc is 600 + 300 - 100 = 800 over 1000 shots, so the value
            // is 0.8. A position past the end of a bitstring reads as zero.
            double shots = 0.0, acc = 0.0;
            for (auto &[bits, n] : it->second) {
                int parity = 0;
                for (size_t q : positions)
                    if (q < bits.size() && bits[q] == '1') parity ^= 1;
                acc += parity ? -n : n;
                shots += n;
            }
            value = shots > 0.0 ? acc / shots : 0.0;
        }
        total = rt::add(total, rt::mul(coef, rt::py_float(value)));
    }
    return total;
}

LUMORA_ARGS(ComputeArgs, self, parameters, backend);
// Builds the circuit once, then takes the first route that fits: counts for a backend of the
// interface, the shared state when there is no backend and neither method is overridden, and
// otherwise the methods themselves. In that last case a supplied backend's execute() result is
// passed on as the state.
nb::object compute_expectation(Args &a) {
    nb::handle self = a.self(), backend = a[ComputeArgs::backend];
    nb::object circuit = rt::call1(rt::getattr(self, N.ansatz_factory), a[ComputeArgs::parameters]);
    std::vector<nb::object> ham = rt::seq_items(rt::getattr(self, N.hamiltonian));
    if (!backend.is_none() && la::is_interface_backend(backend)) return counts_energy(backend, circuit, ham);

    // An overriding method has to be honoured, so the shortcut is taken only while both names
    // still resolve to the functions recorded at import.
    const bool fast = backend.is_none() && la::own_method(self, "_simulate_circuit", S.own_simulate.get()) &&
                      la::own_method(self, "_pauli_expectation", S.own_expectation.get());
    nb::object total = nb::float_(0.0);
    if (fast) {
        eng::StateVector s = la::simulate_lsb(circuit);
        const la::PauliExpectations expect(s);
        // acc gathers terms with plain float or int coefficients in C++, and total takes the rest
        // through Python arithmetic; both meet at the return. Of (0.5, ZZ) and (1j, X), the first
        // goes to acc and the second to total.
        double acc = 0.0;
        for (const nb::object &item : ham) {
            auto [coef, pauli] = la::unpack2(item);
            if (!PyUnicode_CheckExact(pauli.ptr()))
                rt::raise_arg_type("pauli_string", "str", pauli, PyUnicode_Check(pauli.ptr()));
            const double term = expect(la::code_points(pauli, "pauli_string"));
            if (PyFloat_CheckExact(coef.ptr()) || PyLong_CheckExact(coef.ptr())) {
                acc += rt::to_double(coef) * term;
            } else {
                total = rt::add(total, rt::mul(coef, rt::py_float(term)));
            }
        }
        return rt::add(rt::py_float(acc), total);
    }
    nb::object state = backend.is_none() ? rt::call_method(self, N._simulate_circuit, {circuit.ptr()})
                                         : backend.attr("execute")(circuit);
    for (const nb::object &item : ham) {
        auto [coef, pauli] = la::unpack2(item);
        nb::object term = rt::call_method(self, N._pauli_expectation, {state.ptr(), pauli.ptr()});
        total = rt::add(total, rt::mul(coef, term));
    }
    return total;
}

// Returns -1 for a factory this module did not make, which keeps it apart from 0, a known factory
// that reads no angles.
long long own_count(nb::handle factory) {
    auto it = g_factories.find(factory.ptr());
    return it == g_factories.end() ? -1 : it->second;
}

LUMORA_ARGS(RunArgs, self, initial_parameters, backend);
nb::object run(Args &a) {
    nb::handle self = a.self();
    nb::object x0 = nb::borrow(a[RunArgs::initial_parameters]);
    if (x0.is_none()) {
        nb::object factory = rt::getattr(self, N.ansatz_factory);
        const long long known = own_count(factory);
        long long count = -1;
        // A trial call with ten angles lets the circuit report its parameter count. A factory that
        // needs more may raise; such errors only leave the count unknown, while exceptions outside
        // Exception, such as KeyboardInterrupt, pass through.
        try {
            nb::object trial = la::uniform_angles(10);
            nb::object circuit = factory(trial);
            count = rt::as_int(rt::getattr(circuit, N.n_parameters), "n_parameters");
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            count = -1;
        }
        // The recorded count steps in when the trial gave nothing usable. For the
        // hardware-efficient ansatz on 3 qubits with 2 layers, the trial vector lacks an eleventh
        // angle, the call raises, and the recorded 12 is used.
        if (count <= 0 && known >= 0) count = known;
        // Zero is a definite answer, and an error, whereas a negative count means that nothing
        // could be learned and falls back to four angles.
        if (count == 0) rt::raise_value_error("The ansatz circuit reads no named parameters: pass initial_parameters");
        x0 = la::uniform_angles(count < 0 ? 4 : count);
    }
    // Owned references, because the objective captures them and must keep the solver and the
    // backend alive for as long as it exists.
    nb::object backend = nb::borrow(a[RunArgs::backend]), me = nb::borrow(self);
    nb::object res =
        la::recorded_minimize(self, x0, S.var, kModule, "VQE.run.<locals>.objective", [me, backend](nb::handle params) {
            return rt::call_method(me, N._compute_expectation, {params.ptr(), backend.ptr()});
        });
    nb::object x = res.attr("x");
    nb::object circuit = rt::getattr(self, N.ansatz_factory)(x);
    // Positional arguments, so they must follow the field order declared for VQEResult;
    // n_iterations is filled from the evaluation counter.
    return S.result_cls.get()(res.attr("fun"), x, circuit, rt::getattr(self, S.var.iteration_history),
                              rt::getattr(self, S.var.n_evals), res.attr("success"), res.attr("message"));
}

// ------------------------------------------------------------- factories

LUMORA_ARGS(FactoryArgs, params);
// Wraps build as a Python function and records its angle count under its address. The lambda owns
// the registration through a shared pointer, so copies of it share one record and the entry is
// erased when the last copy goes.
nb::object make_factory(const char *creator, long long count, std::function<nb::object(nb::handle)> build) {
    auto reg = std::make_shared<Registration>();
    rt::FunctionSpec spec;
    spec.name = "ansatz_factory";
    spec.qualname = std::string(creator) + ".<locals>.ansatz_factory";
    spec.module = kModule;
    spec.args = rt::sig<FactoryArgs>({Arg("params")});
    nb::object fn =
        rt::make_function(spec, [reg, build](Args &a) -> nb::object { return build(a[FactoryArgs::params]); });
    reg->fn = fn.ptr();
    g_factories[fn.ptr()] = count;
    return fn;
}

LUMORA_ARGS(HardwareEfficientArgs, n_qubits, n_layers);
// Consumes params in order: layer l and qubit q use entry 2 * (l * nq + q) for RY and the next one
// for RZ. With 3 qubits and 2 layers, the last pair is entries 10 and 11 of 12. Entries past those
// are never read, and a shorter vector fails at the lookup.
nb::object hardware_efficient(Args &a) {
    const long long nq = a.to_int(HardwareEfficientArgs::n_qubits), nl = a.to_int(HardwareEfficientArgs::n_layers);
    const long long count = nq > 0 && nl > 0 ? 2 * nq * nl : 0;
    return make_factory("create_hardware_efficient_ansatz", count, [nq, nl](nb::handle params) {
        lumora::embed::GcPause pause;
        nb::object circuit = S.api.new_circuit(nb::int_(nq));
        auto w = S.api.writer(circuit);
        nb::object ry = S.api.member("RY"), rz = S.api.member("RZ"), cnot = S.api.member("CNOT");
        long long k = 0;
        for (long long l = 0; l < nl; ++l) {
            rt::check_signals();
            for (long long q = 0; q < nq; ++q) {
                nb::object qq = nb::int_(q);
                nb::object a0 = rt::item(params, rt::py_int(k++));
                w.add(ry, {qq}, a0);
                nb::object a1 = rt::item(params, rt::py_int(k++));
                w.add(rz, {qq}, a1);
            }
            // The chain has nq - 1 gates and does not wrap around, so a single qubit gets none.
            for (long long q = 0; q + 1 < nq; ++q) w.add(cnot, {nb::int_(q), nb::int_(q + 1)});
        }
        return circuit;
    });
}

LUMORA_ARGS(UccsdArgs, n_qubits, n_electrons);
// One angle per pair of occupied i and virtual v, with v running fastest: 4 qubits and 2 electrons
// take 4 angles for (0,2), (0,3), (1,2) and (1,3). With no electrons or no virtual qubits the
// count is 0 and no rotation is added.
nb::object uccsd(Args &a) {
    const long long nq = a.to_int(UccsdArgs::n_qubits), ne = a.to_int(UccsdArgs::n_electrons);
    const long long count = ne > 0 && nq > ne ? ne * (nq - ne) : 0;
    return make_factory("create_uccsd_ansatz", count, [nq, ne](nb::handle params) {
        lumora::embed::GcPause pause;
        nb::object circuit = S.api.new_circuit(nb::int_(nq));
        auto w = S.api.writer(circuit);
        nb::object x = S.api.member("X"), ry = S.api.member("RY"), cnot = S.api.member("CNOT");
        for (long long i = 0; i < ne; ++i) w.add(x, {nb::int_(i)});
        long long k = 0;
        for (long long i = 0; i < ne; ++i) {
            rt::check_signals();
            for (long long v = ne; v < nq; ++v) {
                nb::object qi = nb::int_(i), qa = nb::int_(v);
                w.add(cnot, {qi, qa});
                nb::object angle = rt::item(params, rt::py_int(k++));
                // Between the two CNOTs the rotation's sign depends on the control: the angle
                // applies as given while qubit i is 0 and negated while it is 1. No gate targets
                // an occupied qubit after the initial X, so the negated case is the one that
                // occurs.
                w.add(ry, {qa}, angle);
                w.add(cnot, {qi, qa});
            }
        }
        return circuit;
    });
}

} // namespace

LUMORA_MODULE(vqe, m) {
    N.intern_all();
    S.var.load(m);
    S.api.load(m);
    m.attr("__doc__") = "The variational quantum eigensolver on the state-vector engine.";
    S.kw_add = rt::kwnames({"controls", "parameters", "name"});

    {
        rt::ClassBuilder cb(m, "VQEResult", {}, "Outcome of one VQE run.");
        cb.field("eigenvalue", "float")
            .field("optimal_parameters", "np.ndarray")
            .field("optimal_circuit", "UnifiedCircuit")
            .field("iteration_history", "List[Tuple[np.ndarray, float]]")
            .field("n_iterations", "int")
            .field("success", "bool")
            .field("message", "str");
        S.result_cls.set(cb.build_dataclass());
    }

    rt::ClassBuilder cb(m, "VQE", {},
                        "VQE for a Hamiltonian of (coefficient, Pauli string) pairs, letter q on qubit q, over\n"
                        "the circuits of `ansatz_factory(params)`.");
    cb.method("__init__",
              rt::sig<InitArgs>({Arg("hamiltonian", Kind::List), Arg("ansatz_factory"),
                                 Arg("optimizer_method", Kind::Str).def("COBYLA"),
                                 Arg("max_iterations", Kind::Int).def(1000), Arg("tol", Kind::Float).def(1e-6)}),
              vqe_init,
              "Set up the solver; nothing runs until run().\n\n"
              "hamiltonian is a list of (coefficient, Pauli string) pairs; ansatz_factory maps a\n"
              "parameter vector to a UnifiedCircuit. optimizer_method, max_iterations and tol go\n"
              "to scipy.optimize.minimize.")
        .method("run", rt::sig<RunArgs>({Arg("initial_parameters").none(), Arg("backend").none()}), run,
                "Minimise the energy with scipy.optimize.minimize and return a VQEResult.")
        .method("_compute_expectation", rt::sig<ComputeArgs>({Arg("parameters"), Arg("backend").none()}),
                compute_expectation, "Energy of the ansatz circuit for `parameters`.")
        .method("_simulate_circuit", rt::sig<SimulateArgs>({Arg("circuit")}), simulate_circuit,
                "State vector from |0...0> in this method's own order: qubit q is bit q of an index\n"
                "(qubit 0 least significant), the reverse of the library's convention.")
        .method("_apply_gate", rt::sig<ApplyGateArgs>({Arg("state"), Arg("gate"), Arg("n_qubits", Kind::Int)}),
                apply_gate)
        .method("_pauli_expectation", rt::sig<ExpectationArgs>({Arg("state"), Arg("pauli_string", Kind::Str)}),
                pauli_expectation, "<psi|P|psi>, letter q on qubit q (upper case; other characters are the identity).");
    nb::object cls = cb.build();
    // The function objects exist only once the class is built; compute_expectation compares
    // against them to detect overrides.
    S.own_simulate.set(la::class_function(cls, "_simulate_circuit"));
    S.own_expectation.set(la::class_function(cls, "_pauli_expectation"));

    rt::def(m, "create_hardware_efficient_ansatz",
            rt::sig<HardwareEfficientArgs>({Arg("n_qubits", Kind::Int), Arg("n_layers", Kind::Int)}),
            hardware_efficient,
            "Factory of layers of RY and RZ on every qubit followed by a CNOT chain\n"
            "(2 * n_qubits * n_layers angles).");
    rt::def(m, "create_uccsd_ansatz", rt::sig<UccsdArgs>({Arg("n_qubits", Kind::Int), Arg("n_electrons", Kind::Int)}),
            uccsd,
            "Factory of X on the first n_electrons qubits, then a CNOT(i, a) RY(a) CNOT(i, a) block\n"
            "per occupied i and virtual a (n_electrons * (n_qubits - n_electrons) angles).\n\n"
            "Singles only, despite the name: there are no double excitations, and the blocks do not\n"
            "conserve the electron number (they mix in states with other occupations), so the ansatz\n"
            "is not confined to the reference's particle-number sector.");
}
