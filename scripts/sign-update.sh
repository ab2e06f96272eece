#!/usr/bin/env bash
# Signs an update package and prints the platform entry the update service publishes for it:
#   scripts/sign-update.sh [--public-key FILE] PACKAGE SECRET_KEY [URL]
# PACKAGE is a package made by scripts/package.sh; SECRET_KEY is the minisign secret key of the
# update-signing key pair (kept outside the repository; minisign asks for its password). The
# signature goes beside the package as PACKAGE.minisig, and is then verified: with the public
# key FILE when given, or else with the key compiled into the release build
# (SIGNALYARD_UPDATE_SIGNING_PUBLIC_KEY in build/release/CMakeCache.txt), so that a secret key
# that is not the other half of the program's key is caught here and not by every user's
# updater. URL is the https address the package will be published at (default: its file name,
# to be completed). The entry, printed on standard output:
#   {"version": "...", "platforms": {"linux-x86_64": {"url": "...", "signature": "..."}}}
# with the signature in the updater's form: Base64 of the signature file's text.
set -euo pipefail
usage() {
  echo "usage: scripts/sign-update.sh [--public-key FILE] PACKAGE SECRET_KEY [URL]" >&2
  exit 2
}
public_key=""
if [ "${1:-}" = --public-key ]; then
  [ $# -ge 2 ] || usage
  public_key=$2
  shift 2
fi
[ $# -ge 2 ] && [ $# -le 3 ] || usage
package=$1
secret_key=$2
[ -f "$package" ] || { echo "sign-update.sh: no package at $package" >&2; exit 1; }
[ -f "$secret_key" ] || { echo "sign-update.sh: no secret key at $secret_key" >&2; exit 1; }
url=${3:-$(basename "$package")}
case "$url" in
  https://*) ;;
  *) echo "sign-update.sh: the entry's url is '$url': replace it with the https address" \
          "the package is published at (the updater refuses any other)" >&2 ;;
esac

name=$(dpkg-deb --field "$package" Package)
version=$(dpkg-deb --field "$package" Version)
if [ "$name" != signalyard ]; then
  echo "sign-update.sh: $package is a package of '$name', not of signalyard" >&2
  exit 1
fi

signature="$package.minisig"
minisign -S -s "$secret_key" -m "$package" -x "$signature" \
  -t "signalyard $version $(basename "$package")" >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ -z "$public_key" ]; then
  cache="$(dirname "$0")/../build/release/CMakeCache.txt"
  compiled=$(sed -n 's/^SIGNALYARD_UPDATE_SIGNING_PUBLIC_KEY:[A-Z]*=//p' "$cache" 2>/dev/null || true)
  if [ -n "$compiled" ]; then
    public_key="$tmp/compiled.pub"
    base64 -d <<<"$compiled" >"$public_key"
  fi
fi
if [ -n "$public_key" ]; then
  if ! minisign -V -q -p "$public_key" -m "$package" -x "$signature"; then
    echo "sign-update.sh: the signature does not verify with $public_key: the secret key is" \
         "not the other half of the program's update-signing key" >&2
    rm -f "$signature"
    exit 1
  fi
else
  echo "sign-update.sh: no public key to check the signature with (no --public-key, and the" \
       "release build has no SIGNALYARD_UPDATE_SIGNING_PUBLIC_KEY)" >&2
fi

python3 - "$version" "$url" "$signature" <<'EOF'
import base64, json, sys
version, url, signature = sys.argv[1:]
with open(signature, "rb") as f:
    text = f.read()
entry = {"version": version,
         "platforms": {"linux-x86_64": {"url": url,
                                        "signature": base64.b64encode(text).decode("ascii")}}}
print(json.dumps(entry, indent=2, ensure_ascii=False))
EOF
