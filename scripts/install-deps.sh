#!/usr/bin/env bash
# Installs what Kestrova needs to build, run and test on Debian 12, only what
# is missing. Works as root and, through sudo, as a normal user.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake pkg-config git ca-certificates
  postgresql-15
  libpqxx-dev libpq-dev nlohmann-json3-dev libargon2-dev libsodium-dev libxlsxwriter-dev
  libbrotli-dev libspdlog-dev libfmt-dev libasio-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libcpp-httplib-dev libgtest-dev googletest
  chromium xvfb xauth xfonts-base at-spi2-core fonts-liberation curl
  openbox wmctrl xdotool x11-utils imagemagick python3
  python3-openpyxl libreoffice-calc-nogui
  locales
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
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
  # services...) are none of ours: the list above names all that is used.
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The packaged PostgreSQL server is only a source of programs: Kestrova runs
# its own private cluster, so the system's default cluster is not needed.
if [ -f package-lock.json ] && [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund
fi

# The locale tests read numbers under comma-decimal locales: those locales
# must exist (locale -a lists them as e.g. "es_ES.utf8").
KV_TEST_LOCALES=(es_ES.UTF-8 pt_BR.UTF-8)
regenerate=0
for wanted in "${KV_TEST_LOCALES[@]}"; do
  if ! locale -a | grep -qix "${wanted%.UTF-8}.utf8"; then
    grep -q "^${wanted} UTF-8" /etc/locale.gen ||
      as_root sed -i "s/^# *${wanted} UTF-8/${wanted} UTF-8/" /etc/locale.gen
    grep -q "^${wanted} UTF-8" /etc/locale.gen || echo "${wanted} UTF-8" | as_root tee -a /etc/locale.gen >/dev/null
    regenerate=1
  fi
done
[ "$regenerate" -eq 0 ] || as_root locale-gen
