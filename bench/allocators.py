"""The allocators side by side in one run: glibc's malloc as it comes, glibc's with the raised
mmap and trim thresholds, mimalloc and jemalloc.

Each is a storefront build of its own (storefront-malloc-<name>, made when CMake's
STOREFRONT_MALLOC_VARIANTS is on), all running at once with the same users and purchases.
Every scenario is measured on each in turn, the order reversed from one scenario to the
next; then each takes a burst of cabinet pages on 512 connections, and its resident memory
is read before the load, right after the burst and after a quiet spell.
"""

import time
from pathlib import Path

import bench as b

VARIANTS = ("glibc-tuned", "glibc", "mimalloc", "jemalloc")
QUIET_S = 12  # longer than jemalloc's and mimalloc's delays before giving memory back
BURST_CONNS = 512


def binary(name):
    return f"storefront-malloc-{name}"


def set_up(args, tmp, name):
    stack = b.Stack(args.build, tmp, f"malloc-{name}", binary=binary(name))
    try:
        for who in ("home", "cabinet"):
            stack.register(f"{who}@malloc.test")
        cookies = {who: stack.login(f"{who}@malloc.test") for who in ("home", "cabinet")}
        for i in range(100):
            stack.buy(cookies["cabinet"], b.PLANS[i % 3])
    except BaseException:
        stack.stop()
        raise
    return stack, cookies


def measured(stack, path, conns, duration, env):
    """wrk's figures, with the storefront's CPU time per request (less swayed by the rest of
    a busy machine than requests per second)."""
    before = b.cpu_seconds(stack.app.pid)
    out = b.wrk(stack.port, path, conns, duration, env)
    b.drain(stack.app.pid)
    done = out["requests"] - out["errors"]
    out["cpu_us"] = (b.cpu_seconds(stack.app.pid) - before) / done * 1e6 if done else float("nan")
    return out


def run(args, tmp, chosen):
    """The allocator section of the report; empty when the variants were not built."""
    present = [v for v in VARIANTS if (Path(args.build) / binary(v)).exists()]
    if not present:
        return ""
    scenarios = [
        ("home", "/", "home"),
        ("cabinet", "/cabinet", "cabinet"),
        ("static 4 KiB", "/static/bench-4k.bin", None),
    ]
    stacks, results, rss = {}, {}, {}
    try:
        for v in present:
            b.log(f"allocators: setting up {v}")
            stacks[v] = set_up(args, tmp, v)
        for v in present:
            rss[v] = {"start": b.settle_rss(stacks[v][0].app.pid)}
        for i, (label, path, who) in enumerate(scenarios):
            for v in (present if i % 2 == 0 else list(reversed(present))):
                stack, cookies = stacks[v]
                env = {"BENCH_COOKIE": cookies[who]} if who else {}
                results.setdefault(label, {})[v] = measured(stack, path, 64, args.duration, env)
                b.log(f"allocators: {label:<14} {v:<12} {results[label][v]['rps']:>10.0f}/s")
        for v in present:
            stack, cookies = stacks[v]
            burst = measured(stack, "/cabinet", BURST_CONNS, args.duration,
                             {"BENCH_COOKIE": cookies["cabinet"]})
            results.setdefault("burst", {})[v] = burst
            rss[v]["burst"] = b.settle_rss(stack.app.pid)
            b.log(f"allocators: burst {v:<12} {burst['rps']:>10.0f}/s, "
                  f"{rss[v]['burst'] / 2**20:.1f} MiB")
        time.sleep(QUIET_S)
        for v in present:
            rss[v]["quiet"] = b.settle_rss(stacks[v][0].app.pid)
    finally:
        for stack, _ in stacks.values():
            stack.stop()

    base = "glibc-tuned" if "glibc-tuned" in present else present[0]

    def cell(label, v):
        r = results[label][v]["rps"]
        ref = results[label][base]["rps"]
        return f"{r:.0f} ({r / ref:.2f})" if ref else f"{r:.0f}"

    def cpu(label, v):
        c = results[label][v]["cpu_us"]
        ref = results[label][base]["cpu_us"]
        return f"{c:.0f} ({c / ref:.2f})" if ref else f"{c:.0f}"

    mib = lambda x: f"{x / 2**20:.1f}"
    lines = [
        "## Allocators (64 connections; in brackets, the ratio to glibc tuned)",
        "",
        "| allocator | home req/s | cabinet req/s | static 4 KiB req/s | cabinet on "
        f"{BURST_CONNS} connections | resident before, MiB | after the burst | "
        f"{QUIET_S} s later | growth, MiB |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for v in present:
        name = v + (" (built in)" if v == chosen else "")
        growth = (rss[v]["quiet"] - rss[v]["start"]) / 2**20
        lines.append(
            f"| {name} | {cell('home', v)} | {cell('cabinet', v)} | {cell('static 4 KiB', v)} | "
            f"{cell('burst', v)} | {mib(rss[v]['start'])} | {mib(rss[v]['burst'])} | "
            f"{mib(rss[v]['quiet'])} | {growth:+.1f} |")
    lines += [
        "",
        "The storefront's CPU time per request, µs, in the same runs (in brackets, the ratio to "
        "glibc tuned; lower is better):",
        "",
        "| allocator | home | cabinet | static 4 KiB | cabinet on "
        f"{BURST_CONNS} connections |",
        "|---|---:|---:|---:|---:|",
    ]
    for v in present:
        lines.append(f"| {v} | {cpu('home', v)} | {cpu('cabinet', v)} | {cpu('static 4 KiB', v)} | "
                     f"{cpu('burst', v)} |")
    lines += [
        "",
        "Each storefront holds 2 users and one cabinet of 100 purchases. The burst is "
        f"{args.duration} s of cabinet pages on {BURST_CONNS} connections; growth is from before "
        f"the load to {QUIET_S} s after it. (Sign-ins are left out: libsodium maps each password "
        "check's 19 MiB itself, whatever the allocator.) glibc tuned raises the mmap threshold to "
        "16 MiB and the trim threshold to 32 MiB; jemalloc runs with its background thread.",
        "",
    ]
    return "\n".join(lines)
