#!/usr/bin/env bash
# The server killed (kill -9 of the postmaster) while checkouts run: the
# program restarts the server it owns and the pool reconnects without a
# restart of the program; app_status answers all along; a command during the
# outage gets the user's message, never the internal error; every sale that
# was answered as done is still there. A sale whose commit was cut off answers
# that it is in doubt; its repeat under the same attempt key settles it, once.
set -euo pipefail
testhost="$1"
. "$(dirname "$0")/support.sh"

start_host
wait_ready
python3 - "$url" "$token" "$work/datos" <<'PY' || fail "recovery"
import copy, json, os, signal, subprocess, sys, threading, time, urllib.request, uuid

import host_client

url, token, data = sys.argv[1:4]
invoke = lambda cmd, args=None: host_client.invoke(url, token, cmd, args)
sql = lambda text: host_client.admin_sql(data, text)

sale = host_client.shop_with_one_product(invoke, sql, "Colmado Tres", "rosa@tres.do")

allowed = {"No hay conexión con la base de datos. Intenta de nuevo en unos segundos.",
           "El sistema está ocupado. Intenta de nuevo en unos segundos."}
in_doubt = "Se perdió la conexión mientras se guardaba y no se sabe si quedó guardado. Repite la misma acción cuando vuelva la conexión: no se registrará dos veces. Hazlo en este mismo equipo: en otro se registraría de nuevo."
done, refused, statuses, doubts = [], [], [], []
killed = threading.Event()
stop = threading.Event()
lock = threading.Lock()

def keyed_sale():
    attempt = copy.deepcopy(sale)
    attempt["input"]["attempt_key"] = str(uuid.uuid4())
    return attempt

# A cashier repeats the very sale while its commit is in doubt, as the message
# asks, also through the outage that follows; any other refusal ends it.
def settle(attempt):
    answer = invoke("pos_checkout", attempt)
    was_in_doubt = False
    for _ in range(1800):
        if answer["ok"]:
            break
        if answer["error"] == in_doubt:
            was_in_doubt = True
            with lock:
                doubts.append(attempt["input"]["attempt_key"])
        elif not (was_in_doubt and answer["error"] in allowed):
            break
        time.sleep(0.1)
        answer = invoke("pos_checkout", attempt)
    return answer

def sell():
    while not stop.is_set():
        answer = settle(keyed_sale())
        with lock:
            if answer["ok"]:
                done.append((answer["value"]["id"], killed.is_set()))
            else:
                refused.append(answer["error"])

def watch_status():
    while not stop.is_set():
        answer = invoke("app_status")
        with lock:
            statuses.append(answer["value"]["database"] if answer["ok"] else "error: " + answer["error"])
        time.sleep(0.05)

threads = [threading.Thread(target=sell) for _ in range(4)] + [threading.Thread(target=watch_status)]
for t in threads:
    t.start()
# Bounded waits: they check that something happens, not how fast.
def wait_for(condition, what):
    for _ in range(1800):
        with lock:
            if condition():
                return
        time.sleep(0.1)
    stop.set()
    raise SystemExit("never happened: " + what)

wait_for(lambda: len(done) >= 20, "sales before the kill")
postmaster = int(open(os.path.join(data, "pgdata", "postmaster.pid")).readline())
os.kill(postmaster, signal.SIGKILL)
killed.set()
wait_for(lambda: sum(1 for _, after in done if after) >= 20, "sales after the restart")
stop.set()
for t in threads:
    t.join()

bad = [e for e in refused if e not in allowed]
assert not bad, "refusals that are not the outage message: %r" % bad[:5]
assert all(s in ("up", "down") for s in statuses), [s for s in statuses if s not in ("up", "down")][:5]
ids = [str(i) for i, _ in done]
found = int(sql("SELECT count(*) FROM pos.sales WHERE id IN (%s)" % ",".join(ids)))
assert found == len(ids), "sales answered as done: %d, found: %d" % (len(ids), found)
assert len(set(ids)) == len(ids), "one sale answered to two attempts"
# Every repeated attempt settled as one sale: no sale beyond those answered.
stored = int(sql("SELECT count(*) FROM pos.sales"))
assert stored == len(ids), "sales stored: %d, answered: %d" % (stored, len(ids))
new_postmaster = int(open(os.path.join(data, "pgdata", "postmaster.pid")).readline())
assert new_postmaster != postmaster
print("sales:", len(done), "refused during the outage:", len(refused), "status answers:", len(statuses),
      "down:", statuses.count("down"), "in doubt:", len(set(doubts)))
PY
log="$work/datos/logs/app.log"
grep -q "PostgreSQL dejó de responder en el puerto $pg_port; se reinicia" "$log" || fail "no restart log line"
grep -q "PostgreSQL reiniciado" "$log" || fail "no restarted log line"
stop_host
[ ! -e "$work/datos/pgdata/postmaster.pid" ] || fail "the restarted server was left running"
echo "recovery checks passed"
