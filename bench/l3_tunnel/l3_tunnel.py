#!/usr/bin/env python3
"""Layer-3 tunnel throughput over the namespace harness (tests/e2e/l3_harness.sh).

Rows: the bare veth path; OpenVPN 2.6 from Debian in TLS mode over TCP and over
UDP (AES-128-GCM, --disable-dco); ours over TLS (TLS_AES_128_GCM_SHA256), over
the scrambled UDP speed tunnel (core id 7: the 4-byte header) and over the DTLS
speed tunnel (DTLS 1.0 has no GCM: ECDHE-ECDSA-AES128-SHA) and over GM TLS
(ECC-SM4-SM3); and in stack mode, one TCP stream of the client's in-process
stack through the TLS tunnel to a socat sink or source in res. Each row runs one stream both ways (cli to res
and res to cli), N runs of S seconds (iperf3, or the stack's own stream), and
reports the median rate and the CPU seconds per GB moved at each end of the
tunnel (client side in cli, gateway side in gw). Every tunnel device has the
MTU 1400. Needs root; run it on a quiet machine (the load average before and
after is printed).

    bench/l3_tunnel/l3_tunnel.py [--build-dir DIR] [--seconds 10] [--runs 3] [--tag bench]
                                 [--rows dtls,openvpn-udp]

--rows runs only the named rows (bare, openvpn-tcp, tls, openvpn-udp, scrambled,
dtls, stack, gm); a ratio is printed when both of its rows ran.

The tunnel's client is tests/e2e/tervox_l3_client and its gateway the test
gateway (tests/gateway/tervox_test_gateway), both from a Release build, which
the script makes in --build-dir when the programs are missing.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HARNESS = os.path.join(TOP, "tests", "e2e", "l3_harness.sh")
RES = "10.201.2.2"
GW_OUTER = "10.201.1.1"
MTU = 1400
CLK_TCK = os.sysconf("SC_CLK_TCK")


def sh(*argv, check=True, **kw):
    return subprocess.run(argv, check=check, **kw)


def ns_cmd(ns, *argv):
    return ["ip", "netns", "exec", ns, *argv]


def cpu_seconds(pids):
    """utime + stime of whole processes, in seconds."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / CLK_TCK


class Harness:
    def __init__(self, tag):
        self.tag = tag

    def ns(self, role):
        return f"tvx-{self.tag}-{role}"

    def __enter__(self):
        sh(HARNESS, "up", self.tag)
        return self

    def __exit__(self, *exc):
        sh(HARNESS, "down", self.tag, check=False)


class Setup:
    """A row: started and stopped around the measurements; the pids whose CPU counts."""

    name = ""
    key = ""  # the row's name for --rows
    client_pids = ()
    gateway_pids = ()

    def start(self, h, work):
        pass

    def stop(self):
        pass


class Bare(Setup):
    name = "bare veth"
    key = "bare"

    def start(self, h, work):
        self.h = h
        sh("ip", "-n", h.ns("cli"), "route", "add", "10.201.2.0/24", "via", GW_OUTER)
        sh("ip", "-n", h.ns("res"), "route", "add", "10.201.1.0/24", "via", "10.201.2.1")

    def stop(self):
        if not hasattr(self, "h"):
            return
        sh("ip", "-n", self.h.ns("cli"), "route", "del", "10.201.2.0/24", check=False)
        sh("ip", "-n", self.h.ns("res"), "route", "del", "10.201.1.0/24", check=False)


def wait_for(pred, seconds, what):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if pred():
            return
        time.sleep(0.2)
    raise RuntimeError(f"timed out waiting for {what}")


class OpenVpnTcp(Setup):
    name = "OpenVPN 2.6, TCP, AES-128-GCM"
    key = "openvpn-tcp"
    server_proto, client_proto = "tcp-server", "tcp-client"

    def start(self, h, work):
        d = os.path.join(work, "openvpn")
        os.makedirs(d)
        ssl = lambda *a: sh("openssl", *a, cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=bench-ca")
        for who, usage in (("server", "serverAuth"), ("client", "clientAuth")):
            ssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                f"{who}.key", "-out", f"{who}.csr", "-subj", f"/CN={who}")
            with open(os.path.join(d, f"{who}.ext"), "w") as f:
                f.write(f"extendedKeyUsage={usage}\n")
            ssl("x509", "-req", "-in", f"{who}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", f"{who}.crt", "-days", "2", "-extfile", f"{who}.ext")
        common = ["--dev", "tun", "--tun-mtu", str(MTU), "--data-ciphers", "AES-128-GCM",
                  "--disable-dco", "--ca", "ca.crt", "--verb", "1"]
        self.logs = [os.path.join(d, "server.log"), os.path.join(d, "client.log")]
        self.server = subprocess.Popen(ns_cmd(
            h.ns("gw"), "openvpn", "--mode", "p2p", "--proto", self.server_proto, "--local", GW_OUTER,
            "--lport", "1194", "--ifconfig", "10.201.3.1", "10.201.3.2", "--tls-server", "--cert",
            "server.crt", "--key", "server.key", "--dh", "none", "--log", self.logs[0], *common),
            cwd=d)
        time.sleep(0.5)
        self.client = subprocess.Popen(ns_cmd(
            h.ns("cli"), "openvpn", "--proto", self.client_proto, "--remote", GW_OUTER, "1194",
            "--ifconfig", "10.201.3.2", "10.201.3.1", "--tls-client", "--cert", "client.crt",
            "--key", "client.key", "--route", "10.201.2.0", "255.255.255.0", "--log", self.logs[1],
            *common), cwd=d)
        up = lambda: os.path.exists(self.logs[1]) and \
            "Initialization Sequence Completed" in open(self.logs[1]).read()
        wait_for(up, 30, "OpenVPN")
        self.client_pids = (self.client.pid,)
        self.gateway_pids = (self.server.pid,)

    def stop(self):
        for p in (getattr(self, "client", None), getattr(self, "server", None)):
            if p is not None and p.poll() is None:
                p.terminate()
                p.wait(10)


class OpenVpnUdp(OpenVpnTcp):
    name = "OpenVPN 2.6, UDP, AES-128-GCM"
    key = "openvpn-udp"
    server_proto, client_proto = "udp", "udp"


class OursTls(Setup):
    name = "ours, TLS (TLS_AES_128_GCM_SHA256)"
    key = "tls"
    gateway_options = ()
    client_options = ()
    speed = None  # the kind of speed tunnel to wait for

    def __init__(self, build_dir):
        self.build_dir = build_dir

    def start(self, h, work):
        env = dict(os.environ, TERVOX_ROOT=os.path.join(work, "root"))
        os.makedirs(env["TERVOX_ROOT"])
        self.gateway = subprocess.Popen(ns_cmd(
            h.ns("gw"), os.path.join(self.build_dir, "tests/gateway/tervox_test_gateway"), "--bind",
            GW_OUTER, "--l3tunnel", "--tun-addr", "10.201.3.1/24", "--client-ip", "10.201.3.2/24",
            "--include", "10.201.2.0/24", "--mtu", str(MTU), "--ciphersuites",
            "TLS_AES_128_GCM_SHA256", *self.gateway_options), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, env=env, text=True)
        line = self.gateway.stdout.readline()
        port = line.split()[0].split("=")[1]
        self.client = subprocess.Popen(ns_cmd(
            h.ns("cli"), os.path.join(self.build_dir, "tests/e2e/tervox_l3_client"), "--host",
            GW_OUTER, "--port", port, "--mtu", str(MTU), *self.client_options),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        line = self.client.stdout.readline()
        if not line.startswith("connected 1"):
            raise RuntimeError(f"our tunnel did not come up: {line!r}")
        if self.speed is not None:
            line = self.gateway.stdout.readline()
            if not line.startswith(f"speed={self.speed} opened=1"):
                raise RuntimeError(f"the speed tunnel did not open: {line!r}")
        self.client_pids = (self.client.pid,)
        self.gateway_pids = (self.gateway.pid,)

    def stop(self):
        for p in (getattr(self, "client", None), getattr(self, "gateway", None)):
            if p is None or p.poll() is not None:
                continue
            try:
                p.stdin.write("stop\n")
                p.stdin.close()
                p.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                p.kill()
                p.wait()


class OursScrambled(OursTls):
    name = "ours, scrambled UDP speed tunnel"
    key = "scrambled"
    gateway_options = ("--speed", "udp", "--speed-core", "7")
    speed = "udp"


class OursDtls(OursTls):
    name = "ours, DTLS (ECDHE-ECDSA-AES128-SHA)"
    key = "dtls"
    gateway_options = ("--speed", "dtls", "--dtls-ciphers", "ECDHE-ECDSA-AES128-SHA")
    speed = "dtls"


class OursGm(OursTls):
    """GM TLS (ECC-SM4-SM3): the client tries GM first, the gateway serves both."""
    name = "ours, GM TLS (ECC-SM4-SM3)"
    key = "gm"
    gateway_options = ("--gm",)
    client_options = ("--gm",)


class OursStack(OursTls):
    """Stack mode: the client's in-process stack streams to socat in res."""
    name = "ours, stack mode, lwIP TCP over TLS"
    key = "stack"
    client_options = ("--stack",)
    SINK_PORT, SOURCE_PORT = 7001, 7002

    def start(self, h, work):
        self.servers = [
            subprocess.Popen(ns_cmd(h.ns("res"), "socat", "-u",
                                    f"TCP-LISTEN:{self.SINK_PORT},bind={RES},reuseaddr,fork",
                                    "OPEN:/dev/null"), stdout=subprocess.DEVNULL),
            subprocess.Popen(ns_cmd(h.ns("res"), "socat", "-u", "OPEN:/dev/zero",
                                    f"TCP-LISTEN:{self.SOURCE_PORT},bind={RES},reuseaddr,fork"),
                             stdout=subprocess.DEVNULL),
        ]
        super().start(h, work)

    def stream(self, seconds, reverse):
        """One stream of the stack: (bits per second, bytes)."""
        verb, port = ("recv", self.SOURCE_PORT) if reverse else ("send", self.SINK_PORT)
        for _ in range(20):
            self.client.stdin.write(f"{verb} {RES} {port} {seconds}\n")
            self.client.stdin.flush()
            words = self.client.stdout.readline().split()
            if len(words) == 3 and words[0] in ("sent", "received"):
                moved, ms = int(words[1]), int(words[2])
                return moved * 8 * 1000 / ms, moved
            time.sleep(0.2)  # the socat server may not listen yet
        raise RuntimeError(f"the stack's stream failed: {words}")

    def stop(self):
        super().stop()
        for p in getattr(self, "servers", ()):
            p.terminate()
            p.wait(10)


def iperf(h, seconds, reverse):
    """One iperf3 run: (bits per second, bytes) as the receiver counted them, and
    the sender's TCP retransmits (None when iperf3 does not tell)."""
    server = subprocess.Popen(ns_cmd(h.ns("res"), "iperf3", "-s", "-1", "-B", RES),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        listening = lambda: subprocess.run(ns_cmd(h.ns("res"), "ss", "-Hltn", "sport", "= :5201"),
                                           capture_output=True, text=True).stdout.strip() != ""
        wait_for(listening, 10, "the iperf3 server")
        argv = ns_cmd(h.ns("cli"), "iperf3", "-c", RES, "-t", str(seconds), "-P", "1", "-J")
        if reverse:
            argv.append("-R")
        r = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 30)
        result = json.loads(r.stdout) if r.stdout.strip() else {}
        if r.returncode != 0 or "sum_received" not in result.get("end", {}):
            raise RuntimeError("iperf3 failed: " + result.get("error", r.stderr[-300:]))
        end = result["end"]["sum_received"]
        return end["bits_per_second"], end["bytes"], result["end"].get("sum_sent", {}).get("retransmits")
    finally:
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def measure(setup, h, seconds, runs):
    rows = {}
    for reverse in (False, True):
        rates, client_cost, gateway_cost, resent = [], [], [], []
        for _ in range(runs):
            before = (cpu_seconds(setup.client_pids), cpu_seconds(setup.gateway_pids))
            if hasattr(setup, "stream"):
                bps, moved = setup.stream(seconds, reverse)
                retransmits = None
            else:
                bps, moved, retransmits = iperf(h, seconds, reverse)
            after = (cpu_seconds(setup.client_pids), cpu_seconds(setup.gateway_pids))
            rates.append(bps)
            resent.append(retransmits)
            gb = moved / 1e9
            client_cost.append((after[0] - before[0]) / gb)
            gateway_cost.append((after[1] - before[1]) / gb)
        median_run = sorted(range(runs), key=lambda i: rates[i])[runs // 2]
        rows["res to cli" if reverse else "cli to res"] = {
            "mbps": statistics.median(rates) / 1e6,
            "runs_mbps": [round(r / 1e6) for r in rates],
            "client_cpu_s_per_gb": client_cost[median_run] if setup.client_pids else None,
            "gateway_cpu_s_per_gb": gateway_cost[median_run] if setup.gateway_pids else None,
            "retransmits": resent[median_run],
        }
    return rows


def ensure_build(build_dir):
    programs = [os.path.join(build_dir, "tests/gateway/tervox_test_gateway"),
                os.path.join(build_dir, "tests/e2e/tervox_l3_client")]
    if all(os.path.exists(p) for p in programs):
        return
    sh("cmake", "-S", TOP, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
       "-DTERVOX_SANITIZE=OFF")
    sh("cmake", "--build", build_dir, "--target", "tervox_test_gateway", "tervox_l3_client")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(TOP, "build-release"))
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--tag", default="bench")
    ap.add_argument("--json", help="also write the figures to this file")
    ap.add_argument("--rows", help="only these rows, comma-separated (default: all)")
    args = ap.parse_args()
    if os.geteuid() != 0 or shutil.which("openvpn") is None or shutil.which("iperf3") is None:
        sys.exit("needs root, openvpn and iperf3 (scripts/setup installs them)")
    sh(HARNESS, "check")
    ensure_build(args.build_dir)

    SETUPS = [Bare(), OpenVpnTcp(), OursTls(args.build_dir), OpenVpnUdp(),
              OursScrambled(args.build_dir), OursDtls(args.build_dir), OursStack(args.build_dir),
              OursGm(args.build_dir)]
    chosen = SETUPS
    if args.rows:
        keys = args.rows.split(",")
        unknown = set(keys) - {s.key for s in SETUPS}
        if unknown:
            sys.exit(f"unknown rows: {', '.join(sorted(unknown))}")
        chosen = [s for s in SETUPS if s.key in keys]
    load_before = os.getloadavg()
    results = {}
    work = tempfile.mkdtemp(prefix="tervox-l3-bench-")
    try:
        for setup in chosen:
            with Harness(args.tag) as h:
                try:
                    setup.start(h, os.path.join(work, str(len(results))))
                    results[setup.name] = measure(setup, h, args.seconds, args.runs)
                finally:
                    setup.stop()
            print(f"{setup.name}: done", file=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    load_after = os.getloadavg()
    print(f"iperf3, 1 stream, {args.seconds} s, median of {args.runs}; tunnel MTU {MTU}")
    print("load average before %.1f %.1f %.1f, after %.1f %.1f %.1f, on %d cores"
          % (*load_before, *load_after, os.cpu_count()))
    print(f"{'setup':40} {'direction':11} {'Mbit/s':>8} {'client s/GB':>12} {'gateway s/GB':>13} {'retrans':>8}")
    fmt = lambda v: "-" if v is None else f"{v:.2f}"
    retr = lambda v: "-" if v is None else str(v)
    for name, rows in results.items():
        for direction, r in rows.items():
            print(f"{name:40} {direction:11} {r['mbps']:8.0f} {fmt(r['client_cpu_s_per_gb']):>12} "
                  f"{fmt(r['gateway_cpu_s_per_gb']):>13} {retr(r['retransmits']):>8}   runs {r['runs_mbps']}")
    pairs = [(SETUPS[2], SETUPS[1], "ours TLS / OpenVPN TCP"),
             (SETUPS[5], SETUPS[3], "ours DTLS / OpenVPN UDP"),
             (SETUPS[4], SETUPS[3], "ours scrambled UDP / OpenVPN UDP"),
             (SETUPS[7], SETUPS[1], "ours GM TLS / OpenVPN TCP")]
    for ours_setup, theirs_setup, label in pairs:
        if ours_setup.name not in results or theirs_setup.name not in results:
            continue
        ours, theirs = results[ours_setup.name], results[theirs_setup.name]
        for direction in ours:
            print(f"{label}, {direction}: {ours[direction]['mbps'] / theirs[direction]['mbps']:.2f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)


if __name__ == "__main__":
    main()
