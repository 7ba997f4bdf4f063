#!/usr/bin/env bash
# The demo's machine in the state root $KESTROVA_ROOT (run.sh calls it before each
# run; tests call it on a fresh root). The first time, what the package's
# installation does (scripts/install.sh, the build folder given standing as the
# installation folder, so the Task Scheduler finds its trigger program in its
# bin/), with the demo's own seeds: the machine's locale, a script-signing key
# whose certificate the installation trusts (scripts/demo-key.sh), monitoring
# switched on, a power profile, and simapp's editor protected by a signed save
# script and its signed restore script. Later runs
# register again only what a root of an older build lacks.
#
#   scripts/setup-root.sh <build folder>
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:?usage: scripts/setup-root.sh <build folder>}"
: "${KESTROVA_ROOT:?KESTROVA_ROOT names the state root}"
mkdir -p "$KESTROVA_ROOT"
chmod 711 "$KESTROVA_ROOT"

# The machine's locale, there before any program runs here, as every installed
# Windows has one: English (United States). The session's programs are started
# without LANG and take theirs from here; without it each of them, at every
# start, warns that the machine has none.
international="$KESTROVA_ROOT/International"
if [ ! -e "$international/Locale" ]; then
  mkdir -p "$international"
  chmod 755 "$international"
  locale_file="$(mktemp "$international/.Locale.XXXXXX")"
  printf '1033\n' > "$locale_file"
  chmod 644 "$locale_file"
  mv "$locale_file" "$international/Locale"
fi

program="$build/kestrovaqx/kestrovaqx"
kplat="$build/platform/tool/kplat"
key='HKLM\Software\Quorlan\KestrovaQX'

# A power profile to show a power action: it is enforced, and its scheme (which
# the service makes active) sends an idle machine to standby after one minute,
# the service's idle sleep timer asking for it (no idle margin, no busy
# thresholds). The argument goes after the description: the demo's profile shows
# the notification-area icon in every session.
demo_profile() {
  local days="" timer profile
  for d in Monday Tuesday Wednesday Thursday Friday Saturday Sunday; do days+="<DayOfWeek>$d</DayOfWeek>"; done
  timer="<SleepTimer><Enabled>true</Enabled><IdleThreshold>0</IdleThreshold><CPUBusyThreshold>0</CPUBusyThreshold>"
  timer+="<DiskBusyThreshold>0</DiskBusyThreshold><NetworkBusyThreshold>0</NetworkBusyThreshold>"
  timer+="<MessageDisplayMinutes>1</MessageDisplayMinutes></SleepTimer>"
  profile="<ClientConfiguration><Brindle><ID>1</ID><Enforce>true</Enforce><Description>Demo</Description>$1<Schemes>"
  profile+="<Scheme Name=\"Demo\"><Guid>6b1e5d2a-4c3f-4e8a-9d7b-2f0a1c3e5b7d</Guid><PluggedIn><StandbyAfter>1</StandbyAfter></PluggedIn>"
  profile+="<Batteries><StandbyAfter>1</StandbyAfter></Batteries>$timer</Scheme></Schemes>"
  profile+="<ScheduleTasks><ScheduleTask><When><TimeOfDay>00:00:00</TimeOfDay><DaysOfWeek>$days</DaysOfWeek></When>"
  profile+="<Action><SetScheme><SchemeName>Demo</SchemeName></SetScheme></Action></ScheduleTask></ScheduleTasks>"
  profile+="</Brindle></ClientConfiguration>"
  printf '%s' "$profile"
}
# simapp's editor is a protected application: before a standby the session's
# agent runs the save script, which saves the editor's text into the user's
# document store and ends the editor; the restore script is the one the agent
# runs when that document is asked for again. The argument goes in the
# application's entry: the restore script (an older build seeded none).
demo_policy() {
  local policy
  policy="<ClientConfiguration><AppProtection><ID>1</ID><Enforce>true</Enforce><Applications>"
  policy+="<Application Name=\"Editor\"><Action>RunScript</Action><SaveScript>save-editor.vbs</SaveScript>"
  policy+="<SaveScriptLanguage>VisualBasic</SaveScriptLanguage>$1<NetworkOrLocal>Local</NetworkOrLocal>"
  policy+="<ProtectedTransitions><ProtectedTransition>Sleep</ProtectedTransition></ProtectedTransitions>"
  policy+="<ReportProtectionEvents>True</ReportProtectionEvents>"
  policy+="<ExecutableImages><Name>simapp</Name></ExecutableImages></Application></Applications>"
  policy+="</AppProtection></ClientConfiguration>"
  printf '%s' "$policy"
}
restore_entry="<RestoreScript>restore-editor.vbs</RestoreScript><RestoreScriptLanguage>VisualBasic</RestoreScriptLanguage>"
# Puts a script of the scripts/ folder, signed with the demo key (kept in the
# build folder, outside the state root, and trusted by install.sh), into the
# scripts folder under the given name, in the file named by the hash of that
# name, where the configuration manager keeps the scripts a server sends.
install_demo_script() {
  local source="$1" name="$2" scripts_dir="$KESTROVA_ROOT/Data/Config/Scripts" work digest hashed="" i
  mkdir -p "$scripts_dir"
  chmod 711 "$KESTROVA_ROOT/Data" "$KESTROVA_ROOT/Data/Config"
  chmod 755 "$scripts_dir"
  work="$(mktemp -d)"
  cp "$source" "$work/$name"
  "$kplat" script sign "$build/demo-signing.pem" "$work/$name" >/dev/null
  # The file name is the SHA-1 of the name's UTF-16LE bytes, each byte in hex
  # without a leading zero (CCryptoHelper::HashString).
  digest="$(printf '%s' "$name" | iconv -f UTF-8 -t UTF-16LE | sha1sum | cut -c1-40)"
  for ((i = 0; i < 40; i += 2)); do hashed+="$(printf '%x' "0x${digest:i:2}")"; done
  install -m 644 "$work/$name" "$scripts_dir/$hashed"
  rm -rf "$work"
}
if ! "$kplat" reg query "$key" /v InstallDir >/dev/null 2>&1; then
  scripts/demo-key.sh "$build"
  scripts/install.sh "$build"
  # Until a server sends its settings, the legacy monitoring settings switch
  # monitoring on, so the event store records what happens.
  "$kplat" reg add "$key\MonitorSettings" /v MonitorId /t REG_DWORD /d 1 >/dev/null
  "$kplat" reg add "$key\MonitorSettings" /v Enabled /t REG_DWORD /d 1 >/dev/null
  "$kplat" reg add "$key\MonitorSettings" /v EnableUserActivity /t REG_DWORD /d 1 >/dev/null
  "$kplat" reg add "$key\Profile" /v BrindleXML /d "$(demo_profile '<ShowTaskBarIcon>true</ShowTaskBarIcon>')" >/dev/null
  install_demo_script scripts/demo-save-editor.vbs save-editor.vbs
  install_demo_script scripts/demo-restore-editor.vbs restore-editor.vbs
  "$kplat" reg add "$key\AppProtSettings" /v PolicyXML /d "$(demo_policy "$restore_entry")" >/dev/null
fi
# What a root of an older build may lack.
config="$KESTROVA_ROOT/Data/Config"
mkdir -p "$config"
chmod 711 "$KESTROVA_ROOT/Data" "$config"
if [ ! -e "$config/KestrovaQXLog.properties" ]; then
  install -m 600 kestrovaqx/KestrovaQXLog.properties "$config/KestrovaQXLog.properties"
fi
if [ ! -e "$config/KestrovaSessionLog.properties" ]; then
  install -m 644 kestrovasession/KestrovaSessionLog.properties "$config/KestrovaSessionLog.properties"
fi
# The demo's profile as an older build seeded it, without the icon: the same
# with it. A profile changed since is left as it is.
if [ "$("$kplat" reg query "$key\Profile" /v BrindleXML 2>/dev/null | sed -n 's/^ *BrindleXML *REG_SZ *//p')" = "$(demo_profile '')" ]; then
  "$kplat" reg add "$key\Profile" /v BrindleXML /d "$(demo_profile '<ShowTaskBarIcon>true</ShowTaskBarIcon>')" /f >/dev/null
fi
# The demo's protection as an older build seeded it, without the restore
# script: the same with it. A policy changed since is left as it is.
if [ "$("$kplat" reg query "$key\AppProtSettings" /v PolicyXML 2>/dev/null | sed -n 's/^ *PolicyXML *REG_SZ *//p')" = "$(demo_policy '')" ]; then
  install_demo_script scripts/demo-restore-editor.vbs restore-editor.vbs
  "$kplat" reg add "$key\AppProtSettings" /v PolicyXML /d "$(demo_policy "$restore_entry")" /f >/dev/null
fi
# Registered again when the service's COM class is missing (a state root of an older build).
if ! "$kplat" reg query 'HKCR\AppID\{344AD753-6BAF-4EE2-9FF5-CDE4A77913CA}' /v LocalService >/dev/null 2>&1 ||
   ! "$kplat" reg query 'HKCR\CLSID\{5767E7D3-B36D-461A-BF12-E0B2A9CCE754}' /v AppID >/dev/null 2>&1; then
  "$program" -RegServer
fi

# The session agent, which the service's launcher starts in each user session.
agent="$build/bin/KestrovaSession"
if [ -x "$agent" ] &&
   ! "$kplat" reg query 'HKCR\CLSID\{E2E7AC6D-D443-4EB6-912A-864D0B929E43}\LocalServer32' >/dev/null 2>&1; then
  "$agent" -RegServer
fi

# The power property page, which kpowercpl (the Power Options sheet) shows.
page="$build/bin/libVrexProperties.so"
if [ -f "$page" ] &&
   ! "$kplat" reg query 'HKCR\CLSID\{3AAC46A2-0DD1-45E9-9660-2B2F8CC64D51}\InProcServer32' /v ThreadingModel >/dev/null 2>&1; then
  "$kplat" regsvr32 "$page" >/dev/null
fi
