#!/bin/sh
# Creates a venv (default .venv) with CPython 3.14 and installs the build and test tools into
# it: the locked versions of requirements/dev.txt (exact pins with hashes), or with `latest` as
# the second argument the newest releases of the dev and torch groups. Idempotent: an existing
# venv on a 3.14 interpreter is kept and only topped up.
set -eu
cd "$(dirname "$0")/.."

venv=${1:-.venv}
versions=${2:-locked}
say() { echo "setup-venv: $*"; }

if [ -x "$venv/bin/python" ] &&
    "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 14))' 2>/dev/null; then
    say "reusing $venv"
else
    python=$(./scripts/ensure-python.sh)
    say "creating $venv with $python"
    rm -rf "$venv"
    "$python" -m venv "$venv"
fi
case "$versions" in
locked)
    say "installing the locked build and test tools (requirements/dev.txt) into $venv"
    "$venv/bin/python" -m pip install --quiet --require-hashes -r requirements/dev.txt
    ;;
latest)
    say "installing the newest build and test tools, torch included, into $venv"
    "$venv/bin/python" -m pip install --quiet --upgrade pip
    "$venv/bin/python" -m pip install --quiet --upgrade --upgrade-strategy eager \
        --group dev --group torch
    ;;
*)
    say "unknown versions '$versions': give locked or latest"
    exit 2
    ;;
esac
