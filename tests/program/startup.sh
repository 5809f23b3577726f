#!/usr/bin/env bash
# The program's start: log line, config.json, damaged config and the switch.
set -euo pipefail
kestrova="$1"
work=$(mktemp -d)
chmod 711 "$work"  # as root, the server's account must reach the data folders
. "$(dirname "$0")/../support/port.sh"
kv_claim_port
export KV_PG_PORT=$KV_CLAIMED_PORT
. "$(dirname "$0")/support/display.sh"
start_display "$work"
trap 'stop_display; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The program catches or blocks SIGTERM: from now on a stop is orderly.
handles_term() {
  local masks
  masks=$(awk '/^Sig(Cgt|Blk):/ { printf "0x%s ", $2 }' "/proc/$1/status" 2>/dev/null) || return 1
  set -- $masks
  [ $# = 2 ] && (( ($1 | $2) & (1 << 14) ))
}

# Waits (at most 60 s) until `condition` holds while the program `pid` runs.
wait_until() {
  local pid=$1 condition=$2
  for _ in $(seq 600); do
    eval "$condition" && return 0
    kill -0 "$pid" 2>/dev/null || fail "the program ended while waiting for: $condition"
    sleep 0.1
  done
  fail "timed out waiting for: $condition"
}

run_briefly() {  # starts the program, waits for `condition`, stops it with SIGTERM
  KV_DATA_DIR="$1" "$kestrova" & local pid=$!
  wait_until "$pid" "($2) && handles_term $pid"
  kill -TERM "$pid"
  wait "$pid" || fail "exit code $? after SIGTERM"
}

data="$work/datos"
run_briefly "$data" '[ -s "$data/config.json" ] && [ -s "$data/logs/app.log" ]'
first=$(head -n 1 "$data/logs/app.log")
[[ "$first" =~ ^[0-9]{2}:[0-9]{2}:[0-9]{2}\ \[INFO\]\ Kestrova\ 0\.1\.3\ —\ datos\ en\ $data$ ]] || fail "first log line: $first"
[ "$(stat -c %a "$data/config.json")" = 600 ] || fail "config.json mode $(stat -c %a "$data/config.json")"
head -c 40 "$data/config.json" | grep -q '^{' || fail "config.json layout"
python3 - "$data/config.json" <<'PY' || fail "config.json key order"
import json, sys
doc = json.load(open(sys.argv[1]))
assert list(doc) == ["mode", "db", "cloud_url", "locale", "installation_id"], list(doc)
assert list(doc["db"]) == ["host", "port", "database", "user", "password", "admin_user", "admin_password"]
PY
case "$(stat -c %a "$data")" in 700|711) ;; *) fail "data dir mode $(stat -c %a "$data")" ;; esac

# A damaged config.json, one cut inside a password and a folder in its
# place: the program runs on and says what is wrong with the file, never
# what it holds, and leaves it as it was.
while IFS='|' read -r name content record; do
  damaged="$work/$name"
  mkdir -p "$damaged"
  if [ "$content" = FOLDER ]; then mkdir "$damaged/config.json"; else printf '%s' "$content" > "$damaged/config.json"; fi
  before=$(ls -ld --time-style=+ "$damaged/config.json"; [ ! -f "$damaged/config.json" ] || sha256sum < "$damaged/config.json")
  run_briefly "$damaged" "grep -qF '$record' '$damaged/logs/app.log' 2>/dev/null"
  after=$(ls -ld --time-style=+ "$damaged/config.json"; [ ! -f "$damaged/config.json" ] || sha256sum < "$damaged/config.json")
  [ "$after" = "$before" ] || fail "$name: config.json was changed"
  grep -qF "[ERROR] config: $record" "$damaged/logs/app.log" || fail "$name: no config error record"
  if grep -q "s3cr3t" "$damaged/logs/app.log"; then fail "$name: the log quotes the password"; fi
done <<CASES
danado|{"mode": "embedded", "db": {|config.json inválido en $work/danado/config.json: error de sintaxis en la línea 1, columna 29
clave|{"mode": "embedded", "db": {"admin_password": "s3cr3t-cl4v|config.json inválido en $work/clave/config.json: error de sintaxis en la línea 1, columna 59
carpeta|FOLDER|leyendo $work/carpeta/config.json: es una carpeta
CASES

KV_DATA_DIR="$work/nosc" "$kestrova" x--selfcheck & pid=$!
# Past the arguments and running as a window: the word was not the self-test.
wait_until "$pid" "[ -s '$work/nosc/logs/app.log' ] && handles_term $pid"
kill -TERM "$pid"; wait "$pid" || true
echo "startup checks passed"
