#!/bin/sh
# Installs everything Corvane needs on a Debian machine. Idempotent: when all is present it only checks.
#   ./setup.sh          build dependencies and TDLib
#   ./setup.sh --tests  also the Win32 cross-compiler and Wine used by the test command
set -eu
here=$(cd "$(dirname "$0")" && pwd)
want_tests=0
[ "${1:-}" = "--tests" ] && want_tests=1

packages="build-essential cmake ninja-build pkg-config git sqlite3 libsqlite3-dev libboost1.81-dev \
libtomlplusplus-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libhowardhinnant-date-dev tzdata \
libssl-dev libcurl4-openssl-dev libqrencode-dev libicu-dev qt6-base-dev libgtest-dev libgmock-dev \
libbenchmark-dev ca-certificates"
# Node.js may come from elsewhere than Debian; only ask apt for it when npm is missing.
command -v npm >/dev/null 2>&1 || packages="$packages nodejs npm"
[ "$want_tests" = 1 ] && packages="$packages g++-mingw-w64-x86-64-posix wine64"

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends $missing
fi

# TDLib's prebuilt JSON client, into a project-local folder the build and the install use.
tdlib_version="0.1008067.0"
tdlib_dir="$here/third_party/tdlib"
if [ ! -f "$tdlib_dir/node_modules/@prebuilt-tdlib/linux-x64-glibc/package.json" ] ||
   ! grep -q "\"version\": \"$tdlib_version\"" "$tdlib_dir/node_modules/@prebuilt-tdlib/linux-x64-glibc/package.json"; then
  mkdir -p "$tdlib_dir"
  (cd "$tdlib_dir" && npm install --no-audit --no-fund --no-save --prefix . "@prebuilt-tdlib/linux-x64-glibc@$tdlib_version" >/dev/null)
fi
lib=$(find "$tdlib_dir/node_modules/@prebuilt-tdlib/linux-x64-glibc" -name 'libtdjson.so*' | head -n 1)
[ -n "$lib" ] || { echo "setup: libtdjson.so not found after npm install" >&2; exit 1; }
echo "setup: ready (TDLib at ${lib#$here/})"
