#!/usr/bin/env bash
# The whole program updates itself: a 1.1.0 build installed in a folder of its
# own, pointed at a loopback HTTPS server of this test (its certificate and
# release key made here, trusted by that build's settings alone), finds the
# signed 1.1.1 release on its first check a minute after start, installs it
# and runs again as 1.1.1 with the arguments it was started with.
# Run inside scripts/with-desktop.sh:
#   app/tests/program/update_run.sh SOURCE_DIR WORK_DIR
# Both versions are built in one tree, WORK_DIR/build, which is kept from run
# to run: the second version rebuilds only its version file, and a later run
# only what changed since (its own key, certificate and port among them).
set -euo pipefail
src="$(cd "$1" && pwd)"
work="$2"
mkdir -p "$work"
find "$work" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
keys="$work/keys"
bash "$src/app/testing/updates/make-test-keys.sh" "$keys"

# The server takes a free port itself before the program that is built to ask
# it is compiled; it serves the release once it is made.
mkdir -p "$work/www/nalvo"
/usr/bin/python3 "$src/app/testing/updates/update_server.py" --root "$work/www" \
  --port-file "$work/port" --cert "$keys/cert.pem" --key "$keys/key.pem" --log "$work/requests.log" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 200); do [[ -s "$work/port" ]] && break; sleep 0.05; done
[[ -s "$work/port" ]] || { echo "FAIL: the update server did not start" >&2; exit 1; }
base="https://127.0.0.1:$(cat "$work/port")/nalvo"

build_version() {
  cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNALVO_BENCH=OFF \
    -DNALVO_VERSION="$1" -DNALVO_UPDATE_ENDPOINT="$base/latest.json" \
    -DNALVO_UPDATE_PUBKEY="$(cat "$keys/pubkey.b64")" -DNALVO_UPDATE_CA_FILE="$keys/cert.pem" >/dev/null
  cmake --build "$work/build" --target korvanti-nalvo nalvo-desktop nalvo-pdf-helper >/dev/null
  cmake --install "$work/build" --prefix "$2" >/dev/null
}
build_version 1.1.1 "$work/new"
bash "$src/scripts/make-release.sh" --folder "$work/new/lib/korvanti-nalvo" --version 1.1.1 \
  --base-url "$base/" --secret-key "$keys/minisign.key" --out "$work/www/nalvo" >/dev/null
build_version 1.1.0 "$work/old"

# The 1.1.1 executable beside the 1.1.0 module is a program of neither version.
mixed="$work/mixed"
mkdir -p "$mixed"
cp "$work/new/lib/korvanti-nalvo/korvanti-nalvo" "$work/new/lib/korvanti-nalvo/nalvo-pdf-helper" "$mixed/"
cp "$work/old/lib/korvanti-nalvo/libnalvo-desktop.so" "$mixed/"
if "$mixed/korvanti-nalvo" --version >/dev/null 2>"$work/mixed.err" ||
   ! grep -q "is version 1.1.0, the executable 1.1.1" "$work/mixed.err"; then
  echo "FAIL: --version of a folder of two versions: $(cat "$work/mixed.err")" >&2
  exit 1
fi

NALVO_PROGRAM="$work/old/bin/korvanti-nalvo" NALVO_NEW_FOLDER="$work/new/lib/korvanti-nalvo" \
  /usr/bin/python3 "$src/app/tests/program/update_check.py"
echo "requests: $(tr '\n' ' ' <"$work/requests.log")"
