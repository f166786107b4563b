#include "lumora/engine/measure.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "lumora/engine/parallel.hpp"
#include "util.hpp"

namespace lumora::engine {

namespace {

double weight(const cplx &z) { return z.real() * z.real() + z.imag() * z.imag(); }

void check_uniforms(std::span<const double> u) {
    for (double x : u)
        if (!(x >= 0.0 && x < 1.0))
            throw std::invalid_argument("uniform sample " + std::to_string(x) + " not in [0, 1)");
}

// Sums and sweeps work on fixed chunks of 2^kReduceBits outcomes, so the
// result does not depend on the thread count.
constexpr int kReduceBits = 14;
// Up to this many outcomes (and no more than shots) are counted in a table.
constexpr std::uint64_t kFlatCountDim = 4096;
// The first pass keeps its running total every 2^kMarkBits weights of a chunk,
// so the sweep checks what it read without reading a chunk to its end.
constexpr int kMarkBits = 10;
constexpr std::uint64_t kMark = std::uint64_t{1} << kMarkBits;

// Chunk totals of a weight vector: each target u * total falls in the first
// chunk whose running total (`upto`) exceeds it, and is then found by a sweep
// of that chunk from `before`, adding weights in index order. Sampling one
// shot at a time or counting outcomes adds the same numbers in the same
// order, so both give every uniform the same outcome.
//
// The weights are read twice, and a caller's array may change in between (it
// is read in place, without the interpreter lock). So the sweep reads each
// weight it passes once, picks outcomes from those values only, adds them in
// the first pass's order up to the next mark and refuses the whole sample when
// that total is not the first pass's there: a race then gives the outcomes of
// weights the array held, or an error, never an outcome of weight zero.
struct Chunks {
    std::uint64_t dim = 0, count = 0, per = 0, marks_per = 0;
    std::vector<double> sums, before, upto;
    std::vector<double> marks;       // chunk c's running total after each kMark weights (and at its end)
    std::vector<std::uint64_t> last; // last index of positive weight, or dim
    double total = 0;
    std::uint64_t last_all = 0; // the outcome of targets at or above the rounded total

    std::uint64_t begin(std::uint64_t c) const { return c * per; }
    std::uint64_t end(std::uint64_t c) const { return c + 1 == count ? dim : (c + 1) * per; }
};

template <class W> Chunks measure_chunks(std::uint64_t dim, W w) {
    Chunks k;
    k.dim = dim;
    k.count = dim >> kReduceBits ? dim >> kReduceBits : 1;
    k.per = dim / k.count; // the last chunk also takes the tail of sizes that are not powers of two
    k.sums.assign(k.count, 0.0);
    k.last.assign(k.count, dim);
    k.marks_per = (k.end(k.count - 1) - k.begin(k.count - 1) + kMark - 1) >> kMarkBits; // the last chunk is the longest
    k.marks.resize(k.count * k.marks_per);
    parallel_for(k.count, [&](std::size_t c) {
        double s = 0;
        double *mark = k.marks.data() + c * k.marks_per;
        const std::uint64_t end = k.end(c);
        for (std::uint64_t i = k.begin(c); i < end;) {
            for (const std::uint64_t stop = std::min(i + kMark, end); i < stop; ++i) {
                const double x = w(i);
                s += x;
                if (x > 0) k.last[c] = i;
            }
            *mark++ = s;
        }
        k.sums[c] = s;
    });
    k.before.resize(k.count);
    k.upto.resize(k.count);
    k.last_all = dim;
    double cum = 0;
    for (std::uint64_t c = 0; c < k.count; ++c) {
        k.before[c] = cum;
        cum += k.sums[c];
        k.upto[c] = cum;
        if (k.last[c] != dim) k.last_all = k.last[c];
    }
    k.total = cum;
    if (!(k.total > 0) || !std::isfinite(k.total))
        throw std::invalid_argument("cannot sample: total probability is zero or not finite");
    return k;
}

// Two sums of the same m non-negative weights in the same order differ by at
// most twice the bound of one: (m - 1) roundings of the running sum and a few
// in each |z|^2, all relative to the sum. Not finite is never the same.
void check_same_sum(double first, double second, std::uint64_t m) {
    const double bound =
        (static_cast<double>(m) + 2.0) * std::numeric_limits<double>::epsilon() * std::max(first, second);
    if (!std::isfinite(second) || !(std::abs(second - first) <= bound))
        throw std::invalid_argument("cannot sample: the state changed while it was read, or is not finite");
}

// The second pass over chunk c for the targets target(j), j in [from, to),
// ascending and within the chunk: pick(j, i) gets the first index whose
// running total exceeds the target, always one of positive weight as read
// here. It reads on to the next mark and checks its sum there. Targets that
// rounding carries past the chunk's last weight get its last positive one.
template <class W, class T, class Pick>
void sweep_chunk(const Chunks &k, std::uint64_t c, W w, std::size_t from, std::size_t to, T target, Pick pick) {
    const std::uint64_t begin = k.begin(c), end = k.end(c);
    std::uint64_t i = begin, last = k.dim;
    double cum = k.before[c], sum = 0, wi = w(i);
    auto next = [&] {
        cum += wi;
        sum += wi;
        last = wi > 0 ? i : last;
        if (++i < end) wi = w(i);
    };
    std::size_t j = from;
    for (; j < to; ++j) {
        const double t = target(j);
        while (i < end && cum + wi <= t) next();
        if (i == end) break;
        pick(j, i);
    }
    // Index i was used (its weight decided a pick) unless the sweep ran off the end.
    const std::uint64_t marks = i == end ? k.marks_per : ((i - begin) >> kMarkBits) + 1;
    const std::uint64_t stop = std::min(end, begin + (marks << kMarkBits));
    while (i < stop) next();
    check_same_sum(stop == end ? k.sums[c] : k.marks[c * k.marks_per + marks - 1], sum, stop - begin);
    for (; j < to; ++j) pick(j, last);
}

// Values in [0, 1) sorted ascending (or the order of their indices): one
// counting pass over a grid of cells, then a small sort per cell. Linear for
// uniform draws, where a comparison sort of a million shots is the slowest
// step of sampling.
class UnitGrid {
public:
    explicit UnitGrid(std::span<const double> u)
        : u_(u), cells_(std::max<std::size_t>(1, u.size() / 4)), start_(cells_ + 1, 0) {
        for (double x : u) ++start_[cell(x) + 1];
        for (std::size_t c = 0; c < cells_; ++c) start_[c + 1] += start_[c];
    }
    std::vector<double> sorted_values() const {
        std::vector<double> out(u_.size());
        std::vector<std::size_t> pos(start_.begin(), start_.end() - 1);
        for (double x : u_) out[pos[cell(x)]++] = x;
        for (std::size_t c = 0; c < cells_; ++c) std::sort(out.begin() + start_[c], out.begin() + start_[c + 1]);
        return out;
    }
    std::vector<std::size_t> sorted_order() const {
        std::vector<std::size_t> out(u_.size());
        std::vector<std::size_t> pos(start_.begin(), start_.end() - 1);
        for (std::size_t i = 0; i < u_.size(); ++i) out[pos[cell(u_[i])]++] = i;
        for (std::size_t c = 0; c < cells_; ++c)
            std::sort(out.begin() + start_[c], out.begin() + start_[c + 1],
                      [&](std::size_t a, std::size_t b) { return u_[a] < u_[b]; });
        return out;
    }

private:
    // Monotone in x, so cells are in order of their values.
    std::size_t cell(double x) const {
        return std::min(cells_ - 1, static_cast<std::size_t>(x * static_cast<double>(cells_)));
    }
    std::span<const double> u_;
    std::size_t cells_;
    std::vector<std::size_t> start_;
};

// first[c] .. first[c + 1]: the sorted uniforms whose targets fall in chunk c;
// from first[count] on they are at or above the rounded total.
template <class U> std::vector<std::size_t> split_sorted(const Chunks &k, std::size_t n, U u) {
    std::vector<std::size_t> first(k.count + 1, n);
    std::size_t j = 0;
    for (std::uint64_t c = 0; c < k.count; ++c) {
        first[c] = j;
        while (j < n && u(j) * k.total < k.upto[c]) ++j;
    }
    first[k.count] = j;
    return first;
}

// Inverse-CDF sampling of one outcome per uniform, in the uniforms' order.
// The state is checked even for no uniforms, so zero shots refuse what one
// shot refuses.
template <class W> std::vector<std::uint64_t> sample_sweep(std::uint64_t dim, W w, std::span<const double> u) {
    check_uniforms(u);
    std::vector<std::uint64_t> out(u.size());
    const Chunks k = measure_chunks(dim, w);
    if (u.empty()) return out;
    const std::vector<std::size_t> order = UnitGrid(u).sorted_order();
    const std::vector<std::size_t> first = split_sorted(k, order.size(), [&](std::size_t j) { return u[order[j]]; });
    for (std::size_t j = first[k.count]; j < order.size(); ++j) out[order[j]] = k.last_all;
    parallel_for(k.count, [&](std::size_t c) {
        if (first[c] == first[c + 1]) return;
        sweep_chunk(
            k, c, w, first[c], first[c + 1], [&](std::size_t j) { return u[order[j]] * k.total; },
            [&](std::size_t j, std::uint64_t i) { out[order[j]] = i; });
    });
    return out;
}

// The same outcomes as sample_sweep, counted: ascending outcomes with their
// multiplicities, never one entry per shot beyond the sorted draws.
template <class W> Tally count_sweep(std::uint64_t dim, W w, std::span<const double> u) {
    check_uniforms(u);
    Tally t;
    const Chunks k = measure_chunks(dim, w);
    if (u.empty()) return t;
    auto add = [](Tally &to, std::uint64_t x, std::uint64_t n) {
        if (!to.outcomes.empty() && to.outcomes.back() == x) {
            to.counts.back() += n;
        } else {
            to.outcomes.push_back(x);
            to.counts.push_back(n);
        }
    };
    if (dim <= kFlatCountDim && dim <= u.size()) {
        // Few outcomes, many shots: a table of running totals (the sweep's own
        // sums) searched per shot, and one counter per outcome.
        std::vector<double> after(dim);
        std::vector<std::uint64_t> last(k.count);
        parallel_for(k.count, [&](std::size_t c) {
            double cum = k.before[c], sum = 0;
            std::uint64_t l = dim;
            for (std::uint64_t i = k.begin(c); i < k.end(c); ++i) {
                const double x = w(i);
                sum += x;
                l = x > 0 ? i : l;
                after[i] = cum += x;
            }
            check_same_sum(k.sums[c], sum, k.end(c) - k.begin(c));
            last[c] = l;
        });
        std::vector<std::uint64_t> counts(dim, 0);
        for (double x : u) {
            const double target = x * k.total;
            const std::uint64_t c = std::upper_bound(k.upto.begin(), k.upto.end(), target) - k.upto.begin();
            if (c == k.count) {
                ++counts[k.last_all];
                continue;
            }
            const auto lo = after.begin() + k.begin(c), hi = after.begin() + k.end(c);
            const auto it = std::upper_bound(lo, hi, target);
            ++counts[it != hi ? static_cast<std::uint64_t>(it - after.begin()) : last[c]];
        }
        for (std::uint64_t i = 0; i < dim; ++i)
            if (counts[i]) add(t, i, counts[i]);
        return t;
    }
    const std::vector<double> sorted = UnitGrid(u).sorted_values();
    const std::vector<std::size_t> first = split_sorted(k, sorted.size(), [&](std::size_t j) { return sorted[j]; });
    std::vector<Tally> part(k.count);
    parallel_for(k.count, [&](std::size_t c) {
        if (first[c] == first[c + 1]) return;
        Tally &p = part[c];
        sweep_chunk(
            k, c, w, first[c], first[c + 1], [&](std::size_t j) { return sorted[j] * k.total; },
            [&](std::size_t, std::uint64_t i) { add(p, i, 1); });
    });
    std::size_t distinct = 0;
    for (const Tally &p : part) distinct += p.outcomes.size();
    t.outcomes.reserve(distinct + 1);
    t.counts.reserve(distinct + 1);
    for (const Tally &p : part)
        for (std::size_t j = 0; j < p.outcomes.size(); ++j) add(t, p.outcomes[j], p.counts[j]);
    if (first[k.count] < sorted.size()) add(t, k.last_all, sorted.size() - first[k.count]);
    return t;
}

std::vector<double> draw_uniforms(std::size_t shots, const UniformSource &uniform) {
    if (!uniform) throw std::invalid_argument("uniform source is empty");
    std::vector<double> u(shots);
    for (double &x : u) x = uniform();
    return u;
}

} // namespace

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
        double *p = partial.data() + t * out;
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
    for (std::uint64_t &x : out) x = gather(x);
    return out;
}

std::vector<std::uint64_t> sample(ConstStateSpan state, std::size_t shots, const UniformSource &uniform) {
    qubit_count(state.size());
    const std::vector<double> u = draw_uniforms(shots, uniform);
    return sample(state, u);
}

std::vector<std::uint64_t> sample_qubits(ConstStateSpan state, std::span<const int> qubits, std::size_t shots,
                                         const UniformSource &uniform) {
    const int n = qubit_count(state.size());
    detail::check_qubit_list(qubits, n, "sample_qubits");
    const std::vector<double> u = draw_uniforms(shots, uniform);
    return sample_qubits(state, qubits, u);
}

Tally sample_counts(ConstStateSpan state, std::span<const double> uniforms) {
    qubit_count(state.size());
    return count_sweep(state.size(), [&](std::uint64_t i) { return weight(state[i]); }, uniforms);
}

std::vector<std::uint64_t> sample_distribution(std::span<const double> weights, std::span<const double> uniforms) {
    if (weights.empty()) throw std::invalid_argument("cannot sample from an empty distribution");
    for (double x : weights)
        if (!(x >= 0.0) || !std::isfinite(x)) throw std::invalid_argument("weights must be finite and non-negative");
    return sample_sweep(weights.size(), [&](std::uint64_t i) { return weights[i]; }, uniforms);
}

std::map<std::uint64_t, std::uint64_t> count_outcomes(std::span<const std::uint64_t> outcomes) {
    std::vector<std::uint64_t> sorted(outcomes.begin(), outcomes.end());
    std::sort(sorted.begin(), sorted.end());
    std::map<std::uint64_t, std::uint64_t> counts;
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i + 1;
        while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
        counts.emplace_hint(counts.end(), sorted[i], j - i);
        i = j;
    }
    return counts;
}

std::string to_bitstring(std::uint64_t index, int width) {
    if (width < 0 || width > 64) throw std::invalid_argument("bitstring width must be in [0, 64]");
    if (width < 64 && (index >> width) != 0)
        throw std::out_of_range("index " + std::to_string(index) + " does not fit in " + std::to_string(width) +
                                " bits");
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

} // namespace lumora::engine
