// The Fubini-Study metric (the quantum Fisher information / 4) of the state a
// caller's circuit builder prepares, computed on the engine. The builder is a
// black box from a parameter vector to a circuit, so each derivative state comes
// from a five-point central difference of engine states (error ~1e-12 for
// rotation angles), which holds for any smooth dependence on the parameters
// (a parameter shared by several gates, scaled angles, ...).
//
// The builder runs on the caller's thread (it is Python); the simulations and
// overlaps run in metric_run(), which touches no Python object.
#pragma once
#include <lumora/circuit/convert.hpp>
#include <lumora/circuit/gates.hpp>
#include <lumora/engine/engine.hpp>
#include <lumora/runtime/runtime.hpp>
#include <lumora/runtime/ndarray.hpp>

#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumora::qml {
namespace nb = nanobind;
namespace eng = lumora::engine;

inline constexpr double kMetricStep = 1e-3;
// Derivative states kept at once are n_params x 2^n_qubits amplitudes.
inline constexpr double kMetricMaxBytes = 2.0e9;

struct MetricJob {
    int n_params = 0;
    std::vector<int> which; // parameters whose rows/columns are wanted
    eng::Circuit base;
    std::vector<eng::Circuit> shifted; // 4 per entry of `which`: +2h, +h, -h, -2h
    std::vector<double> metric;        // which.size()^2, row-major
};

// Reads a UnifiedCircuit, the interface's QuantumCircuit or a circuit dict;
// anything else is a TypeError naming its type.
inline eng::Circuit metric_circuit(nb::handle circuit) {
    namespace lc = lumora::circuit;
    if (rt::is_instance(circuit, lc::Model::get().circuit.get())) return lc::to_engine(circuit);
    if (PyDict_Check(circuit.ptr())) {
        nb::object uc = lc::Model::get().circuit.get().attr("from_dict")(circuit);
        return lc::to_engine(uc);
    }
    static rt::Immortal iface_circuit;
    if (!iface_circuit)
        iface_circuit.set(rt::import("lumora.backends.quantum_backend_interface").attr("QuantumCircuit"));
    if (rt::is_instance(circuit, iface_circuit.get())) return lc::interface_to_engine(circuit);
    rt::raise_type_error(std::string("circuit_builder must return a UnifiedCircuit, a QuantumCircuit or a circuit "
                                     "dict, got ") +
                         Py_TYPE(circuit.ptr())->tp_name);
}

// The type test alone, for callers that check before any execution.
inline void check_metric_circuit(nb::handle circuit) {
    namespace lc = lumora::circuit;
    if (rt::is_instance(circuit, lc::Model::get().circuit.get()) || PyDict_Check(circuit.ptr())) return;
    static rt::Immortal iface_circuit;
    if (!iface_circuit)
        iface_circuit.set(rt::import("lumora.backends.quantum_backend_interface").attr("QuantumCircuit"));
    if (rt::is_instance(circuit, iface_circuit.get())) return;
    rt::raise_type_error(std::string("circuit_builder must return a UnifiedCircuit, a QuantumCircuit or a circuit "
                                     "dict, got ") +
                         Py_TYPE(circuit.ptr())->tp_name);
}

// Calls builder(params with `delta` added at index i, or unshifted for i < 0).
inline eng::Circuit metric_build(nb::handle builder, const std::vector<double> &params, int i, double delta) {
    std::vector<double> p(params);
    if (i >= 0) p[(size_t) i] += delta;
    size_t n = p.size();
    nb::object arr = rt::to_numpy(std::move(p), {n});
    nb::object circuit = rt::steal_or_throw(PyObject_CallOneArg(builder.ptr(), arr.ptr()));
    return metric_circuit(circuit);
}

// Builds every circuit the metric needs (GIL held, caller's thread).
inline std::shared_ptr<MetricJob> metric_prepare(nb::handle builder, const std::vector<double> &params,
                                                 std::vector<int> which) {
    auto job = std::make_shared<MetricJob>();
    job->n_params = (int) params.size();
    job->which = std::move(which);
    job->base = metric_build(builder, params, -1, 0.0);
    const int nq = job->base.n_qubits;
    if (nq > 30)
        rt::raise_value_error("the metric needs a state vector; " + std::to_string(nq) + " qubits is too many");
    double bytes = (double(job->which.size()) + 6.0) * std::ldexp(16.0, nq);
    if (bytes > kMetricMaxBytes)
        rt::raise_memory("the metric of " + std::to_string(job->which.size()) + " parameters on " + std::to_string(nq) +
                             " qubits",
                         bytes, kMetricMaxBytes, "the metric's cap");
    rt::check_memory("the metric", bytes);
    const double offs[4] = {2 * kMetricStep, kMetricStep, -kMetricStep, -2 * kMetricStep};
    job->shifted.reserve(job->which.size() * 4);
    for (size_t k = 0; k < job->which.size(); ++k) {
        for (double d : offs) {
            job->shifted.push_back(metric_build(builder, params, job->which[k], d));
            if (job->shifted.back().n_qubits != nq)
                rt::raise_value_error("circuit_builder returned circuits of different widths (" + std::to_string(nq) +
                                      " and " + std::to_string(job->shifted.back().n_qubits) + " qubits)");
        }
        rt::check_signals();
    }
    return job;
}

// Simulations and overlaps; no Python object is touched (run inside engine_call).
inline void metric_run(MetricJob &job) {
    using cplx = eng::cplx;
    const size_t m = job.which.size();
    eng::StateVector psi = eng::simulate(job.base);
    const size_t dim = psi.size();
    std::vector<std::vector<cplx>> d(m);
    std::vector<cplx> c(m);
    const double w = 1.0 / (12.0 * kMetricStep);
    for (size_t k = 0; k < m; ++k) {
        eng::poll_stop();
        // Differences of symmetric pairs first: a parameter the circuit ignores
        // gives an exactly zero derivative (and an exactly singular metric).
        std::vector<cplx> acc = eng::simulate(job.shifted[k * 4 + 1]);
        {
            eng::StateVector st = eng::simulate(job.shifted[k * 4 + 2]);
            for (size_t x = 0; x < dim; ++x) acc[x] = 8.0 * (acc[x] - st[x]);
        }
        {
            eng::StateVector far_p = eng::simulate(job.shifted[k * 4 + 0]);
            eng::StateVector far_m = eng::simulate(job.shifted[k * 4 + 3]);
            for (size_t x = 0; x < dim; ++x) acc[x] = (acc[x] - (far_p[x] - far_m[x])) * w;
        }
        cplx ov(0.0, 0.0);
        for (size_t x = 0; x < dim; ++x) ov += std::conj(psi[x]) * acc[x];
        c[k] = ov;
        d[k] = std::move(acc);
    }
    job.metric.assign(m * m, 0.0);
    for (size_t i = 0; i < m; ++i) {
        eng::poll_stop();
        for (size_t j = i; j < m; ++j) {
            cplx ov(0.0, 0.0);
            const cplx *a = d[i].data(), *b = d[j].data();
            for (size_t x = 0; x < dim; ++x) ov += std::conj(a[x]) * b[x];
            double g = (ov - std::conj(c[i]) * c[j]).real();
            job.metric[i * m + j] = g;
            job.metric[j * m + i] = g;
        }
    }
}

// Runs metric_run in the loop's default executor and awaits it; cancelling the
// awaiting coroutine stops the engine.
inline rt::Coro metric_await(std::shared_ptr<MetricJob> job) {
    rt::CancelFlag flag = rt::make_cancel_flag();
    std::function<nb::object()> work = [job, flag]() -> nb::object {
        lumora::circuit::engine_call(
            [&] {
                metric_run(*job);
                return 0;
            },
            flag.get());
        return nb::none();
    };
    nb::object future = rt::in_executor(std::move(work), flag);
    co_await std::move(future);
    co_return nb::none();
}

} // namespace lumora::qml
