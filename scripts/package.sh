#!/usr/bin/env bash
# Makes the Debian package of the desktop program from the release build:
#   scripts/package.sh [--version VERSION] [--check]
# Builds the program alone (not the tests or benchmarks), then CPack's DEB generator packs it
# (cmake/Packaging.cmake) into build/release/packages/signalyard_<version>_amd64.deb, with
# Depends computed by dpkg-shlibdeps beside a Chinese font. The version is the program's own
# (the project version in CMakeLists.txt); --version packs the same build under another one,
# e.g. an update package for the updater's tests. --check then runs lintian (no error allowed,
# and at information level no hardening or unneeded-section tag) and desktop-file-validate,
# lists the package's files and reads the program's hardening with readelf (PIE, GNU_RELRO,
# BIND_NOW, a fortified *_chk import and __stack_chk_fail). Prints the package's path last.
# Run scripts/setup.sh once before (it installs the build tools, lintian and minisign).
set -euo pipefail
cd "$(dirname "$0")/.."
version=""
check=false
while [ $# -gt 0 ]; do
  case "$1" in
    --version) version=${2:?--version needs a value}; shift 2 ;;
    --check) check=true; shift ;;
    *) echo "usage: scripts/package.sh [--version VERSION] [--check]" >&2; exit 2 ;;
  esac
done

bash scripts/build.sh release signalyard >&2
out="$PWD/build/release/packages"
args=(--config build/release/CPackConfig.cmake -B "$out")
[ -n "$version" ] && args+=(-D "CPACK_PACKAGE_VERSION=$version")
if ! cpack "${args[@]}" >build/release/cpack.log 2>&1; then
  cat build/release/cpack.log >&2
  echo "package.sh: cpack failed" >&2
  exit 1
fi
package=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' build/release/cpack.log)
[ -f "$package" ] || { cat build/release/cpack.log >&2; echo "package.sh: no package made" >&2; exit 1; }

# The databases need SQLCipher 4 (bookworm-backports); bookworm's own 3.4 is another package
# (libsqlcipher0) with another file format. The computed Depends must name 4 as the minimum, so
# that apt can never satisfy them with an older build.
depends=$(dpkg-deb --field "$package" Depends)
if ! grep -Eq '(^|, )libsqlcipher1 \(>= 4\.' <<<"$depends"; then
  echo "package.sh: the computed Depends do not ask for SQLCipher 4: $depends" >&2
  exit 1
fi

# The page is Chinese, and a Debian installed without Recommends has no font for it.
if ! grep -Eq '(^|[,|]) *fonts-noto-cjk( |,|$)' <<<"$depends"; then
  echo "package.sh: the Depends name no Chinese font (fonts-noto-cjk, the page's): $depends" >&2
  exit 1
fi

if [ "$check" = true ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  problems=()
  # Errors fail; warnings and information are shown (the package has none and needs no
  # overrides). At any level, a hardening tag or an unneeded section fails too: the program is
  # built and stripped as Debian's own packages are.
  if ! lintian -I --fail-on error "$package" >"$tmp/lintian.log" 2>&1; then
    problems+=("lintian reports errors")
  fi
  cat "$tmp/lintian.log" >&2
  while read -r tag; do
    problems+=("lintian: $tag")
  done < <(grep -Eo '^[A-Z]: [^ ]+: (hardening-[a-z0-9-]+|binary-has-unneeded-section)( .*)?$' \
             "$tmp/lintian.log" | cut -d' ' -f3- || true)
  dpkg-deb -x "$package" "$tmp/root"
  desktop-file-validate "$tmp"/root/usr/share/applications/*.desktop >&2
  dpkg-deb -c "$package" >&2

  # The hardening, read from the binary users install: position-independent, relocations
  # read-only after start-up and bound at once, fortified libc calls, the stack protector.
  program="$tmp/root/usr/bin/signalyard"
  readelf -hW "$program" | grep -Eq '^ *Type: +DYN ' || problems+=("the program is not PIE")
  dynamic=$(readelf -dW "$program")
  grep -Eq '\(FLAGS_1\) +Flags:.* PIE( |$)' <<<"$dynamic" ||
    problems+=("the program's FLAGS_1 do not say PIE")
  readelf -lW "$program" | grep -q ' GNU_RELRO ' || problems+=("the program has no GNU_RELRO")
  grep -Eq '\(FLAGS\) +BIND_NOW|\(FLAGS_1\) +Flags:.* NOW( |$)' <<<"$dynamic" ||
    problems+=("the program is not bound at start (no BIND_NOW)")
  imports=$(readelf --dyn-syms -W "$program" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')
  grep -Eq '^__[a-z0-9_]+_chk$' <<<"$imports" ||
    problems+=("the program imports no fortified libc call (*_chk)")
  grep -qx '__stack_chk_fail' <<<"$imports" ||
    problems+=("the program imports no __stack_chk_fail (no stack protector)")

  echo "package.sh: Depends: $depends" >&2
  if [ ${#problems[@]} -gt 0 ]; then
    printf 'package.sh: %s\n' "${problems[@]}" >&2
    echo "package.sh: the check of $package failed" >&2
    exit 1
  fi
fi
echo "$package"
