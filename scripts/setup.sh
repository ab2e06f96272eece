#!/usr/bin/env bash
# Installs what Signalyard needs to build, run and test on Debian 12 (bookworm).
# Idempotent: packages already installed are skipped, so a second run takes seconds.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: run as root (it installs Debian packages)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

# The page is built with the machine's own Node.js: a missing or old one is reported before
# anything is installed. The page's packages come from the committed lock file.
page_deps() { bash "$(dirname "$0")/ui-deps.sh" "$@"; }
page_deps --check

# Packages from bookworm itself.
BASE_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates mold
  libssl-dev libcurl4-openssl-dev zlib1g-dev libbrotli-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libexpected-dev
  libsecret-1-dev libgtk-3-dev libwebkit2gtk-4.1-dev libsodium-dev libicu-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev
  dbus dbus-x11 gnome-keyring xvfb xauth webkit2gtk-driver fonts-noto-cjk
  chromium clang-format python3
  openssl minisign dpkg
  # The package (scripts/package.sh) and its test (scripts/test-package.sh): lintian,
  # desktop-file-validate, gtk-launch, and xwininfo/xprop to see the installed program's windows.
  lintian desktop-file-utils libgtk-3-bin x11-utils procps
  # The sanitizer builds' compiler (scripts/build.sh), its sanitizer runtimes, and llvm-19 for
  # the llvm-symbolizer-19 that symbolizes their reports.
  clang-19 libclang-rt-19-dev llvm-19
)
# SQLCipher 4 comes from bookworm-backports (bookworm's own 3.4 has the wrong file format).
BACKPORT_PACKAGES=(libsqlcipher-dev sqlcipher)

missing_packages() {
  local p status
  for p in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || echo "$p"
  done
}

sqlcipher_is_v4() {
  local v
  v=$(dpkg-query -W -f='${Version}' libsqlcipher-dev 2>/dev/null || true)
  [ -n "$v" ] && dpkg --compare-versions "$v" ge 4
}

# Enables bookworm-backports on the mirror the system already uses.
enable_backports() {
  if grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null; then
    return 0
  fi
  local uri=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    uri=$(awk '
      /^URIs:/ { u = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm") { print u; exit } }
    ' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list)
  fi
  if [ -z "$uri" ]; then
    echo "setup.sh: no bookworm mirror found in the apt sources; cannot enable bookworm-backports" >&2
    exit 1
  fi
  cat > /etc/apt/sources.list.d/bookworm-backports.sources <<SRC
Types: deb
URIs: ${uri}
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  echo "setup.sh: enabled bookworm-backports"
}

need_base=$(missing_packages "${BASE_PACKAGES[@]}")
need_backports=$(missing_packages "${BACKPORT_PACKAGES[@]}")
if ! sqlcipher_is_v4; then need_backports="${BACKPORT_PACKAGES[*]}"; fi

if [ -z "$need_base" ] && [ -z "$need_backports" ]; then
  page_deps
  exit 0
fi

enable_backports
apt-get update -q
if [ -n "$need_base" ]; then
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $need_base
fi
if [ -n "$need_backports" ]; then
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends -t bookworm-backports $need_backports
fi
if ! sqlcipher_is_v4; then
  echo "setup.sh: SQLCipher 4 did not install from bookworm-backports" >&2
  exit 1
fi
page_deps
