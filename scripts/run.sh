#!/usr/bin/env bash
# Builds the service and runs it in the foreground. Its state (simulated
# registry, data, configuration and log folders) lives under $KESTROVA_ROOT,
# by default build/root. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target kestrovaqx
export KESTROVA_ROOT="${KESTROVA_ROOT:-$PWD/build/root}"
mkdir -p "$KESTROVA_ROOT"
echo "State root: $KESTROVA_ROOT"
exec build/default/kestrovaqx/kestrovaqx "$@"
