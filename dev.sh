#!/usr/bin/env bash
# Quillmark developer entry point.
#   ./dev.sh run    install what is missing, build, start the app
#   ./dev.sh test   install what is missing, build, run every test
# Both are idempotent and print nothing extra when everything is in place.
set -euo pipefail
cd "$(dirname "$0")"

BUILD_DIR=${QUILLMARK_BUILD_DIR:-build}
JOBS=$(nproc 2>/dev/null || echo 2)

BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libsqlite3-dev libcurl4-openssl-dev
  nlohmann-json3-dev libcpp-httplib-dev libexpected-dev
  libxcb1-dev libxcb-randr0-dev libdbus-1-dev libpng-dev libssl-dev libbrotli-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  git
)
TEST_PACKAGES=(
  xvfb xauth x11-utils x11-apps imagemagick webkit2gtk-driver fonts-dejavu-core
  poppler-utils dbus chromium python3 python3-pil postgresql fonts-noto-color-emoji
)

install_packages() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

install_node_modules() {
  [ -f package-lock.json ] || return 0
  # This machine's Node.js may come with its own npm; Debian's is the fallback.
  command -v npm >/dev/null 2>&1 || install_packages nodejs npm
  local stamp=node_modules/.package-lock.stamp
  if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ]; then
    npm ci --no-audit --no-fund --loglevel=error >/dev/null
    touch "$stamp"
  fi
}

build() {
  local log
  log=$(mktemp)
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    if ! cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1; then
      cat "$log"; rm -f "$log"; exit 1
    fi
  fi
  if ! cmake --build "$BUILD_DIR" -j "$JOBS" >"$log" 2>&1; then
    cat "$log"; rm -f "$log"; exit 1
  fi
  rm -f "$log"
}

case "${1:-}" in
  run)
    install_packages "${BUILD_PACKAGES[@]}"
    install_node_modules
    build
    exec "$BUILD_DIR/src/main/quillmark"
    ;;
  test)
    install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    install_node_modules
    build
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 600
    if [ -f package.json ] && grep -q '"test"' package.json; then
      npm test --silent
    fi
    ;;
  *)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
