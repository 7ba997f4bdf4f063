#!/usr/bin/env bash
# Builds the service and the programs the demo uses, and runs the service in
# the foreground. Its state (simulated registry, data, configuration and log
# folders) lives under $KESTROVA_ROOT, by default build/root. Stop it with Ctrl-C.
#
# The build is one target (kestrova_demo) and is left out when no file of the
# source tree changed since the last one this script completed and every
# program is there (KESTROVA_REBUILD=1 builds anyway).
#
# On the first run scripts/setup-root.sh installs the client as its package
# would (scripts/install.sh: the service key with its folders, the log
# configuration, the registrations, the trusted script-signing certificates),
# with the build folder as the installation folder, and adds the demo's seeds
# (monitoring switched on, a power profile, a script-signing key).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build="$PWD/build/default"
stamp="$build/.kestrova-demo-built"
programs=(kestrovaqx/kestrovaqx kestrovaqx/KestrovaLaunch kestrovaqx/QXExit kestrovaqx/tools/kqxctl
          platform/tool/kplat kestrovaqxcant/kestrovaqxcant bin/KestrovaSession bin/libTembrixo.so bin/Jostlet
          bin/KestrovaStatus bin/KestrovaQXTBNI bin/kpowercpl bin/libVrexProperties.so bin/simapp
          bin/kestrova_testview bin/kplat-emptyfolder)
up_to_date() {
  [ "${KESTROVA_REBUILD:-0}" != 1 ] && [ -f "$stamp" ] || return 1
  local p
  for p in "${programs[@]}"; do [ -e "$build/$p" ] || return 1; done
  # A changed, added or removed file (a folder's time changes with its entries).
  [ -z "$(find . \( -path ./build -o -path ./.git \) -prune -o -newer "$stamp" -print -quit)" ]
}
if ! up_to_date; then
  # Taken before the build: what changes while it runs counts next time.
  mkdir -p "$build"
  touch "$stamp.next"
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$(nproc)" --target kestrova_demo
  mv "$stamp.next" "$stamp"
fi
export KESTROVA_ROOT="${KESTROVA_ROOT:-$PWD/build/root}"
scripts/setup-root.sh "$build"
config="$KESTROVA_ROOT/Data/Config"
program="$build/kestrovaqx/kestrovaqx"

echo "State root:    $KESTROVA_ROOT"
echo "Log:           $KESTROVA_ROOT/Logs/KestrovaQX.log"
echo "Event store:   $KESTROVA_ROOT/Data/EventStore.dat"
echo "Configuration: $config"
# The service control manager runs inside the program: the service's own path,
# with power events from `kplat sc ...` and `kplat power ac|battery`.
export KESTROVA_SCM_INPROCESS=1
exec "$program" "$@"
