#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing the host needs.
# Idempotent: when everything is present it prints nothing and touches no package list.
set -euo pipefail

packages=(
  # toolchain and test frameworks
  build-essential cmake ninja-build pkg-config git
  # clang and its runtimes (libFuzzer, sanitizers) for the fuzz targets
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # Qt and coroutines
  qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-httpserver-dev qt6-svg-dev qcoro-qt6-dev
  # the fonts the windows (and their reference screenshots) are drawn with
  fonts-dejavu-core
  # X11 and the desktop pieces the host talks to
  libxcb1-dev libxcb-shm0-dev libxcb-xtest0-dev libxcb-randr0-dev libxcb-xfixes0-dev
  libxcb-damage0-dev libxcb-keysyms1-dev libxcb-ewmh-dev libyuv-dev
  xdg-utils desktop-file-utils
  # keychain, crypto, journal
  libsecret-1-0 libsecret-1-dev libssl-dev libsystemd-dev
  # headless test environment
  xvfb xauth x11-xserver-utils x11-utils xdotool xclip trayer openbox
  dbus gnome-keyring libsecret-tools libglib2.0-bin python3
  # the accessibility bus (AT-SPI) through which the walkthrough reads and presses the windows
  at-spi2-core
  pulseaudio pulseaudio-utils
  # the microphone source followed through the sound server's events
  libpulse-dev
  # WebRTC over GStreamer webrtcbin (libnice ICE, DTLS-SRTP, SCTP), its encoders and payloaders
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-nice gstreamer1.0-pulseaudio
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev libnice-dev
  # headless browsers as the remote viewer; a private network namespace for loopback-only runs
  chromium firefox-esr iproute2 util-linux nftables
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
echo "install-deps: installing ${#missing[@]} package(s): ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
