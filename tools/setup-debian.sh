#!/bin/sh
# Installs what building and testing need on Debian 12. Safe to run again: it asks apt
# only for packages that are missing. As root it installs directly, otherwise via sudo.
set -eu

packages="cmake g++ ninja-build libgtest-dev libbenchmark-dev libcfitsio-dev zlib1g-dev libtiff-dev
libpng-dev libcli11-dev pkg-config g++-mingw-w64-i686 wine wine32:i386 xvfb xauth clang
libclang-rt-14-dev python3-astropy python3-skimage python3-numpy
libceres-dev libcairo2-dev nlohmann-json3-dev python3-sep python3-photutils
python3-dev python3-venv python3-setuptools pybind11-dev python3-pybind11 python3-pytest python3-dask
python3-distributed parallel help2man"

if [ "$(id -u)" -eq 0 ]; then
  as_root=""
else
  as_root="sudo"
fi
export DEBIAN_FRONTEND=noninteractive

# wine32 is an i386 package.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $as_root dpkg --add-architecture i386
  need_update=1
fi

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ] || [ -n "${need_update:-}" ]; then
  $as_root apt-get update
fi
if [ -n "$missing" ]; then
  echo "setup-debian: installing$missing"
  # shellcheck disable=SC2086
  $as_root apt-get install -y $missing
else
  echo "setup-debian: all packages present"
fi
