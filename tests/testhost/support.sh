# Shared steps of the test host scripts: a throw-away data folder, starting
# and stopping the host, calling commands over HTTP.
work=$(mktemp -d)
chmod 711 "$work"  # as root the server's account must reach the data folder
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; wait "$pid" || true; fi
  [ -n "${extra_cleanup:-}" ] && eval "$extra_cleanup"
  [ -n "${KEEP_WORK:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  tail -n 30 "$work/datos/logs/app.log" 2>/dev/null || true
  exit 1
}
. "$(dirname "${BASH_SOURCE[0]}")/../support/port.sh"
kv_claim_port
pg_port=$KV_CLAIMED_PORT

# Every wait below is stretched by KV_TEST_TIME_SCALE (default 1), as in
# the C++ and node tests.
scale=${KV_TEST_TIME_SCALE:-1}

# The scripts' Python steps import host_client from here.
export PYTHONPATH="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)${PYTHONPATH:+:$PYTHONPATH}"

# Starts the host on the data folder $1 (default $work/datos); sets url, token, pid.
start_host() {
  : > "$work/out"
  KV_DATA_DIR="${1:-$work/datos}" KV_PG_PORT=$pg_port "$testhost" > "$work/out" 2> "$work/err" & pid=$!
  local deadline=$((SECONDS + 30 * scale))
  until [ -s "$work/out" ]; do
    kill -0 "$pid" 2>/dev/null || fail "the host ended before its address: $(cat "$work/err")"
    [ "$SECONDS" -lt "$deadline" ] || fail "no address from the host within $((30 * scale)) s"
    sleep 0.1
  done
  local first
  first=$(head -n 1 "$work/out")
  [[ "$first" =~ ^KV_TESTHOST\ (http://127\.0\.0\.1:[0-9]+/)\ ([0-9a-f]{64})$ ]] || fail "first line: $first"
  url="${BASH_REMATCH[1]}"; token="${BASH_REMATCH[2]}"
}

stop_host() {
  kill -TERM "$pid"
  wait "$pid" || fail "exit code $? after SIGTERM"
  pid=""
}

# Bounded wait for app_status to say ready or failed; prints that status as
# JSON, or what it last heard and a failing exit when neither came.
boot_outcome() {
  python3 - "$url" "$token" "$scale" <<'PY'
import json, sys, time, urllib.request
url, token, scale = sys.argv[1], sys.argv[2], float(sys.argv[3])
deadline = time.monotonic() + 120 * scale
last = "no answer yet"
while time.monotonic() < deadline:
    req = urllib.request.Request(url + "__invoke", data=b'{"cmd":"app_status","args":{}}',
                                 headers={"X-KV-Token": token, "Content-Type": "application/json"})
    try:
        v = json.loads(urllib.request.urlopen(req, timeout=60 * scale).read())["value"]
    except OSError as e:
        last = repr(e)
    else:
        if v["ready"] or v["failed"]:
            print(json.dumps(v)); sys.exit(0)
        last = v["phase"]
    time.sleep(0.1)
print(f"neither ready nor failed after {120 * scale:.0f} s; last: {last}")
sys.exit(1)
PY
}

# A field of the status JSON $1.
status_field() { python3 -c 'import json, sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

# Bounded wait for app_status to say ready (fails on "failed").
wait_ready() {
  local outcome
  outcome=$(boot_outcome) || fail "never ready: $outcome"
  [ "$(status_field "$outcome" ready)" = True ] || fail "boot failed: $(status_field "$outcome" message)"
}

# Bounded wait for app_status to say failed; prints its message.
wait_failed() {
  local outcome
  outcome=$(boot_outcome) || fail "never failed: $outcome"
  [ "$(status_field "$outcome" failed)" = True ] || fail "ready, not failed"
  status_field "$outcome" message
}

# Calls the command $1 with the arguments $2 (JSON, default none) on the
# running host; fails unless it answers ok.
invoke_host() {
  local answer args=${2:-}
  [ -n "$args" ] || args='{}'
  answer=$(curl -sS -H "X-KV-Token: $token" -H 'Content-Type: application/json' \
    -d "{\"cmd\":\"$1\",\"args\":$args}" "${url}__invoke") || fail "$1: no answer"
  [[ "$answer" == '{"ok":true'* ]] || fail "$1: $answer"
}
