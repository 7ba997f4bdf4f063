#!/usr/bin/env bash
# Builds the service and runs it in the foreground. Its state (simulated
# registry, data, configuration and log folders) lives under $KESTROVA_ROOT,
# by default build/root. Stop it with Ctrl-C.
#
# On the first run scripts/setup-root.sh installs the client as its package
# would (scripts/install.sh: the service key with its folders, the log
# configuration, the registrations, the trusted script-signing certificates),
# with the build folder as the installation folder, and adds the demo's seeds
# (monitoring switched on, a power profile, a script-signing key).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target kestrovaqx KestrovaLaunch KestrovaSession kplat Jostlet QXExit kqxctl KestrovaStatus VrexProperties kpowercpl KestrovaQXTBNI kestrovaqxcant
export KESTROVA_ROOT="${KESTROVA_ROOT:-$PWD/build/root}"
scripts/setup-root.sh "$PWD/build/default"
config="$KESTROVA_ROOT/Data/Config"
program="$PWD/build/default/kestrovaqx/kestrovaqx"

echo "State root:    $KESTROVA_ROOT"
echo "Log:           $KESTROVA_ROOT/Logs/KestrovaQX.log"
echo "Event store:   $KESTROVA_ROOT/Data/EventStore.dat"
echo "Configuration: $config"
# The service control manager runs inside the program: the service's own path,
# with power events from `kplat sc ...` and `kplat power ac|battery`.
export KESTROVA_SCM_INPROCESS=1
exec "$program" "$@"
