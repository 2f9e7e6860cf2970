#!/usr/bin/env bash
# Makes a signed release for the updater: the package (a .tar.gz of an
# installed program folder, entries relative to the folder), its minisign
# signature and the release manifest latest.json that the update endpoint
# serves.
#
#   scripts/make-release.sh --folder DIR --version VERSION --base-url URL \
#       --secret-key KEY --out OUTDIR [--notes TEXT] [--pub-date DATE]
#       [--platform NAME] [--legacy] [--package FILE]
#
#   --folder      the program folder to pack (PREFIX/lib/korvanti-nalvo)
#   --base-url    where OUTDIR is served; the manifest's package URL is this
#                 followed by the package's file name
#   --secret-key  a minisign secret key (minisign asks for its password, if any)
#   --platform    the manifest's platform key (default: linux-<machine>)
#   --legacy      a signature over the whole file ("Ed") in place of the
#                 default one over its BLAKE2b hash ("ED")
#   --package     sign and announce this ready-made package in place of packing
#                 --folder
#
# Writes OUTDIR/korvanti-nalvo-VERSION-PLATFORM.tar.gz, the same with
# .minisig, and OUTDIR/latest.json. The signed trusted comment names the
# version ("version:VERSION"), which the updater requires to match the manifest.
set -euo pipefail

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
if [[ -z "$version" || -z "$base_url" || -z "$secret_key" || -z "$out" || ( -z "$folder" && -z "$package" ) ]]; then
  echo "make-release.sh: --folder (or --package), --version, --base-url, --secret-key and --out are required" >&2
  exit 2
fi
[[ -n "$platform" ]] || platform="linux-$(uname -m)"
[[ -n "$pub_date" ]] || pub_date="$(date -u +%Y-%m-%dT%H:%M:%SZ)"

mkdir -p "$out"
name="korvanti-nalvo-$version-$platform.tar.gz"
if [[ -n "$package" ]]; then
  cp "$package" "$out/$name"
else
  [[ -x "$folder/korvanti-nalvo" ]] || { echo "make-release.sh: $folder holds no executable korvanti-nalvo" >&2; exit 1; }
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
