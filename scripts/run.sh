#!/usr/bin/env bash
# Installs what is missing, builds in release mode and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNALVO_BENCH=OFF >/dev/null
cmake --build build/release
if [[ -x build/release/app/korvanti-nalvo ]]; then
  exec build/release/app/korvanti-nalvo "$@"
fi
echo "Built the index core, the indexing service and the commands; the desktop program is not built yet, so there is nothing to start."
