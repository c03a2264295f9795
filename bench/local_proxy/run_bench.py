#!/usr/bin/env python3
"""Local proxies' throughput, rows interleaved over rounds, read as ratios.

On the TUN test interface: local_proxy_host (this folder) runs the HTTP proxy
and the port proxy over the in-process stack, bridged to a TUN device in a
network namespace of its own; nginx, squid, ab, curl and iperf3 join that
namespace with nsenter. The kernel side of the device holds 10.78.0.1, where
nginx and the iperf3 server listen:

  download   one 256 MiB file with curl, MB/s
  requests   1 KiB requests per second with ab -k (-X for the proxies)
  iperf3     one stream through a TCP port entry, MB/s

Each is measured direct (the kernel's own path to nginx), through our proxy
(loopback -> proxy -> stack -> TUN -> nginx) and, for HTTP, through squid
(loopback -> squid -> nginx).

On the layer-3 namespace harness (tests/e2e/l3_harness.sh), with nginx in res:
the same download and requests from cli over the tunnel device (the utun road:
tervox_l3_client in device mode) and through the HTTP proxy of a stack-mode
session (flags 0x3: loopback -> proxy -> stack -> TLS tunnel -> gateway ->
nginx), both over TLS_AES_128_GCM_SHA256.

Each round runs every row of a section once, the order rotating by one row a
round, so a changing load on a shared machine falls on all rows alike; each
row gives its median over the rounds (and every round's figure). The two
harness roads stand up side by side, each on a harness of its own (TAG plus
"u" and "s"), so their rows interleave too. While the proxied rows run in
the first round, perf (when installed) samples the process that holds the
proxy; the top entries are printed. Compare the rows of one run with each
other, not with another run.

  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTERVOX_SANITIZE=OFF
  ninja -C build-bench local_proxy_host tervox_l3_client tervox_test_gateway
  sudo bench/local_proxy/run_bench.py build-bench [--rounds 5] [--requests 20000]
                                      [--seconds 5] [--no-harness] [--tag lpbench]
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SERVER = "10.78.0.1"
IPERF_PORT = 5201
BIG = 256 << 20
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HARNESS = os.path.join(TOP, "tests", "e2e", "l3_harness.sh")
RES = "10.201.2.2"
GW_OUTER = "10.201.1.1"
MTU = 1400


def ns(pid, *argv):
    """argv in the network namespace of process `pid`."""
    return ["nsenter", "-t", str(pid), "-n", "--", *argv]


def netns(name, *argv):
    """argv in the named network namespace."""
    return ["ip", "netns", "exec", name, *argv]


def wait_listening(pid, port, timeout=20.0):
    """A TCP listener on `port` in the namespace (read from its /proc/net/tcp)."""
    deadline = time.monotonic() + timeout
    want = f":{port:04X} "
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1].endswith(want.strip()) and fields[3] == "0A":
                    return True
        time.sleep(0.05)
    return False


def nginx_conf(d, listen):
    return f"""user root;
worker_processes 1;
daemon off;
pid {d}/nginx.pid;
error_log {d}/nginx.err;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path {d}/tmp;
  proxy_temp_path {d}/tmp;
  fastcgi_temp_path {d}/tmp;
  uwsgi_temp_path {d}/tmp;
  scgi_temp_path {d}/tmp;
  server {{
    listen {listen}:80;
    root {d}/www;
  }}
}}
"""


def squid_conf(d, port):
    return f"""http_port 127.0.0.1:{port}
pid_filename {d}/squid.pid
cache_log {d}/squid.log
access_log none
coredump_dir {d}
cache deny all
cache_mem 8 MB
pinger_enable off
netdb_filename none
icp_port 0
htcp_port 0
shutdown_lifetime 0 seconds
http_access allow all
"""


def curl_mbps(inside, url, proxy=None):
    argv = ["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}"]
    if proxy:
        argv += ["-x", proxy]
    out = subprocess.run(inside(*argv, url), check=True, capture_output=True, text=True).stdout
    speed, size = out.split()
    if int(float(size)) != BIG:
        raise RuntimeError(f"download of {size} bytes")
    return float(speed) / 1e6


def ab_rps(inside, url, n, proxy=None):
    argv = ["ab", "-q", "-k", "-n", str(n), "-c", "8"]
    if proxy:
        argv += ["-X", proxy]
    out = subprocess.run(inside(*argv, url), check=True, capture_output=True, text=True).stdout
    failed = int(re.search(r"Failed requests:\s+(\d+)", out).group(1))
    if failed:
        raise RuntimeError(f"ab: {failed} failed requests\n{out}")
    return float(re.search(r"Requests per second:\s+([\d.]+)", out).group(1))


def iperf_mbps(inside, host, port, seconds):
    out = subprocess.run(inside("iperf3", "-c", host, "-p", str(port), "-t", str(seconds), "-J"),
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["end"]["sum_received"]["bits_per_second"] / 8e6


class Profile:
    """perf samples of one process while a row runs; nothing without perf."""

    def __init__(self, pid, perf_data):
        self.perf_data = perf_data
        self.proc = None
        if shutil.which("perf"):
            self.proc = subprocess.Popen(["perf", "record", "-F", "999", "-p", str(pid), "-o",
                                          perf_data], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            time.sleep(0.5)

    def top(self, count=10):
        if self.proc is None:
            return ["(perf is not installed)"]
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait()
        out = subprocess.run(["perf", "report", "-i", self.perf_data, "--stdio", "--no-children",
                              "--sort", "dso,symbol", "--percent-limit", "1"],
                             capture_output=True, text=True).stdout
        rows = [" ".join(l.split()).removesuffix(" - -") for l in out.splitlines()
                if l.strip() and not l.startswith("#")]
        return rows[:count]


def interleave(rows, rounds):
    """rows: (name, measure) pairs. Each round measures every row once, the
    order rotating; every row's figures, in round order."""
    figures = {name: [] for name, _ in rows}
    for r in range(rounds):
        k = r % len(rows)
        for name, measure in rows[k:] + rows[:k]:
            figures[name].append(measure())
    return figures


def profiled(measure, pid, perf_data, title, profiles):
    """`measure` whose first run perf samples in process `pid`."""
    def run():
        if title in profiles:
            return measure()
        profile = Profile(pid, perf_data)
        try:
            return measure()
        finally:
            profiles[title] = profile.top()
    return run


def stop_children(children):
    for c in children:
        if c.poll() is None:
            c.terminate()
    for c in children:
        try:
            c.wait(timeout=10)
        except subprocess.TimeoutExpired:
            c.kill()
            c.wait()


def write_site(d):
    """nginx's files: a sparse 256 MiB file and a 1 KiB one."""
    os.makedirs(f"{d}/www")
    os.makedirs(f"{d}/tmp")
    with open(f"{d}/www/big.bin", "wb") as f:
        f.truncate(BIG)
    with open(f"{d}/www/1k.bin", "wb") as f:
        f.write(os.urandom(1024))


def tun_rows(args, d):
    """The rows on the TUN test interface: (results, profiles)."""
    host = os.path.join(args.build_dir, "bench", "local_proxy", "local_proxy_host")
    write_site(d)
    children = []
    env = dict(os.environ, TERVOX_ROOT=d)
    proxy_host = subprocess.Popen([host, str(IPERF_PORT)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, env=env)
    try:
        line = proxy_host.stdout.readline()
        m = re.match(r"ready (\d+) http=(\d+) entry=(\d+)", line)
        if not m:
            sys.exit(f"local_proxy_host did not start: {line!r}")
        pid, http_port, entry_port = (int(x) for x in m.groups())
        inside = lambda *argv: ns(pid, *argv)
        ours = f"127.0.0.1:{http_port}"

        with open(f"{d}/nginx.conf", "w") as f:
            f.write(nginx_conf(d, SERVER))
        children.append(subprocess.Popen(inside("nginx", "-p", d, "-c", f"{d}/nginx.conf"),
                                         stderr=subprocess.DEVNULL))
        squid_port = 3128
        os.chmod(d, 0o777)
        with open(f"{d}/squid.conf", "w") as f:
            f.write(squid_conf(d, squid_port))
        children.append(subprocess.Popen(inside("squid", "-N", "-n", f"tvxbench{pid}", "-f",
                                                f"{d}/squid.conf"),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        children.append(subprocess.Popen(inside("iperf3", "-s", "-B", SERVER, "-p",
                                                str(IPERF_PORT)), stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL))
        for port in (80, squid_port, IPERF_PORT):
            if not wait_listening(pid, port):
                sys.exit(f"nothing listens on port {port} in the namespace")
        squid = f"127.0.0.1:{squid_port}"
        big = f"http://{SERVER}/big.bin"
        small = f"http://{SERVER}/1k.bin"

        profiles = {}
        rows = [
            ("download direct", lambda: curl_mbps(inside, big)),
            ("download ours", profiled(lambda: curl_mbps(inside, big, ours), pid,
                                       f"{d}/download.perf", "the proxied download", profiles)),
            ("download squid", lambda: curl_mbps(inside, big, squid)),
            ("requests direct", lambda: ab_rps(inside, small, args.requests)),
            ("requests ours", lambda: ab_rps(inside, small, args.requests, ours)),
            ("requests squid", lambda: ab_rps(inside, small, args.requests, squid)),
            ("iperf3 direct", lambda: iperf_mbps(inside, SERVER, IPERF_PORT, args.seconds)),
            ("iperf3 entry", profiled(lambda: iperf_mbps(inside, "127.0.0.1", entry_port,
                                                         args.seconds), pid, f"{d}/entry.perf",
                                      "iperf3 through the port entry", profiles)),
        ]
        results = interleave(rows, args.rounds)
        return results, profiles
    finally:
        stop_children(children)
        proxy_host.stdin.close()
        try:
            proxy_host.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proxy_host.kill()


class HarnessRoad:
    """One road on a fresh harness: nginx in res, the test gateway in gw and
    tervox_l3_client in cli with `client_options`."""

    def __init__(self, args, d, tag, client_options):
        self.args, self.d, self.tag, self.client_options = args, d, tag, client_options
        self.children = []

    def __enter__(self):
        subprocess.run([HARNESS, "up", self.tag], check=True)
        d = self.d
        write_site(d)
        with open(f"{d}/nginx.conf", "w") as f:
            f.write(nginx_conf(d, RES))
        self.children.append(subprocess.Popen(
            netns(self.ns("res"), "nginx", "-p", d, "-c", f"{d}/nginx.conf"),
            stderr=subprocess.DEVNULL))
        env = dict(os.environ, TERVOX_ROOT=f"{d}/root")
        os.makedirs(env["TERVOX_ROOT"])
        build = self.args.build_dir
        self.gateway = subprocess.Popen(netns(
            self.ns("gw"), os.path.join(build, "tests/gateway/tervox_test_gateway"), "--bind",
            GW_OUTER, "--l3tunnel", "--tun-addr", "10.201.3.1/24", "--client-ip", "10.201.3.2/24",
            "--include", "10.201.2.0/24", "--mtu", str(MTU), "--ciphersuites",
            "TLS_AES_128_GCM_SHA256"), stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
            text=True)
        self.children.append(self.gateway)
        port = self.gateway.stdout.readline().split()[0].split("=")[1]
        self.client = subprocess.Popen(netns(
            self.ns("cli"), os.path.join(build, "tests/e2e/tervox_l3_client"), "--host", GW_OUTER,
            "--port", port, "--mtu", str(MTU), *self.client_options), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, env=env, text=True)
        self.children.append(self.client)
        line = self.client.stdout.readline()
        if not line.startswith("connected 1"):
            raise RuntimeError(f"our tunnel did not come up: {line!r}")
        inside = self.inside()
        for _ in range(100):
            if subprocess.run(inside("curl", "-s", "-o", "/dev/null", f"http://{RES}/1k.bin"),
                              check=False).returncode == 0:
                break
            time.sleep(0.1)
        return self

    def ns(self, role):
        return f"tvx-{self.tag}-{role}"

    def inside(self):
        return lambda *argv: netns(self.ns("cli"), *argv)

    def ask(self, command):
        self.client.stdin.write(command + "\n")
        self.client.stdin.flush()
        return self.client.stdout.readline().strip()

    def __exit__(self, *exc):
        for p in (self.client, self.gateway):
            try:
                p.stdin.write("stop\n")
                p.stdin.close()
                p.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                pass
        stop_children(self.children)
        subprocess.run([HARNESS, "down", self.tag], check=False)


def harness_rows(args, d):
    """The utun road against proxy plus tunnel: (results, profiles)."""
    profiles = {}
    big = f"http://{RES}/big.bin"
    small = f"http://{RES}/1k.bin"
    with HarnessRoad(args, f"{d}/utun", args.tag + "u", ()) as utun, \
            HarnessRoad(args, f"{d}/stack", args.tag + "s", ("--proxies", "0x3")) as stack:
        answer = stack.ask("proxy")
        if not answer.startswith("proxy ") or "failed" in answer:
            raise RuntimeError(f"no proxy port: {answer!r}")
        ours = f"127.0.0.1:{answer.split()[1]}"
        rows = [
            ("download utun road", lambda: curl_mbps(utun.inside(), big)),
            ("download proxy+tunnel", profiled(
                lambda: curl_mbps(stack.inside(), big, ours), stack.client.pid,
                f"{d}/road.perf", "the proxied download over the tunnel (client side)",
                profiles)),
            ("requests utun road", lambda: ab_rps(utun.inside(), small, args.requests)),
            ("requests proxy+tunnel", lambda: ab_rps(stack.inside(), small, args.requests, ours)),
        ]
        results = interleave(rows, args.rounds)
    return results, profiles


def print_rows(title, results, units, base):
    print(f"\n{title}")
    print(f"{'row':<24}{'median':>12}  ratio to {base}, every round")
    for what, unit in units:
        rows = [(k, v) for k, v in results.items() if k.startswith(what)]
        first = statistics.median(rows[0][1])
        for key, values in rows:
            median = statistics.median(values)
            each = " ".join(f"{v:.0f}" for v in values)
            print(f"{key:<24}{median:>10.1f} {unit:<6}{median / first:>6.2f}   {each}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build_dir")
    ap.add_argument("--requests", type=int, default=20000)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--tag", default="lpbench", help="harness tag prefix, at most 7 letters")
    ap.add_argument("--no-harness", action="store_true", help="only the TUN test interface")
    args = ap.parse_args()
    for tool in ("nsenter", "nginx", "squid", "ab", "curl", "iperf3"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            sys.exit(f"{tool} is missing (scripts/setup installs it)")
    if os.geteuid() != 0:
        sys.exit("needs root (network namespaces and TUN devices)")

    d = tempfile.mkdtemp(prefix="tvx-local-proxy-")
    os.chmod(d, 0o755)
    profiles = {}
    try:
        os.makedirs(f"{d}/tun")
        tun, tun_profiles = tun_rows(args, f"{d}/tun")
        profiles.update(tun_profiles)
        road = {}
        if not args.no_harness:
            os.makedirs(f"{d}/harness")
            road, road_profiles = harness_rows(args, f"{d}/harness")
            profiles.update(road_profiles)
    finally:
        shutil.rmtree(d, ignore_errors=True)

    units = (("download", "MB/s"), ("requests", "req/s"), ("iperf3", "MB/s"))
    print_rows("TUN test interface", tun, units, "direct")
    if road:
        print_rows(f"layer-3 harness, TLS tunnel, MTU {MTU}", road, units[:2], "the utun road")
    for what, rows in profiles.items():
        print(f"\ntop entries of the proxy's process during {what}:")
        for row in rows:
            print("  " + row)


if __name__ == "__main__":
    main()
