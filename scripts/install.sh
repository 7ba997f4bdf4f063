#!/usr/bin/env bash
# What the client's Debian package would run when it is installed, done on the
# simulated machine of $KESTROVA_ROOT only: no file in /etc or /usr and no systemd
# unit is touched. The folder given stands as the installation folder (a build
# folder: the programs are found where the build puts them). Running it again
# leaves the same state.
#
# First, as prerm would: the installer action that stops the running client.
# Then, as postinst would: the service key with its folders and configuration
# source, the state folders and the log configurations of the service and of
# the session's programs, the removal of an older version's settings, the
# registrations of the service, of the session agent (when it is built) with its
# launch identity, and of the power property page (when it is built), and the
# trust in the script-signing certificates of <installation folder>/certs (when
# there is such a folder).
#
#   scripts/install.sh <installation folder>
set -euo pipefail
cd "$(dirname "$0")/.."
install_dir="$(cd "${1:?usage: scripts/install.sh <installation folder>}" && pwd)"
: "${KESTROVA_ROOT:?KESTROVA_ROOT names the state root}"
mkdir -p "$KESTROVA_ROOT"
chmod 711 "$KESTROVA_ROOT"

kplat="$install_dir/platform/tool/kplat"
actions="$install_dir/kestrovaqxcant/kestrovaqxcant"
service="$install_dir/kestrovaqx/kestrovaqx"
agent="$install_dir/bin/KestrovaSession"
page="$install_dir/bin/libVrexProperties.so"
key='HKLM\Software\Quorlan\KestrovaQX'
for program in "$kplat" "$actions" "$service"; do
  [ -x "$program" ] || { echo "install.sh: $program is not built" >&2; exit 1; }
done

# prerm
"$actions" CAStopClientProcesses

# postinst
"$kplat" reg add "$key" /v InstallDir /d "$install_dir" /f >/dev/null
"$kplat" reg add "$key" /v DataDir /d "$KESTROVA_ROOT/Data/" /f >/dev/null
"$kplat" reg add "$key" /v LogDir /d "$KESTROVA_ROOT/Logs/" /f >/dev/null
# The configuration comes from the server (1: the local config*.xml files); an
# administrator's choice is kept.
if ! "$kplat" reg query "$key" /v ConfigSource >/dev/null 2>&1; then
  "$kplat" reg add "$key" /v ConfigSource /t REG_DWORD /d 0 >/dev/null
fi
config="$KESTROVA_ROOT/Data/Config"
mkdir -p "$config"
chmod 711 "$KESTROVA_ROOT/Data" "$config"
if [ ! -e "$config/KestrovaQXLog.properties" ]; then
  install -m 600 kestrovaqx/KestrovaQXLog.properties "$config/KestrovaQXLog.properties"
fi
# The session's programs (the agent, the notification-area program, the
# property page) read theirs as their users: root's, readable by all.
if [ ! -e "$config/KestrovaSessionLog.properties" ]; then
  install -m 644 kestrovasession/KestrovaSessionLog.properties "$config/KestrovaSessionLog.properties"
fi

"$actions" CARemoveRegistry

# Registered again only when the service's COM class is missing, so a second run
# changes nothing.
if ! "$kplat" reg query 'HKCR\AppID\{344AD753-6BAF-4EE2-9FF5-CDE4A77913CA}' /v LocalService >/dev/null 2>&1 ||
   ! "$kplat" reg query 'HKCR\CLSID\{5767E7D3-B36D-461A-BF12-E0B2A9CCE754}' /v AppID >/dev/null 2>&1; then
  "$service" -RegServer
fi

if [ -x "$agent" ]; then
  "$agent" -RegServer
else
  echo "The session agent is not built ($agent): it is not registered."
fi
# The agent's launch identity, once its AppID key is there.
if "$kplat" reg query 'HKCR\AppID\{A6405C1F-3362-427B-9D0C-14A4E558CF03}' >/dev/null 2>&1; then
  "$actions" CADcomPermRunAs
else
  echo "The session agent's AppID key is missing: CADcomPermRunAs is left out."
fi

# The power property page, which kpowercpl (the Power Options sheet) shows.
if [ -f "$page" ] &&
   ! "$kplat" reg query 'HKCR\CLSID\{3AAC46A2-0DD1-45E9-9660-2B2F8CC64D51}\InProcServer32' /v ThreadingModel >/dev/null 2>&1; then
  "$kplat" regsvr32 "$page" >/dev/null
fi

if [ -d "$install_dir/certs" ]; then
  "$actions" CAInstallCert "$install_dir/certs"
else
  echo "No certificate folder $install_dir/certs: no script signer is trusted."
fi
