#!/usr/bin/env python3
"""Side-by-side load benchmark of the storefront against its references, and its memory.

Usage: python3 bench/bench.py [--build build/release] [--duration 5] [--conns 1,64,512]
                              [--only home,cabinet,...] [--no-memory] [--memory-only]
                              [--no-allocators] [--no-stores] [--stores-only]

Every figure comes from one run on loopback: each scenario is measured with wrk next
to its reference (nginx serving the same bytes, the stand-in service called directly,
or the password hash's own cost), with the storefront's CPU time per purchase and its
resident memory before and after; then the allocators are compared (bench/allocators.py),
the resident memory of users, sessions, purchases and idle connections is measured in
another storefront process, and the stores are compared (bench/stores.py).
The report is printed and written to bench/results/latest.md.
"""

import argparse
import asyncio
import ctypes
import ctypes.util
import http.client
import math
import os
import platform
import re
import resource
import secrets
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
PASSWORD = "bench-password-1"
BUY_PATH = "/v1/configs/buy"
PLANS = ("month", "quarter", "year")


def log(message):
    print(message, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"process {proc.args[0]} exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port} after {timeout} s")


class Proc:
    """A child process with its output in a log file; stopped on exit."""

    def __init__(self, args, env=None, cwd=None, logfile=None, port=None):
        self.log = open(logfile, "ab") if logfile else subprocess.DEVNULL
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.p = subprocess.Popen(args, env=full_env, cwd=cwd, stdout=self.log, stderr=self.log)
        self.port = port
        if port:
            wait_port(port, self.p)

    @property
    def pid(self):
        return self.p.pid

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait(5)
        if self.log is not subprocess.DEVNULL:
            self.log.close()


def request(port, method, path, body=None, headers=None, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.getheaders(), r.read()
    finally:
        conn.close()


def form(**fields):
    return urllib.parse.urlencode(fields)


FORM = {"Content-Type": "application/x-www-form-urlencoded"}


class Stack:
    """The stand-in service and a storefront wired to it, run from a scratch directory."""

    def __init__(self, build, tmp, name, extra_env=None, binary="storefront"):
        self.build = Path(build).resolve()
        self.tmp = Path(tmp)
        self.name = name
        self.key = secrets.token_hex(32)
        self.service_port = free_port()
        self.port = free_port()
        self.service = None
        self.start_service()
        env = {
            "APP_ADDR": f"127.0.0.1:{self.port}",
            "API_BASE_URL": f"http://127.0.0.1:{self.service_port}",
            "API_BUY_PATH": BUY_PATH,
            "API_KEY": self.key,
            # With a database, the purchase journal (beside an SQLite file it would go anyway).
            "JOURNAL_DIR": str(self.journal_dir()),
        }
        env.update(extra_env or {})
        try:
            self.app = Proc([str(self.build / binary)], env=env, cwd=self.tmp / "app",
                            logfile=self.tmp / f"{name}-storefront.log", port=self.port)
        except BaseException:
            self.service.stop()
            raise

    def journal_dir(self):
        """A directory of this stack's own for the purchase journal."""
        path = self.tmp / f"{self.name}-journal"
        path.mkdir(exist_ok=True)
        return path

    def start_service(self):
        """(Re)starts the stand-in service on its port with a fresh address pool."""
        if self.service:
            self.service.stop()
        self.service = Proc(
            [str(self.build / "config_service")],
            env={"CONFIG_SERVICE_ADDR": f"127.0.0.1:{self.service_port}",
                 "CONFIG_SERVICE_KEY": self.key},
            logfile=self.tmp / f"{self.name}-service.log", port=self.service_port)

    def stop(self):
        self.app.stop()
        self.service.stop()

    def register(self, email):
        status, _, _ = request(self.port, "POST", "/register",
                               form(email=email, password=PASSWORD), FORM)
        if status != 303:
            raise RuntimeError(f"registering {email}: status {status}")

    def login(self, email):
        status, headers, _ = request(self.port, "POST", "/login",
                                     form(email=email, password=PASSWORD), FORM)
        for name, value in headers:
            if name.lower() == "set-cookie" and value.startswith("session_token="):
                return value.split(";", 1)[0]
        raise RuntimeError(f"signing in {email}: status {status}, no cookie")

    def buy(self, cookie, plan):
        status, _, body = request(self.port, "POST", "/buy", form(plan=plan),
                                  dict(FORM, Cookie=cookie))
        if status != 303:
            raise RuntimeError(f"purchase: status {status}: {body[:200]!r}")


def prepare_app_dir(tmp):
    """The storefront's working directory: the templates, and the static files plus the
    4 KiB and 1 MiB files of the static scenarios (random bytes, made once per run)."""
    app = tmp / "app"
    app.mkdir()
    (app / "templates").symlink_to(ROOT / "templates")
    shutil.copytree(ROOT / "static", app / "static")
    (app / "static" / "bench-4k.bin").write_bytes(os.urandom(4096))
    (app / "static" / "bench-1m.bin").write_bytes(os.urandom(1 << 20))


def start_nginx(tmp, cores):
    root = tmp / "nginx"
    root.mkdir()
    conf = tmp / "nginx.conf"
    port = free_port()
    user = "user root;" if os.geteuid() == 0 else ""
    conf.write_text(f"""{user}
worker_processes {cores};
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
daemon off;
events {{ worker_connections 8192; }}
http {{
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  keepalive_timeout 65;
  keepalive_requests 100000000;
  client_body_temp_path {tmp}/nginx-body;
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    root {root};
    # Next to nothing to do per request: the floor of the tail on this machine.
    location = /tiny {{ return 200 "ok"; }}
  }}
}}
""")
    proc = Proc(["nginx", "-p", str(tmp), "-c", str(conf), "-e", str(tmp / "nginx-error.log")],
                logfile=tmp / "nginx.log", port=port)
    return proc, root


# ---------------------------------------------------------------- wrk

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def wrk(port, path, conns, duration, env=None, script=None, scheme="http"):
    threads = min(2, conns)  # wrk needs at least one connection per thread
    args = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{duration}s", "--latency", "--timeout",
            "30s", "-s", str(script or BENCH / "request.lua"), f"{scheme}://127.0.0.1:{port}{path}"]
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("BENCH_")}
    full_env.update(env or {})
    out = subprocess.run(args, env=full_env, capture_output=True, text=True,
                         timeout=duration + 60).stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    lat = dict(re.findall(r"^\s+(50|99)%\s+([\d.]+\w+)", out, re.M))

    def ms(text):
        m = re.match(r"([\d.]+)(\w+)", text or "")
        return float(m.group(1)) * UNITS[m.group(2)] if m else float("nan")

    errors = 0
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors += int(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(x) for x in m.groups())
    total = re.search(r"(\d+) requests in ([\d.]+)(\w+)", out)
    requests = int(total.group(1)) if total else 0
    seconds = float(total.group(2)) * UNITS[total.group(3)] / 1e3 if total else 0.0
    rate = float(rps.group(1)) if rps else 0.0
    if requests and errors:
        rate *= max(0, requests - errors) / requests  # only replies that succeeded count
    return {
        "rps": rate,
        "p50": ms(lat.get("50")),
        "p99": ms(lat.get("99")),
        "errors": errors,
        "requests": requests,
        "seconds": seconds,
    }


def drain(pid, timeout=60.0):
    """Waits (bounded) until the storefront has answered what it was given, that is until
    it stops using CPU: requests still in flight when wrk stops would otherwise run into
    the next measurement (or meet a restarted service)."""
    deadline = time.monotonic() + timeout
    last = cpu_seconds(pid)
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = cpu_seconds(pid)
        if now - last < 0.002:
            return
        last = now


def wrk_cpu(port, path, conns, duration, env, pids):
    """wrk's figures, with the CPU time per request of the serving processes `pids`."""
    before = sum(cpu_seconds(p) for p in pids)
    out = wrk(port, path, conns, duration, env)
    done = out["requests"] - out["errors"]
    out["cpu_us"] = (sum(cpu_seconds(p) for p in pids) - before) / done * 1e6 if done else float("nan")
    return out


def combined(runs):
    """Several runs of one measurement as one: requests and errors added up, the rate over
    their whole time, latencies and CPU per request averaged."""
    out = {"requests": sum(r["requests"] for r in runs), "errors": sum(r["errors"] for r in runs)}
    seconds = sum(r["seconds"] for r in runs)
    good = out["requests"] - out["errors"]
    out["rps"] = good / seconds if seconds else 0.0
    for key in ("p50", "p99", "cpu_us"):
        out[key] = statistics.fmean(r.get(key, float("nan")) for r in runs)
    return out


def nginx_pids(proc):
    """nginx's master and worker processes."""
    kids = Path(f"/proc/{proc.pid}/task/{proc.pid}/children").read_text().split()
    return [proc.pid] + [int(k) for k in kids]


def cpu_seconds(pid):
    """User and system CPU time of a process so far, its ended threads included."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ---------------------------------------------------------------- the hash-bound ceiling

def sodium():
    """libsodium, loaded in this process to time and make hashes as the storefront does."""
    lib = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
    if lib.sodium_init() < 0:
        raise RuntimeError("sodium_init failed")
    lib.crypto_pwhash_str.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulonglong,
                                      ctypes.c_ulonglong, ctypes.c_size_t]
    lib.crypto_pwhash_str_verify.argtypes = [ctypes.c_char_p, ctypes.c_char_p,
                                             ctypes.c_ulonglong]
    lib.crypto_pwhash_memlimit_min.restype = ctypes.c_size_t
    lib.crypto_pwhash_opslimit_min.restype = ctypes.c_ulonglong
    return lib


def cheap_hash_length():
    """Length of a hash string at the cheap parameters the memory run uses."""
    lib = sodium()
    out = ctypes.create_string_buffer(128)
    pw = PASSWORD.encode()
    lib.crypto_pwhash_str(out, pw, len(pw), lib.crypto_pwhash_opslimit_min(),
                          lib.crypto_pwhash_memlimit_min())
    return len(out.value)


def hash_ceiling(cores, rounds=7):
    """cores ÷ the time of one password check at the storefront's parameters
    (Argon2id, 2 passes, 19 MiB), timed here through libsodium itself (the fastest of
    a few, so the ceiling is the highest the machine showed). Also gives how many
    checks per second `cores` threads really make at once, which memory bandwidth
    and shared cores can hold below the ceiling."""
    lib = sodium()
    out = ctypes.create_string_buffer(128)
    pw = PASSWORD.encode()
    if lib.crypto_pwhash_str(out, pw, len(pw), 2, 19 << 20) != 0:
        raise RuntimeError("crypto_pwhash_str failed")

    def check():
        if lib.crypto_pwhash_str_verify(out.value, pw, len(pw)) != 0:
            raise RuntimeError("crypto_pwhash_str_verify failed")

    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        check()
        times.append(time.perf_counter() - t)
    one = min(times)

    # ctypes lets go of the interpreter lock during the call, so these run in parallel.
    def worker():
        for _ in range(rounds):
            check()

    threads = [threading.Thread(target=worker) for _ in range(cores)]
    t = time.perf_counter()
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    together = cores * rounds / (time.perf_counter() - t)
    return cores / one, one, together


# ---------------------------------------------------------------- speed

TARGETS = {
    # scenario: {connections: minimum ratio}; "*" applies at every connection count
    "home (signed in)": {64: 1.2, 512: 1.0},
    "cabinet, 100 purchases": {64: 0.8},
    "static 4 KiB": {"*": 0.8},
    "static 1 MiB": {"*": 0.9},
    "purchase": {"*": 0.8},
    "sign-in": {"*": 0.9},
}


HOME_P99_MS = 2  # the signed-in home page at 64 connections
PURCHASE_CPU_MS = 0.3  # the storefront's own CPU time per purchase


def target_for(scenario, conns):
    t = TARGETS.get(scenario, {})
    return t.get(conns, t.get("*"))


def speed(args, tmp, cores, notes, facts):
    stack = Stack(args.build, tmp, "speed")
    nginx = None
    rows = []
    try:
        log("setting up: users, 100 purchases, saved pages")
        for who in ("home", "cabinet", "buyer", "signin"):
            stack.register(f"{who}@bench.test")
        cookies = {who: stack.login(f"{who}@bench.test") for who in ("home", "cabinet", "buyer")}
        for i in range(100):
            stack.buy(cookies["cabinet"], PLANS[i % 3])

        nginx, root = start_nginx(tmp, cores)
        status, _, home = request(stack.port, "GET", "/", headers={"Cookie": cookies["home"]})
        assert status == 200 and b"home@bench.test" in home, "home page not signed in"
        (root / "home.html").write_bytes(home)
        status, _, cabinet = request(stack.port, "GET", "/cabinet",
                                     headers={"Cookie": cookies["cabinet"]})
        assert status == 200 and cabinet.count(b'<img class="qr"') >= 100, "cabinet lacks its purchases"
        (root / "cabinet.html").write_bytes(cabinet)
        shutil.copytree(tmp / "app" / "static", root / "static")
        for name in ("bench-4k.bin", "bench-1m.bin"):
            status, _, body = request(stack.port, "GET", "/static/" + name)
            assert status == 200 and body == (root / "static" / name).read_bytes(), name
        log(f"home page {len(home)} bytes, cabinet {len(cabinet)} bytes")
        notes.append(f"Saved pages: the signed-in home page is {len(home):,} bytes; the cabinet "
                     f"with 100 purchases is {len(cabinet):,} bytes (each purchase shows its "
                     "configuration, a download link and a QR code image).")

        facts["rss_start"] = settle_rss(stack.app.pid)
        facts["bought"] = 0

        signin_body = form(email="signin@bench.test", password=PASSWORD)
        status, _, _ = request(stack.port, "POST", "/login", signin_body, FORM)
        assert status == 303, "sign-in refused"
        buy_body = form(plan="month")
        direct_body = '{"email":"buyer@bench.test","plan":"month"}'

        scenarios = [
            ("home (signed in)", "/", {"BENCH_COOKIE": cookies["home"]}, "/home.html", {}),
            ("cabinet, 100 purchases", "/cabinet", {"BENCH_COOKIE": cookies["cabinet"]},
             "/cabinet.html", {}),
            ("static 4 KiB", "/static/bench-4k.bin", {}, "/static/bench-4k.bin", {}),
            ("static 1 MiB", "/static/bench-1m.bin", {}, "/static/bench-1m.bin", {}),
            ("purchase", "/buy",
             {"BENCH_METHOD": "POST", "BENCH_BODY": buy_body,
              "BENCH_CONTENT_TYPE": FORM["Content-Type"], "BENCH_COOKIE": cookies["buyer"]},
             BUY_PATH,
             {"BENCH_METHOD": "POST", "BENCH_BODY": direct_body,
              "BENCH_CONTENT_TYPE": "application/json", "BENCH_BEARER": stack.key}),
            ("sign-in", "/login",
             {"BENCH_METHOD": "POST", "BENCH_BODY": signin_body,
              "BENCH_CONTENT_TYPE": FORM["Content-Type"]}, None, None),
        ]
        for name, path, env, ref_path, ref_env in scenarios:
            if args.only and not any(o in name for o in args.only):
                continue
            if ref_path is None:
                # Timed right before the sign-in runs (and again before each), under
                # the same machine load.
                ceiling, one_hash, together = hash_ceiling(cores)
                log(f"one password check takes {one_hash * 1e3:.1f} ms: ceiling {ceiling:.1f}/s; "
                    f"{cores} at once make {together:.1f}/s")
                notes.append(
                    f"Sign-in reference: one Argon2id check (t=2, 19 MiB) took {one_hash * 1e3:.1f} ms "
                    f"alone, so the ceiling is {cores} / {one_hash * 1e3:.1f} ms = {ceiling:.1f}/s "
                    f"(1 / {one_hash * 1e3:.1f} ms with one connection); "
                    f"{cores} checks at once on {cores} threads made {together:.1f}/s "
                    f"({together / ceiling:.2f} of the ceiling) with no server in the way.")
            for conns in args.conns:
                if name == "purchase":
                    stack.start_service()  # a fresh address pool for each measurement
                    # A buyer of its own: a purchase that fails shows the buyer's whole
                    # cabinet, which must not be the tens of thousands bought before.
                    buyer = f"buyer{conns}@bench.test"
                    stack.register(buyer)
                    env = dict(env, BENCH_COOKIE=stack.login(buyer))
                    stack.buy(env["BENCH_COOKIE"], "month")
                if ref_path is not None and name != "purchase":
                    # Against nginx: ours, nginx, nginx, ours, each for half the time, so
                    # that a load that grows or falls on the machine meanwhile weighs on
                    # both alike.
                    half = max(1, (args.duration + 1) // 2)
                    ours = [wrk_cpu(stack.port, path, conns, half, env, [stack.app.pid])]
                    drain(stack.app.pid)
                    ref = [wrk_cpu(nginx.port, ref_path, conns, half, ref_env, nginx_pids(nginx))]
                    ref.append(wrk_cpu(nginx.port, ref_path, conns, half, ref_env, nginx_pids(nginx)))
                    ours.append(wrk_cpu(stack.port, path, conns, half, env, [stack.app.pid]))
                    drain(stack.app.pid)
                    row = {"scenario": name, "conns": conns, "ours": combined(ours),
                           "ref": combined(ref), "ref_name": "nginx, same bytes",
                           "target": target_for(name, conns)}
                    rows.append(row)
                    log(format_row(row))
                    if name == "home (signed in)" and conns == 64:
                        floor = wrk_cpu(nginx.port, "/tiny", conns, args.duration, {},
                                        nginx_pids(nginx))
                        log(f"tail floor: nginx answering 2 bytes: {floor['rps']:.0f}/s, "
                            f"p99 {floor['p99']:.2f} ms")
                        notes.append(
                            f"Tail floor: nginx answering 2 bytes from memory on {conns} "
                            f"connections made {floor['rps']:,.0f} req/s with a p99 of "
                            f"{floor['p99']:.2f} ms (p50 {floor['p50']:.2f} ms). A server that "
                            "does next to nothing per request gets this tail here: wrk and the "
                            "server share the same cores, and a reply waits for wrk's thread to be "
                            "scheduled.")
                    continue
                cpu = (cpu_seconds(stack.app.pid), cpu_seconds(stack.service.pid))
                ours = wrk(stack.port, path, conns, args.duration, env)
                drain(stack.app.pid)
                cpu = (cpu_seconds(stack.app.pid) - cpu[0], cpu_seconds(stack.service.pid) - cpu[1])
                if ours["requests"] > ours["errors"]:
                    ours["cpu_us"] = cpu[0] / (ours["requests"] - ours["errors"]) * 1e6
                if ref_path is None:
                    _, one_hash, _ = hash_ceiling(cores, rounds=5)
                    # A connection waits for its reply, so fewer connections than
                    # cores keep only that many hashes going.
                    busy = min(cores, conns)
                    ref = {"rps": busy / one_hash, "p50": float("nan"), "p99": float("nan"),
                           "errors": 0}
                    ref_name = f"hash-bound ceiling ({busy} / {one_hash * 1e3:.1f} ms)"
                elif name == "purchase":
                    # The stand-in service hands out 65,533 addresses per start and then
                    # refuses; called directly it can go through them in a few seconds.
                    stack.start_service()
                    ref = wrk_cpu(stack.service_port, ref_path, conns, 1,
                                  ref_env, [stack.service.pid])
                    ref_name = "stand-in service called directly (1 s)"
                row = {"scenario": name, "conns": conns, "ours": ours, "ref": ref,
                       "ref_name": ref_name, "target": target_for(name, conns)}
                if name == "purchase":
                    bought = ours["requests"] - ours["errors"]
                    facts["bought"] += bought
                    row["cpu"] = {"bought": bought, "ours": cpu[0] / max(bought, 1),
                                  "service": cpu[1] / max(bought, 1)}
                rows.append(row)
                log(format_row(row))
        facts["rss_runs"] = settle_rss(stack.app.pid)
    except BaseException:
        stack.stop()
        raise
    finally:
        if nginx:
            nginx.stop()
    # Kept running, idle, to the end of the whole benchmark: what it holds then is what
    # stays after a burst.
    facts["stack"] = stack
    return rows


def ratio(row):
    return row["ours"]["rps"] / row["ref"]["rps"] if row["ref"]["rps"] else float("nan")


def verdict(row):
    notes = []
    t = row["target"]
    if t is not None:
        notes.append(f"≥ {t:.1f}: {'met' if ratio(row) >= t else 'MISSED'}")
    if row["scenario"].startswith("home") and row["conns"] == 64:
        notes.append(f"p99 < {HOME_P99_MS} ms: "
                     f"{'met' if row['ours']['p99'] < HOME_P99_MS else 'MISSED'}")
    errors = row["ours"]["errors"] + row["ref"]["errors"]
    if errors:
        notes.append(f"errors: ours {row['ours']['errors']}, ref {row['ref']['errors']}")
    return "; ".join(notes)


def format_row(row):
    o, r = row["ours"], row["ref"]
    return (f"{row['scenario']:<24} {row['conns']:>4}  {o['rps']:>10.0f}  {o['p50']:>8.2f}  "
            f"{o['p99']:>8.2f}  {r['rps']:>10.0f}  {ratio(row):>6.2f}  {verdict(row)}")


# ---------------------------------------------------------------- memory

def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        text = f.read()
    kb = int(re.search(r"VmRSS:\s+(\d+) kB", text).group(1))
    threads = int(re.search(r"Threads:\s+(\d+)", text).group(1))
    return kb * 1024, threads


def settle_rss(pid):
    time.sleep(0.5)
    return rss(pid)[0]


async def pipelined(port, bodies, conns=16, depth=256):
    """Sends the raw requests over `conns` keep-alive connections, up to `depth` in flight
    on each, and waits for one reply to each; gives the status codes seen."""
    statuses = {}
    queue = list(reversed(bodies))

    async def one():
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        pending = 0
        tail = b""
        while queue or pending:
            while queue and pending < depth:
                writer.write(queue.pop())
                pending += 1
            await writer.drain()
            chunk = await asyncio.wait_for(reader.read(1 << 16), 60)
            if not chunk:
                raise RuntimeError("connection closed while loading")
            data = tail + chunk
            for m in re.finditer(rb"HTTP/1\.1 (\d{3}) ", data):
                statuses[m.group(1)] = statuses.get(m.group(1), 0) + 1
                pending -= 1
            tail = data[-16:]
            tail = tail[tail.rfind(b"\n") + 1:] if b"\n" in tail else tail
        writer.close()

    await asyncio.gather(*(one() for _ in range(conns)))
    return statuses


def raw_post(path, body, cookie=None):
    head = (f"POST {path} HTTP/1.1\r\nHost: bench\r\n"
            f"Content-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {len(body)}\r\n")
    if cookie:
        head += f"Cookie: {cookie}\r\n"
    return (head + "\r\n" + body).encode()


def load(port, reqs, what, conns=16, depth=64):
    t = time.monotonic()
    statuses = asyncio.run(pipelined(port, reqs, conns, depth))
    ok = statuses.get(b"303", 0)
    log(f"{what}: {ok} of {len(reqs)} in {time.monotonic() - t:.1f} s {statuses}")
    if ok != len(reqs):
        raise RuntimeError(f"{what}: only {ok} of {len(reqs)} succeeded: {statuses}")


def memory(args, tmp):
    n = args.count
    stack = Stack(args.build, tmp, "memory", {"STOREFRONT_CHEAP_HASH": "1"})
    out = {"count": n}
    try:
        pid = stack.app.pid
        # Warm up every path once so code and first allocations are not counted.
        stack.register("warm@mem.test")
        warm = stack.login("warm@mem.test")
        stack.buy(warm, "month")
        request(stack.port, "GET", "/cabinet", headers={"Cookie": warm})
        out["start"] = base = settle_rss(pid)

        load(stack.port, [raw_post("/register", form(email=f"user{i}@mem.test", password=PASSWORD))
                          for i in range(n)], "register")
        after_users = settle_rss(pid)
        out["user"] = (after_users - base) / n
        out["hash_len"] = cheap_hash_length()

        load(stack.port, [raw_post("/login", form(email=f"user{i}@mem.test", password=PASSWORD))
                          for i in range(n)], "sign in")
        after_sessions = settle_rss(pid)
        out["session"] = (after_sessions - after_users) / n

        buyers = [stack.login(f"user{i}@mem.test") for i in range(100)]
        before_purchases = settle_rss(pid)
        done = 0
        while done < n:
            # The stand-in service hands out at most 65,533 addresses per start.
            batch = min(50_000, n - done)
            stack.start_service()
            stack.buy(buyers[0], "month")
            done += 1
            batch = min(batch, n - done)
            load(stack.port, [raw_post("/buy", form(plan=PLANS[i % 3]), buyers[i % 100])
                              for i in range(batch)], "purchases", conns=16, depth=4)
            done += batch
        after_purchases = settle_rss(pid)
        out["purchase"] = (after_purchases - before_purchases) / n

        # Idle keep-alive connections, each having been served one home page.
        before_conns, threads0 = rss(pid)
        socks = []
        for _ in range(1000):
            s = socket.create_connection(("127.0.0.1", stack.port))
            s.sendall(b"GET /static/favicon.svg HTTP/1.1\r\nHost: bench\r\n\r\n")
            socks.append(s)
        for s in socks:
            data = b""
            while b"\r\n\r\n" not in data:
                data += s.recv(65536)
            head, _, rest = data.partition(b"\r\n\r\n")
            length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
            while len(rest) < length:
                rest += s.recv(65536)
        time.sleep(1)
        after_conns, threads1 = rss(pid)
        out["connection"] = (after_conns - before_conns) / 1000
        out["threads"] = threads1 - threads0
        for s in socks:
            s.close()
        out["end"] = after_conns
    finally:
        stack.stop()
    return out


# ---------------------------------------------------------------- report

def built_in_allocator(build):
    """The allocator the storefront binary was built with (CMake's STOREFRONT_MALLOC)."""
    try:
        text = (Path(build) / "CMakeCache.txt").read_text()
    except OSError:
        return ""
    m = re.search(r"^STOREFRONT_MALLOC:STRING=(.*)$", text, re.M)
    return m.group(1).strip() if m else ""


def loadavg():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def purchase_cost(rows):
    """The storefront's own CPU time per purchase beside the stand-in service's."""
    rows = [r for r in rows if "cpu" in r]
    if not rows:
        return []
    lines = [
        "Purchase cost: CPU time per purchase during the purchase runs above (all of each "
        "process's threads; the storefront's includes its side of the remote call, the "
        "redirect and its connections).",
        "",
        "| conns | purchases | storefront CPU per purchase, ms | stand-in service CPU per "
        "purchase, ms | target |",
        "|---:|---:|---:|---:|---|",
    ]
    for r in rows:
        c = r["cpu"]
        met = "met" if c["ours"] * 1e3 < PURCHASE_CPU_MS else "MISSED"
        lines.append(f"| {r['conns']} | {c['bought']:,} | {c['ours'] * 1e3:.3f} | "
                     f"{c['service'] * 1e3:.3f} | < {PURCHASE_CPU_MS} ms: {met} |")
    return lines + [""]


RSS_GROWTH_MIB = 48  # the storefront of the speed runs, from its start to the end of the runs


def rss_under_load(facts, mem):
    """The speed runs' storefront: resident memory after setting up and after every run."""
    if "rss_end" not in facts:
        return []
    start, end = facts["rss_start"] / 2**20, facts["rss_end"] / 2**20
    text = (f"The storefront of the runs above held {start:.1f} MiB resident after setting up "
            f"(4 users, 100 purchases), {facts['rss_runs'] / 2**20:.1f} MiB right after its "
            f"last run and {end:.1f} MiB at the end of the whole benchmark, idle since, "
            f"{end - start:+.1f} MiB in all. ")
    if mem and facts["bought"]:
        records = facts["bought"] * mem["purchase"] / 2**20
        net = end - start - records
        text += (f"The purchase runs stored {facts['bought']:,} purchases, about {records:.1f} MiB "
                 f"at the {mem['purchase']:.0f} bytes each measured below; without them "
                 f"{net:+.1f} MiB (target at most {RSS_GROWTH_MIB} MiB: "
                 f"{'met' if net <= RSS_GROWTH_MIB else 'MISSED'}).")
    else:
        text += (f"(target at most {RSS_GROWTH_MIB} MiB: "
                 f"{'met' if end - start <= RSS_GROWTH_MIB else 'MISSED'}).")
    return [text, ""]


def missed(rows):
    """One line per target this run missed."""
    out = []
    for r in rows:
        v = verdict(r)
        if "MISSED" in v:
            out.append(f"- {r['scenario']}, {r['conns']} connections: "
                       + "; ".join(p for p in v.split("; ") if "MISSED" in p)
                       + f" (ratio {ratio(r):.2f}, p99 {r['ours']['p99']:.2f} ms, "
                       f"the reference's p99 {r['ref']['p99']:.2f} ms)")
        if "cpu" in r and r["cpu"]["ours"] * 1e3 >= PURCHASE_CPU_MS:
            out.append(f"- purchase, {r['conns']} connections: storefront CPU per purchase "
                       f"{r['cpu']['ours'] * 1e3:.3f} ms, target < {PURCHASE_CPU_MS} ms")
    return out


def report(args, cores, rows, mem, started, notes, facts=None):
    facts = facts or {}
    lines = [
        "# Benchmark: the storefront side by side with its references",
        "",
        f"Run {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime(started))} on an "
        f"{platform.machine()} machine with **{cores} cores** ({platform.platform()}); "
        f"load average {notes[0]} at the start and {loadavg()} at the end "
        "(anything else running on the machine distorts the figures).",
        f"wrk with 2 threads (1 for a single connection), {args.duration} s per measurement, "
        "keep-alive connections on loopback; against nginx in the order ours, nginx, nginx, "
        "ours, each half the time. The server under test and wrk share the same "
        f"{cores} cores, so every figure includes the load generator's own cost; "
        "compare the ratios, not the absolute numbers. CPU µs/req is the serving processes' "
        "own CPU time per reply (all their threads), which the rest of a busy machine sways "
        "less than requests per second.",
        "",
    ]
    if rows:
        lines += [
            "| scenario | conns | ours req/s | p50 ms | p99 ms | CPU µs/req | reference | ref req/s "
            "| ref p99 ms | ref CPU µs/req | ratio | target |",
            "|---|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---|",
        ]

        def us(x):
            return "–" if x is None or math.isnan(x) else f"{x:.0f}"

        def ms2(x):
            return "–" if x is None or math.isnan(x) else f"{x:.2f}"

        for r in rows:
            o, f = r["ours"], r["ref"]
            lines.append(
                f"| {r['scenario']} | {r['conns']} | {o['rps']:.0f} | {o['p50']:.2f} | "
                f"{o['p99']:.2f} | {us(o.get('cpu_us'))} | {r['ref_name']} | {f['rps']:.0f} | "
                f"{ms2(f.get('p99'))} | {us(f.get('cpu_us'))} | {ratio(r):.2f} | {verdict(r)} |")
        lines.append("")
        lines += purchase_cost(rows)
    for note in notes[1:]:
        lines += [note, ""]
    lines += rss_under_load(facts, mem)
    if facts.get("allocators"):
        lines += [facts["allocators"], ""]
    if mem:
        lines += [
            f"## Memory (resident, one storefront process, cheap hash parameters)",
            "",
            f"| what | bytes each |",
            f"|---|---:|",
            f"| user (of {mem['count']:,}), hash string of ~{mem['hash_len']} bytes included "
            f"| {mem['user']:.0f} |",
            f"| user, without its hash string | {mem['user'] - mem['hash_len']:.0f} |",
            f"| session (of {mem['count']:,}) | {mem['session']:.0f} |",
            f"| purchase (of {mem['count']:,}, stand-in service configurations) "
            f"| {mem['purchase']:.0f} |",
            f"| idle keep-alive connection (of 1,000; {mem['threads']} threads added) "
            f"| {mem['connection']:.0f} |",
            "",
            f"Resident at start {mem['start'] / 2**20:.1f} MiB, at the end "
            f"{mem['end'] / 2**20:.1f} MiB. Targets: user < 1024 B without its hash "
            f"({'met' if mem['user'] - mem['hash_len'] < 1024 else 'MISSED'}), session < 400 B "
            f"({'met' if mem['session'] < 400 else 'MISSED'}), connection < 64 KiB "
            f"({'met' if mem['connection'] < 65536 else 'MISSED'}).",
            "",
        ]
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=str(ROOT / "build" / "release"))
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--conns", default="1,64,512")
    ap.add_argument("--only", default="", help="comma-separated parts of scenario names")
    ap.add_argument("--count", type=int, default=100_000, help="users, sessions, purchases")
    ap.add_argument("--no-memory", action="store_true")
    ap.add_argument("--no-stores", action="store_true", help="skip the memory/database comparison")
    ap.add_argument("--no-balanced", action="store_true", help="skip the nginx/two-instance rows")
    ap.add_argument("--memory-only", action="store_true")
    ap.add_argument("--no-floods", action="store_true", help="skip the floods of hostile clients")
    ap.add_argument("--floods-only", action="store_true", help="only the floods table")
    ap.add_argument("--stores-only", action="store_true",
                    help="only the memory/database comparison (bench/stores.py)")
    ap.add_argument("--no-allocators", action="store_true",
                    help="skip the allocator comparison (it needs STOREFRONT_MALLOC_VARIANTS=ON)")
    ap.add_argument("--output", default=str(BENCH / "results" / "latest.md"))
    args = ap.parse_args()
    args.conns = [int(c) for c in args.conns.split(",")]
    args.only = [o for o in args.only.split(",") if o]
    args.build = str(Path(args.build).resolve())
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool) and not Path(f"/usr/sbin/{tool}").exists():
            sys.exit(f"bench: {tool} is missing; run bench/deps.sh")
    if not shutil.which("nginx"):
        os.environ["PATH"] += ":/usr/sbin"

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
    cores = os.cpu_count() or 1
    started = time.time()
    tmp = Path(tempfile.mkdtemp(prefix="storefront-bench-"))
    os.chmod(tmp, 0o755)
    try:
        prepare_app_dir(tmp)
        notes = [loadavg()]
        facts = {}
        floods_text, flood_gaps = "", []
        if args.floods_only:
            args.memory_only = args.no_memory = True
        if args.stores_only:
            args.memory_only = False
            args.no_allocators = args.no_memory = args.no_balanced = args.no_floods = True
        rows = [] if args.memory_only or args.stores_only else speed(args, tmp, cores, notes, facts)
        if not args.no_floods:
            import floods  # bench/floods.py
            floods_text, flood_gaps = floods.run(args, tmp)
        if not args.memory_only and not args.no_allocators:
            import allocators  # bench/allocators.py
            facts["allocators"] = allocators.run(args, tmp, built_in_allocator(args.build))
        mem = None if args.no_memory else memory(args, tmp)
        stores_text = ""
        if not args.no_stores and not args.memory_only:
            import stores  # bench/stores.py
            stores_text = stores.run(args, tmp)
        if not args.no_balanced and not args.memory_only:
            import cluster  # bench/cluster.py
            stores_text += "\n" + cluster.balanced(args, tmp, cores)
        if "stack" in facts:
            facts["rss_end"] = settle_rss(facts["stack"].app.pid)
    finally:
        if "cluster" in sys.modules:
            sys.modules["cluster"].stop_server()  # before its directory goes
        if "stack" in facts:
            facts["stack"].stop()
        shutil.rmtree(tmp, ignore_errors=True)
    text = report(args, cores, rows, mem, started, notes, facts)
    if floods_text:
        text += "\n" + floods_text
    if stores_text:
        text += "\n" + stores_text
    gaps = missed(rows) + [f"- flood: {g['what']}: MISSED" for g in flood_gaps]
    text += "\n## Targets missed in this run\n\n"
    text += ("\n".join(gaps) + "\n\nWhy: bench/results/notes.md.\n") if gaps else "None.\n"
    text += f"\nWhole run: {time.time() - started:.0f} s.\n"
    print()
    print(text)
    out = Path(args.output)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(text)
    log(f"written to {out}")


if __name__ == "__main__":
    main()
