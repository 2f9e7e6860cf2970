#!/usr/bin/env bash
# Makes a signed release for the updater: the package (a .tar.gz of an
# installed program folder, entries relative to the folder), its minisign
# signature and the release manifest latest.json that the update endpoint
# serves.
#
#   scripts/make-release.sh --version VERSION --base-url URL --secret-key KEY
#       --out OUTDIR [--folder DIR | --package FILE] [--notes TEXT]
#       [--pub-date DATE] [--platform NAME] [--legacy]
#
#   --folder      the program folder to pack (PREFIX/lib/korvanti-nalvo);
#                 without it and --package, the program is built from this
#                 source tree as version VERSION with the settings of a build
#                 for users (scripts/release-settings.cmake), in build/package
#   --package     sign and announce this ready-made package in place of packing
#                 a folder
#   --base-url    where OUTDIR is served; the manifest's package URL is this
#                 followed by the package's file name
#   --secret-key  a minisign secret key (minisign asks for its password, if any)
#   --platform    the manifest's platform key (default: linux-<machine>)
#   --legacy      a signature over the whole file ("Ed") in place of the
#                 default one over its BLAKE2b hash ("ED")
#
# The program must be whole and of VERSION: its executable, run from the
# folder with --version, checks that the folder holds every file the program
# needs and must print exactly VERSION; that is the check the updater makes
# before it installs a package, and a folder or package that fails it is
# refused here.
#
# Writes OUTDIR/korvanti-nalvo-VERSION-PLATFORM.tar.gz, the same with
# .minisig, and OUTDIR/latest.json. The signed trusted comment names the
# version ("version:VERSION"), which the updater requires to match the manifest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

folder="" version="" base_url="" secret_key="" out="" notes="" pub_date="" platform="" legacy=() package=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --folder) folder="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    --base-url) base_url="$2"; shift 2 ;;
    --secret-key) secret_key="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --notes) notes="$2"; shift 2 ;;
    --pub-date) pub_date="$2"; shift 2 ;;
    --platform) platform="$2"; shift 2 ;;
    --legacy) legacy=(-l); shift ;;
    --package) package="$2"; shift 2 ;;
    *) echo "make-release.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [[ -z "$version" || -z "$base_url" || -z "$secret_key" || -z "$out" || ( -n "$folder" && -n "$package" ) ]]; then
  echo "make-release.sh: --version, --base-url, --secret-key and --out are required, and at most one of --folder and --package" >&2
  exit 2
fi
[[ -n "$platform" ]] || platform="linux-$(uname -m)"
[[ -n "$pub_date" ]] || pub_date="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# Fails unless the program folder $1 reports exactly $version: run as the
# updater runs it, without a display or a session bus and with a time limit.
check_program() {
  local said
  if ! said="$(env -u DISPLAY -u WAYLAND_DISPLAY \
                 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/korvanti-nalvo-version-check \
                 timeout 30 "$1/korvanti-nalvo" --version </dev/null 2>"$scratch/why" && echo .)"; then
    echo "make-release.sh: $2 is not a working program: $(head -n1 "$scratch/why")" >&2
    exit 1
  fi
  said="${said%.}"
  if [[ "$said" != "$version"$'\n' ]]; then
    echo "make-release.sh: $2 is version \"${said%$'\n'}\", not $version" >&2
    exit 1
  fi
}

if [[ -z "$folder" && -z "$package" ]]; then
  bash "$root/scripts/install-deps.sh"
  cmake -C "$root/scripts/release-settings.cmake" -S "$root" -B "$root/build/package" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DNALVO_BENCH=OFF -DNALVO_VERSION="$version" >/dev/null
  cmake --build "$root/build/package" --target korvanti-nalvo nalvo-desktop nalvo-pdf-helper
  cmake --install "$root/build/package" --prefix "$scratch/install" >/dev/null
  folder="$scratch/install/lib/korvanti-nalvo"
fi

name="korvanti-nalvo-$version-$platform.tar.gz"
if [[ -n "$package" ]]; then
  mkdir "$scratch/unpacked"
  tar -C "$scratch/unpacked" -xf "$package" || { echo "make-release.sh: $package is not a tar archive" >&2; exit 1; }
  check_program "$scratch/unpacked" "$package"
  mkdir -p "$out"
  cp "$package" "$out/$name"
else
  check_program "$folder" "$folder"
  mkdir -p "$out"
  tar -C "$folder" --sort=name --owner=0 --group=0 --numeric-owner -czf "$out/$name" .
fi
minisign -S "${legacy[@]}" -s "$secret_key" -m "$out/$name" -x "$out/$name.minisig" \
  -t "$(printf 'timestamp:%s\tfile:%s\tversion:%s' "$(date +%s)" "$name" "$version")" >/dev/null

python3 - "$out/latest.json" "$version" "$pub_date" "$notes" "$platform" "${base_url%/}/$name" "$out/$name.minisig" <<'PY'
import base64, json, sys
path, version, pub_date, notes, platform, url, sig = sys.argv[1:]
with open(sig, "rb") as f:
    signature = base64.b64encode(f.read()).decode("ascii")
manifest = {"version": version, "pub_date": pub_date, "notes": notes,
            "platforms": {platform: {"url": url, "signature": signature}}}
with open(path, "w") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
PY
