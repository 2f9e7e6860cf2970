#!/usr/bin/env bash
# Installs what is missing, builds in release mode with the settings of a
# build for users (scripts/release-settings.cmake: the vendor's update
# endpoint and key) and starts the program on the user's desktop (arguments
# are passed on, e.g. --background).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -C scripts/release-settings.cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNALVO_BENCH=OFF >/dev/null
cmake --build build/release
exec build/release/app/korvanti-nalvo "$@"
