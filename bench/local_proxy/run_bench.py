#!/usr/bin/env python3
"""Local proxies' throughput, one run of each row, read as ratios to direct.

local_proxy_host (this folder) runs the HTTP proxy and the port proxy over the
in-process stack, bridged to a TUN device in a network namespace of its own;
nginx, squid, ab, curl and iperf3 join that namespace with nsenter. The kernel
side of the device holds 10.78.0.1, where nginx and the iperf3 server listen:

  download   one 256 MiB file with curl, MB/s
  requests   1 KiB requests per second with ab -k (-X for the proxies)
  iperf3     one stream through a TCP port entry, MB/s

Each is measured direct (the kernel's own path to nginx), through our proxy
(loopback -> proxy -> stack -> TUN -> nginx) and, for HTTP, through squid
(loopback -> squid -> nginx). While the proxied download and the iperf3 run
through the entry go, perf (when installed) samples the proxy process; the top
entries are printed. The machine may be shared: compare the rows of one run
with each other, not with another run.

  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTERVOX_SANITIZE=OFF
  ninja -C build-bench local_proxy_host
  sudo bench/local_proxy/run_bench.py build-bench [--requests 20000] [--seconds 5]
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SERVER = "10.78.0.1"
IPERF_PORT = 5201
BIG = 256 << 20


def ns(pid, *argv):
    return ["nsenter", "-t", str(pid), "-n", "--", *argv]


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


def nginx_conf(d):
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
    listen {SERVER}:80;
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


def curl_mbps(pid, url, proxy=None):
    argv = ["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}"]
    if proxy:
        argv += ["-x", proxy]
    out = subprocess.run(ns(pid, *argv, url), check=True, capture_output=True, text=True).stdout
    speed, size = out.split()
    if int(float(size)) != BIG:
        raise RuntimeError(f"download of {size} bytes")
    return float(speed) / 1e6


def ab_rps(pid, url, n, proxy=None):
    argv = ["ab", "-q", "-k", "-n", str(n), "-c", "8"]
    if proxy:
        argv += ["-X", proxy]
    out = subprocess.run(ns(pid, *argv, url), check=True, capture_output=True, text=True).stdout
    failed = int(re.search(r"Failed requests:\s+(\d+)", out).group(1))
    if failed:
        raise RuntimeError(f"ab: {failed} failed requests\n{out}")
    return float(re.search(r"Requests per second:\s+([\d.]+)", out).group(1))


def iperf_mbps(pid, host, port, seconds):
    out = subprocess.run(ns(pid, "iperf3", "-c", host, "-p", str(port), "-t", str(seconds), "-J"),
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build_dir")
    ap.add_argument("--requests", type=int, default=20000)
    ap.add_argument("--seconds", type=int, default=5)
    args = ap.parse_args()
    host = os.path.join(args.build_dir, "bench", "local_proxy", "local_proxy_host")
    for tool in ("nsenter", "nginx", "squid", "ab", "curl", "iperf3"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            sys.exit(f"{tool} is missing (scripts/setup installs it)")
    if os.geteuid() != 0:
        sys.exit("needs root (a network namespace and a TUN device)")

    d = tempfile.mkdtemp(prefix="tvx-local-proxy-")
    os.chmod(d, 0o755)
    os.makedirs(f"{d}/www")
    os.makedirs(f"{d}/tmp")
    with open(f"{d}/www/big.bin", "wb") as f:
        f.truncate(BIG)
    with open(f"{d}/www/1k.bin", "wb") as f:
        f.write(os.urandom(1024))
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
        ours = f"127.0.0.1:{http_port}"

        with open(f"{d}/nginx.conf", "w") as f:
            f.write(nginx_conf(d))
        children.append(subprocess.Popen(ns(pid, "nginx", "-p", d, "-c", f"{d}/nginx.conf"),
                                         stderr=subprocess.DEVNULL))
        squid_port = 3128
        os.chmod(d, 0o777)
        with open(f"{d}/squid.conf", "w") as f:
            f.write(squid_conf(d, squid_port))
        children.append(subprocess.Popen(ns(pid, "squid", "-N", "-n", f"tvxbench{pid}", "-f",
                                            f"{d}/squid.conf"),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        children.append(subprocess.Popen(ns(pid, "iperf3", "-s", "-B", SERVER, "-p",
                                            str(IPERF_PORT)), stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL))
        for port in (80, squid_port, IPERF_PORT):
            if not wait_listening(pid, port):
                sys.exit(f"nothing listens on port {port} in the namespace")
        squid = f"127.0.0.1:{squid_port}"
        big = f"http://{SERVER}/big.bin"
        small = f"http://{SERVER}/1k.bin"

        results = {}
        results["download direct"] = curl_mbps(pid, big)
        profile = Profile(pid, f"{d}/download.perf")
        results["download ours"] = curl_mbps(pid, big, ours)
        profiles = {"the proxied download": profile.top()}
        results["download squid"] = curl_mbps(pid, big, squid)
        results["requests direct"] = ab_rps(pid, small, args.requests)
        results["requests ours"] = ab_rps(pid, small, args.requests, ours)
        results["requests squid"] = ab_rps(pid, small, args.requests, squid)
        results["iperf3 direct"] = iperf_mbps(pid, SERVER, IPERF_PORT, args.seconds)
        profile = Profile(pid, f"{d}/entry.perf")
        results["iperf3 entry"] = iperf_mbps(pid, "127.0.0.1", entry_port, args.seconds)
        profiles["iperf3 through the port entry"] = profile.top()

        print(f"{'row':<20}{'value':>12}  ratio to direct")
        for what, unit in (("download", "MB/s"), ("requests", "req/s"), ("iperf3", "MB/s")):
            direct = results[f"{what} direct"]
            for key, value in results.items():
                if key.startswith(what):
                    print(f"{key:<20}{value:>10.1f} {unit:<6}{value / direct:>6.2f}")
        for what, rows in profiles.items():
            print(f"\ntop entries of the proxy process during {what}:")
            for row in rows:
                print("  " + row)
    finally:
        for c in children:
            c.terminate()
        for c in children:
            try:
                c.wait(timeout=10)
            except subprocess.TimeoutExpired:
                c.kill()
        proxy_host.stdin.close()
        try:
            proxy_host.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proxy_host.kill()
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
