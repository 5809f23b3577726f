#!/usr/bin/env bash
# The program's start: log line, config.json, damaged config and the switch.
set -euo pipefail
kestrova="$1"
work=$(mktemp -d)
chmod 711 "$work"  # as root, the server's account must reach the data folders
export KV_PG_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
. "$(dirname "$0")/support/display.sh"
start_display "$work"
trap 'stop_display; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

run_briefly() {  # starts the program, lets it settle, stops it with SIGTERM
  KV_DATA_DIR="$1" "$kestrova" & local pid=$!
  for _ in $(seq 1 50); do [ -s "$1/logs/app.log" ] && break; sleep 0.1; done
  sleep 0.3
  kill -TERM "$pid"
  wait "$pid" || fail "exit code $? after SIGTERM"
}

data="$work/datos"
run_briefly "$data"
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

damaged="$work/danado"
mkdir -p "$damaged"
printf '{"mode": "embedded", "db": {' > "$damaged/config.json"
before=$(sha256sum < "$damaged/config.json")
run_briefly "$damaged"
[ "$(sha256sum < "$damaged/config.json")" = "$before" ] || fail "damaged config.json was changed"
grep -q '\[ERROR\] config: config.json inválido en' "$damaged/logs/app.log" || fail "no config error record"

KV_DATA_DIR="$work/nosc" "$kestrova" x--selfcheck & pid=$!
sleep 1
kill -0 "$pid" 2>/dev/null || fail "x--selfcheck ended the program"
kill -TERM "$pid"; wait "$pid" || true
echo "startup checks passed"
