#!/usr/bin/env bash
# Makes the update tests' fixtures in the folder given as $1: a test CA with a server
# certificate for 127.0.0.1, two minisign key pairs (trusted.pub is the one the updater is
# configured with, the test key), the update offered to the tests and its signatures, and a
# small package of the older version 1.0.9 signed by the test key (a replayed old release).
# The update is the project's own package of version 1.0.10 given as $2 (made by
# `scripts/package.sh --version 1.0.10`), signed with scripts/sign-update.sh as a release is;
# without it no update is made (update_fixtures.h: the tests that need it skip, or fail under
# CI). Run by the build (tests/fakes/CMakeLists.txt); everything is made afresh on every run.
set -euo pipefail
out=$1
update_package=${2:-}
scripts="$(cd "$(dirname "$0")/../../scripts" && pwd)"
rm -rf "$out"
mkdir -p "$out"
cd "$out"

# TLS: a CA and a certificate for 127.0.0.1 signed by it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
  -subj "/CN=Signalyard test CA" -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -subj "/CN=127.0.0.1" -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
  -extfile server.ext -out server.pem 2>/dev/null

# minisign key pairs without a password.
minisign -G -W -f -p trusted.pub -s trusted.key </dev/null >/dev/null
minisign -G -W -f -p other.pub -s other.key </dev/null >/dev/null

make_deb() {  # version
  local root="pkg-$1"
  mkdir -p "$root/DEBIAN" "$root/usr/share/doc/signalyard-update-test"
  cat > "$root/DEBIAN/control" <<CONTROL
Package: signalyard-update-test
Version: $1
Architecture: all
Maintainer: Signalyard tests <tests@example.invalid>
Description: update package for the updater's tests
CONTROL
  echo "update test package $1" > "$root/usr/share/doc/signalyard-update-test/README"
  dpkg-deb -Zgzip --root-owner-group --build "$root" "signalyard_$1.deb" >/dev/null
  rm -rf "$root"
}
make_deb 1.0.9

sign() {  # key package signature [-l]
  minisign -S ${4:-} -s "$1" -m "$2" -x "$3" -t "file:$2" </dev/null >/dev/null
}
sign trusted.key signalyard_1.0.9.deb signalyard_1.0.9.ED.minisig

if [ -n "$update_package" ]; then
  if [ ! -f "$update_package" ]; then
    echo "make_update_fixtures.sh: no update package at $update_package" >&2
    exit 1
  fi
  fields=$(dpkg-deb --show --showformat='${Package} ${Version}' "$update_package")
  if [ "$fields" != "signalyard 1.0.10" ]; then
    echo "make_update_fixtures.sh: $update_package is '$fields', not signalyard 1.0.10" >&2
    exit 1
  fi
  contents=$(dpkg-deb --contents "$update_package")
  if ! grep -q ' \./usr/bin/signalyard$' <<<"$contents"; then
    echo "make_update_fixtures.sh: $update_package holds no /usr/bin/signalyard" >&2
    exit 1
  fi
  cp "$update_package" signalyard_1.0.10.deb
  # The release way: the prehashed signature ("ED", minisign's default) and the entry the
  # update service would publish. Then a legacy one ("Ed", -l) and another key's.
  bash "$scripts/sign-update.sh" --public-key trusted.pub signalyard_1.0.10.deb trusted.key \
    https://updates.example.test/signalyard_1.0.10_amd64.deb </dev/null \
    >signalyard_1.0.10.entry.json
  mv signalyard_1.0.10.deb.minisig signalyard_1.0.10.ED.minisig
  sign trusted.key signalyard_1.0.10.deb signalyard_1.0.10.Ed.minisig -l
  sign other.key signalyard_1.0.10.deb signalyard_1.0.10.other.minisig
fi
touch done.stamp
