#!/usr/bin/env bash
# Developer loop in the active Python environment, without an editable install:
# builds into build/<name> (assertions on), stages an importable tree in
# build/<name>/stage and runs pytest against it.
#   bash scripts/dev.sh <name> [pytest args...]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
name=${1:-dev}
shift || true
B="$ROOT/build/$name"
mkdir -p "$ROOT/build"
if [ ! -f "$B/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMORA_ASSERTIONS=ON \
        -DPython_EXECUTABLE="$(command -v python)" > "$B.configure.log"
fi
cmake --build "$B"
rm -rf "$B/stage"
mkdir -p "$B/stage"
(cd "$ROOT/src" && find lumora \( -name '*.py' -o -name '*.pyi' -o -name py.typed \) -exec install -D -m 644 {} "$B/stage/{}" \;)
cmake --install "$B" --prefix "$B/stage" > /dev/null
if [ -f "$B/CTestTestfile.cmake" ]; then ctest --test-dir "$B" --output-on-failure -Q || ctest --test-dir "$B" --output-on-failure; fi
cd "$ROOT"
# An editable install in the same environment (scripts/test.sh makes one) puts an import
# hook ahead of PYTHONPATH: turn it off, then make sure the staged build is what imports.
SKBUILD_EDITABLE_SKIP=$(python -c "import sys; print(':'.join(f.path for f in sys.meta_path if type(f).__name__.startswith('ScikitBuild') and getattr(f, 'path', None)))")
export SKBUILD_EDITABLE_SKIP
got=$(cd /tmp && PYTHONPATH="$B/stage" python -c "import lumora, os; print(os.path.dirname(os.path.dirname(lumora.__file__)))")
if [ "$got" != "$B/stage" ]; then
    echo "dev.sh: lumora imports from $got, not from $B/stage" >&2
    exit 1
fi
PYTHONPATH="$B/stage" python -m pytest -q -p no:cacheprovider "$@"
