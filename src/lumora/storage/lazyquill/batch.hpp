// The Arrow table of a batch of metric rows (batch.cpp), for the flush of the
// module lumora.storage.lazyquill.
#pragma once
#include <lumora/runtime/runtime.hpp>

namespace lumora::lazyquill {

namespace nb = nanobind;

// The rows (dictionaries) as a pyarrow Table typed as pandas types them: built
// column by column where every value is a plain int, float, bool, str or None,
// else through a DataFrame. `pa` and `pd` are the pyarrow and pandas modules.
nb::object table_from_rows(nb::handle rows, nb::handle pa, nb::handle pd);

} // namespace lumora::lazyquill
