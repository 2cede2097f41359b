#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libtomlplusplus-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  portaudio19-dev pulseaudio pulseaudio-utils libasound2-plugins alsa-utils espeak-ng sox
  qt6-base-dev qt6-webengine-dev
  xvfb xauth x11-utils x11-xserver-utils xcompmgr imagemagick
  xserver-xorg-core xserver-xorg-video-dummy xdotool xclip
  libxcb1-dev xdg-utils curl
  chromium nodejs
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Debian's nodejs comes without npm (another node distribution may bring its own).
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

# The default Boost (1.74) conflicts with 1.81 and lacks what the code needs.
if dpkg-query -W -f='${Status}' libboost-dev 2>/dev/null | grep -q 'install ok installed'; then
  echo "libboost-dev (Boost 1.74) is installed; it conflicts with libboost1.81-dev. Remove it first." >&2
  exit 1
fi

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
