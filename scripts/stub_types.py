"""Types the built modules do not carry, for scripts/gen_stubs.py.

Keys are qualified names (module, class, member); values are annotations written with builtins,
``typing`` names, classes of the same module, or dotted paths (``numpy.ndarray``,
``lumora.core.weavex.UnifiedCircuit``). ``Self`` is for builders that return their receiver.
tests/test_stubs.py holds every key to an existing member and checks the cheap ones against a
real call.
"""

# Return types of functions, methods and properties.
RETURNS = {}

# Types of instance attributes (a name listed here is declared even when no source sets it by name).
ATTRIBUTES = {}
