#!/usr/bin/env bash
# Sourced by the other scripts: creates (or reuses) the Python environment and
# builds lumora into it as an editable install.
#   LUMORA_VENV      environment folder (default: a cache folder keyed by requirements.txt)
#   LUMORA_BUILD     "test" (bounds assertions, C++ tests) or "release" (default)
#   XDG_CACHE_HOME   the cache root of every environment (default ~/.cache)
# `source scripts/env.sh` in an interactive bash also activates the environment in that shell.
if [[ "${BASH_SOURCE[0]}" != "$0" && $- == *i* ]]; then
    # The set-up runs in a child shell, so that its strict options and any failure stay there.
    if _lumora_venv=$(LUMORA_PRINT_VENV=1 bash "${BASH_SOURCE[0]}"); then
        source "$_lumora_venv/bin/activate"
        echo "== environment $_lumora_venv is active (deactivate to leave it)"
    fi
    unset _lumora_venv
    return
fi
set -euo pipefail
# Only the environment's path on standard output: the rest goes to standard error.
if [ -n "${LUMORA_PRINT_VENV:-}" ]; then exec 3>&1 1>&2; fi
LUMORA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PYTHON=${PYTHON:-python3}
req_hash=$("$PYTHON" -c "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest()[:16])" "$LUMORA_ROOT/requirements.txt")
LUMORA_VENV=${LUMORA_VENV:-${XDG_CACHE_HOME:-$HOME/.cache}/lumora/venv-$req_hash}

if [ ! -f "$LUMORA_VENV/.complete" ]; then
    echo "== creating environment $LUMORA_VENV"
    rm -rf "$LUMORA_VENV"
    "$PYTHON" -m venv "$LUMORA_VENV"
    "$LUMORA_VENV/bin/python" -m pip install -q --upgrade pip
    "$LUMORA_VENV/bin/python" -m pip install -q -r "$LUMORA_ROOT/requirements.txt"
    touch "$LUMORA_VENV/.complete"
fi
# zarr 2 for the checkpoint tests: installed beside the main environment into a
# folder that the tests put in front of it in a subprocess, cached the same way.
z2_hash=$("$PYTHON" -c "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest()[:16])" "$LUMORA_ROOT/requirements-zarr2.txt")
LUMORA_ZARR2=${LUMORA_ZARR2:-$(dirname "$LUMORA_VENV")/zarr2-$z2_hash}
if [ ! -f "$LUMORA_ZARR2/.complete" ]; then
    echo "== creating zarr 2 environment $LUMORA_ZARR2"
    rm -rf "$LUMORA_ZARR2"
    "$LUMORA_VENV/bin/python" -m pip install -q --no-deps --target "$LUMORA_ZARR2" -r "$LUMORA_ROOT/requirements-zarr2.txt"
    touch "$LUMORA_ZARR2/.complete"
fi
export LUMORA_ZARR2
export PATH="$LUMORA_VENV/bin:$PATH"
export VIRTUAL_ENV="$LUMORA_VENV"

LUMORA_BUILD=${LUMORA_BUILD:-release}
if [ "$LUMORA_BUILD" = test ]; then
    build_flags=(-Cbuild-dir=build/test -Ccmake.define.LUMORA_ASSERTIONS=ON -Ccmake.define.BUILD_TESTING=ON)
else
    build_flags=(-Cbuild-dir=build/release -Ccmake.define.BUILD_TESTING=OFF)
fi
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
echo "== building lumora ($LUMORA_BUILD)"
(cd "$LUMORA_ROOT" && python -m pip install -q --no-build-isolation --no-deps -e . "${build_flags[@]}")
if [ -n "${LUMORA_PRINT_VENV:-}" ]; then echo "$LUMORA_VENV" >&3; fi
