#!/usr/bin/env bash
# Installs everything holvane needs to build, test and run on Debian 12.
# Idempotent: packages already present are left alone, and `apt-get update`
# runs once, only when something is missing.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)

apt_packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang clang-format libclang-rt-14-dev mold
  # protocol, crypto, networking, text
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libfmt-dev libssl-dev libsodium-dev libcurl4-openssl-dev libboost-dev libboost-system-dev
  nlohmann-json3-dev libre2-dev libexpected-dev openssl ca-certificates
  # file types by extension (/etc/mime.types) for uploads
  media-types
  # ICE, tunnel, routes
  libnice-dev libglib2.0-dev libnl-route-3-dev libnl-3-dev libnftables-dev nftables iproute2 libcap2-bin
  # credential vault
  libsecret-1-dev libsecret-tools gnome-keyring dbus dbus-daemon dbus-x11
  # audio
  portaudio19-dev libopus-dev pulseaudio pulseaudio-utils libasound2-plugins
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libxtst-dev xvfb xauth
  # desktop updater: update packages, and the signing tool of scripts/make-update.sh and its tests
  libarchive-dev minisign
  # desktop shell tests: a window manager, window probes, the WebDriver, .desktop checks, the clipboard
  openbox xdotool x11-utils webkit2gtk-driver desktop-file-utils xclip
  # page tests
  chromium fonts-noto-cjk
  # the page's symbols that no other font here draws (⏻ leave voice, 📎 attachment)
  fonts-symbola
  # emoji in colour, with skin tones and joined sequences (a family) as one glyph
  fonts-noto-color-emoji
  # tests and benchmarks: real peers and servers outside the system
  libgtest-dev libgmock-dev libbenchmark-dev wireguard-go wireguard-tools iperf3 coturn iputils-ping
  python3-cryptography curl
  # a download folder without hard links: an exFAT file system through FUSE
  exfatprogs exfat-fuse
)

missing=()
for p in "${apt_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -q
  $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
  # coturn is started by the tests themselves, never as a system service.
  if command -v systemctl >/dev/null 2>&1; then $sudo systemctl disable --now coturn >/dev/null 2>&1 || true; fi
fi

# Page packages, pinned by package-lock.json.
if [ -f "$here/desktop-web/package-lock.json" ]; then
  if [ ! -d "$here/desktop-web/node_modules" ] || [ "$here/desktop-web/package-lock.json" -nt "$here/desktop-web/node_modules/.package-lock.json" ]; then
    (cd "$here/desktop-web" && npm ci --no-audit --no-fund)
  fi
fi
