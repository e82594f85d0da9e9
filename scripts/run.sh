#!/usr/bin/env bash
# Runs the product on this machine, against a local stack: installs what is missing (Debian 12,
# as root or with sudo), builds, starts vono-local-stack (relay, sign-in, identity service and
# the viewer page on 127.0.0.1:47800) and vono-host-local (the host built to use it), and says
# what to open. Ctrl+C stops everything it started.
#
# With an X display the host runs there: sign in from its onboarding window, in your browser.
# Without one it runs on a private desktop (Xvfb, window manager, tray, session bus, keyring);
# nobody sits at that desktop's browser, so the stack approves the sign-in itself and a scripted
# browser brings it back to the host. Either way, open the viewer page from your own browser and
# enter the pairing code to see and control the host's desktop.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/run"
port=47800

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVONO_BUILD_TESTS=OFF \
  -DVONO_LOCAL_STACK_ORIGIN="http://127.0.0.1:$port" >/dev/null
cmake --build "$build" --target vono-local-stack vono-host-local vono-scripted-browser vono-local-sign-in

stack_bin="$build/tools/local-stack/vono-local-stack"
host_bin="$build/app/vono-host-local"
logs=$(mktemp -d "${TMPDIR:-/tmp}/vono-run.XXXXXX")
pids=()

restore_handler=:
stop_all() {
  trap - EXIT INT TERM
  $restore_handler
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$logs"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

if [ -n "${DISPLAY:-}" ]; then
  approve=()
else
  approve=(--approve-sign-in)
fi
"$stack_bin" --port "$port" "${approve[@]}" >"$logs/stack.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  grep -q "^vono-local-stack on" "$logs/stack.log" 2>/dev/null && break
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$logs/stack.log" >&2; exit 1; }
  sleep 0.1
done

if [ -n "${DISPLAY:-}" ]; then
  # The sign-in's redirect comes back through the vevezidu: handler: this build's host, for
  # this run only. When it stops, the entry goes and the previous default handler (an installed
  # host's, say) is the default again.
  apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
  handler=com.vevezidu.vonohost.local.desktop
  previous_handler=$(xdg-mime query default x-scheme-handler/vevezidu 2>/dev/null || true)
  restore_vevezidu_handler() {
    local list="${XDG_CONFIG_HOME:-$HOME/.config}/mimeapps.list"
    rm -f "$apps/$handler"
    if [ -n "$previous_handler" ] && [ "$previous_handler" != "$handler" ]; then
      xdg-mime default "$previous_handler" x-scheme-handler/vevezidu 2>/dev/null || true
    elif [ -f "$list" ]; then
      sed -i "/^x-scheme-handler\/vevezidu=$handler;\?\$/d" "$list"
    fi
    command -v update-desktop-database >/dev/null && update-desktop-database -q "$apps" 2>/dev/null || true
  }
  restore_handler=restore_vevezidu_handler
  mkdir -p "$apps"
  cat >"$apps/$handler" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Vono Host (local stack)
Exec="$host_bin" %u
NoDisplay=true
MimeType=x-scheme-handler/vevezidu;
DESKTOP
  xdg-mime default "$handler" x-scheme-handler/vevezidu 2>/dev/null || true
  "$host_bin" "$@" >"$logs/host.log" 2>&1 &
  pids+=($!)
  echo "Sign in from the host's onboarding window: it opens the local sign-in page in your browser."
else
  echo "run: no X display; the host runs on a private desktop that the viewer page shows." >&2
  cat >"$logs/desktop.sh" <<SCRIPT
set -e
"$build/tools/local-stack/vono-local-sign-in" "$host_bin"
exec "$host_bin" "\$@"
SCRIPT
  "$root/tests/env/desktop-env" --display single --tray --wm --keyring -- bash "$logs/desktop.sh" "$@" \
    >"$logs/host.log" 2>&1 &
  pids+=($!)
fi

# The stack prints each device the host registers, with its pairing code.
code=""
for _ in $(seq 600); do
  code=$(sed -n 's/.*pairing code \([0-9A-Z]\{4\}-[0-9A-Z]\{4\}\).*/\1/p' "$logs/stack.log" | tail -n 1)
  [ -n "$code" ] && break
  kill -0 "${pids[1]}" 2>/dev/null || { echo "run: the host stopped:" >&2; cat "$logs/host.log" >&2; exit 1; }
  sleep 0.5
done
if [ -z "$code" ]; then
  echo "run: the host has not registered yet; sign in from its onboarding window." >&2
else
  echo "Open http://127.0.0.1:$port/ and enter the pairing code $code"
fi
echo "(Ctrl+C stops the host and the stack; their output: $logs)"
wait "${pids[1]}"
