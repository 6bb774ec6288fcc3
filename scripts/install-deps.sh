#!/usr/bin/env bash
# Installs from Debian's packages what Quillmoot's build, tests and screenshot need,
# skipping everything already present. Runs as root, or through sudo when not root.
#   install-deps.sh          everything
#   install-deps.sh native   only what the native build needs to build and run
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

packages=(cmake g++ make pkg-config binutils-mingw-w64-i686 mingw-w64-common libreadline-dev
          libmosquitto-dev libnats-dev libboost-dev libssl-dev)
if [ "${1:-}" != native ]; then
  packages+=(libgtest-dev g++-mingw-w64-i686 wine wine32:i386 xvfb x11-utils imagemagick ncat
             python3 python3-pefile python3-pyte clang clang-format libclang-rt-14-dev gnuplot-nox
             fonts-wine dpkg-dev debhelper lintian mandoc groff-base man-db systemd
             socat netcat-openbsd tmux locales mosquitto mosquitto-clients nats-server ejabberd iproute2
             openssl chromium chromium-driver python3-selenium websockify nginx valgrind linux-perf)
fi
for pkg in "${packages[@]}"; do
  have_pkg "$pkg" || need+=("$pkg")
done

if [ ${#need[@]} -eq 0 ]; then
  echo "install-deps: everything is installed already."
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  have_cmd sudo || { echo "install-deps: need root or sudo to install: ${need[*]}" >&2; exit 1; }
  sudo="sudo"
fi

echo "install-deps: installing from Debian's packages: ${need[*]}"
if printf '%s\n' "${need[@]}" | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "install-deps: enabling the i386 architecture (wine32 needs it)"
  $sudo dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${need[@]}"
echo "install-deps: done."
