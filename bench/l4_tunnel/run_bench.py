#!/usr/bin/env python3
"""Layer-4 tunnel throughput: iperf3, one stream on loopback, both directions,
the median of several runs, over three paths to the same iperf3 server:

  direct   iperf3 client -> server
  socat    through a plain TCP relay (socat)
  tunnel   through a layer-4 listener of the library, its TLS tunnel and the
           test gateway's frame server

For the relays it also gives CPU seconds per GB moved: socat's, and for the
tunnel the library process's and the gateway's. Run it on a Release build
without sanitizers:

  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTERVOX_SANITIZE=OFF -DTERVOX_TESTS=ON
  ninja -C build-bench tervox_test_gateway l4_tunnel_client
  bench/l4_tunnel/run_bench.py build-bench [--seconds 10] [--runs 3]
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


def cpu_seconds(pid):
    """User and system time of a process and of its waited-for children."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime, stime, cutime, cstime are fields 14-17 (1-based, after the name).
    return sum(int(x) for x in fields[11:15]) / CLOCK_TICKS


def read_line_with(proc, prefix, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        if line.startswith(prefix):
            return line.strip()
    raise RuntimeError(f"no '{prefix}' line from {proc.args[0]}")


def run_iperf(port, seconds, reverse):
    args = ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds), "-J"]
    if reverse:
        args.append("-R")
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    end = json.loads(out)["end"]["sum_received"]
    return end["bytes"], end["bits_per_second"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build_dir")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--paths", default="direct,socat,tunnel", help="which paths, comma-separated")
    opts = ap.parse_args()
    gateway_bin = os.path.join(opts.build_dir, "tests/gateway/tervox_test_gateway")
    client_bin = os.path.join(opts.build_dir, "bench/l4_tunnel/l4_tunnel_client")
    for tool in ("iperf3", "socat"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed (scripts/setup installs it)")
    for binary in (gateway_bin, client_bin):
        if not os.access(binary, os.X_OK):
            sys.exit(f"{binary} is missing: build tervox_test_gateway and l4_tunnel_client")

    work = tempfile.mkdtemp(prefix="l4-bench-")
    env = dict(os.environ, TERVOX_ROOT=work)
    procs = []
    try:
        iperf_port = free_port()
        procs.append(subprocess.Popen(["iperf3", "-s", "-B", "127.0.0.1", "-p", str(iperf_port)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        relay_port = free_port()
        socat = subprocess.Popen(["socat", f"TCP-LISTEN:{relay_port},bind=127.0.0.1,reuseaddr,fork",
                                  f"TCP:127.0.0.1:{iperf_port}"], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        procs.append(socat)
        gateway = subprocess.Popen([gateway_bin, "--pki", os.path.join(work, "pki"), "--tunnel"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        procs.append(gateway)
        gateway_port = int(read_line_with(gateway, "tcp_port=").split()[0].split("=")[1])
        client = subprocess.Popen([client_bin, str(gateway_port), str(iperf_port)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, env=env)
        procs.append(client)
        listen_port = int(read_line_with(client, "listen_port=").split("=")[1])
        if not (wait_port(iperf_port) and wait_port(relay_port)):
            sys.exit("iperf3 or socat did not come up")

        paths = [("direct", iperf_port, {}),
                 ("socat", relay_port, {"socat": socat.pid}),
                 ("tunnel", listen_port, {"library": client.pid, "gateway": gateway.pid})]
        wanted = set(opts.paths.split(","))
        paths = [p for p in paths if p[0] in wanted]
        results = {}
        for name, port, watched in paths:
            for reverse in (False, True):
                rates, cpu_per_gb = [], {k: [] for k in watched}
                for _ in range(opts.runs):
                    before = {k: cpu_seconds(pid) for k, pid in watched.items()}
                    moved, rate = run_iperf(port, opts.seconds, reverse)
                    time.sleep(0.3)  # a relay's forked child is reaped and counted
                    for k, pid in watched.items():
                        cpu_per_gb[k].append((cpu_seconds(pid) - before[k]) / (moved / 1e9))
                    rates.append(rate)
                results[(name, reverse)] = (statistics.median(rates),
                                            {k: statistics.median(v) for k, v in cpu_per_gb.items()})

        print(f"iperf3, one stream, {opts.seconds} s, median of {opts.runs}; CPU seconds per GB received")
        print(f"{'path':8} {'direction':10} {'Gbit/s':>8}  CPU s/GB")
        for (name, reverse), (rate, cpu) in results.items():
            cpu_text = ", ".join(f"{k} {v:.3f}" for k, v in cpu.items()) or "-"
            print(f"{name:8} {'reverse' if reverse else 'forward':10} {rate / 1e9:8.2f}  {cpu_text}")
        for reverse in (False, True):
            if ("tunnel", reverse) not in results or ("socat", reverse) not in results:
                continue
            ratio = results[("tunnel", reverse)][0] / results[("socat", reverse)][0]
            print(f"tunnel / socat throughput, {'reverse' if reverse else 'forward'}: {ratio:.2f}")
    finally:
        for p in reversed(procs):
            if p.stdin:
                p.stdin.close()
            if p.poll() is None:
                p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
