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


def shop_with_one_product(invoke, sql, name, owner_email):
    """A new business (owner Rosa, `owner_email`) with one untracked product at
    100.00 plus its tax; answers the checkout arguments of a cash sale of it."""
    setup = invoke("app_setup_business", {"input": {
        "name": name, "owner_name": "Rosa", "owner_email": owner_email, "password": "clave-de-rosa-1",
        "rnc": None, "phone": None, "business_type": None}})
    assert setup["ok"], setup
    product = sql("INSERT INTO pos.products (organization_id, name, price, cost, track_stock) "
                  "SELECT id, 'Arroz', 100, 60, false FROM core.organizations RETURNING id").splitlines()[0]
    return {"input": {"lines": [{"product_id": int(product)}],
                      "payments": [{"kind": "CASH", "amount": 11800, "tendered": 20000}]}}
