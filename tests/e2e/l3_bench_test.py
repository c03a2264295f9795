#!/usr/bin/env python3
"""The layer-3 benchmark script (bench/l3_tunnel/l3_tunnel.py) in short runs:

  rows         bare, ours over TLS and DTLS and the peers, two rounds of a second, with
               the 20 ms link: every row gives both directions in the table
               and the JSON, the goals their ratios, and nothing stays behind
  interrupt    SIGINT to the script while a peer runs: exit 130, nothing stays
  failing_row  a row whose programs fail reports the failure; bare still runs

Every process the script starts inherits TMPDIR, so one that outlives the
script shows in /proc by its environment. Exits 77 (skipped) without root,
namespaces or the programs a case needs.

    l3_bench_test.py CASE BUILD_DIR
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(TOP, "bench", "l3_tunnel", "l3_tunnel.py")
HARNESS = os.path.join(HERE, "l3_harness.sh")
SKIP = 77


def skip(why):
    print(f"skipped: {why}")
    sys.exit(SKIP)


def fail(why):
    print(f"FAILED: {why}")
    sys.exit(1)


def leftovers(marker):
    """pids of processes whose environment holds marker."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if marker.encode() in f.read().split(b"\0"):
                    found.append(int(name))
        except OSError:
            continue
    return found


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


class Run:
    """One run of the script under its own TMPDIR, TERVOX_ROOT and harness tag."""

    def __init__(self, build_dir, *args):
        self.tmp = tempfile.mkdtemp(prefix="l3-bench-test-")
        self.tag = "bt" + format(os.getpid(), "x")[-6:]
        self.json = os.path.join(self.tmp, "result.json")
        self.marker = f"TMPDIR={self.tmp}"
        root = os.path.join(self.tmp, "root")
        os.makedirs(root)
        env = dict(os.environ, TMPDIR=self.tmp, TERVOX_ROOT=root)
        self.argv = [sys.executable, SCRIPT, "--build-dir", build_dir, "--tag", self.tag,
                     "--json", self.json, *args]
        self.proc = subprocess.Popen(self.argv, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)

    def finish(self, timeout=600):
        self.out, self.err = self.proc.communicate(timeout=timeout)
        print(self.out)
        print(self.err, file=sys.stderr)
        self.got = None
        if os.path.exists(self.json):
            with open(self.json) as f:
                self.got = json.load(f)
        return self.proc.returncode

    def check_clean(self):
        """Nothing of the run is left: no process, no namespace, no delayed link."""
        time.sleep(0.5)
        left = leftovers(self.marker)
        names = [cmdline(p) for p in left]
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        if left:
            fail("processes outlived the script: " + "; ".join(names))
        names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        if f"tvx-{self.tag}-" in names:
            subprocess.run([HARNESS, "down", self.tag])
            fail(f"namespaces of tag {self.tag} are left")
        if os.path.exists(f"/run/tvx-{self.tag}"):
            fail(f"the delayed link's /run/tvx-{self.tag} is left")
        sockets = os.listdir("/var/run/wireguard") if os.path.isdir("/var/run/wireguard") else []
        if any(n.startswith(f"wg{self.tag}") for n in sockets):
            fail("wireguard-go's sockets are left")
        shutil.rmtree(self.tmp, ignore_errors=True)

    def result(self):
        if self.got is None:
            fail("no JSON was written")
        return self.got


def table_row(out, name, direction, rtt_ms):
    """The rate of a table line in its section, or None when the line is missing."""
    sections = re.split(r"^delayed link, (\d+) ms.*$", out, flags=re.M)
    section = sections[0] if rtt_ms is None else \
        dict(zip(sections[1::2], sections[2::2])).get(str(rtt_ms), "")
    m = re.search(rf"^{re.escape(name)} +{direction} +(\d+) ", section, re.M)
    return int(m.group(1)) if m else None


def case_rows(build_dir):
    peers = [("openconnect-dtls", ("ocserv", "openconnect")), ("wireguard-go", ("wireguard-go", "wg")),
             ("openvpn-udp-none", ("openvpn",))]
    rows = ["bare", "tls", "dtls"] + [key for key, programs in peers
                              if all(shutil.which(p) for p in programs)]
    args = ["--rows", ",".join(rows), "--seconds", "1", "--runs", "2"]
    delayed = all(shutil.which(p) for p in ("vde_switch", "wirefilter"))
    args += ["--delay", "20"] if delayed else ["--no-delay"]
    run = Run(build_dir, *args)
    status = run.finish()
    run.check_clean()
    if status != 0:
        fail(f"exit status {status}")
    got = run.result()
    if sorted(r["key"] for r in got["rows"]) != sorted(rows):
        fail(f"rows {[r['key'] for r in got['rows']]}, not {rows}")
    for r in got["rows"] + got["delayed"]:
        if r["failures"] or r["rounds"] != 2:
            fail(f"{r['row']}: {r['rounds']} rounds, failures {r['failures']}")
        for direction, figures in r["directions"].items():
            if not figures["mbps"] > 0 or len(figures["runs_mbps"]) != 2:
                fail(f"{r['row']} {direction}: {figures}")
            if r["key"] != "bare" and not (figures["client_cpu_s_per_gb"] > 0
                                            and figures["gateway_cpu_s_per_gb"] > 0):
                fail(f"{r['row']} {direction}: no CPU per GB at both ends: {figures}")
            # The table shows the JSON's figure.
            shown = table_row(run.out, r["row"], direction, r["rtt_ms"])
            if shown is None or shown != round(figures["mbps"]):
                fail(f"{r['row']} {direction}: table shows {shown}, JSON {figures['mbps']:.0f}")
    if delayed and sorted(r["key"] for r in got["delayed"]) != ["bare", "tls"]:
        fail(f"delayed rows {[r['key'] for r in got['delayed']]}")
    goals = {g["goal"]: g for g in got["goals"]}
    measured = ["ours TLS / bare veth"] + (["ours TLS / plain TCP stream, 20 ms link"]
                                            if delayed else [])
    if "openconnect-dtls" in rows:
        measured.append("ours DTLS / OpenConnect DTLS")
    for label in measured:
        g = goals.get(label)
        if g is None or g["ratios"] is None or g["met"] not in (True, False):
            fail(f"goal {label}: {g}")
        result = "met" if g["met"] else "short"
        if not re.search(rf"^{re.escape(label)}.* {result}$", run.out, re.M):
            fail(f"goal {label} is not in the table as {result}")
    if goals["ours GM TLS / ours TLS"]["ratios"] is not None:
        fail("the GM goal has ratios without its row")


def case_interrupt(build_dir):
    if not (shutil.which("ocserv") and shutil.which("openconnect")):
        skip("ocserv or openconnect is missing")
    run = Run(build_dir, "--rows", "openconnect-tls", "--seconds", "30", "--runs", "1",
              "--no-delay")
    until = time.monotonic() + 60
    while time.monotonic() < until and run.proc.poll() is None:
        if any(cmdline(p).startswith("openconnect") for p in leftovers(run.marker)):
            break
        time.sleep(0.2)
    else:
        run.proc.kill()
        run.finish()
        run.check_clean()
        fail("openconnect never ran")
    time.sleep(2)  # into the measurement
    run.proc.send_signal(signal.SIGINT)
    status = run.finish(timeout=120)
    run.check_clean()
    if status != 130:
        fail(f"exit status {status} after SIGINT, not 130")


def case_failing_row(build_dir):
    # A build whose programs exit at once: the tls row cannot start.
    fake = tempfile.mkdtemp(prefix="l3-bench-fake-")
    for program in ("tests/gateway/tervox_test_gateway", "tests/e2e/tervox_l3_client"):
        path = os.path.join(fake, program)
        os.makedirs(os.path.dirname(path))
        shutil.copy("/bin/false", path)
    run = Run(fake, "--rows", "bare,tls", "--seconds", "1", "--runs", "1", "--no-delay")
    status = run.finish()
    run.check_clean()
    shutil.rmtree(fake, ignore_errors=True)
    if status != 0:
        fail(f"exit status {status}")
    got = {r["key"]: r for r in run.result()["rows"]}
    if got["bare"]["failures"] or got["bare"]["directions"]["cli to res"] is None:
        fail(f"bare: {got['bare']}")
    if len(got["tls"]["failures"]) != 1 or got["tls"]["directions"]["cli to res"] is not None:
        fail(f"tls: {got['tls']}")
    name = got["tls"]["row"]
    for direction in ("cli to res", "res to cli"):
        if not re.search(rf"^{re.escape(name)} +{direction} +failed$", run.out, re.M):
            fail(f"the table does not show {name} {direction} as failed")
    if f"failed in a round: {got['tls']['failures'][0]}" not in run.out:
        fail("the table does not give the failure")


CASES = {"rows": case_rows, "interrupt": case_interrupt, "failing_row": case_failing_row}


def main():
    case, build_dir = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0:
        skip("needs root")
    if subprocess.run([HARNESS, "check"]).returncode != 0:
        skip("network namespaces or /dev/net/tun are not available")
    if shutil.which("iperf3") is None:
        skip("iperf3 is missing")
    if case != "failing_row":
        for program in ("tests/gateway/tervox_test_gateway", "tests/e2e/tervox_l3_client"):
            if not os.path.exists(os.path.join(build_dir, program)):
                fail(f"{program} is not built in {build_dir}")
    CASES[case](build_dir)
    print("passed")


if __name__ == "__main__":
    main()
