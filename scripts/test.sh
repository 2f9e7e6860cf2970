#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the unit tests under
# AddressSanitizer and UndefinedBehaviorSanitizer in their own build tree, the
# unit tests without a GUI (core_tests, app_tests, updates_tests) under
# ThreadSanitizer in another, then the whole suite (unit tests, short fuzz
# runs, page tests, the whole program) in the main tree. The AddressSanitizer
# tree's tests run while the other trees build (they leave most of the
# processors idle); their report follows the main build, and a failure there
# ends the run. Every tree treats warnings as errors (NALVO_WERROR) and stops
# the program when a main-thread-only entry point runs on another thread
# (NALVO_THREAD_CHECKS); a build for users does neither. ctest's summary of
# the main tree is the last thing printed. The trees have no update endpoint
# (also when an earlier configuration cached one), so the program they build
# makes no update checks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
jobs=$(nproc)

# What every test tree has: no update endpoint, warnings as errors, the
# main-thread checks.
common=(-G Ninja -DNALVO_WERROR=ON -DNALVO_THREAD_CHECKS=ON
  -DNALVO_UPDATE_ENDPOINT= -DNALVO_UPDATE_PUBKEY= -DNALVO_UPDATE_CA_FILE=)

echo "== sanitizer build"
cmake -S . -B build/asan "${common[@]}" -DCMAKE_BUILD_TYPE=Debug -DNALVO_SANITIZE=ON -DNALVO_BENCH=OFF \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build build/asan
# In a process group of their own, so that a run that ends early (a failed
# build, Ctrl+C) ends them and the tests they started.
set -m
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure -LE slow </dev/null >build/asan/tests.log 2>&1 &
asan_tests=$!
set +m
trap 'kill -TERM -- -"$asan_tests" 2>/dev/null || true' EXIT

echo "== thread sanitizer build"
# Only the three unit-test binaries and what they link are built here. Any
# report fails its test (the sanitizer's exit code); scripts/tsan.supp says
# what is suppressed and why.
cmake -S . -B build/tsan "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNALVO_TSAN=ON -DNALVO_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/tsan --target core_tests app_tests updates_tests
TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp:second_deadlock_stack=1" \
  ctest --test-dir build/tsan -j "$jobs" --output-on-failure -LE slow

echo "== main build"
# NALVO_CHECK_HEADERS: every header is compiled on its own within its layer.
cmake -S . -B build/test "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNALVO_FUZZ=ON -DNALVO_CHECK_HEADERS=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/test

echo "== sanitizer tests"
asan_rc=0
wait "$asan_tests" || asan_rc=$?
trap - EXIT
cat build/asan/tests.log
[[ $asan_rc == 0 ]] || exit "$asan_rc"

echo "== main tests"
ctest --test-dir build/test -j "$jobs" --output-on-failure
