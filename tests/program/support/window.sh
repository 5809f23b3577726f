# Sourced by the tests that drive the program's window, once $work, $data,
# $port, $pid, $steps and fail() are set:
#   wait_for COMMAND SEEN WHAT  until the page sent COMMAND more than SEEN
#                               times, answered ok (its shell trace)
#   sql TEXT                    as the cluster's owner, past row-level security
#   typed TEXT, key KEYS...     a person's keys, 120 ms apart

# Bounded: these check that something happens, not how fast.
wait_for() {
  local command="$1" seen="$2" what="$3"
  for _ in $(seq 1 "$steps"); do
    [ "$(grep -c "^$command ok" "$work/trace" 2>/dev/null || true)" -gt "$seen" ] && return 0
    grep -q "^$command error" "$work/trace" && fail "$what: $(grep "^$command error" "$work/trace" | tail -n 1)"
    kill -0 "$pid" 2>/dev/null || fail "the program ended: $(tail -n 3 "$work/out.log")"
    sleep 0.1
  done
  fail "$what"
}

db() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["db"][sys.argv[2]])' "$data/config.json" "$1"; }
sql() {
  PGPASSWORD="$(db admin_password)" psql -X -q -t -A -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U "$(db admin_user)" -d "$(db database)" \
    -c "SET app.is_platform = 'on'; $1"
}

# xdotool waits half its delay after a key's press, half after its release.
typed() { xdotool type --delay 120 -- "$1"; }
key() { xdotool key --delay 120 "$@"; }
