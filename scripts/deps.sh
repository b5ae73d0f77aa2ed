#!/bin/sh
# Installs every Debian package Corvantel needs to build, run and test.
set -eu
PACKAGES="cmake ninja-build g++ clang pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev libxcb1-dev
  libssl-dev zlib1g-dev libtinyxml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libfreetype-dev fontconfig console-data console-setup-linux desktop-file-utils python3-gi gir1.2-glib-2.0
  openssh-server openssh-client inetutils-telnetd dante-server socat xvfb xauth putty-tools microsocks
  dropbear-bin python3-minimal xdotool libvterm-dev libncurses-dev ncurses-base vttest openbox trayer tinyproxy-bin
  python3-pyftpdlib python3-asyncssh x11-utils curl python3-cryptography busybox locales
  fonts-hack xdg-utils adwaita-icon-theme tmux mc
  htop dialog whiptail nano vim less procps"
if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
# Skip the network when everything is there already.
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
fi
