"""The bridge started for a wire-level test: its own temporary root with the
desktop application present, the program doubles installed, a UDP daemon
double, and the bridge (a link to the built binary, since it may remove
itself) on a free loopback port. Stopped by pid."""

import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time

BINARY = os.environ["QHTTPD_BINARY"]
PROGRAM_DOUBLE = os.environ["QHTTPD_PROGRAM_DOUBLE"]
CERT = os.environ.get("QHTTPD_CERT", "")
START_TIMEOUT_S = 30  # sanitizer builds start slowly


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def link_or_copy(source, target):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


class DaemonDouble:
    """Records datagrams, answers registrations with an empty datagram (so one
    try is enough) and status queries with `status_answer`, and learns the
    bridge's event port from its registration."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.received = []
        self.event_port = None
        self.status_answer = None
        self.lock = threading.Condition()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(70000)
            except OSError:
                return
            with self.lock:
                self.received.append(data)
                answer = None
                try:
                    message = json.loads(data)
                except ValueError:
                    message = {}
                if message.get("message") == "register monitor client":
                    self.event_port = message["data"]["port"]
                    answer = b""
                elif self.status_answer is not None:
                    answer = self.status_answer
                self.lock.notify_all()
            if answer is not None:
                self.sock.sendto(answer, peer)

    def wait_event_port(self, timeout=START_TIMEOUT_S):
        with self.lock:
            self.lock.wait_for(lambda: self.event_port, timeout)
            return self.event_port

    def send_event(self, payload):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(payload, ("127.0.0.1", self.wait_event_port()))

    def close(self):
        self.sock.close()


class Bridge:
    """`agent`: the real agent program, installed (copied) as TervoxInit and
    TervoxAgent in place of the double."""

    def __init__(self, args=(), app_present=True, agent=None):
        self.root = tempfile.mkdtemp(prefix="tervox-wire-")
        self.install = os.path.join(self.root, "usr/local/Tervox")
        os.makedirs(os.path.join(self.root, "var/log/Tervox"))
        os.makedirs(os.path.join(self.root, "doubles"))
        os.makedirs(os.path.join(self.root, "tmp"))
        for name in ("TervoxInit", "TervoxAgent", "vpn_cmdline"):
            target = os.path.join(self.install, name)
            if agent and name != "vpn_cmdline":
                os.makedirs(self.install, exist_ok=True)
                shutil.copy2(agent, target)
            else:
                link_or_copy(PROGRAM_DOUBLE, target)
        app_dir = os.path.join(self.root, "Applications/Tervox.app/Contents/MacOS")
        os.makedirs(app_dir)
        if app_present:
            open(os.path.join(app_dir, "Tervox"), "w").close()
        self.executable = os.path.join(self.install, "TervoxHttpd")
        link_or_copy(BINARY, self.executable)
        self.daemon = DaemonDouble()
        self.port = free_port()
        env = dict(os.environ, TERVOX_ROOT=self.root, TMPDIR=os.path.join(self.root, "tmp"))
        self.log_path = os.path.join(self.root, "bridge.stderr")
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                [self.executable, "-https", "127.0.0.1:%d" % self.port,
                 "-vpndport", str(self.daemon.port), *args],
                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        self._wait_listening()

    def _wait_listening(self):
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("bridge ended: %s" % self.log())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("bridge not listening: %s" % self.log())

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def url(self, path):
        return "wss://127.0.0.1:%d%s" % (self.port, path)

    def set_plan(self, program, rules):
        with open(os.path.join(self.root, "doubles", program + ".plan"), "w") as f:
            json.dump(rules, f)

    def calls(self, program):
        path = os.path.join(self.root, "doubles", program + ".calls")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def wait_calls(self, program, count, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.calls(program)
            if len(found) >= count:
                return found
            time.sleep(0.05)
        return self.calls(program)

    def close(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGKILL)
        self.process.wait()
        self.daemon.close()
        shutil.rmtree(self.root, ignore_errors=True)


def client_tls():
    """Trusts the build's own certificate when it is known, else accepts any."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    if CERT:
        context.load_verify_locations(CERT)
        context.check_hostname = True
    else:
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    return context
