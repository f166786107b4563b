// JSON text exactly as the interpreter's json.dumps(obj, indent=N) writes it
// (ensure_ascii, allow_nan, ", "/": " separators, insertion order), without
// going through its pure-Python indenting encoder.
#pragma once
#include <nanobind/nanobind.h>

namespace lumora::rt {
namespace nb = nanobind;

// Raises the interpreter's TypeError for unserialisable values and ValueError
// for circular references, with json's own messages.
nb::str json_dumps(nb::handle obj, int indent);

} // namespace lumora::rt
