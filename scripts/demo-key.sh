#!/usr/bin/env bash
# The demo's script-signing key, made once per build folder: the private key
# <build>/demo-signing.pem (0600; sign scripts with `kplat script sign`) and its
# certificate <build>/certs/demo-signing.cer, which scripts/install.sh trusts as a
# package's certificates are trusted (CAInstallCert).
#
#   scripts/demo-key.sh <build folder>
set -euo pipefail
build="$(cd "${1:?usage: scripts/demo-key.sh <build folder>}" && pwd)"
kplat="$build/platform/tool/kplat"
# Several set-ups may share the build folder at once (tests): one makes the key.
exec 9>"$build/.demo-signing.lock"
flock 9
if [ ! -f "$build/certs/demo-signing.cer" ]; then
  mkdir -p "$build/certs"
  chmod 755 "$build/certs"
  rm -f "$build/demo-signing.pem"
  "$kplat" script keygen "$build/demo-signing.pem" >/dev/null
  "$kplat" script cert "$build/demo-signing.pem" "$build/certs/demo-signing.cer" >/dev/null
fi
