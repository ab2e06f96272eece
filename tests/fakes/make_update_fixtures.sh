#!/usr/bin/env bash
# Makes the update tests' fixtures in the folder given as $1: a test CA with a server
# certificate for 127.0.0.1, two minisign key pairs (trusted.pub is the one the updater is
# configured with), small Debian packages of versions 1.0.10 and 1.0.9, and their signatures.
# Run by the build (tests/fakes/CMakeLists.txt); everything is made afresh on every run.
set -euo pipefail
out=$1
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
make_deb 1.0.10
make_deb 1.0.9

# Signatures: prehashed ("ED", minisign's default), legacy ("Ed", -l), another key's, and the
# old release signed by the trusted key.
sign() {  # key package signature [-l]
  minisign -S ${4:-} -s "$1" -m "$2" -x "$3" -t "file:$2" </dev/null >/dev/null
}
sign trusted.key signalyard_1.0.10.deb signalyard_1.0.10.ED.minisig
sign trusted.key signalyard_1.0.10.deb signalyard_1.0.10.Ed.minisig -l
sign other.key signalyard_1.0.10.deb signalyard_1.0.10.other.minisig
sign trusted.key signalyard_1.0.9.deb signalyard_1.0.9.ED.minisig
touch done.stamp
