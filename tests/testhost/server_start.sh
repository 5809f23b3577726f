#!/usr/bin/env bash
# A till in server mode started before the shop's server: its start fails on
# the server's own port (KV_PG_PORT moves only the built-in cluster), and
# once the server is up "Reintentar" gets through without a restart.
set -euo pipefail
testhost="$1"
. "$(dirname "$0")/support.sh"
kv_claim_port
server_port=$KV_CLAIMED_PORT
till="$work/datos"
shop="$work/tienda"
mkdir -p "$till" "$shop"

# config.json of the folder $1 in the mode $2, on the server port $3; the
# till and the shop share the logins.
write_config() {
  python3 - "$@" <<'PY'
import json, os, sys
folder, mode, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
db = {"host": "127.0.0.1", "port": port, "database": "kestrova", "user": "kvpos_app",
      "password": "clave-app-1", "admin_user": "kvpos", "admin_password": "clave-admin-1"}
path = os.path.join(folder, "config.json")
json.dump({"mode": mode, "db": db, "cloud_url": "https://app.kestrova.com", "locale": "es"}, open(path, "w"))
os.chmod(path, 0o600)
PY
}
write_config "$till" server "$server_port"
write_config "$shop" embedded "$server_port"
before=$(sha256sum < "$till/config.json")

# The till, started with KV_PG_PORT set to another port, before its server.
start_host "$till"
message=$(wait_failed)
[[ "$message" == *"conectando a 127.0.0.1:$server_port/postgres como kvpos"* ]] \
  || fail "the till did not try its server's port $server_port (KV_PG_PORT $pg_port): $message"
till_pid=$pid till_url=$url till_token=$token

# The shop's server comes up.
pg_port=$server_port start_host "$shop"
shop_pid=$pid
extra_cleanup="kill -TERM $shop_pid 2>/dev/null; wait $shop_pid 2>/dev/null || true"
wait_ready
pid=$till_pid url=$till_url token=$till_token

invoke_host app_retry_start
wait_ready
outcome=$(boot_outcome)
[ "$(status_field "$outcome" mode)" = server ] || fail "the till left server mode: $outcome"
[ "$(sha256sum < "$till/config.json")" = "$before" ] || fail "the retry changed the till's config.json"
[ ! -e "$till/pgdata" ] || fail "the till made a cluster of its own"
stop_host
kill -TERM "$shop_pid"; wait "$shop_pid" || fail "the shop's host ended with $?"
extra_cleanup=""
echo "the till got through once its server was up"
