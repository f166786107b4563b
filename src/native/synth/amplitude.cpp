#include <lumora/engine/stop.hpp>
#include <lumora/synth/amplitude.hpp>

#include <cmath>
#include <stdexcept>
#include <string>

namespace lumora::synth {
namespace {

// Stop checks are cheap but not free: poll once per this many inner steps.
constexpr size_t kPollEvery = size_t(1) << 16;

inline size_t gray(size_t i) { return i ^ (i >> 1); }

// Rotation angles theta[i] for a rotation on `target` controlled by qubits
// 0..target-1 (bit 0 of a control value p is qubit target-1), such that along
// the Gray-code walk the signed sum for each p equals alpha[p]:
// theta[i] = (1/m) sum_p (-1)^popcount(p & gray(i)) alpha[p] = WHT(alpha)[gray(i)] / m.
void uniformly_controlled(std::vector<Step> &out, Step::Kind kind, int target, std::vector<double> &alpha) {
    const size_t m = alpha.size();
    walsh_hadamard(alpha);
    constexpr double eps = 1e-12;
    bool only_first = true;
    for (size_t i = 1; i < m; ++i)
        if (std::abs(alpha[i]) / double(m) > eps) {
            only_first = false;
            break;
        }
    if (only_first) {
        const double angle = alpha[0] / double(m);
        if (std::abs(angle) > eps) out.push_back({kind, target, -1, angle});
        return;
    }
    for (size_t i = 0; i < m; ++i) {
        if ((i & (kPollEvery - 1)) == kPollEvery - 1) engine::poll_stop();
        out.push_back({kind, target, -1, alpha[gray(i)] / double(m)});
        const size_t changed = gray(i) ^ gray((i + 1) % m);
        const int bit = __builtin_ctzll(changed);
        out.push_back({Step::Kind::CNOT, target, target - 1 - bit, 0.0});
    }
}

} // namespace

void walsh_hadamard(std::span<double> v) {
    const size_t m = v.size();
    if (m == 0 || (m & (m - 1)) != 0) throw std::invalid_argument("Walsh-Hadamard transform needs a power-of-two size");
    size_t since_poll = 0;
    for (size_t h = 1; h < m; h <<= 1) {
        for (size_t i = 0; i < m; i += 2 * h) {
            for (size_t j = i; j < i + h; ++j) {
                const double a = v[j], b = v[j + h];
                v[j] = a + b;
                v[j + h] = a - b;
            }
            since_poll += h;
            if (since_poll >= kPollEvery) {
                since_poll = 0;
                engine::poll_stop();
            }
        }
    }
}

std::vector<Step> amplitude_preparation(std::span<const std::complex<double>> amplitudes) {
    const size_t dim = amplitudes.size();
    if (dim == 0 || (dim & (dim - 1)) != 0)
        throw std::invalid_argument("amplitude count must be a power of two, got " + std::to_string(dim));
    int n = 0;
    while ((size_t(1) << n) < dim) ++n;
    double norm2 = 0.0;
    for (const auto &c : amplitudes) {
        if (!std::isfinite(c.real()) || !std::isfinite(c.imag()))
            throw std::invalid_argument("amplitudes must be finite");
        norm2 += std::norm(c);
    }
    if (!(norm2 > 0.0) || !std::isfinite(norm2)) throw std::invalid_argument("Cannot encode a zero vector");

    std::vector<Step> out;
    // Magnitudes, first qubit first. weight[k] holds, for each value p of the
    // first k qubits, the squared norm of the amplitudes with that prefix;
    // levels are built bottom-up in place of a full tree to halve memory.
    std::vector<std::vector<double>> weight(n + 1);
    weight[n].resize(dim);
    for (size_t j = 0; j < dim; ++j) weight[n][j] = std::norm(amplitudes[j]) / norm2;
    for (int k = n - 1; k >= 0; --k) {
        engine::poll_stop();
        weight[k].resize(size_t(1) << k);
        for (size_t p = 0; p < weight[k].size(); ++p) weight[k][p] = weight[k + 1][2 * p] + weight[k + 1][2 * p + 1];
    }
    for (int k = 0; k < n; ++k) {
        std::vector<double> alpha(size_t(1) << k);
        for (size_t p = 0; p < alpha.size(); ++p)
            alpha[p] = 2.0 * std::atan2(std::sqrt(weight[k + 1][2 * p + 1]), std::sqrt(weight[k + 1][2 * p]));
        uniformly_controlled(out, Step::Kind::RY, k, alpha);
    }
    weight.clear();

    // Phases: a diagonal of uniformly controlled RZs, last qubit first; each
    // level passes the mean phase of a pair up to its prefix.
    std::vector<double> omega(dim);
    for (size_t j = 0; j < dim; ++j) omega[j] = std::abs(amplitudes[j]) > 0.0 ? std::arg(amplitudes[j]) : 0.0;
    for (int k = n - 1; k >= 0; --k) {
        engine::poll_stop();
        std::vector<double> alpha(size_t(1) << k), up(size_t(1) << k);
        for (size_t p = 0; p < alpha.size(); ++p) {
            alpha[p] = omega[2 * p + 1] - omega[2 * p];
            up[p] = 0.5 * (omega[2 * p] + omega[2 * p + 1]);
        }
        uniformly_controlled(out, Step::Kind::RZ, k, alpha);
        omega = std::move(up);
    }
    return out;
}

} // namespace lumora::synth
