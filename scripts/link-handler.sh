#!/usr/bin/env bash
# Makes a host built here the desktop's handler of vevezidu: links (the sign-in's redirect comes
# back through one), and gives the previous handler back afterwards. run.sh uses it for its run.
#
#   link-handler.sh register <host program> <stack port> <folder>
#   link-handler.sh unregister <folder>
#
# The entry starts a small launcher in <folder> that sets the stack's port: every opener must be
# able to run the entry's Exec line, and xdg-open on a desktop it does not recognise (a bare
# window manager: its generic mode) splits that line at blanks and keeps quotes, so the line is a
# path without blanks or quotes and %u, nothing else. When <folder> has such characters in its
# path, the launcher goes to $XDG_RUNTIME_DIR instead.
set -euo pipefail

apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
entry_id=com.vevezidu.vonohost.local.desktop
scheme=x-scheme-handler/vevezidu

plain() { [[ $1 =~ ^[A-Za-z0-9_./+-]+$ ]]; }

# Single quotes for sh, the quotes inside written as '\''.
sh_quoted() { printf "'%s'" "${1//\'/\'\\\'\'}"; }

refresh() {
  command -v update-desktop-database >/dev/null && update-desktop-database -q "$apps" 2>/dev/null || true
}

register() {
  local host=$1 port=$2 folder=$3 launcher exec
  [[ $port =~ ^[0-9]+$ ]] || { echo "link-handler: \"$port\" is no port number" >&2; exit 2; }
  mkdir -p "$folder" "$apps"
  launcher=$folder/vono-host-link
  if ! plain "$launcher" && [ -n "${XDG_RUNTIME_DIR:-}" ] && plain "$XDG_RUNTIME_DIR"; then
    launcher=$XDG_RUNTIME_DIR/vono-host-local/vono-host-link
    mkdir -p -m 700 "${launcher%/*}"
  fi
  printf '#!/bin/sh\n# Opens vevezidu: links with the host a run command built, on its stack'"'"'s port.\nVONO_LOCAL_STACK_PORT=%s exec %s "$@"\n' \
    "$port" "$(sh_quoted "$host")" >"$launcher"
  chmod 700 "$launcher"
  printf '%s\n' "$launcher" >"$folder/link-handler.launcher"
  if plain "$launcher"; then
    exec=$launcher
  else
    # Only openers that follow the desktop entry rules run it: gio does, generic xdg-open does not.
    echo "link-handler: $launcher has blanks or quotes in its path; xdg-open on a bare window manager cannot start it" >&2
    exec="\"$(printf '%s' "$launcher" | sed 's/[\\"`$]/\\&/g')\""
  fi
  # What was the default before: given back by unregister (an installed host's entry, say).
  xdg-mime query default "$scheme" 2>/dev/null >"$folder/link-handler.previous" || : >"$folder/link-handler.previous"
  cat >"$apps/$entry_id" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Vono Host (local stack)
Exec=$exec %u
NoDisplay=true
MimeType=$scheme;
DESKTOP
  xdg-mime default "$entry_id" "$scheme" 2>/dev/null || true
  refresh
}

unregister() {
  local folder=$1 previous="" list="${XDG_CONFIG_HOME:-$HOME/.config}/mimeapps.list"
  [ -f "$folder/link-handler.previous" ] && previous=$(cat "$folder/link-handler.previous")
  if [ -f "$folder/link-handler.launcher" ]; then
    rm -f "$(cat "$folder/link-handler.launcher")"
  fi
  rm -f "$apps/$entry_id" "$folder/link-handler.previous" "$folder/link-handler.launcher"
  if [ -n "$previous" ] && [ "$previous" != "$entry_id" ]; then
    xdg-mime default "$previous" "$scheme" 2>/dev/null || true
  elif [ -f "$list" ]; then
    sed -i "/^x-scheme-handler\/vevezidu=${entry_id//./\\.};\?\$/d" "$list"
  fi
  refresh
}

case "${1:-}" in
  register) [ $# -eq 4 ] || { echo "usage: link-handler.sh register <host program> <stack port> <folder>" >&2; exit 2; }
    register "$2" "$3" "$4" ;;
  unregister) [ $# -eq 2 ] || { echo "usage: link-handler.sh unregister <folder>" >&2; exit 2; }
    unregister "$2" ;;
  *) echo "usage: link-handler.sh register <host program> <stack port> <folder> | unregister <folder>" >&2; exit 2 ;;
esac
