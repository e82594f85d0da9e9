#!/usr/bin/env bash
# Runs the product on this machine, against a local stack: installs what is missing (Debian 12,
# with sudo), builds, starts vono-local-stack (relay, sign-in, identity service and the viewer
# page on 127.0.0.1:27800) and vono-host-local (the host built to use it), and says what to
# open. Ctrl+C stops everything it started.
#
#   ./scripts/run.sh [--port N] [host arguments...]      (or VONO_LOCAL_STACK_PORT=N)
#
# Run it as yourself: only the package installation uses sudo. Started with sudo, it installs as
# root and runs everything else as the user who called sudo; started by root itself (a fresh
# machine, CI), it runs as root.
#
# With an X display the host runs there: sign in from its onboarding window, in your browser.
# Without one it runs on a private desktop (Xvfb, window manager, tray, session bus, keyring);
# nobody sits at that desktop's browser, so the stack approves the sign-in itself and a scripted
# browser brings it back to the host. Either way, open the viewer page from your own browser and
# enter the pairing code to see and control the host's desktop.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/run"
port=${VONO_LOCAL_STACK_PORT:-27800}
host_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --port) [ $# -ge 2 ] || { echo "run: --port needs a number" >&2; exit 2; }; port=$2; shift 2 ;;
    --port=*) port=${1#--port=}; shift ;;
    *) host_args+=("$1"); shift ;;
  esac
done
if ! [[ $port =~ ^[0-9]+$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  echo "run: \"$port\" is no port number (1 to 65535)" >&2
  exit 2
fi
# The host (and the sign-in) find the stack on this port.
export VONO_LOCAL_STACK_PORT=$port

# Sockets of this machine whose own end is the port where the stack would listen (127.0.0.1, or
# every address): a listener, or a connection that got the port as its local end (Linux hands
# those out from 32768-60999). One line each, as `ss -Htanp` prints it. Connections that a closed
# program left to wind down (TIME-WAIT and the like, a previous run's among them) do not count:
# the stack listens with SO_REUSEADDR, which they do not stop.
port_holders() {
  command -v ss >/dev/null 2>&1 || return 0
  ss -Htanp exclude time-wait exclude fin-wait-1 exclude fin-wait-2 exclude closing exclude last-ack \
    "sport = :$port" 2>/dev/null | awk -v p=":$port" '
    { local = $4; if (local == "127.0.0.1" p || local == "0.0.0.0" p || local == "*" p || local == "[::]" p || local == "[::ffff:127.0.0.1]" p) print }'
}
port_in_use() {
  if command -v ss >/dev/null 2>&1; then
    [ -n "$(port_holders)" ]
  else
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null
  fi
}
# Says who holds the port (ss names the program when it may see it), and how, and how to pick
# another.
port_taken() {
  local holders listener holder
  holders=$(port_holders)
  listener=$(printf '%s\n' "$holders" | grep '^LISTEN' | head -n 1 || true)
  holder=$(printf '%s\n' "${listener:-$holders}" | head -n 1 \
    | sed -n 's/.*users:(("\([^"]*\)",pid=\([0-9]*\).*/\1 (pid \2)/p')
  if [ -n "$listener" ] || [ -z "$holders" ]; then
    echo "run: port $port on 127.0.0.1 is taken: another program${holder:+, $holder,} is listening there." >&2
  else
    echo "run: port $port on 127.0.0.1 is taken: a connection${holder:+ of $holder} holds it (nothing is listening there)." >&2
  fi
  echo "run: stop it, or pick another port: ./scripts/run.sh --port N (or VONO_LOCAL_STACK_PORT=N ./scripts/run.sh)" >&2
}
# Before installing and building, so a taken port is said at once.
if port_in_use; then
  port_taken
  exit 1
fi

# Root installs packages, nothing else: the host, the stack and the browser sign-in belong to the
# user whose desktop they serve (the browser refuses to run as root).
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  bash "$root/scripts/install-deps.sh"
  mkdir -p "$build"
  exec bash "$root/scripts/as-user.sh" "$SUDO_USER" "$build" -- bash "$root/scripts/run.sh" --port "$port" "${host_args[@]}"
fi

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVONO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target vono-local-stack vono-host-local vono-scripted-browser vono-local-sign-in

stack_bin="$build/tools/local-stack/vono-local-stack"
host_bin="$build/app/vono-host-local"
logs=$(mktemp -d "${TMPDIR:-/tmp}/vono-run.XXXXXX")
pids=()

restore_handler=:
stop_all() {
  trap - EXIT INT TERM
  eval "$restore_handler"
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
  # Only the run's own scripted browser, which gets the same secret, is signed in without the
  # Allow page: any other program that asks the stack gets the page.
  VONO_SIGN_IN_APPROVAL=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
  export VONO_SIGN_IN_APPROVAL
  approve=(--approve-sign-in)
fi
# The stack keeps its log under 1 MiB (the older part in stack.log.1): it may run for days. What
# it issued (sessions, devices) stays in the run folder, so a host signed in at an earlier run
# stays signed in and keeps its code.
"$stack_bin" --port "$port" "${approve[@]}" --log "$logs/stack.log" --state "$build/local-stack.json" \
  2>"$logs/stack.err" &
pids+=($!)
for _ in $(seq 50); do
  grep -q "vono-local-stack on" "$logs/stack.log" 2>/dev/null && break
  if ! kill -0 "${pids[0]}" 2>/dev/null; then
    status=0
    wait "${pids[0]}" || status=$?
    if [ "$status" -eq 3 ]; then port_taken; else cat "$logs/stack.err" >&2; fi
    exit 1
  fi
  sleep 0.1
done

if [ -n "${DISPLAY:-}" ]; then
  # The sign-in's redirect comes back through the vevezidu: handler: this build's host, for
  # this run only. When it stops, the entry goes and the previous default handler (an installed
  # host's, say) is the default again.
  bash "$root/scripts/link-handler.sh" register "$host_bin" "$port" "$build"
  restore_handler='bash "$root/scripts/link-handler.sh" unregister "$build"'
  "$host_bin" "${host_args[@]}" >"$logs/host.log" 2>&1 &
  pids+=($!)
  echo "Sign in from the host's window (its onboarding, or the tray icon's menu): it opens the local sign-in page in your browser."
else
  echo "run: no X display; the host runs on a private desktop that the viewer page shows." >&2
  cat >"$logs/desktop.sh" <<SCRIPT
set -e
"$build/tools/local-stack/vono-local-sign-in" "$host_bin"
unset VONO_SIGN_IN_APPROVAL
exec "$host_bin" "\$@"
SCRIPT
  "$root/tests/env/desktop-env" --display single --tray --wm --keyring -- bash "$logs/desktop.sh" "${host_args[@]}" \
    >"$logs/host.log" 2>&1 &
  pids+=($!)
fi

# The stack prints each device the host registers, with its pairing code (and other lines that
# name codes, such as one a viewer typed that matches no device).
code=""
for _ in $(seq 600); do
  code=$(sed -n 's/^[0-9:.]* device registered: ".*", pairing code \([0-9A-Z]\{4\}-[0-9A-Z]\{4\}\) (relay id .*)$/\1/p' \
    "$logs/stack.log" | tail -n 1)
  [ -n "$code" ] && break
  kill -0 "${pids[1]}" 2>/dev/null || { echo "run: the host stopped:" >&2; cat "$logs/host.log" >&2; exit 1; }
  sleep 0.5
done
if [ -z "$code" ]; then
  echo "run: the host has not registered yet; sign in from its window (its onboarding, or the tray icon's menu)." >&2
else
  echo "Open http://127.0.0.1:$port/ and enter the pairing code $code"
fi
echo "(Ctrl+C stops the host and the stack; their output: $logs)"
wait "${pids[1]}"
