#!/usr/bin/env bash
# Set-up on a fresh machine, build, and run the quickstart.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$LUMORA_ROOT"
python examples/quickstart.py
