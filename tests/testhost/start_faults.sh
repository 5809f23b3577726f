#!/usr/bin/env bash
# A start on a machine that misbehaved: the server restarted after a crash
# holds nothing of the program's; an empty or damaged postmaster.pid and the
# part of a backup cut short are cleaned away and the start goes on; when
# pg_ctl fails its own reason is shown; a port that someone else holds is
# named, with how to choose another, in the shop's language, and once freed
# "Reintentar" gets through; a data folder the server's account cannot reach
# is named.
set -euo pipefail
testhost="$1"
. "$(dirname "$0")/support.sh"
data="$work/datos"
pgdata="$data/pgdata"
log="$data/logs/app.log"

# What a process holds open beyond its standard streams: one target per line.
held_by() {
  local fd
  for fd in /proc/"$1"/fd/*; do
    [ "${fd##*/}" -gt 2 ] || continue
    readlink "$fd" || true
  done | grep -v '^/dev/null$' | sort -u
}

postmaster() { head -n 1 "$pgdata/postmaster.pid"; }

# Nothing that the host holds (its HTTP sockets, its log, the port claim of
# this script) is held by the server it started, nor by the one it started
# again after the first was killed.
check_server_holds_nothing_of_ours() {
  local shared
  shared=$(comm -12 <(held_by "$pid") <(held_by "$(postmaster)"))
  [ -z "$shared" ] || fail "the server holds descriptors of the program: $shared"
}

start_host
wait_ready
check_server_holds_nothing_of_ours
first=$(postmaster)
kill -9 "$first"
# A command finds the server gone; the host starts it again.
for _ in $(seq $((600 * scale))); do
  curl -s -o /dev/null -H "X-KV-Token: $token" -H 'Content-Type: application/json' \
    -d '{"cmd":"app_status","args":{}}' "${url}__invoke" || true
  if [ -s "$pgdata/postmaster.pid" ] && [ "$(postmaster)" != "$first" ] && kill -0 "$(postmaster)" 2>/dev/null \
    && grep -q "PostgreSQL reiniciado" "$log"; then break; fi
  sleep 0.1
done
grep -q "PostgreSQL reiniciado" "$log" || fail "the server was not started again"
check_server_holds_nothing_of_ours
stop_host
echo "the server holds nothing of the program's"

# An empty or damaged lock file, left by a cut during the server's start,
# and the parts of backups cut short.
for content in "" "basura" "\n\n"; do
  printf "$content" > "$pgdata/postmaster.pid"
  [ "$(id -u)" = 0 ] && chown --reference="$pgdata" "$pgdata/postmaster.pid"
  touch "$data/backups/kestrova-20261213-080000.backup.part" "$data/backups/.a-pedido-0a1b2c.part" \
    "$data/backups/kestrova-20261212-080000.backup"
  start_host
  wait_ready
  grep -q "postmaster.pid obsoleto (vacío o dañado); se elimina" "$log" || fail "lock file '$content' not removed"
  [ ! -e "$data/backups/kestrova-20261213-080000.backup.part" ] || fail "the part of a cut backup stayed"
  [ ! -e "$data/backups/.a-pedido-0a1b2c.part" ] || fail "the staged part of a cut backup stayed"
  [ -e "$data/backups/kestrova-20261212-080000.backup" ] || fail "a backup was removed"
  stop_host
  sed -i 's/postmaster.pid obsoleto (vacío o dañado)/(visto)/' "$log"
done
echo "damaged lock files and cut backups cleaned away"

# pg_ctl's own reason reaches the failure screen.
cp "$pgdata/PG_VERSION" "$work/PG_VERSION"
echo 99 > "$pgdata/PG_VERSION"
start_host
message=$(wait_failed)
stop_host
cp "$work/PG_VERSION" "$pgdata/PG_VERSION"
[[ "$message" == "pg_ctl start terminó con exit code: 1; ver logs/postgres.log: pg_ctl: "* ]] \
  || fail "no reason of pg_ctl's: $message"
echo "pg_ctl's reason: $message"

# Any listener on the port, bound as a server binds: the server stopped above
# with a connection open leaves a TIME_WAIT on this port, which a plain bind
# would take for a listener.
python3 -c "
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', $pg_port)); s.listen(1)
print('listening', flush=True); time.sleep(600)" > "$work/listener" & listener=$!
extra_cleanup="kill $listener 2>/dev/null || true"
until grep -q listening "$work/listener"; do kill -0 "$listener" || fail "no listener"; sleep 0.1; done
start_host
message=$(wait_failed)
[[ "$message" == "El puerto $pg_port ya está en uso por otro programa"*KV_PG_PORT*"$data/config.json"* ]] \
  || fail "port message: $message"
# The port freed, "Reintentar" starts the server without a restart of the program.
kill "$listener"; wait "$listener" 2>/dev/null || true
extra_cleanup=""
invoke_host app_retry_start
wait_ready
grep -q "arranque reintentado" "$log" || fail "the retry was not logged"
stop_host
echo "a retry after the port was freed gets through"

# Another data folder's server on the same port; this shop speaks English.
python3 - "$data/config.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1])); c["locale"] = "en"; json.dump(c, open(sys.argv[1], "w"))
PY
KV_DATA_DIR="$work/otra" KV_PG_PORT=$pg_port "$testhost" > "$work/otra.out" 2>&1 & other=$!
extra_cleanup="kill -TERM $other 2>/dev/null; wait $other 2>/dev/null || true"
until [ -s "$work/otra/pgdata/postmaster.pid" ] && grep -q ready "$work/otra/pgdata/postmaster.pid"; do
  kill -0 "$other" || fail "the other shop did not start"; sleep 0.1
done
start_host
message=$(wait_failed)
stop_host
kill -TERM "$other"; wait "$other" || true
extra_cleanup=""
[[ "$message" == "Port $pg_port is already in use by another program"*KV_PG_PORT* ]] || fail "port message: $message"
echo "taken port named: $message"

# As root the server runs under the postgres account: a data folder behind a
# folder closed to that account is named, with why and what to choose instead.
if [ "$(id -u)" = 0 ]; then
  mkdir -m 700 "$work/cerrada"
  start_host "$work/cerrada/tienda"
  message=$(wait_failed)
  stop_host
  [[ "$message" == "La base de datos no puede usar la carpeta de datos $work/cerrada/tienda: corre con la cuenta «postgres» del sistema, y la carpeta $work/cerrada no deja pasar a esa cuenta. Elige una carpeta de datos fuera de $work/cerrada"* ]] \
    || fail "closed folder message: $message"
  [ ! -e "$work/cerrada/tienda/pgdata" ] || fail "a cluster was begun in the closed folder"
  echo "closed folder named: $message"
  # A shop made before its folder was closed (this one speaks English): its
  # cluster is in place, so the server's start is what fails, and the closed
  # folder is named all the same.
  mv "$data" "$work/cerrada/hecha"
  start_host "$work/cerrada/hecha"
  message=$(wait_failed)
  stop_host
  [[ "$message" == "The database cannot use the data folder $work/cerrada/hecha: it runs under the system account \"postgres\", and the folder $work/cerrada does not let that account through."* ]] \
    || fail "closed folder of a made shop: $message"
  echo "closed folder of a made shop named: $message"
else
  echo "skipped: a folder closed to the server's account (only a start as root hands the server to postgres)"
fi
