#!/usr/bin/env python3
"""What counting requests for /metrics costs the home page: this build, with its admin listener
scraped every second, side by side with a build from before the metrics existed.

Usage: python3 bench/metrics_cost.py --build build/release --baseline OTHER/build/release
                                     [--duration 10] [--conns 64] [--rounds 3]

Both serve the signed-in home page from memory to wrk on loopback, in the order baseline,
ours, ours, baseline in each round, each for half the time, so that a load that grows or
falls on the machine meanwhile weighs on both alike. The spread between rounds is the noise
the difference is to be read against. The table is printed and written to
bench/results/metrics.md.
"""

import argparse
import secrets
import shutil
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

import bench  # bench/bench.py

TOKEN = secrets.token_hex(24)


def scraper(port, stop, counts):
    """Asks /metrics once a second, as a Prometheus server would, until told to stop."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}/metrics",
                                 headers={"Authorization": f"Bearer {TOKEN}"})
    while not stop.wait(1.0):
        with urllib.request.urlopen(req, timeout=10) as reply:
            reply.read()
            counts["scrapes"] += 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=str(bench.ROOT / "build" / "release"))
    ap.add_argument("--baseline", required=True, help="build directory of the earlier storefront")
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--conns", type=int, default=64)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--output", default=str(bench.BENCH / "results" / "metrics.md"))
    args = ap.parse_args()

    tmp = Path(tempfile.mkdtemp(prefix="storefront-metrics-"))
    stacks = []
    try:
        bench.prepare_app_dir(tmp)
        # The baseline binary with this build's stand-in service (the service is not asked).
        base_dir = tmp / "baseline"
        base_dir.mkdir()
        shutil.copy(Path(args.baseline) / "storefront", base_dir / "storefront")
        shutil.copy(Path(args.build) / "config_service", base_dir / "config_service")
        admin_port = bench.free_port()
        base = bench.Stack(base_dir, tmp, "baseline")
        ours = bench.Stack(args.build, tmp, "metrics",
                           {"ADMIN_ADDR": f"127.0.0.1:{admin_port}", "ADMIN_TOKEN": TOKEN})
        stacks = [base, ours]
        cookies = []
        for stack in stacks:
            stack.register("home@bench.test")
            cookies.append(stack.login("home@bench.test"))
        bench.wait_port(admin_port, ours.app.p)

        half = max(1, args.duration // 2)
        rows = []
        counts = {"scrapes": 0}
        stop = threading.Event()
        thread = threading.Thread(target=scraper, args=(admin_port, stop, counts), daemon=True)
        thread.start()
        for round_no in range(1, args.rounds + 1):
            runs = {0: [], 1: []}
            for which in (0, 1, 1, 0):
                stack = stacks[which]
                runs[which].append(bench.wrk_cpu(stack.port, "/", args.conns, half,
                                                 {"BENCH_COOKIE": cookies[which]},
                                                 [stack.app.pid]))
                bench.drain(stack.app.pid)
            b, o = bench.combined(runs[0]), bench.combined(runs[1])
            rows.append((round_no, b, o))
            bench.log(f"round {round_no}: baseline {b['rps']:.0f}/s, with metrics {o['rps']:.0f}/s "
                      f"({o['rps'] / b['rps']:.3f})")
        stop.set()
        thread.join(timeout=15)
    finally:
        for stack in stacks:
            stack.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    lines = [
        "# Metrics on: the signed-in home page",
        "",
        f"Run {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; load average {bench.loadavg()} at the end.",
        f"wrk on {args.conns} connections, {args.rounds} rounds; in each round the baseline "
        "(a build from before the metrics) and this build (request counters and latency "
        "histograms on every reply, the admin listener scraped every second: "
        f"{counts['scrapes']} scrapes in all) take turns, baseline, ours, ours, baseline, "
        f"{half} s each.",
        "",
        "| round | baseline req/s | p99 ms | CPU µs/req | with metrics req/s | p99 ms | CPU µs/req | ratio |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    ratios = []
    for round_no, b, o in rows:
        ratio = o["rps"] / b["rps"] if b["rps"] else float("nan")
        ratios.append(ratio)
        lines.append(f"| {round_no} | {b['rps']:.0f} | {b['p99']:.2f} | {b['cpu_us']:.1f} | "
                     f"{o['rps']:.0f} | {o['p99']:.2f} | {o['cpu_us']:.1f} | {ratio:.3f} |")
    lines += ["", f"Ratios from {min(ratios):.3f} to {max(ratios):.3f}.", ""]
    text = "\n".join(lines)
    print(text)
    out = Path(args.output)
    out.write_text(text)
    bench.log(f"written to {out}")


if __name__ == "__main__":
    main()
