#!/usr/bin/env bash
# The shop's disk full or read-only, on a small throw-away file system in a
# private mount namespace. Selling, backing up and exporting on a full disk
# answer that the disk is full and where, leave nothing half-written, and
# work again once space is freed. A start whose shop folder is full or
# read-only stops and says so; it never opens an empty shop elsewhere; the
# first start, whose database does not fit, leaves nothing half-made.
set -euo pipefail
testhost="$1"
if [ -z "${KV_PRIVATE_MOUNTS:-}" ]; then
  if [ "$(id -u)" != 0 ] || ! unshare -m --propagation private true 2>/dev/null; then
    echo "SKIP: this machine refuses a private mount namespace (unshare -m needs root here), so no small disk can be made"
    exit 77
  fi
  KV_PRIVATE_MOUNTS=1 exec unshare -m --propagation private bash "$0" "$@"
fi
. "$(dirname "$0")/support.sh"
disk="$work/disco"
mkdir -p "$disk"
mount -t tmpfs -o size=192m,mode=0711 tmpfs "$disk" || { echo "SKIP: no tmpfs could be mounted here"; exit 77; }
extra_cleanup="umount -l '$disk' 2>/dev/null || true"
shop="$disk/datos"
# The other candidates are throw-away folders too: whatever the start does,
# it touches nothing of the machine's.
export XDG_DATA_HOME="$work/xdg" HOME="$work/casa"

start_shop() { start_host "$shop"; }

fill_disk() { dd if=/dev/zero of="$disk/relleno" bs=1M status=none 2>/dev/null || true; sync; }
free_disk() { rm -f "$disk/relleno"; }

# The very first start on a disk with no room for the database: the start
# stops saying the disk is full and where, leaves no half-made database and
# keeps what the folder held before; Retry, once there is room, starts whole.
mount -o remount,size=24m "$disk"
mkdir -p "$shop"
echo "de antes" > "$shop/nota.txt"
start_shop
message=$(wait_failed)
[ "$message" = "El disco está lleno ($shop). Libera espacio y vuelve a intentarlo; no se guardó nada a medias." ] ||
  fail "the first start on a full disk said: $message"
[ ! -e "$shop/pgdata" ] && [ ! -e "$shop/pgdata.nuevo" ] || fail "a half-made database was left: $(ls -a "$shop")"
[ "$(cat "$shop/nota.txt")" = "de antes" ] || fail "what the folder held before is gone"
mount -o remount,size=192m "$disk"
invoke_host app_retry_start
wait_ready
python3 - "$url" "$token" "$shop" "$disk" <<'PY' || fail "full disk at work"
import glob, json, os, subprocess, sys, time, urllib.request

import host_client

url, token, shop, disk = sys.argv[1:5]
invoke = lambda cmd, args=None: host_client.invoke(url, token, cmd, args)
sql = lambda text: host_client.admin_sql(shop, text)

def fill():
    with open(os.path.join(disk, "relleno"), "wb") as f:
        try:
            while True:
                f.write(b"\0" * (1 << 20))
        except OSError:
            pass

sale = host_client.shop_with_one_product(invoke, sql, "Colmado Lleno", "rosa@lleno.do")
assert invoke("pos_checkout", sale)["ok"]
sold_before = int(sql("SELECT count(*) FROM pos.sales"))

full_shop = "El disco está lleno (%s). Libera espacio y vuelve a intentarlo; no se guardó nada a medias." % shop
fill()
# Selling until the database meets the full disk: pages with room take a
# few more sales first.
refused, done = [], 0
for _ in range(2000):
    answer = invoke("pos_checkout", sale)
    if answer["ok"]:
        done += 1
    else:
        refused.append(answer["error"])
        if len(refused) >= 10:
            break
assert refused, "no sale met the full disk"
assert set(refused) == {full_shop}, "refusals: %r" % sorted(set(refused))

backups = os.path.join(shop, "backups")
backup = invoke("backup_now", {"path": None})
assert not backup["ok"], backup
assert backup["error"] == full_shop.replace("(%s)" % shop, "(%s)" % backups), backup["error"]
export = invoke("report_excel", {"key": "sales", "preset": "today", "path": os.path.join(disk, "ventas.xlsx")})
assert not export["ok"], export
assert export["error"] == full_shop.replace("(%s)" % shop, "(%s)" % disk), export["error"]
left = [p for p in os.listdir(backups) if p.endswith(".part") or p.startswith(".pgpass")]
left += [p for p in os.listdir(disk) if "ventas" in p]
assert not left, "half-written files: %r" % left
# The language is not saved on a full disk: the answer says so, in the language chosen.
lang = invoke("app_set_locale", {"locale": "en"})
assert not lang["ok"], lang
assert lang["error"] == "The disk is full (%s). Free some space and try again; nothing was saved half-way." % shop, lang
with open(os.path.join(shop, "config.json")) as f:
    assert json.load(f)["locale"] == "es", "config.json changed on a full disk"

os.remove(os.path.join(disk, "relleno"))
# The server may have stopped when it could not write; the host starts it again.
deadline = time.monotonic() + 120
while True:
    again = invoke("pos_checkout", sale)
    if again["ok"] or time.monotonic() > deadline:
        break
    time.sleep(0.5)
assert again["ok"], again
assert int(sql("SELECT count(*) FROM pos.sales")) == sold_before + done + 1
assert invoke("app_set_locale", {"locale": "es"})["ok"]
assert invoke("backup_now", {"path": None})["ok"]
assert invoke("report_excel", {"key": "sales", "preset": "today", "path": os.path.join(disk, "ventas.xlsx")})["ok"]
print("full disk: %d sales before it was met, %d refused with the disk's words" % (done, len(refused)))
PY
stop_host

# The shop's folder cannot be used at the next start: the start stops and
# names it; no other folder is opened.
check_start_stops() {
  local cause="$1"
  start_shop
  message=$(boot_outcome) || message="{}"
  stop_host
  python3 - "$message" "$shop" "$cause" <<'PY' || fail "the start with $cause"
import json, sys
v, shop, cause = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
assert v.get("failed"), v
assert v["data_dir"] == shop, v
assert v["message"] == ("No se puede usar la carpeta de datos del negocio %s: %s. Corrígelo y vuelve a abrir el "
                        "programa; no se abrió otra carpeta, para no empezar un negocio vacío." % (shop, cause)), v
PY
  [ ! -e "$work/xdg" ] || fail "another data folder was opened"
}
fill_disk
check_start_stops "el disco está lleno"
free_disk
mount -o remount,ro "$disk"
check_start_stops "la carpeta es de solo lectura"
mount -o remount,rw "$disk"

# Once the folder is usable again, the shop is there.
start_shop
wait_ready
login=$(curl -s -H "X-KV-Token: $token" -H 'Content-Type: application/json' \
  -d '{"cmd":"auth_login","args":{"email":"rosa@lleno.do","password":"clave-de-rosa-1"}}' "${url}__invoke")
[[ "$login" == *'"ok":true'* ]] || fail "the owner cannot log in: $login"
stop_host
echo "full and read-only disk checks passed"
