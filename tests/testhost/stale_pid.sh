#!/usr/bin/env bash
# After a power cut, pgdata/postmaster.pid may name a PID that now belongs to
# another live process of the server's account. The start must not take the
# server for running: it removes the stale file, starts the server and
# reaches "ready", leaving that other process alone.
set -euo pipefail
testhost="$1"
. "$(dirname "$0")/support.sh"

start_host
wait_ready
stop_host
pgdata="$work/datos/pgdata"
[ ! -e "$pgdata/postmaster.pid" ] || fail "the server was not stopped"

# A live process of the server's account (postgres when we are root).
if [ "$(id -u)" = 0 ]; then
  setpriv --reuid=postgres --regid=postgres --clear-groups sleep 600 & foreign=$!
else
  sleep 600 & foreign=$!
fi
extra_cleanup="kill $foreign 2>/dev/null || true"
printf '%s\n%s\n%s\n%s\n\n127.0.0.1\n  5499001    131072\nready   \n' \
  "$foreign" "$pgdata" "$(date +%s)" "$pg_port" > "$pgdata/postmaster.pid"
[ "$(id -u)" = 0 ] && chown --reference="$pgdata" "$pgdata/postmaster.pid"

start_host
wait_ready
grep -q "postmaster.pid obsoleto (el PID $foreign no es el servidor); se elimina" "$work/datos/logs/app.log" \
  || fail "no log line about the stale postmaster.pid"
grep -q "se reutiliza" "$work/datos/logs/app.log" && fail "took the stale file for a running server"
kill -0 "$foreign" || fail "the foreign process was touched"
[ "$(head -n 1 "$pgdata/postmaster.pid")" != "$foreign" ] || fail "postmaster.pid still names the foreign PID"
stop_host
[ ! -e "$pgdata/postmaster.pid" ] || fail "PostgreSQL still running after the host stopped"
echo "stale postmaster.pid checks passed"
