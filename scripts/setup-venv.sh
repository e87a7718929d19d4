#!/bin/sh
# Creates a venv (default .venv) with CPython 3.14 and installs the build and
# test tools into it. Idempotent: an existing venv on a 3.14 interpreter is kept
# and only topped up.
set -eu
cd "$(dirname "$0")/.."

venv=${1:-.venv}
if [ -x "$venv/bin/python" ] &&
    "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 14))' 2>/dev/null; then
    echo "setup-venv: reusing $venv"
else
    python=$(./scripts/ensure-python.sh)
    echo "setup-venv: creating $venv with $python"
    rm -rf "$venv"
    "$python" -m venv "$venv"
fi
echo "setup-venv: installing build and test tools into $venv"
"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip install --quiet --group dev
