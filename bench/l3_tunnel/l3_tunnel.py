#!/usr/bin/env python3
"""Layer-3 tunnel throughput over the namespace harness (tests/e2e/l3_harness.sh).

Rows, all in the same three namespaces (client in cli, gateway in gw, iperf3's
far end in res), every tunnel device with the MTU 1400:
  bare             the bare veth path, no tunnel
  openvpn-tcp      OpenVPN 2.6 (Debian) in TLS mode over TCP, AES-128-GCM, --disable-dco
  tls              ours over TLS (TLS_AES_128_GCM_SHA256)
  openconnect-tls  OpenConnect (Debian) against ocserv (Debian), TLS only
                   (TLS 1.3, AES-128-GCM), DTLS off on both
  openvpn-udp      OpenVPN 2.6 over UDP, AES-128-GCM
  openvpn-udp-none OpenVPN 2.6 over UDP without cipher and authentication (TLS mode,
                   --data-ciphers none --cipher none --auth none, and --reneg-bytes 0
                   because OpenVPN treats the null cipher as a small block and would
                   renegotiate every 64 MB): the fair peer of the scrambled tunnel
  scrambled        ours over the scrambled UDP speed tunnel (core id 7: the 4-byte header)
  dtls             ours over the DTLS speed tunnel (DTLS 1.0 has no GCM: ECDHE-ECDSA-AES128-SHA)
  openconnect-dtls OpenConnect against ocserv with DTLS (DTLS 1.2, PSK, AES-128-GCM)
  wireguard-go     userspace WireGuard (wireguard-go with wireguard-tools' wg)
  stack            ours in stack mode: one TCP stream of the client's in-process stack
                   through the TLS tunnel to a socat sink or source in res
  gm               ours over GM TLS (ECC-SM4-SM3)

The rows run in rounds: each round starts every row once, in an order that
rotates from round to round, so a changing load on the machine falls on all
rows alike; a row measures one stream each way (cli to res and res to cli) for
S seconds per round (iperf3, or the stack's own stream) and stops again. The
table gives the median over the rounds of the rate and of the CPU seconds per
GB moved at each end of the tunnel (client side: the processes in cli;
gateway side: the processes in gw, children included).

The peers' gateways get what our test gateway gives itself where the peer
has a setting for it: a tun queue of 5000 packets on every gateway device,
and UDP socket buffers of 4 MiB (OpenVPN's --sndbuf/--rcvbuf, on both ends as
on ours). ocserv's output-buffer (2996 packets of 1400 bytes) gives its TLS
socket a send buffer of that size; its DTLS socket keeps the system's receive
buffer and a small send buffer ocserv sets itself, and wireguard-go
0.0.20220316 keeps the system's buffers: no setting of theirs reaches those.
ocserv runs with isolate-workers off (no seccomp filter on its workers).

The delayed-link section (--delay 20,50; --no-delay leaves it out) runs ours
over TLS, OpenConnect over TLS, OpenVPN over TCP and a plain TCP stream
(iperf3 cli to res and back, no tunnel, the ceiling) with the round trip of
the cli-gw link set by bench/l3_tunnel/delayed_link.py; it is skipped with a
message when that module is missing. Its cells take their turns in the same
rounds as the rows.

The goals, as ratios of figures from the same run, close the output with met or
short; --json FILE writes every figure, the failures and the goals.

    bench/l3_tunnel/l3_tunnel.py [--build-dir DIR] [--seconds 10] [--runs 3] [--tag bench]
                                 [--rows dtls,openconnect-dtls] [--delay 20,50 | --no-delay]
                                 [--json FILE]

--runs is the number of rounds. --rows runs only the named rows (the keys
above); the delayed section runs those of its rows that are named. A row that
fails in a round reports the failure (the other rows go on); the script stops
everything it started, by pid, and removes the namespaces, also on Ctrl-C.
Needs root; run it on a quiet machine (the load average before and after is
printed).

The tunnel's client is tests/e2e/tervox_l3_client and its gateway the test
gateway (tests/gateway/tervox_test_gateway), both from a Release build, which
the script makes in --build-dir when the programs are missing.
"""

import argparse
import base64
import hashlib
import json
import os
import shutil
import signal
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
DIRECTIONS = ("cli to res", "res to cli")

# What tests/gateway sets on its side: its tun device's queue, and the socket
# buffers of its UDP speed tunnel (SO_*BUFFORCE, which the kernel doubles).
GATEWAY_TXQUEUELEN = 5000
UDP_SOCKET_BUFFER = 4 << 20


def sh(*argv, check=True, **kw):
    return subprocess.run(argv, check=check, **kw)


def ns_cmd(ns, *argv):
    return ["ip", "netns", "exec", ns, *argv]


def children_of():
    """pid -> the pids of its children, for every process now."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(name))
    return children


def process_tree(pids):
    """The pids and all their descendants."""
    children = children_of()
    found, todo = [], list(pids)
    while todo:
        pid = todo.pop()
        if pid not in found:
            found.append(pid)
            todo.extend(children.get(pid, ()))
    return found


def cpu_seconds(pids):
    """utime + stime of whole processes, in seconds."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            raise RuntimeError(f"process {pid} ended during the measurement") from None
        total += int(fields[11]) + int(fields[12])
    return total / CLK_TCK


class Processes:
    """Every process the run starts, so that any way out stops it by its pid."""

    def __init__(self):
        self.live = []

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, **kw)
        self.live.append(p)
        return p

    def stop(self, p, timeout=10):
        """SIGTERM to p and, when p leaves them behind, to its descendants."""
        if p in self.live:
            self.live.remove(p)
        if p.poll() is not None:
            return
        family = process_tree([p.pid])[1:]
        p.terminate()
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        for pid in family:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    def stop_all(self):
        for p in reversed(list(self.live)):
            self.stop(p)


PROCESSES = Processes()


def wait_for(pred, seconds, what):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if pred():
            return
        time.sleep(0.2)
    raise RuntimeError(f"timed out waiting for {what}")


def links(ns):
    r = sh("ip", "-n", ns, "-j", "link", "show", capture_output=True, text=True)
    return json.loads(r.stdout)


def link_mtu(ns, ifname):
    return next((l["mtu"] for l in links(ns) if l["ifname"] == ifname), None)


def check_mtu(h, cli_if, gw_if):
    """The tunnel devices of both ends carry the benchmark's MTU."""
    got = (link_mtu(h.ns("cli"), cli_if), link_mtu(h.ns("gw"), gw_if))
    if got != (MTU, MTU):
        raise RuntimeError(f"tun MTU {got[0]} (cli {cli_if}) / {got[1]} (gw {gw_if}), not {MTU}")


def set_gateway_queue(h, ifname):
    sh("ip", "-n", h.ns("gw"), "link", "set", "dev", ifname, "txqueuelen", str(GATEWAY_TXQUEUELEN))


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Harness:
    def __init__(self, tag):
        self.tag = tag

    def ns(self, role):
        return f"tvx-{self.tag}-{role}"

    def __enter__(self):
        sh(HARNESS, "up", self.tag, stdout=subprocess.DEVNULL)
        return self

    def __exit__(self, *exc):
        sh(HARNESS, "down", self.tag, check=False)


class Setup:
    """A row: started and stopped around one round's measurements; the
    processes of each end, whose CPU counts with their children's."""

    name = ""
    key = ""  # the row's name for --rows

    def __init__(self, build_dir=None):
        self.build_dir = build_dir
        self.client_roots, self.gateway_roots, self.started = [], [], []

    def spawn(self, argv, **kw):
        p = PROCESSES.start(argv, **kw)
        self.started.append(p)
        return p

    def start(self, h, work):
        pass

    def stop(self):
        for p in reversed(self.started):
            PROCESSES.stop(p)
        self.started = []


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


class PlainTcp(Bare):
    name = "plain TCP stream, no tunnel"


def self_signed(d, cn):
    """A P-256 key and a self-signed certificate for cn, in d."""
    sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", "server.key", "-out", "server.crt", "-days", "2", "-subj", f"/CN={cn}", cwd=d,
       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class OpenVpnTcp(Setup):
    name = "OpenVPN 2.6, TCP, AES-128-GCM"
    key = "openvpn-tcp"
    server_proto, client_proto = "tcp-server", "tcp-client"
    data_channel = ("--data-ciphers", "AES-128-GCM")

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
        common = ["--dev-type", "tun", "--tun-mtu", str(MTU), *self.data_channel,
                  "--disable-dco", "--ca", "ca.crt", "--verb", "1"]
        if self.server_proto == "udp":
            common += ["--sndbuf", str(UDP_SOCKET_BUFFER), "--rcvbuf", str(UDP_SOCKET_BUFFER)]
        self.logs = [os.path.join(d, "server.log"), os.path.join(d, "client.log")]
        server = self.spawn(ns_cmd(
            h.ns("gw"), "openvpn", "--mode", "p2p", "--proto", self.server_proto, "--local", GW_OUTER,
            "--lport", "1194", "--ifconfig", "10.201.3.1", "10.201.3.2", "--tls-server", "--cert",
            "server.crt", "--key", "server.key", "--dh", "none", "--dev", "tunovs",
            "--txqueuelen", str(GATEWAY_TXQUEUELEN), "--log", self.logs[0], *common), cwd=d)
        time.sleep(0.5)
        client = self.spawn(ns_cmd(
            h.ns("cli"), "openvpn", "--proto", self.client_proto, "--remote", GW_OUTER, "1194",
            "--ifconfig", "10.201.3.2", "10.201.3.1", "--tls-client", "--cert", "client.crt",
            "--key", "client.key", "--route", "10.201.2.0", "255.255.255.0", "--dev", "tunovc",
            "--log", self.logs[1], *common), cwd=d)
        wait_for(lambda: "Initialization Sequence Completed" in read_text(self.logs[1]), 30,
                 "OpenVPN")
        check_mtu(h, "tunovc", "tunovs")
        self.client_roots = [client.pid]
        self.gateway_roots = [server.pid]


class OpenVpnUdp(OpenVpnTcp):
    name = "OpenVPN 2.6, UDP, AES-128-GCM"
    key = "openvpn-udp"
    server_proto, client_proto = "udp", "udp"


class OpenVpnUdpNone(OpenVpnUdp):
    name = "OpenVPN 2.6, UDP, no cipher, no auth"
    key = "openvpn-udp-none"
    data_channel = ("--data-ciphers", "none", "--cipher", "none", "--auth", "none",
                    "--reneg-bytes", "0")


# The client's script: openconnect hands it the tunnel's settings in its
# environment; it sets the device and the route to res, and nothing else of
# the namespace (no resolver, no default route).
OPENCONNECT_SCRIPT = """#!/bin/sh
case "$reason" in
connect)
    ip link set dev "$TUNDEV" up mtu "$INTERNAL_IP4_MTU"
    ip addr add "$INTERNAL_IP4_ADDRESS/32" dev "$TUNDEV"
    ip route add 10.201.2.0/24 dev "$TUNDEV"
    touch "$(dirname "$0")/configured" ;;
esac
exit 0
"""


class OpenConnectTls(Setup):
    """openconnect in cli against ocserv in gw, in the foreground, stopped by pid."""
    name = "OpenConnect / ocserv, TLS 1.3 AES-128-GCM"
    key = "openconnect-tls"
    dtls = False
    # ocserv's mtu is the link's: it takes off its own framing (TLS 1.3 with
    # AES-GCM: 28 bytes; DTLS 1.2 with PSK: 66) for the device's MTU.
    ocserv_mtu = MTU + 28
    PORT = 4443
    USER, PASSWORD = "bench", "benchpass"
    CLIENT_DEVICE = "octun0"

    def start(self, h, work):
        d = os.path.join(work, "ocserv")
        os.makedirs(d)
        self_signed(d, GW_OUTER)
        hashed = sh("openssl", "passwd", "-6", self.PASSWORD, capture_output=True,
                    text=True).stdout.strip()
        with open(os.path.join(d, "passwd"), "w") as f:
            f.write(f"{self.USER}:*:{hashed}\n")
        lines = [
            f'auth = "plain[passwd={d}/passwd]"',
            f"listen-host = {GW_OUTER}",
            f"tcp-port = {self.PORT}",
            f"socket-file = {d}/ocserv.sock",
            f"pid-file = {d}/ocserv.pid",
            f"server-cert = {d}/server.crt",
            f"server-key = {d}/server.key",
            "isolate-workers = false",
            "max-clients = 4",
            "keepalive = 32400",
            "dpd = 90",
            "try-mtu-discovery = false",
            'tls-priorities = "NORMAL:%SERVER_PRECEDENCE:-VERS-TLS1.0:-VERS-TLS1.1:'
            '-CIPHER-ALL:+AES-128-GCM"',
            "auth-timeout = 240",
            "cookie-timeout = 300",
            "use-occtl = false",
            "log-level = 1",
            "device = vpns",
            "predictable-ips = true",
            "ipv4-network = 10.201.3.0/24",
            "route = 10.201.2.0/255.255.255.0",
            f"mtu = {self.ocserv_mtu}",
            f"output-buffer = {UDP_SOCKET_BUFFER // MTU}",
        ]
        if self.dtls:
            lines.append(f"udp-port = {self.PORT}")
        with open(os.path.join(d, "ocserv.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")
        script = os.path.join(d, "openconnect-script")
        with open(script, "w") as f:
            f.write(OPENCONNECT_SCRIPT)
        os.chmod(script, 0o700)
        with open(os.path.join(d, "ocserv.out"), "w") as out:
            server = self.spawn(ns_cmd(h.ns("gw"), "ocserv", "-f", "-c", f"{d}/ocserv.conf"),
                                stdout=out, stderr=subprocess.STDOUT)
        listening = lambda: sh("ip", "netns", "exec", h.ns("gw"), "ss", "-Hltn", "sport",
                               f"= :{self.PORT}", capture_output=True, text=True).stdout.strip()
        wait_for(listening, 15, "ocserv")
        log = os.path.join(d, "openconnect.out")
        with open(log, "w") as out:
            client = self.spawn(ns_cmd(
                h.ns("cli"), "openconnect", "--protocol=anyconnect", "--non-inter",
                "--user", self.USER, "--passwd-on-stdin", "--servercert", self.pin(d),
                "--script", script, "--interface", self.CLIENT_DEVICE,
                *(() if self.dtls else ("--no-dtls",)), f"https://{GW_OUTER}:{self.PORT}"),
                stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT, text=True)
        client.stdin.write(self.PASSWORD + "\n")
        client.stdin.close()
        configured = lambda: os.path.exists(os.path.join(d, "configured")) and \
            "Configured as" in read_text(log)
        wait_for(configured, 30, "openconnect")
        if self.dtls:
            wait_for(lambda: "Established DTLS connection" in read_text(log), 15, "its DTLS")
        device = [l["ifname"] for l in links(h.ns("gw")) if l["ifname"].startswith("vpns")]
        if len(device) != 1:
            raise RuntimeError(f"ocserv's devices: {device}")
        check_mtu(h, self.CLIENT_DEVICE, device[0])
        set_gateway_queue(h, device[0])
        self.client_roots = [client.pid]
        # ocserv's main process, its sec-mod and the client's worker.
        self.gateway_roots = process_tree([server.pid])

    @staticmethod
    def pin(d):
        """The server key's pin, which openconnect takes instead of a CA."""
        pub = sh("openssl", "x509", "-in", os.path.join(d, "server.crt"), "-pubkey", "-noout",
                 capture_output=True).stdout
        der = sh("openssl", "pkey", "-pubin", "-outform", "der", input=pub,
                 capture_output=True).stdout
        return "pin-sha256:" + base64.b64encode(hashlib.sha256(der).digest()).decode()


class OpenConnectDtls(OpenConnectTls):
    name = "OpenConnect / ocserv, DTLS 1.2 AES-128-GCM"
    key = "openconnect-dtls"
    dtls = True
    ocserv_mtu = MTU + 66


class WireGuardGo(Setup):
    """wireguard-go in the foreground at each end, set up with wg."""
    name = "wireguard-go (userspace WireGuard)"
    key = "wireguard-go"
    PORT = 51820

    def start(self, h, work):
        d = os.path.join(work, "wireguard")
        os.makedirs(d)
        # Named for the tag: wg finds a userspace device by its socket in
        # /var/run/wireguard, which all namespaces share.
        devices = {"gw": f"wg{h.tag}s", "cli": f"wg{h.tag}c"}
        keys = {}
        for end in devices:
            private = sh("wg", "genkey", capture_output=True, text=True).stdout
            with open(os.path.join(d, f"{end}.key"), "w") as f:
                f.write(private)
            keys[end] = sh("wg", "pubkey", input=private, capture_output=True,
                           text=True).stdout.strip()
        env = dict(os.environ, WG_PROCESS_FOREGROUND="1")
        procs = {}
        for end, dev in devices.items():
            procs[end] = self.spawn(ns_cmd(h.ns(end), "wireguard-go", dev), env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for dev in devices.values():
            wait_for(lambda: os.path.exists(f"/var/run/wireguard/{dev}.sock"), 10, "wireguard-go")
        gw, cli = h.ns("gw"), h.ns("cli")
        sh("ip", "netns", "exec", gw, "wg", "set", devices["gw"], "listen-port", str(self.PORT),
           "private-key", os.path.join(d, "gw.key"), "peer", keys["cli"], "allowed-ips",
           "10.201.3.2/32")
        sh("ip", "netns", "exec", cli, "wg", "set", devices["cli"], "private-key",
           os.path.join(d, "cli.key"), "peer", keys["gw"], "allowed-ips",
           "10.201.3.0/24,10.201.2.0/24", "endpoint", f"{GW_OUTER}:{self.PORT}")
        sh("ip", "-n", gw, "addr", "add", "10.201.3.1/24", "dev", devices["gw"])
        sh("ip", "-n", gw, "link", "set", "dev", devices["gw"], "mtu", str(MTU), "up")
        set_gateway_queue(h, devices["gw"])
        sh("ip", "-n", cli, "addr", "add", "10.201.3.2/24", "dev", devices["cli"])
        sh("ip", "-n", cli, "link", "set", "dev", devices["cli"], "mtu", str(MTU), "up")
        sh("ip", "-n", cli, "route", "add", "10.201.2.0/24", "dev", devices["cli"])
        check_mtu(h, devices["cli"], devices["gw"])
        self.client_roots = [procs["cli"].pid]
        self.gateway_roots = [procs["gw"].pid]


class OursTls(Setup):
    name = "ours, TLS (TLS_AES_128_GCM_SHA256)"
    key = "tls"
    gateway_options = ()
    client_options = ()
    speed = None  # the kind of speed tunnel to wait for

    def start(self, h, work):
        env = dict(os.environ, TERVOX_ROOT=os.path.join(work, "root"))
        os.makedirs(env["TERVOX_ROOT"])
        self.gateway = self.spawn(ns_cmd(
            h.ns("gw"), os.path.join(self.build_dir, "tests/gateway/tervox_test_gateway"), "--bind",
            GW_OUTER, "--l3tunnel", "--tun-addr", "10.201.3.1/24", "--client-ip", "10.201.3.2/24",
            "--include", "10.201.2.0/24", "--mtu", str(MTU), "--ciphersuites",
            "TLS_AES_128_GCM_SHA256", *self.gateway_options), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, env=env, text=True)
        line = self.gateway.stdout.readline()
        if not line.startswith("tcp_port="):
            raise RuntimeError(f"the test gateway did not start: {line!r}")
        port = line.split()[0].split("=")[1]
        self.client = self.spawn(ns_cmd(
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
        self.client_roots = [self.client.pid]
        self.gateway_roots = [self.gateway.pid]

    def stop(self):
        for p in (getattr(self, "client", None), getattr(self, "gateway", None)):
            if p is None or p.poll() is not None:
                continue
            try:
                p.stdin.write("stop\n")
                p.stdin.close()
                p.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                pass
        super().stop()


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
        self.spawn(ns_cmd(h.ns("res"), "socat", "-u",
                          f"TCP-LISTEN:{self.SINK_PORT},bind={RES},reuseaddr,fork", "OPEN:/dev/null"),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.spawn(ns_cmd(h.ns("res"), "socat", "-u", "OPEN:/dev/zero",
                          f"TCP-LISTEN:{self.SOURCE_PORT},bind={RES},reuseaddr,fork"),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        super().start(h, work)

    def stream(self, h, seconds, reverse):
        """One stream of the stack: (bits per second, bytes, retransmits)."""
        verb, port = ("recv", self.SOURCE_PORT) if reverse else ("send", self.SINK_PORT)
        for _ in range(20):
            self.client.stdin.write(f"{verb} {RES} {port} {seconds}\n")
            self.client.stdin.flush()
            words = self.client.stdout.readline().split()
            if len(words) == 3 and words[0] in ("sent", "received"):
                moved, ms = int(words[1]), int(words[2])
                return moved * 8 * 1000 / ms, moved, None
            time.sleep(0.2)  # the socat server may not listen yet
        raise RuntimeError(f"the stack's stream failed: {words}")


def iperf(h, seconds, reverse):
    """One iperf3 run: (bits per second, bytes) as the receiver counted them, and
    the sender's TCP retransmits (None when iperf3 does not tell)."""
    server = PROCESSES.start(ns_cmd(h.ns("res"), "iperf3", "-s", "-1", "-B", RES),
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
            pass
        PROCESSES.stop(server)


def measure_once(setup, h, seconds):
    """One stream each way: direction -> (bps, client s/GB, gateway s/GB, retransmits)."""
    client_pids, gateway_pids = process_tree(setup.client_roots), process_tree(setup.gateway_roots)
    figures = {}
    for direction in DIRECTIONS:
        reverse = direction == "res to cli"
        before = (cpu_seconds(client_pids), cpu_seconds(gateway_pids))
        if hasattr(setup, "stream"):
            bps, moved, retransmits = setup.stream(h, seconds, reverse)
        else:
            bps, moved, retransmits = iperf(h, seconds, reverse)
        after = (cpu_seconds(client_pids), cpu_seconds(gateway_pids))
        gb = moved / 1e9
        figures[direction] = (bps, (after[0] - before[0]) / gb if client_pids else None,
                              (after[1] - before[1]) / gb if gateway_pids else None, retransmits)
    return figures


def measure(setup, h, seconds, runs):
    """runs streams each way: direction -> the medians, as Cell.median gives them."""
    cell = Cell(setup)
    for _ in range(runs):
        cell.rounds.append(measure_once(setup, h, seconds))
    return {d: cell.median(d) for d in DIRECTIONS}


class Cell:
    """One row in one section (no delay, or a delayed link): its rounds' figures."""

    def __init__(self, setup, rtt_ms=None):
        self.setup, self.rtt_ms = setup, rtt_ms
        self.rounds = []  # direction -> figures, one per round that worked
        self.failures = []
        self.pings_ms = []  # the delayed link's round trip as ping saw it

    @property
    def label(self):
        return self.setup.name if self.rtt_ms is None else f"{self.setup.name} @ {self.rtt_ms} ms"

    def run(self, tag, work, seconds, delay_module):
        try:
            with Harness(tag) as h:
                try:
                    if self.rtt_ms is None:
                        self.setup.start(h, work)
                        self.rounds.append(measure_once(self.setup, h, seconds))
                    else:
                        with delay_module.Delay(tag, self.rtt_ms) as link:
                            self.pings_ms.append(link.ping_ms())
                            self.setup.start(h, work)
                            self.rounds.append(measure_once(self.setup, h, seconds))
                finally:
                    self.setup.stop()
            print(f"{self.label}: " + ", ".join(f"{d} {self.rounds[-1][d][0] / 1e6:.0f} Mbit/s"
                                                 for d in DIRECTIONS), file=sys.stderr)
        except Exception as e:  # the row reports it; the other rows go on
            self.failures.append(" ".join(str(e).split())[:300] or repr(e))
            print(f"{self.label}: failed: {self.failures[-1]}", file=sys.stderr)

    def median(self, direction):
        """Medians over the rounds that worked, or None when none did."""
        if not self.rounds:
            return None
        column = lambda i: [r[direction][i] for r in self.rounds if r[direction][i] is not None]
        med = lambda values: statistics.median(values) if values else None
        rates = column(0)
        return {
            "mbps": med(rates) / 1e6,
            "runs_mbps": [round(r / 1e6) for r in rates],
            "client_cpu_s_per_gb": med(column(1)),
            "gateway_cpu_s_per_gb": med(column(2)),
            "retransmits": med(column(3)),
        }

    def report(self):
        return {"row": self.setup.name, "key": self.setup.key, "rtt_ms": self.rtt_ms,
                "ping_ms": statistics.median(self.pings_ms) if self.pings_ms else None,
                "rounds": len(self.rounds), "failures": self.failures,
                "directions": {d: self.median(d) for d in DIRECTIONS}}


def ensure_build(build_dir):
    programs = [os.path.join(build_dir, "tests/gateway/tervox_test_gateway"),
                os.path.join(build_dir, "tests/e2e/tervox_l3_client")]
    if all(os.path.exists(p) for p in programs):
        return
    sh("cmake", "-S", TOP, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
       "-DTERVOX_SANITIZE=OFF")
    sh("cmake", "--build", build_dir, "--target", "tervox_test_gateway", "tervox_l3_client")


def load_delay_module():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    try:
        import delayed_link
    except ImportError:
        return None
    return delayed_link


def ratios_of(ours, theirs):
    """ours' median rate over theirs, each way."""
    return {d: ours.median(d)["mbps"] / theirs.median(d)["mbps"] for d in DIRECTIONS}


def goals(by_key, delayed):
    """The goals: one entry each, with its figures and whether it is met."""
    out = []

    def rate_goal(label, ours, theirs, at_least):
        entry = {"goal": label, "at_least": at_least, "ratios": None, "met": None}
        if ours is not None and theirs is not None and ours.rounds and theirs.rounds:
            entry["ratios"] = ratios_of(ours, theirs)
            entry["met"] = all(r >= at_least for r in entry["ratios"].values())
        out.append(entry)
        return entry

    rate_goal("ours TLS / bare veth", by_key.get("tls"), by_key.get("bare"), 0.30)
    dtls = rate_goal("ours DTLS / OpenConnect DTLS", by_key.get("dtls"),
                     by_key.get("openconnect-dtls"), 2.0)
    if dtls["ratios"] is not None:
        ours, theirs = by_key["dtls"], by_key["openconnect-dtls"]
        cpu = {}
        for d in DIRECTIONS:
            for end in ("client", "gateway"):
                field = f"{end}_cpu_s_per_gb"
                cpu[f"{d}, {end} side"] = (ours.median(d)[field], theirs.median(d)[field])
        dtls["cpu_s_per_gb_ours_theirs"] = cpu
        no_more = all(a is not None and b is not None and a <= b for a, b in cpu.values())
        dtls["met"] = dtls["met"] and no_more
    dtls["and"] = "at no more CPU per GB at either end"
    rate_goal("ours TLS / plain TCP stream, 20 ms link", delayed.get((20, "tls")),
              delayed.get((20, "bare")), 0.8)
    rate_goal("ours GM TLS / ours TLS", by_key.get("gm"), by_key.get("tls"), 0.7)
    return out


def print_table(title, cells):
    print(title)
    print(f"{'setup':46} {'direction':11} {'Mbit/s':>8} {'client s/GB':>12} {'gateway s/GB':>13} "
          f"{'retrans':>8}")
    fmt = lambda v: "-" if v is None else f"{v:.2f}"
    retr = lambda v: "-" if v is None else f"{v:.0f}"
    for cell in cells:
        for direction in DIRECTIONS:
            r = cell.median(direction)
            if r is None:
                print(f"{cell.setup.name:46} {direction:11} {'failed':>8}")
                continue
            print(f"{cell.setup.name:46} {direction:11} {r['mbps']:8.0f} "
                  f"{fmt(r['client_cpu_s_per_gb']):>12} {fmt(r['gateway_cpu_s_per_gb']):>13} "
                  f"{retr(r['retransmits']):>8}   runs {r['runs_mbps']}")
        for failure in cell.failures:
            print(f"{'':46} failed in a round: {failure}")


def interrupted(signum, frame):
    raise KeyboardInterrupt


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(TOP, "build-release"))
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--runs", type=int, default=3, help="rounds")
    ap.add_argument("--tag", default="bench")
    ap.add_argument("--json", help="also write the figures to this file")
    ap.add_argument("--rows", help="only these rows, comma-separated (default: all)")
    ap.add_argument("--delay", default="20,50",
                    help="round trips of the delayed-link section, in ms (default 20,50)")
    ap.add_argument("--no-delay", action="store_true", help="leave the delayed-link section out")
    args = ap.parse_args()
    if os.geteuid() != 0 or shutil.which("iperf3") is None:
        sys.exit("needs root and iperf3 (scripts/setup installs it)")
    sh(HARNESS, "check")
    ensure_build(args.build_dir)
    # A stop from outside unwinds like Ctrl-C, so everything started is stopped.
    signal.signal(signal.SIGTERM, interrupted)

    b = args.build_dir
    rows = [Bare(), OpenVpnTcp(), OursTls(b), OpenConnectTls(), OpenVpnUdp(), OpenVpnUdpNone(),
            OursScrambled(b), OursDtls(b), OpenConnectDtls(), WireGuardGo(), OursStack(b), OursGm(b)]
    keys = [r.key for r in rows]
    if args.rows:
        chosen = args.rows.split(",")
        unknown = set(chosen) - set(keys)
        if unknown:
            sys.exit(f"unknown rows: {', '.join(sorted(unknown))}")
        rows = [r for r in rows if r.key in chosen]
    needs = {"openvpn": ("openvpn",), "openconnect": ("openconnect", "ocserv"),
             "wireguard": ("wireguard-go", "wg")}
    for row in rows:
        for prefix, programs in needs.items():
            missing = [p for p in programs if row.key.startswith(prefix) and shutil.which(p) is None]
            if missing:
                sys.exit(f"row {row.key} needs {', '.join(missing)} (scripts/setup installs them)")
    cells = [Cell(r) for r in rows]

    delayed_cells = []
    delay_module = None
    rtts = [] if args.no_delay else [int(v) for v in args.delay.split(",") if v]
    delayed_kinds = [(PlainTcp, "bare"), (OursTls, "tls"), (OpenConnectTls, "openconnect-tls"),
                     (OpenVpnTcp, "openvpn-tcp")]
    delayed_kinds = [(k, key) for k, key in delayed_kinds if key in [r.key for r in rows]]
    if rtts and delayed_kinds:
        delay_module = load_delay_module()
        if delay_module is None:
            print("delayed-link section skipped: bench/l3_tunnel/delayed_link.py is missing",
                  file=sys.stderr)
        else:
            for rtt in rtts:
                for kind, _ in delayed_kinds:
                    delayed_cells.append(Cell(kind(b), rtt))

    load_before = os.getloadavg()
    work = tempfile.mkdtemp(prefix="tervox-l3-bench-")
    everything = cells + delayed_cells
    try:
        for round_no in range(args.runs):
            # Each round starts elsewhere in the list, spread over the rounds.
            shift = round_no * len(everything) // args.runs
            for i, cell in enumerate(everything[shift:] + everything[:shift]):
                cell.run(args.tag, os.path.join(work, f"{round_no}-{i}"), args.seconds, delay_module)
            print(f"round {round_no + 1} of {args.runs}: done", file=sys.stderr)
    except KeyboardInterrupt:
        print("interrupted: stopping what was started", file=sys.stderr)
        sys.exit(130)
    finally:
        PROCESSES.stop_all()
        sh(HARNESS, "down", args.tag, check=False)
        shutil.rmtree(work, ignore_errors=True)

    load_after = os.getloadavg()
    print(f"iperf3, 1 stream, {args.seconds} s per round, median of {args.runs} rounds, rows "
          f"interleaved; tunnel MTU {MTU}")
    print("load average before %.1f %.1f %.1f, after %.1f %.1f %.1f, on %d cores"
          % (*load_before, *load_after, os.cpu_count()))
    print_table("", cells)
    for rtt in rtts if delayed_cells else ():
        section = [c for c in delayed_cells if c.rtt_ms == rtt]
        pings = [p for c in section for p in c.pings_ms]
        print()
        print_table(f"delayed link, {rtt} ms round trip between cli and gw (ping median "
                    + (f"{statistics.median(pings):.1f} ms)" if pings else "-)"), section)

    by_key = {c.setup.key: c for c in cells}
    delayed = {(c.rtt_ms, c.setup.key): c for c in delayed_cells}
    comparisons = [("tls", "openvpn-tcp"), ("tls", "openconnect-tls"), ("dtls", "openvpn-udp"),
                   ("dtls", "openconnect-dtls"), ("dtls", "wireguard-go"),
                   ("scrambled", "openvpn-udp-none"), ("scrambled", "openvpn-udp"),
                   ("gm", "openvpn-tcp")]
    ratios = {}
    print()
    for ours, theirs in comparisons:
        if ours in by_key and theirs in by_key and by_key[ours].rounds and by_key[theirs].rounds:
            label = f"{by_key[ours].setup.name} / {by_key[theirs].setup.name}"
            ratios[label] = ratios_of(by_key[ours], by_key[theirs])
            print(f"{label}: " + ", ".join(f"{d} {v:.2f}" for d, v in ratios[label].items()))

    goal_list = goals(by_key, delayed)
    print()
    print(f"{'goal':70} {'cli to res':>10} {'res to cli':>10}  result")
    for g in goal_list:
        label = f"{g['goal']} >= {g['at_least']}" + (f", {g['and']}" if "and" in g else "")
        if g["ratios"] is None:
            print(f"{label:70} {'-':>10} {'-':>10}  not measured")
            continue
        r = g["ratios"]
        print(f"{label:70} {r[DIRECTIONS[0]]:10.2f} {r[DIRECTIONS[1]]:10.2f}  "
              f"{'met' if g['met'] else 'short'}")
        for what, (a, b) in g.get("cpu_s_per_gb_ours_theirs", {}).items():
            fmt = lambda v: "-" if v is None else f"{v:.2f}"
            print(f"    CPU s/GB {what}: ours {fmt(a)}, theirs {fmt(b)}")

    if args.json:
        with open(args.json, "w") as f:
            json.dump({"seconds": args.seconds, "rounds": args.runs, "mtu": MTU,
                       "load_before": load_before, "load_after": load_after,
                       "cores": os.cpu_count(),
                       "rows": [c.report() for c in cells],
                       "delayed": [c.report() for c in delayed_cells],
                       "ratios": ratios, "goals": goal_list}, f, indent=2)


if __name__ == "__main__":
    main()
