#pragma once
// Umbrella header of the lumora state-vector engine.
#include "lumora/engine/batch.hpp"
#include "lumora/engine/circuit.hpp"
#include "lumora/engine/density.hpp"
#include "lumora/engine/measure.hpp"
#include "lumora/engine/noise.hpp"
#include "lumora/engine/observables.hpp"
#include "lumora/engine/parallel.hpp"
#include "lumora/engine/simulator.hpp"
#include "lumora/engine/types.hpp"
#include "lumora/engine/stop.hpp"
