#!/usr/bin/env bash
# Quillmark developer entry point.
#   ./dev.sh run    install what is missing, build, start the app
#   ./dev.sh test   install what is missing, check the layout, build with warnings as errors,
#                   run the end-to-end and page tests against the program while a second build
#                   with AddressSanitizer and UndefinedBehaviorSanitizer goes on beside them,
#                   then run the unit tests in that second build
# Both are idempotent and print nothing extra when everything is in place.
set -euo pipefail
cd "$(dirname "$0")"

BUILD_DIR=${QUILLMARK_BUILD_DIR:-build}
SANITIZE_DIR=${QUILLMARK_SANITIZE_DIR:-build-asan}
# Warnings fail the build. Each test is built and run once: the unit tests in the sanitizer
# build, the end-to-end tests (which drive the real program in WebKit) in the normal one.
# Unity builds compile a module's sources as one: most of each source's time goes into the
# same JSON and test templates, which this instantiates once per module instead of per file.
COMMON_OPTIONS=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_UNITY_BUILD=ON)
BUILD_OPTIONS=("${COMMON_OPTIONS[@]}" -DQUILLMARK_UNIT_TESTS=OFF)
SANITIZE_OPTIONS=("${COMMON_OPTIONS[@]}" -DQUILLMARK_SANITIZE=ON -DQUILLMARK_BENCH=OFF)
JOBS=$(nproc 2>/dev/null || echo 2)

BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libsqlite3-dev libcurl4-openssl-dev
  nlohmann-json3-dev libcpp-httplib-dev libexpected-dev
  libxcb1-dev libxcb-randr0-dev libdbus-1-dev libpng-dev libdeflate-dev libssl-dev libbrotli-dev
  libwayland-dev wayland-protocols
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  git
)
TEST_PACKAGES=(
  xvfb xauth x11-utils x11-apps imagemagick webkit2gtk-driver fonts-dejavu-core
  poppler-utils dbus chromium python3 python3-pil postgresql fonts-noto-color-emoji clang-format
  sway swaybg grim pipewire xdg-desktop-portal xdg-desktop-portal-wlr xdg-desktop-portal-gtk
)

install_packages() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "Installing packages needs root: run $0 as root once, or install sudo and give this user sudo rights." >&2
      exit 1
    fi
    sudo="sudo"
  fi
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

# configure <dir> <cmake options...>: (re)configures only when the folder is new or the options changed.
configure() {
  local dir=$1; shift
  local options="$*"
  if [ -f "$dir/build.ninja" ] && [ "$(cat "$dir/.dev-options" 2>/dev/null)" = "$options" ]; then
    return 0
  fi
  quietly cmake -S . -B "$dir" "$@"
  echo "$options" >"$dir/.dev-options"
}

# build <dir> [target...]: builds everything configured in the folder, or the targets.
build() {
  local dir=$1; shift
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  quietly cmake --build "$dir" -j "$JOBS" "${targets[@]}"
}

# quietly <command...>: shows the command's output only when it fails.
quietly() {
  local log status=0
  log=$(mktemp)
  "$@" >"$log" 2>&1 || status=$?
  [ $status -eq 0 ] || cat "$log"
  rm -f "$log"
  return $status
}

# The C++ sources follow .clang-format; prints the lines that do not.
check_format() {
  if ! git ls-files -z -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'bench/*.hpp' |
    xargs -0 -r clang-format --dry-run --Werror; then
    echo "Layout differs from .clang-format: run clang-format -i on the files above." >&2
    exit 1
  fi
}

case "${1:-}" in
  run)
    install_packages "${BUILD_PACKAGES[@]}"
    install_node_modules
    configure "$BUILD_DIR" "${BUILD_OPTIONS[@]}"
    build "$BUILD_DIR" quillmark
    exec "$BUILD_DIR/src/main/quillmark"
    ;;
  test)
    install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    install_node_modules
    check_format
    configure "$BUILD_DIR" "${BUILD_OPTIONS[@]}"
    build "$BUILD_DIR" quillmark qm_tests
    # The rest (the benchmarks) and the sanitizer build run at the lowest priority beside the
    # end-to-end and page tests, in the time they spend waiting on the browser and on timers.
    configure "$SANITIZE_DIR" "${SANITIZE_OPTIONS[@]}"
    sanitize_log=$(mktemp)
    # Its own session lets one kill stop all of it. Where the kernel shares the processor between
    # sessions first (autogroup), the session itself is given the lowest share too.
    setsid nice -n 19 sh -c 'echo 19 2>/dev/null >/proc/self/autogroup || true
      cmake --build "$1" -j "$3" && cmake --build "$2" -j "$3" --target qm_tests' \
      sh "$BUILD_DIR" "$SANITIZE_DIR" "$JOBS" >"$sanitize_log" 2>&1 &
    sanitize_build=$!
    trap 'kill -- -"$sanitize_build" 2>/dev/null || true; rm -f "$sanitize_log"' EXIT
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 600
    if [ -f package.json ] && grep -q '"test"' package.json; then
      npm test --silent
    fi
    wait "$sanitize_build" || { cat "$sanitize_log"; exit 1; }
    # Most unit tests wait on time-outs, servers and child processes: twice as many as
    # there are cores keep the cores busy.
    UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir "$SANITIZE_DIR" --output-on-failure -j $((JOBS * 2)) \
      --timeout 600
    ;;
  *)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
