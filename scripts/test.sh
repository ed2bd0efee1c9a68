#!/usr/bin/env bash
# Builds Brennic and runs every test: a build with warnings as errors, the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, and short fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

echo "== code style"
git ls-files -z '*.cpp' '*.h' | xargs -0 -r clang-format --dry-run -Werror

echo "== build and test (warnings as errors)"
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENNIC_WERROR=ON >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs"
echo "Screenshots of the program and the page: build/test/artifacts/"

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DBRENNIC_SANITIZE=ON -DBRENNIC_WERROR=ON \
  -DBRENNIC_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs"
# The running program's window cases and the page's browser tests are the same in both
# builds; they run once, above.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE "program|page"

echo "== fuzz runs (${BRENNIC_FUZZ_SECONDS:=20} s each)"
cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 \
  -DCMAKE_CXX_COMPILER=clang++-16 -DBRENNIC_FUZZ=ON -DBRENNIC_WERROR=ON \
  -DBRENNIC_FUZZ_SECONDS="$BRENNIC_FUZZ_SECONDS" >/dev/null
cmake --build build/fuzz -j "$jobs"
ctest --test-dir build/fuzz --output-on-failure -j "$jobs"
