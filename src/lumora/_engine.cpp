// Internal: the state-vector engine for tests and benchmarks. Modules use the
// engine from C++ directly; this module is not a public API.
#include <lumora/circuit/convert.hpp>
#include <lumora/engine/engine.hpp>
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>

namespace rt = lumora::rt;
using lumora::circuit::engine_call;
namespace eng = lumora::engine;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Duck typing: whatever lacks either attribute, such as a numpy array or a list, is taken for a
// state vector by the callers below.
bool is_circuit(nb::handle o) { return nb::hasattr(o, "gates") && nb::hasattr(o, "n_qubits"); }

eng::RunOptions options(long long max_fused) {
    // The range is checked on the long long, before the cast: narrowed first, 2^32 + 3 would pass
    // as 3.
    if (max_fused < 0 || max_fused > eng::kMaxFusedQubits)
        rt::raise_value_error("max_fused_qubits must be in [0, " + std::to_string(eng::kMaxFusedQubits) + "]");
    eng::RunOptions o;
    o.max_fused_qubits = (int) max_fused;
    return o;
}

// Returns a state the caller owns, from a circuit by simulation or from array data by conversion;
// state_view is the counterpart that can read a caller's array in place.
eng::StateVector state_of(nb::handle circuit_or_state, long long max_fused = 3) {
    if (is_circuit(circuit_or_state)) {
        eng::Circuit c = lumora::circuit::to_engine(circuit_or_state);
        eng::RunOptions o = options(max_fused);
        return engine_call([&] { return eng::simulate(c, o); });
    }
    // A sequence's length says what numpy is about to allocate.
    if (!PyObject_CheckBuffer(circuit_or_state.ptr())) {
        // A list of 2^20 numbers is checked as 16 MiB here, before numpy builds the array. An
        // object without a length leaves a Python error set, which must be cleared so that
        // from_array below starts with none pending. Objects with a buffer skip the check, their
        // data being in memory already.
        Py_ssize_t n = PyObject_Length(circuit_or_state.ptr());
        if (n < 0) PyErr_Clear();
        else rt::check_memory("a state of " + std::to_string(n) + " amplitudes", double(n) * sizeof(eng::cplx));
    }
    eng::StateVector s = rt::from_array<eng::cplx>(circuit_or_state, "complex128");
    // qubit_count is called for its refusal alone: the result is dropped, and its C++ exception
    // becomes a Python ValueError.
    try {
        eng::qubit_count(s.size());
    } catch (const std::exception &e) {
        rt::raise_value_error(e.what());
    }
    return s;
}

// A read-only view of a C-contiguous 1-D numpy array of T, in place; anything
// else is converted once into `held`, which keeps the data alive. Other shapes
// are refused, naming `what`: a number or a matrix is not a vector to sample.
template <class T> std::span<const T> flat_view(nb::handle obj, const char *dtype, nb::object &held, const char *what) {
    using View = nb::ndarray<const T, nb::c_contig, nb::device::cpu>;
    View v;
    // No conversion is allowed here, so success means that dtype and layout already match and the
    // span reads the caller's own memory. A conversion at this point would put the data in a new
    // array that held knows nothing of.
    if (!nb::try_cast(obj, v, false)) {
        // asarray, not ascontiguousarray: that one makes a number a 1-element vector.
        held = rt::numpy().attr("asarray")(obj, nb::arg("dtype") = dtype, nb::arg("order") = "C");
        // The view points into the new array, so held must own that array first, and the caller
        // must keep held for as long as it uses the span.
        v = nb::cast<View>(held, false);
    } else {
        held = nb::borrow(obj);
    }
    if (v.ndim() != 1) {
        std::string got;
        // Tells a 0-d numpy array, reported by its shape (), from a plain number, reported by its
        // type: 3.5 gives "got float", a 2 by 2 matrix "got an array of shape (2, 2)".
        const int is_array = PyObject_IsInstance(obj.ptr(), rt::numpy().attr("ndarray").ptr());
        if (is_array < 0) throw nb::python_error();
        if (v.ndim() == 0 && !is_array) {
            got = Py_TYPE(obj.ptr())->tp_name;
        } else {
            got = "an array of shape (";
            for (size_t d = 0; d < v.ndim(); ++d) got += (d ? ", " : "") + std::to_string(v.shape(d));
            got += v.ndim() == 1 ? ",)" : ")";
        }
        rt::raise_value_error(std::string(what) + ", got " + got);
    }
    return {v.data(), v.size()};
}

// A circuit's state (simulated into `simulated`) or a caller's state vector
// read in place (kept alive by `held`).
eng::ConstStateSpan state_view(nb::handle circuit_or_state, eng::StateVector &simulated, nb::object &held) {
    // The returned span points into simulated or into what held keeps, so both must outlive it;
    // sample declares the two in its own scope before it calls.
    if (is_circuit(circuit_or_state)) {
        simulated = state_of(circuit_or_state);
        return simulated;
    }
    std::span<const eng::cplx> s = flat_view<eng::cplx>(circuit_or_state, "complex128", held,
                                                        "state must be a circuit or a 1-D array of 2**n amplitudes");
    try {
        eng::qubit_count(s.size());
    } catch (const std::exception &e) {
        rt::raise_value_error(e.what());
    }
    return s;
}

// {bitstring: count}, ascending; each key is written once, eight bits at a time.
nb::object counts_dict(const eng::Tally &t, int width) {
    // Built once, on the first call: entry v holds the eight binary digits of v, highest bit
    // first, so bytes[5] is "00000101".
    static const auto bytes = [] {
        std::array<std::array<char, 8>, 256> b{};
        for (int v = 0; v < 256; ++v)
            for (int i = 0; i < 8; ++i) b[v][i] = (v >> (7 - i)) & 1 ? '1' : '0';
        return b;
    }();
    nb::object out = nb::steal(rt::check(PyDict_New()));
    for (size_t j = 0; j < t.outcomes.size(); ++j) {
        // A string made with maximum character 127 stores one byte per character, so the digits
        // can be written straight into it. That is allowed only while nobody else uses the string,
        // hence before it goes into the dict, which hashes it.
        nb::object key = rt::steal_or_throw(PyUnicode_New(width, 127));
        char *p = (char *) PyUnicode_1BYTE_DATA(key.ptr());
        const std::uint64_t x = t.outcomes[j];
        int i = 0;
        // For width 10 and x = 515 the first step shifts by 2 and copies the digits of 128,
        // "10000000"; the loop after it adds the last two bits, giving "1000000011". Widths below
        // 8 use the second loop alone.
        for (; i + 8 <= width; i += 8) std::memcpy(p + i, bytes[(x >> (width - i - 8)) & 255].data(), 8);
        for (; i < width; ++i) p[i] = (x >> (width - 1 - i)) & 1 ? '1' : '0';
        nb::object count = rt::steal_or_throw(PyLong_FromUnsignedLongLong(t.counts[j]));
        // The dict takes its own references, so key and count can drop theirs at the end of this
        // pass.
        rt::check(PyDict_SetItem(out.ptr(), key.ptr(), count.ptr()) == 0);
    }
    return out;
}

std::vector<eng::PauliTerm> terms_of(nb::handle observable) {
    static const char *kShape = "observable must be a Pauli string or a sequence of (coefficient, Pauli string) pairs";
    std::vector<eng::PauliTerm> terms;
    // A bare string is one term of weight 1. It has to be handled before the list and tuple test,
    // which would refuse it.
    if (PyUnicode_Check(observable.ptr())) {
        terms.push_back({1.0, rt::as_text(observable, "observable")});
        return terms;
    }
    if (!PyList_Check(observable.ptr()) && !PyTuple_Check(observable.ptr())) rt::raise_type_error(kShape);
    for (nb::object &t : rt::seq_items(observable)) {
        // The item must be a tuple or list as well as have length 2, so a two-letter string such
        // as "XZ" inside the list is refused and not split into a pair.
        if (!(PyTuple_Check(t.ptr()) || PyList_Check(t.ptr())) || PySequence_Size(t.ptr()) != 2)
            rt::raise_type_error(std::string(kShape) + ", got an item of type " + Py_TYPE(t.ptr())->tp_name);
        std::vector<nb::object> pair = rt::seq_items(t);
        terms.push_back(
            {rt::as_float(pair[0], "observable coefficient"), rt::as_text(pair[1], "observable Pauli string")});
    }
    return terms;
}

// Adds one level of nesting to terms_of: ["XX", [(0.5, "ZZ")]] gives two observables, whereas
// [(0.5, "ZZ")] is refused, as its one item is read as an observable of its own. An empty list
// gives none.
std::vector<std::vector<eng::PauliTerm>> observables_of(nb::handle observables) {
    std::vector<std::vector<eng::PauliTerm>> out;
    if (PyUnicode_Check(observables.ptr())) {
        out.push_back(terms_of(observables));
        return out;
    }
    if (!PyList_Check(observables.ptr()) && !PyTuple_Check(observables.ptr()))
        rt::raise_type_error("observables must be a list of observables");
    for (nb::object &o : rt::seq_items(observables)) out.push_back(terms_of(o));
    return out;
}

// These lists name argument positions, used as a[P::name] in the bodies below; the Arg table
// passed to rt::sig has to follow the same order, or a body would read another argument.
LUMORA_ARGS(SimulateArgs, circuit, initial_state, max_fused_qubits);
LUMORA_ARGS(CircuitArgs, circuit);
LUMORA_ARGS(StateArgs, circuit_or_state);
LUMORA_ARGS(ExpectationArgs, circuit_or_state, observable);
LUMORA_ARGS(SampleArgs, circuit_or_state, shots, seed);
LUMORA_ARGS(FidelityArgs, a, b);
LUMORA_ARGS(ReducedArgs, circuit_or_state, keep);
LUMORA_ARGS(MatrixArgs, matrix);
LUMORA_ARGS(PassesArgs, circuit, max_fused_qubits);
LUMORA_ARGS(ThreadsArgs, n);
LUMORA_ARGS(BatchArgs, circuits, output, observables, max_fused_qubits);
LUMORA_ARGS(EntropyArgs, rho, base);

} // namespace

LUMORA_MODULE(_engine, m) {
    m.attr("__doc__") = "Internal state-vector engine for tests and benchmarks (not a public API).";
    lumora::circuit::publish_engine_pool(m);
    lumora::circuit::install_engine_hooks();
    // The thread variable is read here, with the interpreter lock held (after
    // the usable cores are known), and reported once if it is unreadable or out of range.
    if (const std::string w = eng::thread_variable_warning(); !w.empty())
        if (PyErr_WarnEx(PyExc_RuntimeWarning, w.c_str(), 1) < 0) throw nb::python_error();
    m.attr("SIMD") = nb::bool_(eng::simd_available());

    rt::def(
        m, "simulate",
        rt::sig<SimulateArgs>({Arg("circuit"), Arg("initial_state").none(), Arg("max_fused_qubits", Kind::Int).def(3)}),
        [](Args &a) {
            using P = SimulateArgs;
            eng::Circuit c = lumora::circuit::to_engine(a[P::circuit]);
            eng::RunOptions o = options(a.to_int(P::max_fused_qubits));
            eng::StateVector s;
            if (a.is_none(P::initial_state)) {
                s = engine_call([&] { return eng::simulate(c, o); });
            } else {
                // With an initial state, run works on s in place and s is what goes back to
                // Python. Its length must fit the circuit before the engine starts: 8 amplitudes
                // for 3 qubits.
                s = rt::from_array<eng::cplx>(a[P::initial_state], "complex128");
                if (s.size() != (size_t(1) << c.n_qubits))
                    rt::raise_value_error("initial_state must have 2**n_qubits amplitudes");
                engine_call([&] {
                    eng::run(s, c, o);
                    return 0;
                });
            }
            // Read before the move: the order in which the two arguments of to_numpy are evaluated
            // is not fixed, so calling s.size() there could see an emptied vector.
            size_t n = s.size();
            return rt::to_numpy(std::move(s), {n});
        },
        "State vector of a UnifiedCircuit (qubit 0 most significant).");

    rt::def(m, "unitary", rt::sig<CircuitArgs>({Arg("circuit")}), [](Args &a) {
        eng::Circuit c = lumora::circuit::to_engine(a[CircuitArgs::circuit]);
        // Refused before the engine is called, since the matrix holds 4^n entries: 10 qubits
        // already mean 1024 by 1024, or 16 MiB.
        if (c.n_qubits > eng::kMaxDenseQubits)
            rt::raise_value_error("unitary is limited to " + std::to_string(eng::kMaxDenseQubits) + " qubits");
        std::vector<eng::cplx> u = engine_call([&] { return eng::circuit_unitary(c); });
        size_t d = size_t(1) << c.n_qubits;
        return rt::to_numpy(std::move(u), {d, d});
    });

    rt::def(m, "probabilities", rt::sig<StateArgs>({Arg("circuit_or_state")}), [](Args &a) {
        eng::StateVector s = state_of(a[StateArgs::circuit_or_state]);
        std::vector<double> p = engine_call([&] { return eng::probabilities(s); });
        size_t n = p.size();
        return rt::to_numpy(std::move(p), {n});
    });

    rt::def(m, "expectation", rt::sig<ExpectationArgs>({Arg("circuit_or_state"), Arg("observable")}), [](Args &a) {
        eng::StateVector s = state_of(a[ExpectationArgs::circuit_or_state]);
        std::vector<eng::PauliTerm> terms = terms_of(a[ExpectationArgs::observable]);
        double v = engine_call([&] { return eng::expectation_pauli_sum(s, terms); });
        return nb::float_(v);
    });

    rt::def(m, "sample", rt::sig<SampleArgs>({Arg("circuit_or_state"), Arg("shots", Kind::Int), Arg("seed").none()}),
            [](Args &a) {
                using P = SampleArgs;
                long long shots = a.to_int(P::shots);
                // The draws alone take 8 bytes a shot; past this a request is a mistake
                // rather than a sample size.
                constexpr long long kMaxShots = 100'000'000;
                auto refuse = [&] {
                    rt::raise_value_error("shots must be between 0 and " + std::to_string(kMaxShots) + ", got " +
                                          std::to_string(shots));
                };
                // The bound comes before the memory estimate and before any simulation, so a wrong
                // count costs no work; at the cap the estimate is 3.6 GB.
                if (shots < 0 || shots > kMaxShots) refuse();
                // The draws, their sorted copy with its grid and the counts, before numpy is asked for any.
                rt::check_memory("sampling " + std::to_string(shots) + " shots", double(shots) * 36.0);
                // These two back the span s and must stay in scope until sample_counts has
                // returned. The state is checked before the uniforms are drawn, so a bad state
                // leaves numpy's global generator where it was.
                eng::StateVector simulated;
                nb::object held;
                eng::ConstStateSpan s = state_view(a[P::circuit_or_state], simulated, held);
                // Uniforms come from numpy so seeds reproduce: the global generator unless a seed is given.
                nb::object draws =
                    a.is_none(P::seed)
                        ? rt::numpy_random().attr("random")(shots)
                        : rt::numpy_random().attr("RandomState")(a[P::seed]).attr("random_sample")(shots);
                // The draws need a holder of their own: reusing held would let go of the state's
                // array while s still points into it.
                nb::object draws_held;
                std::span<const double> u =
                    flat_view<double>(draws, "float64", draws_held, "numpy's uniform draws must be a 1-D array");
                // This is the key length: 8 amplitudes give keys of 3 characters, leading zeros
                // kept.
                const int width = eng::qubit_count(s.size());
                eng::Tally t = engine_call([&] { return eng::sample_counts(s, u); });
                return counts_dict(t, width);
            });

    rt::def(m, "fidelity", rt::sig<FidelityArgs>({Arg("a"), Arg("b")}), [](Args &a) {
        // Either side may be a circuit or a vector, so a circuit can be compared with a stored
        // state.
        eng::StateVector x = state_of(a[FidelityArgs::a]), y = state_of(a[FidelityArgs::b]);
        return nb::float_(engine_call([&] { return eng::fidelity(x, y); }));
    });

    rt::def(m, "reduced_density_matrix", rt::sig<ReducedArgs>({Arg("circuit_or_state"), Arg("keep", Kind::List)}),
            [](Args &a) {
                eng::StateVector s = state_of(a[ReducedArgs::circuit_or_state]);
                std::vector<int> keep;
                for (nb::object &q : rt::seq_items(a[ReducedArgs::keep])) {
                    long long v = rt::as_int(q, "keep");
                    // Checked on the long long so that the cast to int cannot wrap. The limit is
                    // the engine's, not the qubit count of this state.
                    if (v < 0 || v > eng::kMaxQubits)
                        rt::raise_value_error("keep: qubit " + std::to_string(v) + " is out of range");
                    keep.push_back((int) v);
                }
                // Caps the list before its length serves as an exponent and a shift count. The
                // matrix takes 16 * 4^k bytes, 1 KiB for 3 kept qubits, and ldexp works in double,
                // so the estimate does not wrap as an integer would.
                if (keep.size() > (size_t) eng::kMaxQubits)
                    rt::raise_value_error("keep: more qubits than the state has");
                rt::check_memory("a density matrix of " + std::to_string(keep.size()) + " qubits",
                                 16.0 * std::ldexp(1.0, 2 * (int) keep.size()));
                std::vector<eng::cplx> rho = engine_call([&] { return eng::reduced_density_matrix(s, keep); });
                size_t d = size_t(1) << keep.size();
                return rt::to_numpy(std::move(rho), {d, d});
            });

    rt::def(
        m, "eigvalsh", rt::sig<MatrixArgs>({Arg("matrix")}),
        [](Args &a) {
            std::vector<eng::cplx> h = rt::from_array<eng::cplx>(a[MatrixArgs::matrix], "complex128");
            std::vector<double> ev = engine_call([&] { return eng::hermitian_eigenvalues(h); });
            size_t n = ev.size();
            return rt::to_numpy(std::move(ev), {n});
        },
        "Ascending eigenvalues of the Hermitian part of a square matrix (LAPACK beyond small sizes).");

    rt::def(m, "lapack_available", {}, [](Args &) {
        lumora::circuit::install_engine_hooks();
        return nb::bool_(engine_call([] { return eng::lapack_available(); }));
    });

    rt::def(
        m, "state_passes", rt::sig<PassesArgs>({Arg("circuit"), Arg("max_fused_qubits", Kind::Int).def(3)}),
        [](Args &a) {
            eng::Circuit c = lumora::circuit::to_engine(a[PassesArgs::circuit]);
            eng::RunOptions o = options(a.to_int(PassesArgs::max_fused_qubits));
            // The state is made for the count alone and then dropped. Program and run are used
            // directly because they take the address of the counter, which the simulate call above
            // does not.
            size_t passes = engine_call([&] {
                eng::Program p(c, o);
                eng::StateVector s = eng::zero_state(c.n_qubits);
                size_t k = 0;
                p.run(s, &k);
                return k;
            });
            return nb::int_(passes);
        },
        "Runs the circuit and answers how many times its state was streamed through memory.");

    rt::def(
        m, "get_num_threads", {}, [](Args &) { return nb::int_(eng::num_threads()); },
        "Threads the engine uses for large states, in every module.");

    rt::def(
        m, "pool_stats", {},
        [](Args &) {
            const eng::PoolStats st = eng::pool_stats();
            nb::dict d;
            d["workers_alive"] = nb::int_(st.workers_alive);
            d["workers_peak"] = nb::int_(st.workers_peak);
            d["regions"] = nb::int_(st.regions);
            return d;
        },
        "The process's engine worker threads: alive now, most alive at once, parallel regions run.");

    rt::def(
        m, "set_num_threads", rt::sig<ThreadsArgs>({Arg("n", Kind::Int)}),
        [](Args &a) {
            long long n = a.to_int(ThreadsArgs::n);
            if (n < 0 || n > 1024) rt::raise_value_error("n must be in [0, 1024] (0: the default)");
            eng::set_num_threads((int) n);
            return nb::none();
        },
        "Fixes the engine's thread count; 0 returns to LUMORA_NUM_THREADS or the usable cores.");

    rt::def(
        m, "simulate_batch",
        rt::sig<BatchArgs>({Arg("circuits", Kind::List), Arg("output", Kind::Str).def("state"),
                            Arg("observables").none(), Arg("max_fused_qubits", Kind::Int).def(3)}),
        [](Args &a) {
            using P = BatchArgs;
            std::string output = a.to_string(P::output);
            // An unknown output and a bad fusion width are both refused before any circuit is
            // converted.
            if (output != "state" && output != "probabilities" && output != "expectation")
                rt::raise_value_error("output must be 'state', 'probabilities' or 'expectation'");
            eng::RunOptions o = options(a.to_int(P::max_fused_qubits));
            // Strong references first: reading a circuit runs Python code
            // that could change the list.
            nb::object items = nb::steal(PyList_GetSlice(a[P::circuits].ptr(), 0, PY_SSIZE_T_MAX));
            if (!items.is_valid()) throw nb::python_error();
            std::vector<eng::Circuit> circuits;
            for (nb::handle c : items) circuits.push_back(lumora::circuit::to_engine(c));
            const size_t batch = circuits.size();
            // The first circuit stands for the whole batch in this estimate, and an empty batch
            // has none to look at. 100 states of 20 qubits on 8 threads count as 1600 MiB of
            // results plus 128 MiB of scratch; for expectation values the scratch alone is
            // counted.
            if (batch) {
                // The results plus one scratch state per thread.
                const double dim = std::ldexp(1.0, circuits[0].n_qubits);
                const double item = output == "state" ? 16.0 : output == "probabilities" ? 8.0 : 0.0;
                rt::check_memory("a batch of " + std::to_string(batch) + " circuits of " +
                                     std::to_string(circuits[0].n_qubits) + " qubits",
                                 double(batch) * dim * item + 16.0 * dim * eng::num_threads());
            }
            if (output == "expectation") {
                if (a.is_none(P::observables)) rt::raise_value_error("output='expectation' needs observables");
                std::vector<std::vector<eng::PauliTerm>> obs = observables_of(a[P::observables]);
                // The engine returns one flat vector, shaped here with a row per circuit and a
                // column per observable.
                const size_t k = obs.size();
                std::vector<double> v = engine_call([&] { return eng::batch_expectations(circuits, obs, o); });
                return rt::to_numpy(std::move(v), {batch, k});
            }
            // Refused rather than ignored, so a caller who forgot output='expectation' does not
            // get states back unnoticed.
            if (!a.is_none(P::observables))
                rt::raise_value_error("observables are only used with output='expectation'");
            // An empty batch has no qubit count to take the width from, so it comes back with
            // shape (0, 0).
            const size_t dim = batch ? size_t(1) << circuits[0].n_qubits : 0;
            if (output == "state") {
                std::vector<eng::cplx> v = engine_call([&] { return eng::batch_states(circuits, o); });
                return rt::to_numpy(std::move(v), {batch, dim});
            }
            std::vector<double> v = engine_call([&] { return eng::batch_probabilities(circuits, o); });
            return rt::to_numpy(std::move(v), {batch, dim});
        },
        "Runs many circuits of one qubit count at once: states, probabilities or expectation values, one row per "
        "circuit.");

    rt::def(m, "von_neumann_entropy", rt::sig<EntropyArgs>({Arg("rho"), Arg("base", Kind::Float).def(2.0)}),
            [](Args &a) {
                std::vector<eng::cplx> rho = rt::from_array<eng::cplx>(a[EntropyArgs::rho], "complex128");
                // The default base 2 gives the entropy in bits, so a maximally mixed qubit has
                // entropy 1.
                double base = a.to_double(EntropyArgs::base);
                return nb::float_(engine_call([&] { return eng::von_neumann_entropy(rho, base); }));
            });
}
