// A registry of named quantum backends with a default, and a mock backend that
// runs circuits for real on the state-vector engine.
#include <lumora/circuit/convert.hpp>
#include <lumora/circuit/gates.hpp>
#include <lumora/engine/engine.hpp>
#include <lumora/runtime/ndarray.hpp>
#include <lumora/runtime/runtime.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <cmath>
#include <map>
#include <unordered_map>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace rt = lumora::rt;
using lumora::circuit::engine_call;
namespace eng = lumora::engine;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;

namespace {

constexpr const char *kModule = "lumora.backends.backend_manager";
// The mock keeps a whole state vector: 2^30 amplitudes are 16 GiB already.
constexpr long long kMockMaxQubits = 30;
// Noisy runs draw every shot independently, so counts carry the shot noise of
// their own shot count. Up to kDensityQubits qubits two exact paths exist and
// the cheaper one runs: one draw per shot from the exact noisy distribution
// (the engine's density matrix, 4^n amplitudes, 256 MiB at 12 qubits, whose
// cost does not grow with the shots), or one error trajectory per shot (a
// 2^n-amplitude state per shot). Wider circuits run one trajectory per shot
// while the work (amplitudes times gates, summed over trajectories) stays
// within kTrajectoryBudget and the shots within kMaxTrajectories (bounds the
// uniforms drawn); beyond that the shots are shared out over fewer
// trajectories, never fewer than kMinTrajectories: the mean stays exact, the
// spread of counts grows up to sqrt(shots / trajectories) times the shot noise.
constexpr double kTrajectoryBudget = double(1 << 26);
constexpr long long kMinTrajectories = 16;
constexpr long long kMaxTrajectories = 10000;
constexpr int kDensityQubits = eng::kMaxDenseQubits;

// The cost model of the choice, in nanoseconds of two busy cores (only the ratio
// of the two sides matters), fitted to timings of both paths at 8..12 qubits and
// depths 5 to 60 (benchmarks/simulators/bench_noisy_mock.py):
//   density      ~ (gates + k) x (0.25 x 4^n + 5000)
//   trajectories ~ shots x ((gates + 1 + p x k) x 0.95 x 2^n + (gates + 1) x 250)
// with k the qubits the gates touch (one channel each; a Pauli with probability p
// on a trajectory) and the +1 the draw of the shot; the fixed terms are the work
// per operation that does not scale with the state. From 10 qubits it puts the
// break-even within 1.5x of the measured one (about 2^n / 2 shots on deep
// circuits); below that either path takes milliseconds. Only sizes enter, never
// the thread count, so a seed gives the same counts on every machine.
constexpr double kDensityAmplitudeNs = 0.25, kDensityOpNs = 5000.0;
constexpr double kTrajectoryAmplitudeNs = 0.95, kTrajectoryOpNs = 250.0;

size_t noisy_qubits(const eng::Circuit &c) {
    size_t k = 0;
    for (const eng::Op &op : c.ops) k += op.targets.size() + op.controls.size();
    return k;
}

bool use_density(const eng::Circuit &c, long long shots, double p) {
    if (c.n_qubits > kDensityQubits) return false;
    const double gates = double(c.ops.size()), k = double(noisy_qubits(c));
    // Trajectories draw a uniform per touched qubit and shot: never more of them than
    // the density matrix has entries, so memory stays within what that path takes.
    if (double(shots) * (k + 1.0) > std::ldexp(1.0, 2 * c.n_qubits)) return true;
    const double density = (gates + k) * (kDensityAmplitudeNs * std::ldexp(1.0, 2 * c.n_qubits) + kDensityOpNs);
    const double trajectory =
        (gates + 1.0 + p * k) * kTrajectoryAmplitudeNs * std::ldexp(1.0, c.n_qubits) + (gates + 1.0) * kTrajectoryOpNs;
    return density <= double(shots) * trajectory;
}

// Trajectories of a run off the density path: one per shot where that path
// was the choice, else the budget above.
long long trajectory_count(const eng::Circuit &c, long long shots) {
    if (c.n_qubits <= kDensityQubits) return shots;
    double work = std::ldexp(1.0, c.n_qubits) * double(std::max<size_t>(c.ops.size(), 1));
    long long by_budget = (long long) std::min(kTrajectoryBudget / work, double(kMaxTrajectories));
    return std::min({shots, kMaxTrajectories, std::max(kMinTrajectories, by_budget)});
}

rt::Logger logger(kModule);

struct State {
    rt::Immortal iface, capabilities, backend_type, execution_result, gate_type;
    rt::Immortal shared_key;
};
State S;

LUMORA_ARGS(MockInitArgs, self, name, max_qubits, noise_level);
LUMORA_ARGS(MockExecuteArgs, self, circuit, shots);
LUMORA_ARGS(RegisterArgs, self, name, backend, set_as_default, metadata);
LUMORA_ARGS(NameArgs, self, name);
LUMORA_ARGS(DescriptorInitArgs, self, func);
LUMORA_ARGS(GetArgs, self, obj, objtype);

// ------------------------------------------------------------------ MockQuantumBackend

// A circuit of the interface, or a UnifiedCircuit of the circuit model.
eng::Circuit engine_circuit(nb::handle circuit, std::vector<int> &measured) {
    namespace lc = lumora::circuit;
    measured.clear();
    if (rt::is_instance(circuit, lc::Model::get().circuit.get())) {
        eng::Circuit c = lc::to_engine(circuit);
        return c;
    }
    if (!nb::hasattr(circuit, "n_qubits") || !nb::hasattr(circuit, "gates"))
        rt::raise_type_error(std::string("Expected a QuantumCircuit or UnifiedCircuit, got ") +
                             Py_TYPE(circuit.ptr())->tp_name);
    return lc::interface_to_engine(circuit, &measured);
}

struct Run {
    std::vector<std::uint64_t> outcomes; // one per shot, over the measured qubits
};

// Noiseless: one state, sampled `shots` times. Noisy: the exact noisy
// distribution sampled `shots` times (use_density), or shots split over
// trajectory_count() trajectories, each a run in which every gate is followed
// by depolarising noise of probability p on each qubit it touches.
Run run_circuit(const eng::Circuit &c, const std::vector<int> &measured, long long shots, double p,
                const std::vector<double> &uniforms) {
    Run r;
    std::span<const double> u(uniforms);
    if (p <= 0.0) {
        eng::StateVector s = eng::simulate(c);
        r.outcomes = eng::sample_qubits(s, measured, u.first((size_t) shots));
        return r;
    }
    if (use_density(c, shots, p)) {
        const std::vector<double> full = eng::depolarized_probabilities(c, p);
        // Marginal over the measured qubits, the first one the most significant bit.
        const int n = c.n_qubits, m = (int) measured.size();
        std::vector<double> marginal(size_t(1) << m, 0.0);
        for (std::uint64_t x = 0; x < full.size(); ++x) {
            std::uint64_t y = 0;
            for (int k = 0; k < m; ++k) y |= ((x >> (n - 1 - measured[k])) & 1u) << (m - 1 - k);
            marginal[y] += full[x];
        }
        r.outcomes = eng::sample_distribution(marginal, u.first((size_t) shots));
        return r;
    }
    // Trajectory t reads its own stretch of the uniforms (its errors, then its
    // shots) and writes its own stretch of the outcomes, so trajectories may run
    // in any order on any thread and give the same counts.
    const long long traj = trajectory_count(c, shots);
    const size_t per = noisy_qubits(c);
    const long long base = shots / traj, extra = shots % traj;
    auto shots_before = [&](long long t) { return (size_t) (t * base + std::min(t, extra)); };
    r.outcomes.assign((size_t) shots, 0);
    auto run_one = [&](long long t) {
        const size_t first_shot = shots_before(t), n_shots = shots_before(t + 1) - first_shot;
        size_t pos = (size_t) t * per + first_shot;
        eng::StateVector s = eng::zero_state(c.n_qubits);
        for (const eng::Op &op : c.ops) {
            eng::apply_op(s, op);
            for (int q : op.targets) eng::apply_depolarizing(s, q, p, u[pos++]);
            for (int q : op.controls) eng::apply_depolarizing(s, q, p, u[pos++]);
        }
        std::vector<std::uint64_t> o = eng::sample_qubits(s, measured, u.subspan(pos, n_shots));
        std::copy(o.begin(), o.end(), r.outcomes.begin() + (std::ptrdiff_t) first_shot);
    };
    if (c.n_qubits >= eng::kParallelQubits) {
        // A wide state spreads each gate over the threads already.
        for (long long t = 0; t < traj; ++t) {
            eng::poll_stop();
            run_one(t);
        }
    } else {
        // Narrow states: whole trajectories per task, a fixed split.
        const long long tasks = std::min<long long>(traj, 256);
        eng::parallel_for((size_t) tasks, [&](size_t k) {
            for (long long t = traj * (long long) k / tasks; t < traj * (long long) (k + 1) / tasks; ++t) run_one(t);
        });
    }
    return r;
}

size_t uniforms_needed(const eng::Circuit &c, long long shots, double p) {
    if (p <= 0.0 || use_density(c, shots, p)) return (size_t) shots;
    return (size_t) trajectory_count(c, shots) * noisy_qubits(c) + (size_t) shots;
}

// The shots the mock advertises in get_capabilities() (BackendCapabilities' default).
constexpr long long kMockMaxShots = 100000;

// What one execution needs, read on the caller's thread (numpy's generator
// included, so seeds reproduce); the engine part may then run anywhere.
struct Job {
    eng::Circuit c;
    std::vector<int> measured;
    long long shots = 0;
    double p = 0.0;
    std::vector<double> uniforms;
    Run run;
    double ms = 0.0;
};

std::shared_ptr<Job> mock_prepare(nb::handle self, nb::handle circuit, long long shots) {
    if (shots < 1) rt::raise_value_error("shots must be positive, got " + std::to_string(shots));
    if (shots > kMockMaxShots)
        rt::raise_value_error(std::to_string(shots) + " shots requested but " + rt::str(self.attr("name")) +
                              " supports at most " + std::to_string(kMockMaxShots));
    auto job = std::make_shared<Job>();
    job->shots = shots;
    std::vector<int> &measured = job->measured;
    eng::Circuit &c = job->c;
    c = engine_circuit(circuit, measured);
    long long max_qubits = rt::as_int(self.attr("max_qubits"), "max_qubits");
    if (c.n_qubits > max_qubits)
        rt::raise_value_error("Circuit has " + std::to_string(c.n_qubits) + " qubits but " +
                              rt::str(self.attr("name")) + " supports at most " + std::to_string(max_qubits));
    if (measured.empty())
        for (int q = 0; q < c.n_qubits; ++q) measured.push_back(q);
    double p = rt::as_float(self.attr("noise_level"), "noise_level");
    if (!(p >= 0.0 && p <= 1.0)) rt::raise_value_error("noise_level must be in [0, 1], got " + rt::repr_float(p));
    job->p = p;

    // Every random number comes from numpy's global generator, so np.random.seed reproduces a run.
    size_t n_uniforms = uniforms_needed(c, shots, p);
    // Uniforms, outcomes and the samples list, before any of it is drawn.
    rt::check_memory("sampling " + std::to_string(shots) + " shots", double(n_uniforms) * 16.0 + double(shots) * 24.0);
    eng::check_state_memory(c.n_qubits);
    if (p > 0.0 && use_density(c, shots, p))
        rt::check_memory("the noisy distribution of " + std::to_string(c.n_qubits) + " qubits (a density matrix)",
                         16.0 * std::ldexp(1.0, 2 * c.n_qubits));
    job->uniforms =
        rt::from_array<double>(rt::numpy_random().attr("random")(nb::int_((long long) n_uniforms)), "float64");
    if (job->uniforms.size() != n_uniforms) rt::raise_runtime_error("numpy.random.random returned the wrong size");
    return job;
}

// The engine part: no Python object is touched. `cancel` stops it at its next check.
void mock_run(Job &job, const std::atomic<bool> *cancel) {
    auto start = std::chrono::steady_clock::now();
    job.run = engine_call([&] { return run_circuit(job.c, job.measured, job.shots, job.p, job.uniforms); }, cancel);
    job.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    job.uniforms = {};
}

nb::object mock_result(nb::handle self, Job &job) {
    const eng::Circuit &c = job.c;
    const std::vector<int> &measured = job.measured;
    const long long shots = job.shots;
    const double p = job.p, ms = job.ms;
    Run &r = job.run;

    const int width = (int) measured.size();
    std::map<std::uint64_t, std::uint64_t> tally = eng::count_outcomes(r.outcomes);
    nb::dict counts, probs;
    std::unordered_map<std::uint64_t, nb::str> labels;
    for (auto &[outcome, n] : tally) {
        nb::str key(eng::to_bitstring(outcome, width).c_str());
        counts[key] = nb::int_((long long) n);
        probs[key] = nb::float_((double) n / (double) shots);
        labels.emplace(outcome, key);
    }
    // One string object per distinct outcome, shared by its samples.
    nb::object samples = rt::steal_or_throw(PyList_New((Py_ssize_t) r.outcomes.size()));
    for (size_t i = 0; i < r.outcomes.size(); ++i)
        PyList_SET_ITEM(samples.ptr(), (Py_ssize_t) i, Py_NewRef(labels.at(r.outcomes[i]).ptr()));
    nb::list measured_list;
    for (int q : measured) measured_list.append(nb::int_(q));

    nb::dict meta;
    meta["backend"] = self.attr("name");
    meta["n_qubits"] = nb::int_(c.n_qubits);
    meta["shots"] = nb::int_(shots);
    meta["measured_qubits"] = measured_list;
    meta["noise_level"] = nb::float_(p);
    meta["execution_time_ms"] = nb::float_(ms);
    if (logger.enabled(rt::Logger::DEBUG))
        logger.debug("Executed " + std::to_string(c.ops.size()) + " gates on " + std::to_string(c.n_qubits) +
                     " qubits with " + std::to_string(shots) + " shots in " + rt::fixed(ms, 2) + " ms");

    nb::dict kw;
    kw["counts"] = counts;
    kw["probabilities"] = probs;
    kw["total_shots"] = nb::int_(shots);
    kw["samples"] = samples;
    kw["metadata"] = meta;
    nb::object empty = nb::steal(rt::check(PyTuple_New(0)));
    return rt::steal_or_throw(PyObject_Call(S.execution_result.ptr(), empty.ptr(), kw.ptr()));
}

Coro mock_initialize(Args a) {
    nb::setattr(a.self(), "_initialized", nb::bool_(true));
    logger.info("Initialized mock backend " + rt::str(a.self().attr("name")));
    co_return nb::none();
}

nb::object mock_execute(nb::handle self, nb::handle circuit, long long shots) {
    std::shared_ptr<Job> job = mock_prepare(self, circuit, shots);
    mock_run(*job, nullptr);
    return mock_result(self, *job);
}

// The engine runs in the loop's default executor, so the loop stays free and a
// cancel (or wait_for's timeout) stops the simulation at its next check.
Coro mock_execute_circuit(Args a) {
    std::shared_ptr<Job> job = mock_prepare(a.self(), a[MockExecuteArgs::circuit], a.to_int(MockExecuteArgs::shots));
    rt::CancelFlag flag = rt::make_cancel_flag();
    std::function<nb::object()> work = [job, flag]() -> nb::object {
        mock_run(*job, flag.get());
        return nb::none();
    };
    nb::object future = rt::in_executor(std::move(work), flag);
    co_await std::move(future);
    co_return mock_result(a.self(), *job);
}

Coro mock_close(Args a) {
    nb::setattr(a.self(), "_initialized", nb::bool_(false));
    co_return nb::none();
}

nb::object mock_capabilities(Args &a) {
    nb::list gates, native;
    for (nb::handle g : S.gate_type.get()) {
        gates.append(g);
        if (g.attr("value").equal(nb::str("measure"))) continue;
        native.append(g);
    }
    nb::dict kw;
    kw["backend_type"] = S.backend_type.get().attr("SIMULATOR");
    kw["max_qubits"] = a.self().attr("max_qubits");
    kw["supported_gates"] = gates;
    kw["native_gate_set"] = native;
    kw["native_gates"] = rt::steal_or_throw(PySequence_List(native.ptr()));
    kw["connectivity"] = nb::none();
    nb::object empty = nb::steal(rt::check(PyTuple_New(0)));
    return rt::steal_or_throw(PyObject_Call(S.capabilities.ptr(), empty.ptr(), kw.ptr()));
}

void build_mock(nb::module_ m) {
    nb::object base = S.iface.get().attr("QuantumBackend");
    rt::ClassBuilder cb(m, "MockQuantumBackend", {base},
                        "A local simulator on the state-vector engine.\n\n"
                        "Accepts the interface's QuantumCircuit and UnifiedCircuit. Counts are over the\n"
                        "qubits that MEASURE gates name (all qubits when there are none), qubit 0\n"
                        "leftmost; measurement is deferred to the end of the circuit. noise_level is\n"
                        "a depolarising probability applied after every gate to each qubit it touches.\n"
                        "Random numbers come from numpy's global generator.\n\n"
                        "Noisy shots are independent samples, so counts carry the shot noise of their\n"
                        "own shot count. Up to 12 qubits every shot is exact: a draw from the noisy\n"
                        "distribution of the density matrix (4^n_qubits entries, 256 MiB at 12), or one\n"
                        "error trajectory of its own, whichever costs less for the qubits, gates and\n"
                        "shots (the density matrix pays off from about 2^n_qubits / 2 shots). Wider\n"
                        "circuits run one error trajectory per shot while shots x 2^n_qubits x gates\n"
                        "stays within 2^26 and shots within 10,000. Beyond that the shots are shared\n"
                        "over T = max(16, min(10000, 2^26 / (2^n_qubits x gates))) trajectories: the\n"
                        "mean is exact but the spread of counts is up to sqrt(shots / T) times the shot\n"
                        "noise.");
    cb.method(
          "__init__",
          rt::sig<MockInitArgs>({Arg("name", Kind::Str).def("mock_simulator"), Arg("max_qubits", Kind::Int).def(20),
                                 Arg("noise_level", Kind::Float).def(0.0)}),
          [](Args &a) -> nb::object {
              using P = MockInitArgs;
              long long mq = a.to_int(P::max_qubits);
              if (mq < 1 || mq > kMockMaxQubits)
                  rt::raise_value_error("max_qubits must be in [1, " + std::to_string(kMockMaxQubits) + "], got " +
                                        std::to_string(mq));
              double p = a.to_double(P::noise_level);
              if (!(p >= 0.0 && p <= 1.0))
                  rt::raise_value_error("noise_level must be in [0, 1], got " + rt::repr_float(p));
              nb::setattr(a.self(), "name", a[P::name]);
              nb::setattr(a.self(), "max_qubits", a[P::max_qubits]);
              nb::setattr(a.self(), "noise_level", a[P::noise_level]);
              nb::setattr(a.self(), "_initialized", nb::bool_(false));
              return nb::none();
          },
          "Create an idle mock backend.\n\n"
          "name labels the results; max_qubits must be in [1, 30] and noise_level in [0, 1]\n"
          "(ValueError otherwise).")
        .coroutine("initialize", {}, mock_initialize, "Mark the backend ready; the simulator needs no set-up.")
        .method(
            "execute", rt::sig<MockExecuteArgs>({Arg("circuit"), Arg("shots", Kind::Int).def(1000)}),
            [](Args &a) {
                return mock_execute(a.self(), a[MockExecuteArgs::circuit], a.to_int(MockExecuteArgs::shots));
            },
            "Run a circuit synchronously and return an ExecutionResult.")
        .method("get_capabilities", {}, mock_capabilities,
                "Return BackendCapabilities: a SIMULATOR of max_qubits qubits supporting every\n"
                "interface GateType (all but MEASURE native), with all-to-all connectivity (None).")
        .coroutine("close", {}, mock_close, "Mark the backend closed; it holds no resources.");
    {
        rt::FunctionSpec s;
        s.name = "execute_circuit";
        s.qualname = "MockQuantumBackend.execute_circuit";
        s.module = kModule;
        s.doc = "Run a circuit and return an ExecutionResult; extra keywords are ignored.";
        s.args = rt::sig<MockExecuteArgs>({Arg("self"), Arg("circuit"), Arg("shots", Kind::Int).def(1000)});
        s.var_kwargs = true;
        cb.attr("execute_circuit", rt::make_coroutine_function(std::move(s), mock_execute_circuit));
    }
    cb.build();
}

// ------------------------------------------------------------------ BackendManager

nb::dict backends_of(nb::handle self) { return nb::borrow<nb::dict>(self.attr("_backends")); }

[[noreturn]] void raise_unknown(nb::handle self, nb::handle name) {
    nb::object names = rt::snapshot(backends_of(self));
    rt::raise_value_error("Unknown backend: " + rt::str(name) + " (registered: " + rt::repr(names) + ")");
}

nb::object manager_get(Args &a) {
    nb::handle self = a.self();
    nb::object name = nb::borrow(a[NameArgs::name]);
    if (name.is_none()) {
        name = self.attr("_default");
        // An empty registry has no default: callers test the answer instead of catching.
        if (name.is_none()) return nb::none();
    }
    nb::object backends = backends_of(self); // held: the key's __eq__ may rebind the registry
    PyObject *b = PyDict_GetItemWithError(backends.ptr(), name.ptr());
    if (!b) {
        if (PyErr_Occurred()) throw nb::python_error();
        raise_unknown(self, name);
    }
    return nb::borrow(b);
}

nb::object manager_register(Args &a) {
    using P = RegisterArgs;
    nb::handle self = a.self(), name = a[P::name], backend = a[P::backend];
    if (backend.is_none()) rt::raise_type_error("backend must not be None");
    // Texts that cannot be encoded fail here, before the registry changes.
    const std::string name_text = rt::as_text(name, "name");
    nb::dict backends = backends_of(self);
    if (backends.contains(name)) logger.warning("Replacing registered backend " + name_text);
    backends[name] = backend;
    // A copy, so later changes to the caller's dict do not reach the registry.
    nb::object meta =
        a.is_none(P::metadata) ? nb::object(nb::dict()) : rt::steal_or_throw(PyDict_Copy(a[P::metadata].ptr()));
    nb::borrow<nb::dict>(self.attr("_metadata"))[name] = meta;
    if (a.to_bool(P::set_as_default) || self.attr("_default").is_none()) nb::setattr(self, "_default", name);
    logger.info("Registered backend " + name_text +
                (self.attr("_default").equal(name) ? std::string(" (default)") : std::string()));
    return nb::none();
}

nb::object manager_list(Args &a) {
    nb::handle self = a.self();
    nb::dict metadata = nb::borrow<nb::dict>(self.attr("_metadata"));
    nb::object dflt = self.attr("_default");
    nb::list out;
    // A snapshot: comparing with the default may run Python code that changes the registry.
    for (auto &[name, backend] : rt::dict_items(backends_of(self))) {
        nb::dict d;
        d["name"] = name;
        d["type"] = nb::handle((PyObject *) Py_TYPE(backend.ptr())).attr("__name__");
        d["is_default"] = nb::bool_(dflt.equal(name));
        PyObject *found = PyDict_GetItemWithError(metadata.ptr(), name.ptr());
        if (!found && PyErr_Occurred()) throw nb::python_error();
        nb::object meta = found ? nb::borrow(found) : nb::object(); // owned before copying
        d["metadata"] = meta.is_valid() ? rt::steal_or_throw(PyDict_Copy(meta.ptr())) : nb::object(nb::dict());
        out.append(d);
    }
    return out;
}

nb::object manager_set_default(Args &a) {
    nb::handle name = a[NameArgs::name];
    if (!backends_of(a.self()).contains(name)) raise_unknown(a.self(), name);
    nb::setattr(a.self(), "_default", name);
    return nb::none();
}

// Closes every backend (close(), else cleanup(), awaited when they return an
// awaitable), then empties the registry. A failure does not stop the others;
// the first one is raised at the end.
Coro manager_close_all(Args a) {
    nb::handle self = a.self();
    nb::object items = rt::steal_or_throw(PySequence_List(backends_of(self).attr("items")().ptr()));
    std::exception_ptr first;
    for (nb::handle item : items) {
        nb::object name = item[0], backend = item[1];
        try {
            nb::object closer;
            if (nb::hasattr(backend, "close")) closer = backend.attr("close");
            else if (nb::hasattr(backend, "cleanup")) closer = backend.attr("cleanup");
            if (!closer.is_valid()) continue;
            nb::object r = closer();
            if (nb::hasattr(r, "__await__")) co_await std::move(r);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            logger.error("Closing backend " + rt::str(name) + " failed: " + rt::str(e.value()));
            if (!first) first = std::current_exception();
        }
    }
    backends_of(self).clear();
    nb::borrow<nb::dict>(self.attr("_metadata")).clear();
    nb::setattr(self, "_default", nb::none());
    if (first) std::rethrow_exception(first);
    co_return nb::none();
}

// The process-wide manager that class-level calls act on, one per class.
nb::object shared_of(nb::handle cls) {
    nb::object d = cls.attr("__dict__");
    nb::object inst = d.attr("get")(S.shared_key.get());
    if (inst.is_none()) {
        inst = cls();
        nb::setattr(cls, "_shared_instance", inst);
    }
    return inst;
}

void build_manager(nb::module_ m) {
    // Descriptor: bound to the instance as usual; read on the class it binds to
    // the class's shared manager, so BackendManager.get_backend(name) works.
    nb::object descriptor;
    {
        rt::ClassBuilder cb(m, "_SharedOrInstanceMethod", {},
                            "Binds to the instance, or to the shared manager on the class.");
        cb.method("__init__", rt::sig<DescriptorInitArgs>({Arg("func")}), [](Args &a) -> nb::object {
              nb::handle func = a[DescriptorInitArgs::func];
              nb::setattr(a.self(), "__func__", func);
              nb::setattr(a.self(), "__doc__", func.attr("__doc__"));
              nb::setattr(a.self(), "__name__", func.attr("__name__"));
              return nb::none();
          }).method("__get__", rt::sig<GetArgs>({Arg("obj"), Arg("objtype").none()}), [](Args &a) -> nb::object {
            nb::object obj = nb::borrow(a[GetArgs::obj]);
            if (obj.is_none()) {
                if (a.is_none(GetArgs::objtype)) rt::raise_type_error("__get__(None, None) is invalid");
                obj = shared_of(a[GetArgs::objtype]);
            }
            return rt::steal_or_throw(PyMethod_New(a.self().attr("__func__").ptr(), obj.ptr()));
        });
        descriptor = cb.build();
        nb::delattr(m, "_SharedOrInstanceMethod");
    }

    rt::ClassBuilder cb(m, "BackendManager", {},
                        "A registry of named backends with a default.\n\n"
                        "The first backend registered becomes the default unless another is chosen.\n"
                        "Called on the class itself (BackendManager.get_backend(name)), the methods act\n"
                        "on a process-wide manager, BackendManager.shared(), created on first use.");
    auto hybrid = [&](const char *name, std::vector<Arg> args, rt::Body body, const char *doc) {
        rt::FunctionSpec s;
        s.name = name;
        s.qualname = std::string("BackendManager.") + name;
        s.module = kModule;
        s.doc = doc;
        args.insert(args.begin(), Arg("self"));
        s.args = std::move(args);
        cb.attr(name, descriptor(rt::make_function(std::move(s), std::move(body))));
    };
    cb.method("__init__", {},
              [](Args &a) -> nb::object {
                  nb::setattr(a.self(), "_backends", nb::dict());
                  nb::setattr(a.self(), "_metadata", nb::dict());
                  nb::setattr(a.self(), "_default", nb::none());
                  return nb::none();
              })
        .property(
            "default_backend_name", [](Args &a) { return a.self().attr("_default"); }, nullptr,
            "Name of the default backend, or None while nothing is registered.")
        .classmethod(
            "shared", {}, [](Args &a) { return shared_of(a.self()); },
            "The process-wide manager that class-level calls use.");
    hybrid("register_backend",
           rt::sig<RegisterArgs>({Arg("name", Kind::Str), Arg("backend"), Arg("set_as_default", Kind::Bool).def(false),
                                  Arg("metadata", Kind::Dict).none()}),
           manager_register,
           "Register a backend under a name (replacing one of the same name); it becomes the default when "
           "set_as_default is true or no default exists.");
    hybrid("get_backend", rt::sig<NameArgs>({Arg("name", Kind::Str).none()}), manager_get,
           "The backend registered under name, or the default for None (None while nothing is registered); "
           "ValueError for an unknown name.");
    hybrid("list_backends", {}, manager_list,
           "One dict per backend, in registration order: name, type, is_default, metadata.");
    hybrid("set_default_backend", rt::sig<NameArgs>({Arg("name", Kind::Str)}), manager_set_default,
           "Make a registered backend the default; ValueError for an unknown name.");
    {
        rt::FunctionSpec s;
        s.name = "close_all";
        s.qualname = "BackendManager.close_all";
        s.module = kModule;
        s.doc = "Close every backend (its close() or cleanup(), awaited when asynchronous) and empty the "
                "registry; the first failure is raised after all were tried.";
        s.args = {Arg("self")};
        cb.attr("close_all", descriptor(rt::make_coroutine_function(std::move(s), manager_close_all)));
    }
    cb.build();
}

} // namespace

LUMORA_MODULE(backend_manager, m) {
    m.attr("__doc__") = "Registry of named quantum backends with a default, and a mock backend on the engine.";
    nb::object iface = rt::import("lumora.backends.quantum_backend_interface");
    S.iface.set(iface);
    S.capabilities.set(iface.attr("BackendCapabilities"));
    S.backend_type.set(iface.attr("BackendType"));
    S.execution_result.set(iface.attr("ExecutionResult"));
    S.gate_type.set(iface.attr("GateType"));
    S.shared_key.set(nb::str("_shared_instance"));
    build_mock(m);
    build_manager(m);
}
