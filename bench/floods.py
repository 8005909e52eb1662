"""Floods of slow and hostile clients against the release build, one storefront each.

While each flood runs, a fresh client's home page is timed (median of 10, on a new
connection each), the storefront's threads and resident memory are sampled, and the
figures are set beside their bounds: the page in under 100 ms, threads within the formula
the storefront printed at start, resident memory below idle + 128 MiB (and, after the
rounds of large bodies, within 64 MiB of idle a minute later).
"""

import asyncio
import multiprocessing
import os
import re
import signal
import socket
import statistics
import threading
import time
from pathlib import Path

import bench as b

FRESH_MS = 100
PEAK_MIB = 128
AFTER_MIB = 64


class Sampler:
    """Peak resident memory and threads of a process, sampled every 20 ms."""

    def __init__(self, pid):
        self.pid = pid
        self.idle, _ = b.rss(pid)
        self.peak = self.idle
        self.threads = 0
        self.done = False
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self.done:
            try:
                rss, threads = b.rss(self.pid)
            except (OSError, AttributeError):
                return
            self.peak = max(self.peak, rss)
            self.threads = max(self.threads, threads)
            time.sleep(0.02)

    def stop(self):
        self.done = True
        self.t.join()


def fresh_ms(port, n=10):
    """Median milliseconds for a new connection to get the home page."""
    took = []
    for _ in range(n):
        t = time.monotonic()
        try:
            status, _, _ = b.request(port, "GET", "/", timeout=30)
        except OSError:
            status = 0
        took.append((time.monotonic() - t) * 1000 if status == 200 else 60_000)
    return statistics.median(took)


def hold(port, count, source, first, trickle, every, ready):
    """In a child process: `count` connections from `source`, each sending `first`, then
    `trickle` every `every` seconds (if any), until killed."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    socks = []
    for _ in range(count):
        s = socket.socket()
        try:
            s.bind((source, 0))
            s.connect(("127.0.0.1", port))
            s.setblocking(False)
            s.send(first)
        except OSError:
            s.close()
            continue
        socks.append(s)
    ready.put(len(socks))
    while True:
        if not trickle:
            time.sleep(3600)
            continue
        time.sleep(every)
        for s in socks:
            try:
                s.send(trickle)
            except OSError:
                pass


class Held:
    """Connections held open by child processes (each with its own descriptor limit and
    loopback source address)."""

    def __init__(self, port, count, first, trickle=b"", every=1.0):
        import resource
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        per = max(1, min(9000, hard - 64))
        ctx = multiprocessing.get_context("fork")
        ready = ctx.Queue()
        self.procs = []
        left = count
        while left > 0:
            n = min(per, left)
            left -= n
            source = f"127.0.0.{2 + len(self.procs)}"
            p = ctx.Process(target=hold, args=(port, n, source, first, trickle, every, ready),
                            daemon=True)
            p.start()
            self.procs.append(p)
        self.opened = sum(ready.get(timeout=300) for _ in self.procs)

    def stop(self):
        for p in self.procs:
            os.kill(p.pid, signal.SIGKILL)
            p.join()


def start(args, tmp, name, env=None, service_delay_ms=0, binary="storefront"):
    stack = b.Stack(args.build, tmp, f"flood-{name}", env, binary=binary)
    if service_delay_ms:
        stack.service.stop()
        stack.service = b.Proc(
            [str(stack.build / "config_service")],
            env={"CONFIG_SERVICE_ADDR": f"127.0.0.1:{stack.service_port}",
                 "CONFIG_SERVICE_KEY": stack.key,
                 "CONFIG_SERVICE_DELAY_MS": str(service_delay_ms)},
            logfile=tmp / f"flood-{name}-service.log", port=stack.service_port)
    b.request(stack.port, "GET", "/")
    b.request(stack.port, "GET", "/static/style.css")
    return stack


def formula(tmp, name):
    text = (tmp / f"flood-{name}-storefront.log").read_text(errors="replace")
    m = re.search(r"threads: (\d+) = (.*)", text)
    return (int(m.group(1)), m.group(2)) if m else (0, "?")


def row(what, stack, sampler, fresh, tmp, name, extra="", after=None):
    sampler.stop()
    limit, parts = formula(tmp, name)
    growth = (sampler.peak - sampler.idle) / (1 << 20)
    ok = fresh < FRESH_MS and sampler.threads <= limit and growth < PEAK_MIB
    if after is not None:
        ok = ok and after < AFTER_MIB
    return {"what": what, "fresh": fresh, "threads": sampler.threads, "limit": limit,
            "growth": growth, "after": after, "extra": extra, "ok": ok}


def twenty_thousand(args, tmp):
    stack = start(args, tmp, "connections")
    try:
        s = Sampler(stack.app.pid)
        held = Held(stack.port, 20000, b"G")
        time.sleep(2)
        fresh = fresh_ms(stack.port)
        held.stop()
        return row("20,000 connections, each sends 1 byte and stops", stack, s, fresh, tmp,
                   "connections", f"{held.opened} opened")
    finally:
        stack.stop()


def slow_heads(args, tmp):
    stack = start(args, tmp, "slowloris")
    try:
        s = Sampler(stack.app.pid)
        held = Held(stack.port, 2000, b"G", b"E", 1.0)
        time.sleep(5)
        fresh = fresh_ms(stack.port)
        held.stop()
        return row("2,000 one-byte-per-second heads", stack, s, fresh, tmp, "slowloris")
    finally:
        stack.stop()


async def wrong_sign_ins(port, count, stop):
    body = b.form(email="victim@floods.test", password="wrong-guess")
    req = (f"POST /login HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n"
           f"Content-Type: application/x-www-form-urlencoded\r\n"
           f"Content-Length: {len(body)}\r\n\r\n{body}").encode()
    answered = 0

    async def one():
        nonlocal answered
        while not stop.is_set():
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
                writer.write(req)
                await reader.read()
                writer.close()
                answered += 1
            except OSError:
                await asyncio.sleep(0.01)

    await asyncio.gather(*(one() for _ in range(count)))
    return answered


def sign_ins(args, tmp):
    stack = start(args, tmp, "signins")
    try:
        stack.register("victim@floods.test")
        stack.register("customer@floods.test")
        s = Sampler(stack.app.pid)
        stop = threading.Event()
        result = {}
        t = threading.Thread(target=lambda: result.update(
            n=asyncio.run(wrong_sign_ins(stack.port, 2000, stop))))
        t.start()
        time.sleep(3)
        fresh = fresh_ms(stack.port)
        took = []
        for _ in range(5):
            t0 = time.monotonic()
            stack.login("customer@floods.test")
            took.append(time.monotonic() - t0)
        stop.set()
        t.join()
        worst = max(took)
        r = row("2,000 concurrent wrong sign-ins", stack, s, fresh, tmp, "signins",
                f"a correct sign-in in {statistics.median(took):.2f} s (worst {worst:.2f} s; "
                f"bound 2 s); {result.get('n', 0)} wrong ones answered")
        r["ok"] = r["ok"] and worst <= 2
        return r
    finally:
        stack.stop()


def bodies(args, tmp, rounds=10, binary="storefront"):
    name = "bodies" if binary == "storefront" else f"bodies-{binary}"
    stack = start(args, tmp, name, binary=binary)
    try:
        s = Sampler(stack.app.pid)
        body = b"email=x&pad=" + b"b" * ((10 << 20) - 100)
        head = (f"POST /login HTTP/1.1\r\nHost: bench\r\n"
                f"Content-Type: application/x-www-form-urlencoded\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        statuses = {}
        lock = threading.Lock()

        def send():
            try:
                with socket.create_connection(("127.0.0.1", stack.port), timeout=60) as c:
                    c.sendall(head)
                    try:
                        c.sendall(body)
                    except OSError:
                        pass  # answered busy and closed before the body was all sent
                    reply = c.recv(64)
                    code = reply[9:12].decode() if reply.startswith(b"HTTP/1.1 ") else "none"
            except OSError:
                code = "error"
            with lock:
                statuses[code] = statuses.get(code, 0) + 1

        fresh = []
        for _ in range(rounds):
            ts = [threading.Thread(target=send) for _ in range(200)]
            for t in ts:
                t.start()
            fresh.append(fresh_ms(stack.port, 3))
            for t in ts:
                t.join()
        s.stop()
        time.sleep(60)
        after = (b.rss(stack.app.pid)[0] - s.idle) / (1 << 20)
        s.done = False
        return row(f"200 × ~10 MiB URL-encoded bodies, {rounds} rounds", stack, s,
                   statistics.median(fresh), tmp, name,
                   "replies " + ", ".join(f"{k}: {v}" for k, v in sorted(statuses.items())),
                   after)
    finally:
        stack.stop()


def buyers(args, tmp):
    stack = start(args, tmp, "buyers", {"STOREFRONT_CHEAP_HASH": "1"}, service_delay_ms=5000)
    try:
        cookies = []
        for i in range(50):
            email = f"buyer{i}@floods.test"
            stack.register(email)
            cookies += [stack.login(email) for _ in range(10)]
        s = Sampler(stack.app.pid)
        statuses = {}
        lock = threading.Lock()

        def buy(cookie):
            try:
                status, _, _ = b.request(stack.port, "POST", "/buy", b.form(plan="month"),
                                         dict(b.FORM, Cookie=cookie), timeout=120)
            except OSError:
                status = 0
            with lock:
                statuses[status] = statuses.get(status, 0) + 1

        ts = [threading.Thread(target=buy, args=(c,)) for c in cookies]
        t0 = time.monotonic()
        for t in ts:
            t.start()
        time.sleep(2)
        fresh = fresh_ms(stack.port)
        for t in ts:
            t.join()
        r = row("500 buyers against a service that takes 5 s", stack, s, fresh, tmp, "buyers",
                f"{statuses.get(303, 0)} bought, {statuses.get(503, 0)} busy, "
                f"{sum(v for k, v in statuses.items() if k not in (303, 503))} other, "
                f"in {time.monotonic() - t0:.0f} s")
        r["ok"] = r["ok"] and statuses.get(303, 0) + statuses.get(503, 0) == len(cookies)
        return r
    finally:
        stack.stop()


def slow_readers(args, tmp):
    big = tmp / "app" / "static" / "big.bin"
    big.write_bytes(b"z" * (32 << 20))
    stack = start(args, tmp, "readers")
    try:
        s = Sampler(stack.app.pid)
        socks = []
        for _ in range(300):
            c = socket.socket()
            c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            c.connect(("127.0.0.1", stack.port))
            c.sendall(b"GET /static/big.bin HTTP/1.1\r\nHost: bench\r\n\r\n")
            c.setblocking(False)
            socks.append(c)
        stop = threading.Event()

        def trickle():
            while not stop.is_set():
                for c in socks:
                    try:
                        c.recv(1)
                    except OSError:
                        pass
                time.sleep(1)

        t = threading.Thread(target=trickle)
        t.start()
        time.sleep(5)
        fresh = fresh_ms(stack.port)
        stop.set()
        t.join()
        for c in socks:
            c.close()
        return row("300 clients reading a 32 MiB static file at 1 byte/s", stack, s, fresh, tmp,
                   "readers")
    finally:
        stack.stop()
        big.unlink()


def allocators(args, tmp):
    """The large bodies again with each allocator the build offers (3 rounds each)."""
    out = []
    for kind in ("glibc", "glibc-tuned", "mimalloc", "jemalloc"):
        binary = f"storefront-malloc-{kind}"
        if not (Path(args.build) / binary).exists():
            continue
        b.log(f"flood: bodies with {kind}")
        r = bodies(args, tmp, rounds=3, binary=binary)
        # Memory is what the allocator decides; its own threads (jemalloc's) are not ours.
        ok = r["fresh"] < FRESH_MS and r["growth"] < PEAK_MIB and r["after"] < AFTER_MIB
        out.append(f"| {kind} | {r['fresh']:.1f} | {r['threads']} ({r['limit']}) | "
                   f"{r['growth']:.1f} | {r['after']:.1f} | {'met' if ok else 'MISSED'} |")
    if not out:
        return ""
    return "\n".join(["", "The large bodies (3 rounds) with each allocator:", "",
                      "| allocator | fresh GET / ms | peak threads (formula) | peak RSS over idle, "
                      "MiB | a minute after, MiB | memory bounds |", "|---|---:|---:|---:|---:|---|"]
                     + out) + "\n"


def run(args, tmp):
    """The floods table, as markdown."""
    rows = []
    for flood in (twenty_thousand, slow_heads, sign_ins, bodies, buyers, slow_readers):
        b.log(f"flood: {flood.__name__}")
        try:
            rows.append(flood(args, tmp))
        except Exception as e:  # a flood that cannot run is reported, not fatal
            rows.append({"what": flood.__name__, "error": str(e), "ok": False})
        b.log(f"flood: {rows[-1]}")
    out = ["## Floods (release build; a fresh client's home page while each runs)", "",
           "| flood | fresh GET / ms (median of 10) | peak threads (formula) | "
           "peak RSS over idle, MiB | a minute after, MiB | also | bounds |",
           "|---|---:|---:|---:|---:|---|---|"]
    for r in rows:
        if "error" in r:
            out.append(f"| {r['what']} | – | – | – | – | could not run: {r['error']} | MISSED |")
            continue
        after = f"{r['after']:.1f}" if r["after"] is not None else ""
        out.append(f"| {r['what']} | {r['fresh']:.1f} | {r['threads']} ({r['limit']}) | "
                   f"{r['growth']:.1f} | {after} | {r['extra']} | "
                   f"{'met' if r['ok'] else 'MISSED'} |")
    out.append("")
    out.append(f"Bounds: the page in under {FRESH_MS} ms, threads within the formula printed at "
               f"start, resident memory below idle + {PEAK_MIB} MiB, and {AFTER_MIB} MiB a minute "
               "after the large bodies.")
    return "\n".join(out) + "\n" + allocators(args, tmp), [r for r in rows if not r["ok"]]
