#!/bin/sh
# Installs the package as its README says, into a fresh venv on Debian's python3
# (--system-site-packages: numpy, astropy, dask come from Debian), offline, and runs
# its tests against the deconvolve tool given.
#   run-pytest.sh VENV_DIR DECONVOLVE_TOOL [pytest arguments]
set -eu
# Both paths are taken from where the script is called: it runs pytest from its own folder.
case $1 in /*) venv=$1 ;; *) venv=$PWD/$1 ;; esac
case $2 in /*) tool=$2 ;; *) tool=$PWD/$2 ;; esac
shift 2
root=$(cd "$(dirname "$0")/../.." && pwd)
python=${DECONV_PYTHON:-/usr/bin/python3}

rm -rf "$venv"
"$python" -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install --quiet --no-index --no-build-isolation "$root/python"

cd "$root/tests/python"
status=0
DECONVOLVE_TOOL=$tool "$venv/bin/python" -m pytest -p no:cacheprovider -q "$@" || status=$?
# pytest's 5 means it collected nothing: a test run that ran nothing has not passed.
if [ "$status" -eq 5 ]; then
  echo "run-pytest: no tests were collected" >&2
  exit 1
fi
exit "$status"
