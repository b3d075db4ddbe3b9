#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing, without questions.
# The fonts are for the interface: Inter is the system font (widths close to the Mac's), DejaVu Sans
# its fallback, and Noto Sans CJK and the emoji for the characters Inter has no glyph for. Ninja builds the small project of the test set-up's own test.
# libxcb asks whether a display opens before Qt is given it; Xvfb is the display that opens in its test.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config qt6-base-dev libxcb1-dev xvfb nlohmann-json3-dev libicu-dev libxxhash-dev
          libgtest-dev libgmock-dev libbenchmark-dev dash lsof procps nodejs
          fonts-inter fonts-dejavu-core fonts-noto-cjk fonts-noto-color-emoji)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# The application is installed set-group-ID to a group of its own, which no user is in (the build,
# run as root, installs it so: cmake/InstallAsApplication.cmake, whose TOVREL_APPLICATION_GROUP names
# the same group): the helper daemon serves only a process that holds that group. Only root makes it;
# an ordinary user's build is not installed, and the tests that need the install skip, saying why.
if [ "$(id -u)" -eq 0 ] && ! getent group tovrel >/dev/null; then
  groupadd --system tovrel
fi
