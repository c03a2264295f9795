#!/usr/bin/env python3
"""Layer-3 tunnel throughput over a delayed cli-gw link of the namespace harness.

As a module: a running harness (tests/e2e/l3_harness.sh up TAG) gets a round
trip of RTT_MS on its cli-gw link while inside

    with delayed_link.Delay(tag, rtt_ms):
        ...

The link is a vde hub switch and a wirefilter delaying each direction by half
the round trip (the kernel has no netem); addresses and the routes over the
link stay as they were, so a row runs over it unchanged. Put the delay on
before a row connects: packets in flight while the link is swapped are lost.

Standalone: over each round trip (20 and 50 ms), a plain TCP stream cli to res
and res to cli (iperf3 over the bare routes: the ceiling) and our tunnel over
TLS the way l3_tunnel.py starts its tls row, one row per --build-dir (so two
builds compare side by side). Each round runs every row once per round trip in
a rotating order; the medians over the rounds are printed. Needs root, vde2
and iperf3.

    bench/l3_tunnel/delayed_link.py [--build-dir DIR ...] [--rtt 20,50] [--seconds 10]
                                    [--rounds 3] [--tag delay] [--json FILE]
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
HARNESS = os.path.join(TOP, "tests", "e2e", "l3_harness.sh")


class Delay:
    """The cli-gw link of harness TAG with a round trip of rtt_ms while inside."""

    def __init__(self, tag, rtt_ms):
        # wirefilter takes whole milliseconds, one way.
        if int(rtt_ms) != rtt_ms or rtt_ms <= 0 or rtt_ms % 2:
            raise ValueError(f"round trip {rtt_ms} ms: an even number of milliseconds")
        self.tag = tag
        self.rtt_ms = int(rtt_ms)

    def __enter__(self):
        subprocess.run([HARNESS, "delay", self.tag, str(self.rtt_ms // 2)], check=True)
        return self

    def __exit__(self, *exc):
        subprocess.run([HARNESS, "undelay", self.tag], check=False)

    def ping_ms(self, count=10):
        """The link's median round trip as ping sees it, cli to gw."""
        r = subprocess.run(["ip", "netns", "exec", f"tvx-{self.tag}-cli", "ping", "-n", "-c",
                            str(count + 1), "-i", "0.2", "10.201.1.1"],
                           capture_output=True, text=True, check=True)
        # The first reply waits for ARP as well.
        times = [float(t) for t in re.findall(r"time=([0-9.]+) ms", r.stdout)][1:]
        return statistics.median(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", action="append",
                    help="a Release build with the tunnel's programs; one row each "
                         "(default: build-release)")
    ap.add_argument("--rtt", default="20,50", help="round trips in ms, comma-separated")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--tag", default="delay")
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root")
    sys.path.insert(0, HERE)
    import l3_tunnel  # the rows and the measurement, as the main benchmark runs them

    l3_tunnel.sh(HARNESS, "check")
    build_dirs = args.build_dir or [os.path.join(TOP, "build-release")]
    for d in build_dirs:
        l3_tunnel.ensure_build(d)
    rtts = [int(v) for v in args.rtt.split(",")]

    def ours(build_dir):
        row = l3_tunnel.OursTls(build_dir)
        if len(build_dirs) > 1:
            row.name = f"{row.name} [{os.path.basename(os.path.normpath(build_dir))}]"
        return row

    rows = [l3_tunnel.Bare()] + [ours(d) for d in build_dirs]
    rows[0].name = "plain TCP (bare route)"
    figures = {}  # (rtt, row name, direction) -> [Mbit/s per round]
    pings = {rtt: [] for rtt in rtts}
    work = tempfile.mkdtemp(prefix="tervox-delayed-link-")
    try:
        for n in range(args.rounds):
            for rtt in rtts:
                order = rows[n % len(rows):] + rows[:n % len(rows)]
                for row in order:
                    with l3_tunnel.Harness(args.tag) as h, Delay(args.tag, rtt) as link:
                        pings[rtt].append(link.ping_ms())
                        try:
                            row.start(h, os.path.join(work, f"{n}-{rtt}-{rows.index(row)}"))
                            result = l3_tunnel.measure(row, h, args.seconds, 1)
                        finally:
                            row.stop()
                    for direction, r in result.items():
                        figures.setdefault((rtt, row.name, direction), []).append(r["mbps"])
                    print(f"round {n + 1}, {rtt} ms, {row.name}: "
                          + ", ".join(f"{d} {r['mbps']:.0f}" for d, r in result.items()),
                          file=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"iperf3, 1 stream, {args.seconds} s, median of {args.rounds} rounds; "
          f"tunnel MTU {l3_tunnel.MTU}")
    for rtt in rtts:
        print(f"round trip {rtt} ms (ping median {statistics.median(pings[rtt]):.1f} ms)")
        ceiling = {}
        for row in rows:
            for direction in ("cli to res", "res to cli"):
                runs = figures[(rtt, row.name, direction)]
                mbps = statistics.median(runs)
                ceiling.setdefault(direction, mbps)
                print(f"  {row.name:52} {direction:11} {mbps:8.0f}  {mbps / ceiling[direction]:5.2f}"
                      f"   runs {[round(r) for r in runs]}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({f"{rtt} ms|{name}|{direction}": runs
                                 for (rtt, name, direction), runs in figures.items()}, f, indent=2)


if __name__ == "__main__":
    main()
