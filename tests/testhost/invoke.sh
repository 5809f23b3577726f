#!/usr/bin/env bash
# The test host over real HTTP: the token, the Host check, app_status through
# the dispatcher, refused input, and a clean stop that stops PostgreSQL.
set -euo pipefail
testhost="$1"
version="$2"  # the project's version, from the build
work=$(mktemp -d)
chmod 711 "$work"  # the server's own account must reach the data folder when we are root
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; wait "$pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; cat "$work/err" 2>/dev/null || true; exit 1; }
. "$(dirname "$0")/../support/port.sh"
kv_claim_port

KV_DATA_DIR="$work/datos" KV_PG_PORT=$KV_CLAIMED_PORT "$testhost" > "$work/out" 2> "$work/err" & pid=$!
scale=${KV_TEST_TIME_SCALE:-1}  # stretches every wait, as in the other tests
deadline=$((SECONDS + 30 * scale))
until [ -s "$work/out" ]; do
  kill -0 "$pid" 2>/dev/null || fail "the host ended before its address"
  [ "$SECONDS" -lt "$deadline" ] || fail "no address from the host within $((30 * scale)) s"
  sleep 0.1
done
first=$(head -n 1 "$work/out")
[[ "$first" =~ ^KV_TESTHOST\ (http://127\.0\.0\.1:([0-9]+)/)\ ([0-9a-f]{64})$ ]] || fail "first line: $first"
url="${BASH_REMATCH[1]}"; port="${BASH_REMATCH[2]}"; token="${BASH_REMATCH[3]}"

invoke() {  # body [token] [extra curl args…] → prints "status body"
  local body="$1" tok="${2-$token}"; shift 2 || shift $#
  curl -s -o "$work/body" -w '%{http_code}' -H "X-KV-Token: $tok" -H 'Content-Type: application/json' \
    --data-binary "$body" "$@" "${url}__invoke"
  printf ' %s' "$(cat "$work/body")"
}

ready=""
for _ in $(seq 1 $((600 * scale))); do
  answer=$(invoke '{"cmd":"app_status","args":{}}')
  if python3 -c 'import json,sys; d=json.loads(sys.argv[1].split(" ",1)[1]); sys.exit(0 if d["ok"] and (d["value"]["ready"] or d["value"]["failed"]) else 1)' "$answer"; then
    ready="$answer"; break
  fi
  sleep 0.5
done
[ -n "$ready" ] || fail "app_status never ready: $answer"
python3 - "$ready" "$work/datos" "$version" <<'PY' || fail "app_status answer: $ready"
import json, sys
status, body = sys.argv[1].split(" ", 1)
assert status == "200", status
d = json.loads(body)
v = d["value"]
assert list(v) == ["phase", "message", "ready", "failed", "needs_setup", "mode", "cloud_url", "version", "locale",
                   "has_session", "data_dir", "database"], list(v)
assert v["database"] == "up", v
assert v["phase"] == "ready" and v["ready"] is True and v["failed"] is False, v
assert v["needs_setup"] is True and v["has_session"] is False and v["version"] == sys.argv[3], v
assert v["data_dir"] == sys.argv[2], v
PY

expect() {  # what, actual, expected
  [ "$2" = "$3" ] || fail "$1: got [$2], expected [$3]"
}
expect "no token" "$(invoke '{"cmd":"app_status","args":{}}' '')" '403 {"ok":false,"error":"missing or wrong X-KV-Token"}'
expect "wrong token" "$(invoke '{"cmd":"app_status","args":{}}' "${token%?}x")" '403 {"ok":false,"error":"missing or wrong X-KV-Token"}'
expect "foreign Host" "$(invoke '{"cmd":"app_status","args":{}}' "$token" -H "Host: evil.example:$port")" '403 forbidden host'
expect "unknown command" "$(invoke '{"cmd":"App_status","args":{}}')" '200 {"ok":false,"error":"Command App_status not found"}'
expect "argument error" "$(invoke '{"cmd":"auth_login","args":{"email":"a@b.do"}}')" \
  '200 {"ok":false,"error":"command auth_login missing required key password"}'
expect "guard" "$(invoke '{"cmd":"auth_session"}')" '200 {"ok":true,"value":null}'

# Input that could exhaust the stack or memory is refused while parsing; the host lives on.
python3 -c 'print("{\"cmd\":\"app_status\",\"args\":" + "[" * 100000 + "]" * 100000 + "}")' > "$work/deep.json"
answer=$(invoke "@$work/deep.json")
[[ "$answer" == 400\ \{\"ok\":false,\"error\":* ]] || fail "deep nesting: ${answer:0:200}"
python3 -c 'print("{\"cmd\":\"auth_login\",\"args\":{\"email\":\"" + "a" * (5 << 20) + "\",\"password\":\"x\"}}")' > "$work/big.json"
answer=$(invoke "@$work/big.json")
[[ "$answer" == 400\ \{\"ok\":false,\"error\":* ]] || fail "oversized body: ${answer:0:200}"
printf '{"cmd":"app_status","args":{"x":"\xff"}}' > "$work/bad-utf8.json"
answer=$(invoke "@$work/bad-utf8.json")
[[ "$answer" == 400\ \{\"ok\":false,\"error\":\"* ]] || fail "invalid UTF-8: ${answer:0:200}"
dup=$(invoke '{"cmd":"app_status","cmd":"auth_session","args":{}}')
[[ "$dup" == 400\ * ]] || fail "duplicate key: $dup"
kill -0 "$pid" || fail "the host died"
expect "alive" "$(invoke '{"cmd":"auth_session","args":{}}')" '200 {"ok":true,"value":null}'

# Assets: the embedded table by exact path, query dropped; misses are 404; no CORS header on any answer.
type=$(curl -s -o "$work/page" -w '%{http_code} %{content_type}' "${url}index.html?v=2#top")
[[ "$type" == "200 text/html"* ]] || fail "index.html: $type"
head -c 15 "$work/page" | grep -qi '^<!doctype html>' || fail "index.html body"
code=$(curl -s -o /dev/null -w '%{http_code}' "${url}no/such/file.js?x=1")
expect "missing asset" "$code" 404
if curl -s -D - -o /dev/null -H "X-KV-Token: $token" --data '{"cmd":"app_status"}' "${url}__invoke" | grep -qi '^access-control-'; then
  fail "CORS header sent"
fi

kill -TERM "$pid"
wait "$pid" || fail "exit code $? after SIGTERM"
pid=""
[ ! -e "$work/datos/pgdata/postmaster.pid" ] || fail "PostgreSQL still running after the host stopped"
echo "test host checks passed"
