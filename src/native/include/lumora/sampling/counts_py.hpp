// The Python-facing side of sampling/counts.hpp: a numpy sample array in,
// {bitstring: count} and {bitstring: probability} dictionaries out.
#pragma once
#include <lumora/sampling/counts.hpp>
#include <nanobind/nanobind.h>

namespace lumora::sampling {
namespace nb = nanobind;

struct CountDicts {
    nb::dict counts;        // bitstring -> int, ascending bitstrings
    nb::dict probabilities; // same keys -> count / shots (float)
};

// `samples`: a 2-D numpy array (any strides) of bool or integer dtype holding
// only 0 and 1, one row per shot. Raises TypeError for anything else and
// ValueError for other values; counting runs with the GIL released.
CountDicts count_samples(nb::handle samples, double shots);

} // namespace lumora::sampling
