"""Where the state is kept, side by side in one run: memory (the default), SQLite and PostgreSQL.

Each mode gets its own storefront and measures registration, sign-in, purchase and the
signed-in home page with wrk; the SQLite figures are then given as a ratio of memory's.
A separate pass measures the database's bytes per user and per purchase and the
storefront's start-up time on a database of 100,000 users and 100,000 purchases.
"""

import os
import shutil
import statistics
import sqlite3
import tempfile
import time
from pathlib import Path

import bench as b
import cluster  # bench/cluster.py: the run's PostgreSQL server

# scenario: minimum ratio of each durable store to memory. A purchase makes two commits with a
# database (its pending record, then its outcome), batched across concurrent purchases.
TARGETS = {
    "registration": {"SQLite": 0.9, "PostgreSQL": 0.9},
    "sign-in": {"SQLite": 0.9, "PostgreSQL": 0.9},
    "purchase": {"SQLite": 0.9, "PostgreSQL": 0.6},
    "home (signed in)": {"SQLite": 0.98, "PostgreSQL": 0.98},
}
# The ratios of the last committed run before purchases were recorded as pending first (one
# commit per purchase then), shown beside this run's.
BEFORE = {
    "registration": {"SQLite": 1.15, "PostgreSQL": 1.07},
    "sign-in": {"SQLite": 0.84, "PostgreSQL": 0.82},
    "purchase": {"SQLite": 0.68, "PostgreSQL": 0.34},
    "home (signed in)": {"SQLite": 0.86, "PostgreSQL": 0.91},
}


_modes = None
_disk = None


def disk_dir():
    """Where the SQLite file goes: /var/tmp, which stays on disk where /tmp may be a tmpfs,
    so each commit pays for its sync as an operator's database file does."""
    global _disk
    if _disk is None:
        _disk = Path(tempfile.mkdtemp(prefix="storefront-bench-", dir="/var/tmp"))
    return _disk


def flush_ms(samples=100):
    """Median time of one fdatasync after a 4 KiB append in the SQLite file's directory: what
    each durable commit waits for at least, whatever the store."""
    path = disk_dir() / "flush-probe"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        took = []
        for _ in range(samples):
            os.write(fd, b"x" * 4096)
            started = time.perf_counter()
            os.fdatasync(fd)
            took.append(time.perf_counter() - started)
    finally:
        os.close(fd)
        path.unlink()
    return statistics.median(took) * 1e3


def modes(tmp):
    """Each store to compare: a name and the DATABASE_URL that selects it."""
    global _modes
    if _modes is None:
        _modes = [("memory", ""), ("SQLite", f"sqlite://{disk_dir()}/bench-store.db"),
                  ("PostgreSQL", cluster.database_url(tmp))]
    return _modes


def measure(args, tmp, name, url, conns):
    stack = b.Stack(args.build, tmp, f"store-{name}", {"DATABASE_URL": url} if url else None)
    try:
        for who in ("home", "buyer", "signin"):
            stack.register(f"{who}@stores.test")
        home = stack.login("home@stores.test")
        buyer = stack.login("buyer@stores.test")
        out = {}
        out["registration"] = b.wrk(stack.port, "/register", conns, args.duration,
                                    {"BENCH_PASSWORD": b.PASSWORD},
                                    script=b.BENCH / "register.lua")
        # Hashes still queued when wrk stopped would otherwise be counted against sign-in.
        b.drain(stack.app.pid)
        out["sign-in"] = b.wrk(stack.port, "/login", conns, args.duration,
                               {"BENCH_METHOD": "POST",
                                "BENCH_BODY": b.form(email="signin@stores.test", password=b.PASSWORD),
                                "BENCH_CONTENT_TYPE": b.FORM["Content-Type"]})
        b.drain(stack.app.pid)
        stack.start_service()  # a fresh address pool
        stack.buy(buyer, "month")
        out["purchase"] = b.wrk_cpu(stack.port, "/buy", conns, min(args.duration, 5),
                                    {"BENCH_METHOD": "POST", "BENCH_BODY": b.form(plan="month"),
                                     "BENCH_CONTENT_TYPE": b.FORM["Content-Type"],
                                     "BENCH_COOKIE": buyer}, [stack.app.pid])
        b.drain(stack.app.pid)
        out["home (signed in)"] = b.wrk(stack.port, "/", conns, args.duration,
                                        {"BENCH_COOKIE": home})
        return out
    finally:
        stack.stop()


def sizes_and_start(args, tmp, count=100_000):
    """Bytes per user and per purchase in the SQLite file, and start-up time with `count` of each."""
    path = tmp / "startup.db"
    url = f"sqlite://{path}"
    # Let the storefront create and migrate the file, then fill it as it would.
    stack = b.Stack(args.build, tmp, "store-startup", {"DATABASE_URL": url})
    stack.register("seed@stores.test")
    stack.stop()
    hash_text = "$argon2id$v=19$m=19456,t=2,p=1$" + "s" * 22 + "$" + "h" * 43
    config = ("# plan month for someone@stores.test\n[Interface]\nPrivateKey = " + "k" * 44 +
              "\nAddress = 10.66.0.2/32\nDNS = 1.1.1.1\n\n[Peer]\nPublicKey = " + "p" * 44 +
              "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = vpn.example.net:51820\n"
              "PersistentKeepalive = 25\n")
    db = sqlite3.connect(path)
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    before = path.stat().st_size
    now = int(time.time())
    db.executemany("INSERT INTO users (email, password_hash, created_at) VALUES (?, ?, ?)",
                   ((f"user{i}@stores.test".encode(), hash_text, now) for i in range(count)))
    db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    after_users = path.stat().st_size
    db.executemany(
        "INSERT INTO purchases (email, plan, config_raw, created_at_us, purchase_token)"
        " VALUES (?, ?, ?, ?, NULL)",
        ((f"user{i}@stores.test".encode(), b"month", config.encode(), now * 1_000_000)
         for i in range(count)))
    db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    after_purchases = path.stat().st_size
    db.close()
    started = time.monotonic()
    stack = b.Stack(args.build, tmp, "store-startup2", {"DATABASE_URL": url})
    start_s = time.monotonic() - started
    stack.stop()
    return {"user": (after_users - before) / count, "purchase": (after_purchases - after_users) / count,
            "start": start_s, "count": count, "config": len(config)}


def run(args, tmp):
    """The rows and notes of the stores section of the report."""
    conns = 64
    results = {}
    flush = flush_ms()
    try:
        for name, url in modes(tmp):
            b.log(f"stores: measuring {name}")
            results[name] = measure(args, tmp, name, url, conns)
        sizes = sizes_and_start(args, tmp)
    finally:
        shutil.rmtree(disk_dir(), ignore_errors=True)
    durable = [n for n, _ in modes(tmp)[1:]]
    lines = [
        "## Where the state is kept (64 connections)",
        "",
        "| scenario | " + " | ".join(f"{n} req/s" for n, _ in modes(tmp)) +
        " | " + " | ".join(f"{n} / memory (before)" for n in durable) + " | target |",
        "|---|" + "---:|" * (2 * len(modes(tmp)) - 1) + "---|",
    ]
    for scenario, targets in TARGETS.items():
        mem = results["memory"][scenario]["rps"]
        cells = [f"{results[n][scenario]['rps']:.0f}" for n, _ in modes(tmp)]
        ratios = {n: results[n][scenario]["rps"] / mem if mem else float("nan") for n in durable}
        verdict = ", ".join(f"{n} ≥ {targets[n]}: {'met' if ratios[n] >= targets[n] else 'MISSED'}"
                            for n in durable)
        lines.append(f"| {scenario} | " + " | ".join(cells) + " | " +
                     " | ".join(f"{ratios[n]:.2f} ({BEFORE[scenario][n]:.2f})" for n in durable) +
                     f" | {verdict} |")
    lines += [
        "",
        "Storefront CPU time per purchase (user and system, all its threads; less swayed by "
        "other load on the machine than the rates): " +
        ", ".join(f"{n} {results[n]['purchase']['cpu_us']:.0f} µs" for n, _ in modes(tmp)) +
        f". The SQLite file is on disk ({disk_dir().parent}), not in memory: each commit "
        f"waits for its sync, and one sync there took {flush:.2f} ms (median of 100). With a "
        "database a purchase waits for two synced commits (its pending record, then its "
        "outcome), so with 64 connections in a closed loop its rate also follows its latency: "
        "purchase p50 " +
        ", ".join(f"{n} {results[n]['purchase']['p50']:.1f} ms" for n, _ in modes(tmp)) + ".",
        "",
        f"SQLite file: {sizes['user']:.0f} bytes per user (hash string of ~97 bytes included), "
        f"{sizes['purchase']:.0f} bytes per purchase (a configuration of {sizes['config']} bytes). "
        f"Start-up on {sizes['count']:,} users and {sizes['count']:,} purchases: "
        f"{sizes['start']:.2f} s until the port accepts "
        f"(target under 2 s: {'met' if sizes['start'] < 2 else 'MISSED'}).",
        "",
    ]
    return "\n".join(lines)
