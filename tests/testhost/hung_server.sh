#!/usr/bin/env bash
# The database server stopped (SIGSTOP on the postmaster and its backends: a
# hung disk, a link half dead), which the kernel still acknowledges, so no
# time-out of the server's or of the socket ever ends a wait. app_status,
# which every page load waits for, answers within a second that the database
# does not answer; a command on a pooled connection is cut at the pool's bound
# and answers the same words; once the server runs again, so does the program.
# Only the server this test's host started is stopped, by its PIDs.
set -euo pipefail
testhost="$1"
. "$(dirname "$0")/support.sh"

start_host
wait_ready
python3 - "$url" "$token" "$work/datos" "$scale" <<'PY' || fail "hung server"
import os, signal, sys, threading, time

import host_client

url, token, data, scale = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
invoke = lambda cmd, args=None: host_client.invoke(url, token, cmd, args)
sql = lambda text: host_client.admin_sql(data, text)
host_client.shop_with_one_product(invoke, sql, "Colmado Quieto", "rosa@quieto.do")
no_connection = "No hay conexión con la base de datos. Intenta de nuevo en unos segundos."
status_bound = 1.0 * scale
pool_bound = (25 + 5) * scale  # the pool's bound on a silent server, and room to answer

def timed(cmd, args=None):
    start = time.monotonic()
    answer = invoke(cmd, args)
    return answer, time.monotonic() - start

# The postmaster first, so that it forks no backend after the others stop.
postmaster = int(open(os.path.join(data, "pgdata", "postmaster.pid")).readline())
def server_pids():
    children = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == postmaster:
                children.append(int(entry))
    return children

assert invoke("pos_search", {"q": "Arroz", "categoryId": None})["ok"]
os.kill(postmaster, signal.SIGSTOP)
backends = server_pids()
try:
    for pid in backends:
        os.kill(pid, signal.SIGSTOP)
    searched = {}
    searcher = threading.Thread(target=lambda: searched.update(zip(("answer", "took"), timed(
        "pos_search", {"q": "Arroz", "categoryId": None}))))
    searcher.start()
    # Every page load while the command waits.
    while searcher.is_alive():
        status, took = timed("app_status")
        assert status["ok"], status
        assert took < status_bound, "app_status took %.2f s" % took
        assert status["value"]["database"] == "down", status
        assert status["value"]["message"] == no_connection, status
        time.sleep(1)
    searcher.join()
    answer, took = searched["answer"], searched["took"]
    assert not answer["ok"] and answer["error"] == no_connection, answer
    assert took < pool_bound, "the pooled command took %.1f s" % took
finally:
    for pid in [postmaster] + backends:
        os.kill(pid, signal.SIGCONT)

deadline = time.monotonic() + 60 * scale
while True:
    status = invoke("app_status")
    again = invoke("pos_search", {"q": "Arroz", "categoryId": None})
    if (status["ok"] and status["value"]["database"] == "up" and again["ok"]) or time.monotonic() > deadline:
        break
    time.sleep(0.2)
assert status["value"]["database"] == "up", status
assert again["ok"] and again["value"], again
print("stopped server: the command answered in %.1f s, the status within %.1f s all along" % (took, status_bound))
PY
stop_host
echo "hung server checks passed"
