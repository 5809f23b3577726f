#!/usr/bin/env bash
# The self-test on a fresh data directory: every check passes, the report
# reaches standard output and logs/selfcheck.log alike, the server it started
# is stopped, a folder given relative is the same folder, and a broken
# configuration gives one abort line and exit 1.
set -euo pipefail
kestrova="$1"
work=$(mktemp -d)
chmod 711 "$work"  # as root, the server's account must reach the data folders
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../support/port.sh"
kv_claim_port
export KV_PG_PORT=$KV_CLAIMED_PORT
fail() { echo "FAIL: $*"; exit 1; }

data="$work/datos"
set +e
KV_DATA_DIR="$data" "$kestrova" --selfcheck > "$work/out"; code=$?
set -e
cat "$work/out"
[ "$code" = 0 ] || fail "exit code $code"
[ "$(tail -n 2 "$work/out" | head -n 1)" = "128 correctas, 0 fallidas" ] || fail "closing line"
head -n 1 "$work/out" | grep -qx "== Kestrova selfcheck — datos en $data ==" || fail "header"
cmp -s <(head -c -1 "$work/out") "$data/logs/selfcheck.log" || fail "selfcheck.log differs from the output"
[ -s "$data/backups/selfcheck.backup" ] || fail "no dump"
[ -s "$data/prueba.xlsx" ] || fail "no workbook"
if pgrep -f -- "-D $data/pgdata" >/dev/null; then fail "server still running"; fi

# A second run reuses the business and passes again, the folder given
# relative to the working folder this time: it is taken as the same folder,
# absolute, for every check (the workbook export among them).
(cd "$work" && KV_DATA_DIR=./datos/ "$kestrova" --selfcheck > "$work/again") || fail "second run exit code $?"
grep -qx "  negocio 1, usuario 1, tienda 1" "$work/again" || fail "second run did not reuse the business"
grep -qx "128 correctas, 0 fallidas" "$work/again" || fail "second run counts: $(grep -E 'FALLO|ABORTADO' "$work/again")"
head -n 1 "$work/again" | grep -qx "== Kestrova selfcheck — datos en $data ==" || fail "relative folder header"

broken="$work/roto"
mkdir -p "$broken"
printf '{"mode": ' > "$broken/config.json"
set +e
KV_DATA_DIR="$broken" "$kestrova" --selfcheck > "$work/broken"; code=$?
set -e
[ "$code" = 1 ] || fail "broken config exit code $code"
grep -q "^  ABORTADO (config): " "$work/broken" || fail "no config abort line"
grep -qx "0 correctas, 1 fallidas" "$work/broken" || fail "broken config counts"
echo "selfcheck checks passed"
