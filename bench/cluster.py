"""Several storefronts on one PostgreSQL: the database server for the stores comparison, and
the signed-in home page through nginx balancing two instances against one instance directly.

The server is PostgreSQL from Debian, made with initdb in the run's scratch directory (as
"nobody" when the bench runs as root, which the server refuses), with its default settings
(fsync and synchronous commit on), on a free loopback port; it is stopped when the run ends.
The balancer is nginx with the shipped site, deploy/nginx/storefront.conf, its ports and a
certificate made for the run put in, so the balanced figures include TLS at the edge as an
operator would run it.
"""

import atexit
import os
import pwd
import subprocess
import time
from pathlib import Path

import bench as b

_server = None


class Postgres:
    """One PostgreSQL server with a "storefront" role and database."""

    def __init__(self, tmp):
        versions = sorted(Path("/usr/lib/postgresql").glob("*/bin/postgres"))
        if not versions:
            raise RuntimeError("PostgreSQL is not installed; run bench/deps.sh")
        self.bin = versions[-1].parent
        self.dir = Path(tmp) / "postgres"
        self.dir.mkdir()
        self.user = None
        if os.geteuid() == 0:
            self.user = pwd.getpwnam("nobody")
            os.chown(self.dir, self.user.pw_uid, self.user.pw_gid)
        self.port = b.free_port()
        self._run([self.bin / "initdb", "-D", self.dir / "data", "-U", "postgres",
                   "--auth=trust", "-E", "UTF8", "--no-locale"], wait=True)
        self.proc = self._run([self.bin / "postgres", "-D", self.dir / "data", "-p", str(self.port),
                               "-c", "listen_addresses=127.0.0.1",
                               "-c", f"unix_socket_directories={self.dir}",
                               "-c", "max_connections=200"], wait=False)
        b.wait_port(self.port, self.proc, timeout=30)
        self.psql("postgres", "CREATE ROLE storefront LOGIN")

    def _run(self, args, wait):
        def demote():
            if self.user:
                os.setgroups([])
                os.setgid(self.user.pw_gid)
                os.setuid(self.user.pw_uid)

        log = open(self.dir / "server.log", "ab")
        p = subprocess.Popen([str(a) for a in args], stdout=log, stderr=log, cwd=self.dir,
                             preexec_fn=demote, env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})
        if wait and p.wait(120) != 0:
            raise RuntimeError(f"{args[0]} failed: {(self.dir / 'server.log').read_text()}")
        return p

    def psql(self, db, sql):
        # Our own fixed statements, run as the superuser.
        subprocess.run(["psql", "-X", "-q", "-h", "127.0.0.1", "-p", str(self.port), "-U",
                        "postgres", "-d", db, "-v", "ON_ERROR_STOP=1", "-c", sql],
                       check=True, capture_output=True, timeout=60)

    def fresh_database(self, name):
        """A new empty database for the storefront; its DATABASE_URL."""
        self.psql("postgres", f"CREATE DATABASE {name} OWNER storefront")
        return f"postgres://storefront@127.0.0.1:{self.port}/{name}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(2)  # fast shutdown
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


def server(tmp):
    """The run's PostgreSQL server, started on first use and stopped at exit."""
    global _server
    if _server is None:
        _server = Postgres(tmp)
        atexit.register(stop_server)
    return _server


def stop_server():
    """Stops the run's PostgreSQL server, if one was started."""
    global _server
    if _server is not None:
        _server.stop()
        _server = None


def database_url(tmp):
    """A fresh PostgreSQL database for one storefront mode of the stores comparison."""
    return server(tmp).fresh_database(f"bench_{int(time.time() * 1000) % 10**9}")


def start_balancer(tmp, cores, ports):
    """nginx with the shipped site in front of the given instance ports; (proc, https port)."""
    root = Path(tmp) / "balancer"
    root.mkdir(exist_ok=True)
    cert, key = root / "cert.pem", root / "key.pem"
    if not cert.exists():
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=shop.example.com", "-keyout", str(key), "-out", str(cert)],
                       check=True, capture_output=True, timeout=60)
    site = (b.ROOT / "deploy" / "nginx" / "storefront.conf").read_text()
    upstream = "".join(f"    server 127.0.0.1:{p};\n" for p in ports)
    start = site.index("    server 127.0.0.1:3050")
    end = site.index("    keepalive")
    site = site[:start] + upstream + site[end:]
    http_port, https_port = b.free_port(), b.free_port()
    for old, new in [("listen 80;", f"listen 127.0.0.1:{http_port};"),
                     ("listen 443 ssl http2;", f"listen 127.0.0.1:{https_port} ssl http2;"),
                     ("/etc/letsencrypt/live/shop.example.com/fullchain.pem", str(cert)),
                     ("/etc/letsencrypt/live/shop.example.com/privkey.pem", str(key)),
                     # Every bench connection comes from one address: the site's limit of
                     # 20 connections per address would refuse most of them.
                     ("limit_conn storefront_conns 20;", "limit_conn storefront_conns 60000;")]:
        assert site.count(old) == 1, f"the shipped site changed: {old}"
        site = site.replace(old, new)
    name = f"site-{len(ports)}"
    (root / f"{name}.conf").write_text(site)
    conf = root / f"{name}-nginx.conf"
    user = "user root;" if os.geteuid() == 0 else ""
    conf.write_text(f"""{user}
worker_processes {cores};
pid {root}/{name}.pid;
error_log {root}/{name}-error.log;
daemon off;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path {root}/body;
  proxy_temp_path {root}/proxy;
  include {root}/{name}.conf;
}}
""")
    proc = b.Proc(["nginx", "-p", str(root), "-c", str(conf), "-e", str(root / f"{name}-error.log")],
                  logfile=root / f"{name}.log", port=https_port)
    return proc, https_port


def balanced(args, tmp, cores):
    """The report section: the signed-in home page through nginx over two instances, over
    one, and from one instance directly, at each connection count."""
    url = server(tmp).fresh_database("bench_balanced")
    first = b.Stack(args.build, tmp, "balanced-1", {"DATABASE_URL": url})
    second = None
    balancers = []
    rows = []
    try:
        second_port = b.free_port()
        env = {"APP_ADDR": f"127.0.0.1:{second_port}",
               "API_BASE_URL": f"http://127.0.0.1:{first.service_port}",
               "API_BUY_PATH": b.BUY_PATH, "API_KEY": first.key, "DATABASE_URL": url,
               "JOURNAL_DIR": str(first.journal_dir())}
        second = b.Proc([str(first.build / "storefront")], env=env, cwd=Path(tmp) / "app",
                        logfile=Path(tmp) / "balanced-2-storefront.log", port=second_port)
        first.register("home@balanced.test")
        cookie = first.login("home@balanced.test")
        status, _, page = b.request(second_port, "GET", "/", headers={"Cookie": cookie})
        assert status == 200 and b"home@balanced.test" in page, "the second instance lacks the session"
        two, two_port = start_balancer(tmp, cores, [first.port, second_port])
        balancers.append(two)
        one, one_port = start_balancer(tmp, cores, [first.port])
        balancers.append(one)
        env = {"BENCH_COOKIE": cookie}
        for conns in args.conns:
            direct = b.wrk(first.port, "/", conns, args.duration, env)
            via_two = b.wrk(two_port, "/", conns, args.duration, env, scheme="https")
            via_one = b.wrk(one_port, "/", conns, args.duration, env, scheme="https")
            rows.append((conns, direct, via_two, via_one))
            b.log(f"home via nginx, {conns} conns: direct {direct['rps']:.0f}/s, two instances "
                  f"{via_two['rps']:.0f}/s, one instance {via_one['rps']:.0f}/s")
    finally:
        for p in balancers:
            p.stop()
        if second:
            second.stop()
        first.stop()
    lines = [
        "## Several instances behind nginx (PostgreSQL, signed-in home page)",
        "",
        "| conns | one instance directly req/s | p99 ms | nginx (TLS) → two instances req/s "
        "| p99 ms | ratio | nginx (TLS) → one instance req/s | p99 ms | errors |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|---|",
    ]
    for conns, d, two, one in rows:
        ratio = two["rps"] / d["rps"] if d["rps"] else float("nan")
        errors = d["errors"] + two["errors"] + one["errors"]
        lines.append(f"| {conns} | {d['rps']:.0f} | {d['p99']:.2f} | {two['rps']:.0f} | "
                     f"{two['p99']:.2f} | {ratio:.2f} | {one['rps']:.0f} | {one['p99']:.2f} | "
                     f"{errors or ''} |")
    lines += [
        "",
        f"nginx runs the shipped site (deploy/nginx/storefront.conf) with {cores} workers and "
        "terminates TLS, its limit of connections per address lifted (wrk's all come from one "
        "address); wrk, nginx and the instances share the same cores, so on this machine "
        "the balanced figure shows what the extra hop and TLS cost, not the capacity two "
        "machines would add.",
        "",
    ]
    return "\n".join(lines)
