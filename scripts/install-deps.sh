#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need, then the page's npm packages.
# Idempotent; run as root (or with sudo available) on Debian 12.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git ca-certificates python3
  # core libraries
  nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libcpp-httplib-dev
  libsecret-1-dev libglib2.0-dev
  libpulse-dev libspeexdsp-dev libflac-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  libbrotli-dev libpng-dev
  # shell
  libgtk-3-dev libepoxy-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  gpgv
  # the downloader placed beside the program
  yt-dlp
  # tests
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth webkit2gtk-driver dbus dbus-x11 gnome-keyring libsecret-tools
  libx11-dev libxtst-dev
  pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber espeak-ng sox ffmpeg flac gpg
)

# Node.js 20 with npm comes with this machine image; Debian's own nodejs is only a fallback.
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "[install-deps] installing: ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
else
  echo "[install-deps] Debian packages already installed"
fi

# The page's packages (locked by web/package-lock.json).
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$here/web/package-lock.json" ]; then
  if [ ! -d "$here/web/node_modules" ] || [ "$here/web/package-lock.json" -nt "$here/web/node_modules/.package-lock.json" ]; then
    (cd "$here/web" && npm ci --no-audit --no-fund)
  fi
fi

# The sidecars' sources (whisper.cpp, from its npm distribution, locked by sidecars/package-lock.json). Only
# the files are unpacked: no package script runs.
if [ -f "$here/sidecars/package-lock.json" ]; then
  if [ ! -d "$here/sidecars/node_modules" ] || [ "$here/sidecars/package-lock.json" -nt "$here/sidecars/node_modules/.package-lock.json" ]; then
    (cd "$here/sidecars" && npm ci --ignore-scripts --no-audit --no-fund)
  fi
fi
