#include "lumora/engine/measure.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "lumora/engine/parallel.hpp"
#include "util.hpp"

namespace lumora::engine {

namespace {

double weight(const cplx& z) { return z.real() * z.real() + z.imag() * z.imag(); }

void check_uniforms(std::span<const double> u) {
  for (double x : u)
    if (!(x >= 0.0 && x < 1.0))
      throw std::invalid_argument("uniform sample " + std::to_string(x) + " not in [0, 1)");
}

// Sums and sweeps work on fixed chunks of 2^kReduceBits outcomes, so the
// result does not depend on the thread count.
constexpr int kReduceBits = 14;

// Inverse-CDF sampling of one outcome per uniform. The chunk totals give each
// sorted uniform its chunk; every chunk is then swept once for its uniforms.
template <class W>
std::vector<std::uint64_t> sample_sweep(std::uint64_t dim, W w, std::span<const double> u) {
  check_uniforms(u);
  std::vector<std::uint64_t> out(u.size());
  if (u.empty()) return out;
  const std::uint64_t chunks = dim >> kReduceBits ? dim >> kReduceBits : 1, per = dim / chunks;
  const std::uint64_t tail = dim - chunks * per;  // sizes that are not powers of two
  auto begin_of = [&](std::uint64_t c) { return c * per; };
  auto end_of = [&](std::uint64_t c) { return c + 1 == chunks ? chunks * per + tail : (c + 1) * per; };
  std::vector<double> sums(chunks);
  std::vector<std::uint64_t> last(chunks, dim);
  parallel_for(chunks, [&](std::size_t c) {
    double s = 0;
    for (std::uint64_t i = begin_of(c); i < end_of(c); ++i) {
      const double x = w(i);
      s += x;
      if (x > 0) last[c] = i;
    }
    sums[c] = s;
  });
  double total = 0;
  std::uint64_t last_all = dim;
  for (std::uint64_t c = 0; c < chunks; ++c) {
    total += sums[c];
    if (last[c] != dim) last_all = last[c];
  }
  if (!(total > 0) || !std::isfinite(total))
    throw std::invalid_argument("cannot sample: total probability is zero or not finite");
  std::vector<std::size_t> order(u.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return u[a] < u[b]; });
  // first[c] .. first[c+1]: the sorted uniforms that fall in chunk c.
  std::vector<std::size_t> first(chunks + 1, order.size());
  std::vector<double> before(chunks, 0.0);
  {
    double cum = 0;
    std::size_t k = 0;
    for (std::uint64_t c = 0; c < chunks; ++c) {
      first[c] = k;
      before[c] = cum;
      const double next = cum + sums[c];
      // The serial sweep would stop inside chunk c for these targets.
      while (k < order.size() && u[order[k]] * total < next) ++k;
      cum = next;
    }
    // Targets at or above the rounded total go to the last outcome with weight.
    for (std::size_t j = k; j < order.size(); ++j) out[order[j]] = last_all;
    first[chunks] = k;
  }
  parallel_for(chunks, [&](std::size_t c) {
    double cum = before[c];
    std::uint64_t i = begin_of(c);
    const std::uint64_t end = end_of(c);
    double wi = w(i);
    for (std::size_t j = first[c]; j < first[c + 1]; ++j) {
      const double target = u[order[j]] * total;
      while (i < end && cum + wi <= target) {
        cum += wi;
        if (++i < end) wi = w(i);
      }
      out[order[j]] = i < end ? i : last[c];
    }
  });
  return out;
}

std::vector<double> draw_uniforms(std::size_t shots, const UniformSource& uniform) {
  if (!uniform) throw std::invalid_argument("uniform source is empty");
  std::vector<double> u(shots);
  for (double& x : u) x = uniform();
  return u;
}

}  // namespace

std::vector<double> probabilities(ConstStateSpan state) {
  qubit_count(state.size());
  std::vector<double> p(state.size());
  const std::size_t chunks = state.size() >> kReduceBits ? state.size() >> kReduceBits : 1;
  const std::size_t per = state.size() / chunks;
  parallel_for(chunks, [&](std::size_t c) {
    for (std::size_t i = c * per; i < (c + 1) * per; ++i) p[i] = weight(state[i]);
  });
  return p;
}

std::vector<double> marginal_probabilities(ConstStateSpan state, std::span<const int> qubits) {
  const int n = qubit_count(state.size());
  detail::check_qubit_list(qubits, n, "marginal_probabilities");
  const detail::BitGather gather(n, qubits);
  const std::size_t out = std::size_t{1} << qubits.size();
  // Up to 64 partial histograms, while they stay small next to the state;
  // the split depends only on the sizes.
  std::size_t parts = std::min<std::size_t>(64, state.size() >> kReduceBits);
  while (parts > 1 && parts * out > state.size() / 4) parts /= 2;
  if (parts < 2) {
    std::vector<double> p(out, 0.0);
    for (std::size_t i = 0; i < state.size(); ++i) p[gather(i)] += weight(state[i]);
    return p;
  }
  const std::size_t per = state.size() / parts;
  std::vector<double> partial(parts * out, 0.0);
  parallel_for(parts, [&](std::size_t t) {
    double* p = partial.data() + t * out;
    for (std::size_t i = t * per; i < (t + 1) * per; ++i) p[gather(i)] += weight(state[i]);
  });
  std::vector<double> p(out, 0.0);
  for (std::size_t t = 0; t < parts; ++t)
    for (std::size_t j = 0; j < out; ++j) p[j] += partial[t * out + j];
  return p;
}

std::vector<std::uint64_t> sample(ConstStateSpan state, std::span<const double> uniforms) {
  qubit_count(state.size());
  return sample_sweep(state.size(), [&](std::uint64_t i) { return weight(state[i]); }, uniforms);
}

std::vector<std::uint64_t> sample_qubits(ConstStateSpan state, std::span<const int> qubits,
                                         std::span<const double> uniforms) {
  const int n = qubit_count(state.size());
  detail::check_qubit_list(qubits, n, "sample_qubits");
  std::vector<std::uint64_t> out = sample(state, uniforms);
  const detail::BitGather gather(n, qubits);
  for (std::uint64_t& x : out) x = gather(x);
  return out;
}

std::vector<std::uint64_t> sample(ConstStateSpan state, std::size_t shots, const UniformSource& uniform) {
  qubit_count(state.size());
  const std::vector<double> u = draw_uniforms(shots, uniform);
  return sample(state, u);
}

std::vector<std::uint64_t> sample_qubits(ConstStateSpan state, std::span<const int> qubits,
                                         std::size_t shots, const UniformSource& uniform) {
  const int n = qubit_count(state.size());
  detail::check_qubit_list(qubits, n, "sample_qubits");
  const std::vector<double> u = draw_uniforms(shots, uniform);
  return sample_qubits(state, qubits, u);
}

std::vector<std::uint64_t> sample_distribution(std::span<const double> weights,
                                               std::span<const double> uniforms) {
  if (weights.empty()) throw std::invalid_argument("cannot sample from an empty distribution");
  for (double x : weights)
    if (!(x >= 0.0) || !std::isfinite(x))
      throw std::invalid_argument("weights must be finite and non-negative");
  return sample_sweep(weights.size(), [&](std::uint64_t i) { return weights[i]; }, uniforms);
}

std::map<std::uint64_t, std::uint64_t> count_outcomes(std::span<const std::uint64_t> outcomes) {
  std::map<std::uint64_t, std::uint64_t> counts;
  for (std::uint64_t x : outcomes) ++counts[x];
  return counts;
}

std::string to_bitstring(std::uint64_t index, int width) {
  if (width < 0 || width > 64) throw std::invalid_argument("bitstring width must be in [0, 64]");
  if (width < 64 && (index >> width) != 0)
    throw std::out_of_range("index " + std::to_string(index) + " does not fit in " +
                            std::to_string(width) + " bits");
  std::string s(static_cast<std::size_t>(width), '0');
  for (int i = 0; i < width; ++i)
    if ((index >> (width - 1 - i)) & 1) s[i] = '1';
  return s;
}

std::uint64_t from_bitstring(std::string_view bits) {
  if (bits.size() > 64) throw std::invalid_argument("bitstring longer than 64 characters");
  std::uint64_t v = 0;
  for (char c : bits) {
    if (c != '0' && c != '1') throw std::invalid_argument("bitstring may only contain '0' and '1'");
    v = (v << 1) | static_cast<std::uint64_t>(c == '1');
  }
  return v;
}

}  // namespace lumora::engine
