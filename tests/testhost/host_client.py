"""What the test host scripts' Python steps share: a command over HTTP and
SQL as the shop's administrator."""
import json
import os
import subprocess
import urllib.request


def invoke(url, token, cmd, args=None):
    body = json.dumps({"cmd": cmd, "args": args or {}}).encode()
    req = urllib.request.Request(url + "__invoke", data=body,
                                 headers={"X-KV-Token": token, "Content-Type": "application/json"})
    return json.loads(urllib.request.urlopen(req, timeout=120).read())


def admin_sql(data_dir, text):
    config = json.load(open(os.path.join(data_dir, "config.json")))["db"]
    env = dict(os.environ, PGPASSWORD=config["admin_password"])
    return subprocess.run(["psql", "-h", config["host"], "-p", str(config["port"]), "-U", config["admin_user"],
                           "-d", config["database"], "-Atqc", text], env=env, check=True,
                          capture_output=True, text=True).stdout.strip()
