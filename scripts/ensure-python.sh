#!/bin/sh
# Prints the path of a CPython 3.14 interpreter, building one into a cache
# outside the checkout when none is found. Idempotent: a cached build is reused.
# Progress goes to stderr, one line per stage; stdout carries only the path.
set -eu

version=3.14.7
sha256=3b48dac8fb59f62eaa67ac83c1eb12bda1b7a08406dd286e252c11a66be27f81
cache=${SORVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/sorvane}
prefix=$cache/cpython-$version

say() { echo "ensure-python: $*" >&2; }

is_314() {
    [ -n "$1" ] && command -v "$1" >/dev/null 2>&1 &&
        "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 14))' 2>/dev/null
}

for candidate in "${PYTHON:-}" python3.14 "$prefix/bin/python3.14"; do
    if is_314 "$candidate"; then
        say "using $(command -v "$candidate")"
        command -v "$candidate"
        exit 0
    fi
done

# The release tarball comes from the Debian archive that apt is configured with.
mirror_base() {
    for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
        [ -r "$f" ] || continue
        case "$f" in
        *.sources) uri=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' "$f" | grep -v security | head -n 1) ;;
        *) uri=$(sed -n 's/^deb[[:space:]]\{1,\}\(\[[^]]*\][[:space:]]\{1,\}\)\{0,1\}\([^[:space:]]*\).*/\2/p' "$f" | grep -v security | head -n 1) ;;
        esac
        if [ -n "$uri" ]; then
            echo "${uri%/}"
            return 0
        fi
    done
    return 1
}

mkdir -p "$cache"
tarball=$cache/python3.14_$version.orig.tar.xz
if ! echo "$sha256  $tarball" | sha256sum -c --status 2>/dev/null; then
    base=$(mirror_base) || { say "no Debian mirror found in the apt configuration"; exit 1; }
    say "downloading CPython $version source"
    curl -fsSL --retry 3 -o "$tarball.part" "$base/pool/main/p/python3.14/python3.14_$version.orig.tar.xz"
    mv "$tarball.part" "$tarball"
fi
say "verifying sha256"
echo "$sha256  $tarball" | sha256sum -c --status || { say "checksum mismatch for $tarball"; rm -f "$tarball"; exit 1; }

work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
say "unpacking"
tar -xJf "$tarball" -C "$work"
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
jobs=$(nproc 2>/dev/null || echo 2)
say "configuring (log: $cache/build.log)"
(cd "$src" && ./configure --prefix="$prefix" >"$cache/build.log" 2>&1)
say "compiling with $jobs jobs"
(cd "$src" && make -j"$jobs" >>"$cache/build.log" 2>&1)
say "installing into $prefix"
(cd "$src" && make install >>"$cache/build.log" 2>&1)
is_314 "$prefix/bin/python3.14" || { say "build finished but $prefix/bin/python3.14 does not run"; exit 1; }
say "built $prefix/bin/python3.14"
echo "$prefix/bin/python3.14"
