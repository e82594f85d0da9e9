#!/usr/bin/env bash
# check-clean-install: the Debian package on a Debian 12 that holds nothing else.
#
#   sudo bash scripts/check-clean-install.sh <vono-host_*.deb> [mirror]
#
# CHECK_CLEAN_INSTALL_KEEP=1 keeps the root and the logs (the folder is named at the end).
#
# Builds a minimal Debian 12 root with mmdebstrap (essential packages and apt only, from the
# package registry: needs the network), installs the package there with apt, which must pull in
# everything the program needs, and starts it on a private X server (Xvfb on this machine, its
# socket shared into the root; the program itself runs in a network namespace of its own). The
# onboarding window's logo is an SVG drawn through Qt's SVG plugins: the logo's bright violet
# pixels are counted on a screenshot. To show that the count tells, the same is done once more
# with the SVG plugins (image format and icon engine) moved aside, where the logo must be missing. Then the package is purged and nothing
# of it may be left in the root. Run by hand (root, network); its result goes in the change's
# notes. Exit status 0 when every check holds.
set -euo pipefail

say() { printf 'check-clean-install: %s\n' "$*" >&2; }
fail() {
    say "FAILED: $*"
    [[ -n ${work:-} && -f $work/xvfb.log ]] && { say "X server's log:"; cat "$work/xvfb.log" >&2; }
    exit 1
}

(($# >= 1)) || { echo "usage: $0 <vono-host_*.deb> [mirror]" >&2; exit 2; }
deb=$(realpath "$1")
mirror=${2:-http://deb.debian.org/debian}
security_mirror=${mirror%/debian}/debian-security
[[ -f $deb ]] || fail "no package at $1"
((EUID == 0)) || fail "needs root (mmdebstrap, chroot, mounts)"
for tool in mmdebstrap Xvfb unshare chroot python3; do
    command -v "$tool" >/dev/null || fail "missing $tool"
done

# Everything below in a mount namespace of its own: the root's mounts vanish with it.
if [[ -z ${CHECK_CLEAN_INSTALL_INNER:-} ]]; then
    exec env CHECK_CLEAN_INSTALL_INNER=1 unshare --mount --propagation private -- "$BASH" "$0" "$@"
fi

work=$(mktemp -d /tmp/vono-clean-install.XXXXXX)
root=$work/root
xvfb_pid=
host_pid=
cleanup() {
    [[ -n $host_pid ]] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    for mounted in "$root/tmp/.X11-unix" "$root/proc" "$root/dev"; do
        mountpoint -q "$mounted" 2>/dev/null && umount -l "$mounted"
    done
    if [[ -n ${CHECK_CLEAN_INSTALL_KEEP:-} ]]; then
        say "kept $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

say "building a minimal Debian 12 root from $mirror"
mmdebstrap --quiet --variant=apt --aptopt='Acquire::Check-Valid-Until "false"' bookworm "$root" \
    "deb $mirror bookworm main" "deb $mirror bookworm-updates main" \
    "deb $security_mirror bookworm-security main" >"$work/mmdebstrap.log" 2>&1 \
    || { cat "$work/mmdebstrap.log" >&2; fail "mmdebstrap"; }
chroot "$root" dpkg-query -W -f '${Package}\n' | sort >"$work/before.txt"
say "root holds $(wc -l <"$work/before.txt") packages"

cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
cp "$deb" "$root/tmp/vono-host.deb"
say "installing $(basename "$deb") with apt"
chroot "$root" apt-get update >"$work/update.log" 2>&1 || { cat "$work/update.log" >&2; fail "apt-get update"; }
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends /tmp/vono-host.deb \
    >"$work/apt.log" 2>&1 || { tail -n 40 "$work/apt.log" >&2; fail "apt could not install the package"; }
rm -f "$root/tmp/vono-host.deb"
say "apt installed $(($(chroot "$root" dpkg-query -W -f '${Package}\n' | wc -l) - $(wc -l <"$work/before.txt"))) packages with it"

# A private X server on this machine; the root sees its socket.
exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r -t 30 -u "$display_fd" display || fail "Xvfb did not start"
exec {display_fd}<&-
mkdir -p "$root/tmp/.X11-unix"
mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"

# The bright half of the logo's violet (its gradient starts at #8B5CF6) on a screenshot of the
# whole screen: nothing else in the window is that light a violet (its background is a dark one).
violet_pixels() {
    python3 - ":$display" <<'PY'
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
d = x.XOpenDisplay(sys.argv[1].encode())
if not d:
    sys.exit("cannot open " + sys.argv[1])
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
root = x.XDefaultRootWindow(d)
x.XGetImage.restype = ctypes.c_void_p
x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                        ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
width, height = 1280, 1024
image = x.XGetImage(d, root, 0, 0, width, height, 0xFFFFFFFF, 2)  # ZPixmap
# XImage: width, height, xoffset, format, data pointer, ...; 24-bit depth is 32 bits a pixel.
data = ctypes.cast(image, ctypes.POINTER(ctypes.c_void_p))[2]
raw = ctypes.string_at(data, width * height * 4)
count = 0
for i in range(0, len(raw), 4):
    b, g, r = raw[i], raw[i + 1], raw[i + 2]
    if 90 <= r <= 165 and 40 <= g <= 115 and b >= 170 and b - r >= 60:
        count += 1
print(count)
PY
}

# Starts the installed program in the root, waits for its window and counts the logo's pixels.
run_and_count() {
    local label=$1
    unshare --net -- chroot "$root" env -i HOME=/root XDG_RUNTIME_DIR=/run/session PATH=/usr/bin:/bin \
        DISPLAY=":$display" /usr/bin/vono-host >"$work/host-$label.log" 2>&1 &
    host_pid=$!
    local waited=0
    until xwininfo -display ":$display" -root -tree 2>/dev/null | grep -q 'Vono Host"'; do
        kill -0 "$host_pid" 2>/dev/null || { cat "$work/host-$label.log" >&2; fail "$label: the program ended"; }
        ((waited++ < 120)) || { cat "$work/host-$label.log" >&2; fail "$label: no window in 60 s"; }
        sleep 0.5
    done
    sleep 2 # the window's first paint
    violet_pixels
    kill "$host_pid"
    wait "$host_pid" 2>/dev/null || true
    host_pid=
}
mkdir -p "$root/run/session" && chmod 700 "$root/run/session"

with_svg=$(run_and_count installed)
say "logo pixels with the package as installed: $with_svg"
mapfile -t plugins < <(chroot "$root" dpkg -L libqt6svg6 | grep -E '/qt6/plugins/(imageformats|iconengines)/[^/]+\.so$')
((${#plugins[@]} == 2)) || fail "expected the SVG image-format and icon-engine plugins, found: ${plugins[*]}"
mkdir "$work/aside"
for plugin in "${plugins[@]}"; do mv "$root$plugin" "$work/aside/"; done
without_svg=$(run_and_count without-svg-plugins)
for plugin in "${plugins[@]}"; do mv "$work/aside/$(basename "$plugin")" "$root$plugin"; done
say "logo pixels with the SVG plugins moved aside: $without_svg"
((with_svg >= 500)) || fail "the logo is not drawn ($with_svg violet pixels)"
((without_svg * 10 < with_svg)) || fail "the pixel count does not tell a missing logo ($without_svg vs $with_svg)"

say "purging the package"
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get purge -y vono-host >"$work/purge.log" 2>&1 \
    || { tail -n 20 "$work/purge.log" >&2; fail "purge"; }
umount -l "$root/tmp/.X11-unix"
left=$(find "$root" -xdev \( -iname '*vono*' -o -iname '*vevezidu*' \) -not -path "$root/root/*" -not -path "$root/run/session/*" -print)
[[ -z $left ]] || fail "left after the purge: $left"
grep -rl 'vevezidu' "$root/usr/share/applications" 2>/dev/null && fail "the menu's caches still name the package"
say "PASSED: installed with apt on a clean Debian 12 ($(wc -l <"$work/before.txt") packages before), logo drawn" \
    "($with_svg violet pixels; $without_svg without the SVG plugins), purged leaving nothing"
