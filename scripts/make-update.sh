#!/usr/bin/env bash
# Makes an in-application update: the package (a .tar.gz holding exactly
# holvane-desktop and holvane-desktop-bridge), its minisign signature and
# the manifest latest.json that the update server serves at
# /downloads/latest.json.
#
#   scripts/make-update.sh --version 0.1.0-beta.11 --key update.key \
#       --url https://updates.example.org/downloads --out dist-update
#
#   --version V   the version of the update (a semantic version)
#   --key FILE    the minisign secret key that signs it (its public half is
#                 HOLVANE_UPDATER_PUBKEY of the build, as Base64 of the
#                 public key file)
#   --url BASE    the https URL the package will be served under
#   --out DIR     where the package, its .minisig and latest.json go
#   --notes TEXT  the manifest's release notes (optional)
#   --desktop FILE --bridge FILE
#                 the programs to pack; without them a release build of
#                 version V is made in build/update-V and its programs
#                 are packed
#
# The trusted comment of the signature names the package file and the
# version ("file:<name> version:<V>"); the application accepts a package
# only when both match what the manifest offers.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
version="" key="" url="" out="" notes="" desktop="" bridge=""
while [ $# -gt 0 ]; do
  case "$1" in
    --version) version=$2; shift 2 ;;
    --key) key=$2; shift 2 ;;
    --url) url=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --desktop) desktop=$2; shift 2 ;;
    --bridge) bridge=$2; shift 2 ;;
    *) echo "make-update: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$version" ] || [ -z "$key" ] || [ -z "$url" ] || [ -z "$out" ]; then
  echo "usage: make-update.sh --version V --key FILE --url BASE --out DIR [--notes TEXT] [--desktop FILE --bridge FILE]" >&2
  exit 2
fi
case "$url" in
  https://*) ;;
  *) echo "make-update: --url must be an https URL (the application refuses any other)" >&2; exit 2 ;;
esac
if { [ -n "$desktop" ] && [ -z "$bridge" ]; } || { [ -z "$desktop" ] && [ -n "$bridge" ]; }; then
  echo "make-update: give both --desktop and --bridge, or neither" >&2
  exit 2
fi
for tool in minisign tar gzip python3; do
  command -v "$tool" >/dev/null || { echo "make-update: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

if [ -z "$desktop" ]; then
  build="$root/build/update-$version"
  (cd "$root/desktop-web" && npm run --silent build)
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOLVANE_TESTS=OFF \
    "-DHOLVANE_DESKTOP_VERSION=$version" >/dev/null
  ninja -C "$build" holvane-desktop holvane-desktop-bridge
  desktop="$build/desktop-shell/holvane-desktop"
  bridge="$build/daemon/cmd/holvane-desktop-bridge/holvane-desktop-bridge"
fi

arch=$(uname -m)
platform="linux-$arch"
name="holvane-desktop-$version-$platform.tar.gz"
mkdir -p "$out"
staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
# Plain files under their own names at the top of the package, whatever
# the given paths are called or link to.
cp -L "$desktop" "$staging/holvane-desktop"
cp -L "$bridge" "$staging/holvane-desktop-bridge"
chmod 0755 "$staging/holvane-desktop" "$staging/holvane-desktop-bridge"
tar --owner=0 --group=0 --numeric-owner --format=ustar -C "$staging" -cf - holvane-desktop holvane-desktop-bridge |
  gzip -n -9 >"$out/$name"

rm -f "$out/$name.minisig"
minisign -S -s "$key" -m "$out/$name" -x "$out/$name.minisig" -t "file:$name version:$version" \
  -c "signature of $name" >/dev/null

python3 - "$out" "$name" "$version" "${url%/}" "$notes" "$platform" <<'PY'
import datetime, json, sys
out, name, version, base, notes, platform = sys.argv[1:]
with open(f"{out}/{name}.minisig") as f:
    signature = f.read()
manifest = {
    "version": version,
    "notes": notes,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {platform: {"url": f"{base}/{name}", "signature": signature}},
}
with open(f"{out}/latest.json", "w") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
PY
echo "make-update: $out/latest.json, $out/$name"
