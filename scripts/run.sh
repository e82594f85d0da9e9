#!/usr/bin/env bash
# Builds and starts the host. Installs what is missing first (Debian 12, as root or with sudo).
# Without an X display the host runs on a private virtual display with a tray, until Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/release"

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVONO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target vono-host

if [ -z "${DISPLAY:-}" ]; then
  echo "run: no X display; starting the host on a private virtual display with a tray." >&2
  exec "$root/tests/env/desktop-env" --display single --tray --wm -- "$build/app/vono-host" "$@"
fi
exec "$build/app/vono-host" "$@"
