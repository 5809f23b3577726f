#!/usr/bin/env bash
# Installs what Kestrova needs on Debian 12, only what is missing. Works as
# root and, through sudo, as a normal user.
#
#   scripts/install-deps.sh run     what building and running the program need (make run)
#   scripts/install-deps.sh test    that, and what the tests need (make test; the default)
#   scripts/install-deps.sh --list run|test
#                                   prints one purpose's own packages, one a line
set -euo pipefail
cd "$(dirname "$0")/.."

# Building and running: the compiler, the libraries the program links, the
# server programs of its private cluster, a font for the window. Node's npm
# fetches the front-end libraries that the build embeds.
RUN_PACKAGES=(
  build-essential cmake pkg-config ca-certificates
  postgresql-15
  libpqxx-dev libpq-dev nlohmann-json3-dev libargon2-dev libsodium-dev libxlsxwriter-dev
  libbrotli-dev libspdlog-dev libfmt-dev libasio-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  fonts-liberation
)

# The tests only, added to the list above: the test host's HTTP server,
# GoogleTest, the browser, the virtual screen and its window manager and
# tools, the workbook readers, the test scripts' helpers, the desktop-entry
# validator, the comma-decimal locales and the faster linker.
TEST_PACKAGES=(
  libcpp-httplib-dev libgtest-dev googletest lld
  chromium xvfb xauth xfonts-base at-spi2-core curl
  openbox wmctrl xdotool x11-utils x11-xserver-utils imagemagick python3
  python3-openpyxl libreoffice-calc-nogui
  desktop-file-utils
  locales
)

usage() {
  echo "uso: $0 [run|test] | --list run|test" >&2
  exit 2
}

list_of() {
  case "$1" in
    run) printf '%s\n' "${RUN_PACKAGES[@]}" ;;
    test) printf '%s\n' "${TEST_PACKAGES[@]}" ;;
    *) usage ;;
  esac
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_missing() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  # Node.js may come from another source that bundles npm (and conflicts with
  # Debian's npm): only a machine without the commands gets Debian's packages.
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Instalando: ${missing[*]}"
    as_root apt-get update -q
    # Recommended packages (speech models, media codecs, mail and print
    # services...) are none of ours: the lists above name all that is used.
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# The locale tests read numbers under comma-decimal locales: those locales
# must exist (locale -a lists them as e.g. "es_ES.utf8").
generate_test_locales() {
  local wanted regenerate=0
  for wanted in es_ES.UTF-8 pt_BR.UTF-8; do
    if ! locale -a | grep -qix "${wanted%.UTF-8}.utf8"; then
      grep -q "^${wanted} UTF-8" /etc/locale.gen ||
        as_root sed -i "s/^# *${wanted} UTF-8/${wanted} UTF-8/" /etc/locale.gen
      grep -q "^${wanted} UTF-8" /etc/locale.gen || echo "${wanted} UTF-8" | as_root tee -a /etc/locale.gen >/dev/null
      regenerate=1
    fi
  done
  [ "$regenerate" -eq 0 ] || as_root locale-gen
}

purpose="${1:-test}"
if [ "$purpose" = --list ]; then
  [ "$#" -eq 2 ] || usage
  list_of "$2"
  exit 0
fi
case "$purpose" in
  run) install_missing "${RUN_PACKAGES[@]}" ;;
  test) install_missing "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}" ;;
  *) usage ;;
esac

# The npm packages one purpose needs: the front-end libraries (dependencies)
# to build, and the browser-test driver (devDependencies) as well to test.
npm_packages_of() {
  node -e '
    const pkg = require("./package.json");
    const wanted = { ...pkg.dependencies, ...(process.argv[1] === "test" ? pkg.devDependencies : {}) };
    console.log(Object.keys(wanted).join("\n"));' "$1"
}

# The build only copies the libraries' published files into the program: no
# package's code runs under Node. Some declare a newer Node than Debian 12's
# (npm warns "EBADENGINE"); that does not touch the build. The test driver
# is fetched by `make test` only.
install_npm_packages() {
  local pkg
  [ -f package-lock.json ] || return 0
  for pkg in $(npm_packages_of "$1"); do
    if [ ! -f "node_modules/$pkg/package.json" ]; then
      if [ "$1" = run ]; then
        npm ci --omit=dev --no-audit --no-fund
      else
        npm ci --no-audit --no-fund
      fi
      return
    fi
  done
}

# The packaged PostgreSQL server is only a source of programs: Kestrova runs
# its own private cluster, so the system's default cluster is not needed.
install_npm_packages "$purpose"

[ "$purpose" = run ] || generate_test_locales
