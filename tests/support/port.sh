# Sourced by the shell tests: kv_claim_port sets KV_CLAIMED_PORT to a loopback
# port nobody listens on and holds its claim (a lock file, as free_port() in
# cluster.cpp takes it) until the shell exits, so tests running side by side
# never start two servers on one port. Run as a program it prints the port
# and keeps the claim until the process named by its argument ends.
kv_claim_port() {
  local dir=/tmp/kv-test-ports port fd
  mkdir -p "$dir" 2>/dev/null; chmod 1777 "$dir" 2>/dev/null || true
  for _ in $(seq 500); do
    port=$((20000 + RANDOM % 12001))
    exec {fd}>>"$dir/$port.lock" || continue
    chmod 666 "$dir/$port.lock" 2>/dev/null || true
    # Claimed, and a connection is refused: nobody listens there.
    if flock -n "$fd" && ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      KV_CLAIMED_PORT=$port
      return 0
    fi
    exec {fd}>&-
  done
  echo "no free port" >&2
  return 1
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  kv_claim_port || exit 1
  echo "$KV_CLAIMED_PORT"
  exec tail --pid="${1:?process that keeps the claim}" -f /dev/null >/dev/null
fi
