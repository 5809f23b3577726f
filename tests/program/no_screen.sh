#!/usr/bin/env bash
# Without a screen, or without the window module beside the program, the
# window cannot be built: the program ends with 101 and says why. The
# database start does not wait for the window, so it has begun by then; it is
# let finish and its server stopped, never left behind.
set -euo pipefail
kestrova="$1"
work=$(mktemp -d)
chmod 711 "$work"  # as root the server runs as postgres, which must reach the data
fail() { echo "FAIL: $*"; [ -f "$work/datos/logs/app.log" ] && tail -n 8 "$work/datos/logs/app.log"; exit 1; }
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../support/port.sh"
kv_claim_port

# A display nobody serves.
display=4711
while [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done

# The program alone in a folder: the module is looked for beside it only.
mkdir "$work/alone"
ln "$kestrova" "$work/alone/kestrova" 2>/dev/null || cp "$kestrova" "$work/alone/kestrova"

# program | what it must say
cases=("$kestrova|no se pudo abrir la pantalla"
       "$work/alone/kestrova|no se pudo cargar la ventana: $work/alone/kestrova-window.so")
for case in "${cases[@]}"; do
  program="${case%%|*}" reason="${case#*|}"
  rm -rf "$work/datos"
  code=0
  env -u WAYLAND_DISPLAY DISPLAY=":$display" GDK_BACKEND=x11 KV_DATA_DIR="$work/datos" KV_PG_PORT="$KV_CLAIMED_PORT" \
    timeout $((300 * ${KV_TEST_TIME_SCALE:-1})) "$program" >"$work/out.log" 2>&1 || code=$?
  [ "$code" = 101 ] || fail "$reason: exit code $code: $(tail -n 3 "$work/out.log")"
  grep -qF -- "$reason" "$work/out.log" || fail "no reason given ($reason): $(tail -n 3 "$work/out.log")"
  grep -q 'PostgreSQL en ' "$work/datos/logs/app.log" || fail "$reason: the database start waited for the window"
  pgrep -f -- "-D $work/datos/pgdata" >/dev/null && fail "$reason: PostgreSQL still runs after the program ended"
  [ -e "$work/datos/pgdata/postmaster.pid" ] && fail "$reason: the server's pid file is left behind"
done
echo "no-screen checks passed"
