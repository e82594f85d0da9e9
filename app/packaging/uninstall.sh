#!/bin/sh
# Removes a `cmake --install` of Vono Host from its prefix: the files and links that install
# wrote (the record beside this script), the caches it created, and the folders it created once
# they are empty. Nothing else under the prefix is touched, nor anything a package installed.
#   sh <prefix>/share/vono-host/uninstall
set -eu

here=$(cd "$(dirname "$0")" && pwd -P)
record="$here/install-manifest"
prefix=$(cd "$here/../.." && pwd -P)

if [ ! -f "$record" ]; then
    echo "vono-host uninstall: no install record at $record" >&2
    exit 1
fi

# Only paths inside this prefix: a record edited by hand never reaches elsewhere.
inside() {
    case $1 in
        "$prefix"/*) case $1 in *"/../"* | *"/..") return 1 ;; esac; return 0 ;;
        *) return 1 ;;
    esac
}

# The record names the prefix as the install spelled it, which may differ from its real path
# (a prefix reached through a link): take each path relative to the recorded one.
recorded_prefix=$(sed -n 's|^f \(.*\)/share/vono-host/uninstall$|\1|p' "$record" | head -n 1)
[ -n "$recorded_prefix" ] || recorded_prefix=$prefix
local_path() {
    case $1 in
        "$recorded_prefix"/*) printf '%s\n' "$prefix/${1#"$recorded_prefix"/}" ;;
        *) printf '%s\n' "$1" ;;
    esac
}

# Read it whole first: the record itself is among the files removed.
entries=$(cat "$record")
applications="$prefix/share/applications"

printf '%s\n' "$entries" | while IFS= read -r line; do
    [ "${line#f }" != "$line" ] || continue
    path=$(local_path "${line#f }")
    inside "$path" || { echo "vono-host uninstall: skipping $path, outside $prefix" >&2; continue; }
    if [ -f "$path" ] || [ -L "$path" ]; then
        rm -f -- "$path"
    fi
done

# The menu's handler cache: refreshed where other entries still need it; removed where this
# install created it and nothing else is left to list.
printf '%s\n' "$entries" | while IFS= read -r line; do
    [ "${line#c }" != "$line" ] || continue
    path=$(local_path "${line#c }")
    inside "$path" || continue
    if [ -f "$path" ] && [ -z "$(find "$(dirname "$path")" -maxdepth 1 -name '*.desktop' -print -quit)" ]; then
        rm -f -- "$path"
    fi
done
if [ -f "$applications/mimeinfo.cache" ] && command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database -q "$applications" || true
fi
if [ -f "$prefix/share/icons/hicolor/icon-theme.cache" ] && command -v gtk-update-icon-cache >/dev/null 2>&1; then
    gtk-update-icon-cache -q -t -f "$prefix/share/icons/hicolor" || true
fi

# Deepest first, as recorded; a folder that still holds anything stays.
printf '%s\n' "$entries" | while IFS= read -r line; do
    [ "${line#d }" != "$line" ] || continue
    path=$(local_path "${line#d }")
    inside "$path" || continue
    [ -d "$path" ] && [ ! -L "$path" ] && rmdir -- "$path" 2>/dev/null || true
done

echo "Vono Host removed from $prefix."
