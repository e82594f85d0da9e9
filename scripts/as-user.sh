#!/usr/bin/env bash
# Runs a command as <user>, from root: what run.sh and test.sh do after sudo installed the
# packages, so that nothing else runs as root. Carries over what the user's desktop session needs
# (display, X authority, session bus, runtime folder) and first hands back the given folders
# (build folders an earlier run as root made) to the user.
#
#   as-user.sh <user> [folder...] -- <command...>
set -euo pipefail
user=$1
shift
folders=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  folders+=("$1")
  shift
done
[ $# -gt 0 ] && shift

uid=$(id -u "$user")
gid=$(id -g "$user")
home=$(getent passwd "$user" | cut -d: -f6)
for folder in "${folders[@]}"; do
  if [ -e "$folder" ] && [ -n "$(find "$folder" ! -uid "$uid" -print -quit)" ]; then
    chown -R "$uid:$gid" "$folder"
  fi
done

# A plain PATH: root's may name folders of root's own.
vars=(PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin HOME="$home" USER="$user" LOGNAME="$user")
for name in DISPLAY XAUTHORITY WAYLAND_DISPLAY LANG LC_ALL TERM CI TMPDIR CMAKE_BUILD_PARALLEL_LEVEL VONO_LOCAL_STACK_PORT; do
  if [ -n "${!name:-}" ]; then
    vars+=("$name=${!name}")
  fi
done
runtime=/run/user/$uid
if [ -d "$runtime" ]; then
  vars+=(XDG_RUNTIME_DIR="$runtime")
  if [ -S "$runtime/bus" ]; then
    vars+=(DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus")
  fi
fi
exec runuser -u "$user" -- env -i "${vars[@]}" "$@"
