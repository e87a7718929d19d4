#!/bin/sh
# Builds sorvane with AddressSanitizer and UndefinedBehaviorSanitizer into its
# own build directory and venv (build/sanitize, .venv-sanitize; the normal
# build and .venv are left alone), then runs the whole test suite with the
# sanitizer runtime preloaded into the interpreter. Exits non-zero on any
# failing test and on any sanitizer report. Idempotent: the venv is reused and
# the build is incremental. Extra arguments are passed on to pytest.
set -eu
cd "$(dirname "$0")/.."

venv=.venv-sanitize
build_dir=build/sanitize

say() { echo "sanitize: $*"; }

# 1. A venv on the same 3.14 interpreter as .venv, with the same tools.
./scripts/setup-venv.sh "$venv"

# 2. The instrumented module, built in its own directory.
say "building sorvane with SORVANE_SANITIZE=ON in $build_dir"
"$venv/bin/python" -m pip install --quiet --no-build-isolation --no-deps --force-reinstall \
    -Cbuild-dir="$build_dir" -Ccmake.define.SORVANE_SANITIZE=ON .

# 3. The runtime. The interpreter itself is not instrumented, so the ASan
# runtime must be the first library loaded; libubsan comes in as a dependency
# of the module (and is preloaded too, so its reports never depend on load
# order).
asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
for lib in "$asan" "$ubsan"; do
    [ -e "$lib" ] || { say "sanitizer runtime not found: $lib"; exit 1; }
done
module=$("$venv/bin/python" -c 'import importlib.util as u; print(u.find_spec("sorvane").origin)')
if ! ldd "$module" | grep -q 'libasan'; then
    say "$module is not linked against libasan; the sanitizer build did not take effect"
    exit 1
fi
say "instrumented module: $module"

# 4. The suite. Every report is fatal (ASan stops at the first error, UBSan
# checks are built without recovery). Python objects are allocated with
# malloc, so ASan also sees use-after-free and overflows of interpreter and
# NumPy objects that the module mishandles (pymalloc's arenas would hide them).
# A failed allocation returns NULL, as without ASan, so tests that provoke a
# MemoryError see one instead of an ASan abort. LeakSanitizer is off: the
# interpreter deliberately leaves its objects to the process exit, and any
# stack of a leak found there runs through the interpreter, so no suppression
# could separate its leaks from the module's; the module's own leaks are
# caught by tests/core/test_reliability.py (RSS and reference counts).
ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=0:exitcode=86:allocator_may_return_null=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1:detect_invalid_pointer_pairs=1
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=87
PYTHONMALLOC=malloc
export ASAN_OPTIONS UBSAN_OPTIONS PYTHONMALLOC
# pytest captures only sys.stdout and sys.stderr, not the file descriptors:
# a report is written to fd 2 by a process that dies right after, and would be
# lost with pytest's captured output.
say "running the test suite under ASan and UBSan"
status=0
LD_PRELOAD="$asan $ubsan" "$venv/bin/python" -m pytest -p no:cacheprovider --capture=sys "$@" || status=$?
case $status in
0) say "passed: no sanitizer report" ;;
86) say "FAILED: AddressSanitizer report (see above)" ;;
87) say "FAILED: UndefinedBehaviorSanitizer report (see above)" ;;
*) say "FAILED: pytest exited with status $status" ;;
esac
exit "$status"
