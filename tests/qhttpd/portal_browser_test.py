"""The browser portal played by a real headless Chromium, driven over the
DevTools protocol: a test page served from loopback sends commands on
/ws/command, two notify pages receive the daemon's events in order, and a page
from an origin the bridge does not list cannot open a socket."""

import asyncio
import functools
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import websockets

from bridge_harness import Bridge

PAGE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "portal")
SKIP = 77


def find_chromium():
    for candidate in (os.environ.get("QHTTPD_CHROMIUM"), shutil.which("chromium"),
                      "/usr/bin/chromium"):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


class PageServer:
    """The test page over plain HTTP on a loopback port."""

    def __init__(self):
        handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=PAGE_DIR)
        handler.log_message = lambda *args: None
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Chromium:
    def __init__(self, binary):
        self.profile = tempfile.mkdtemp(prefix="tervox-chromium-")
        args = [binary, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + self.profile,
                "--remote-debugging-port=0",
                # The bridge's identity is self-signed for 127.0.0.1.
                "--ignore-certificate-errors", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        # Its own temporary files (the profile lock's socket folder) go with the
        # profile, not into the system's temporary folder.
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        env=dict(os.environ, TMPDIR=self.profile))
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if os.path.exists(port_file):
                lines = open(port_file).read().split("\n")
                if len(lines) >= 2 and lines[1]:
                    self.url = "ws://127.0.0.1:%s%s" % (lines[0], lines[1])
                    return
            time.sleep(0.05)
        self.close()
        raise RuntimeError("chromium did not open its DevTools port")

    def close(self):
        # Browser.close lets it end its own helper processes; the kill by pid
        # is for a browser that did not.
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


class DevTools:
    """One DevTools connection; calls are made one at a time."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0

    async def call(self, method, params=None, session=None, timeout=60):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        await self.ws.send(json.dumps(message))
        while True:
            answer = json.loads(await asyncio.wait_for(self.ws.recv(), timeout))
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError("%s: %s" % (method, answer["error"]))
                return answer["result"]

    async def open_page(self, url):
        target = await self.call("Target.createTarget", {"url": url})
        attached = await self.call("Target.attachToTarget",
                                   {"targetId": target["targetId"], "flatten": True})
        session = attached["sessionId"]
        # The new target navigates on its own; until the test page has loaded,
        # an evaluation may land in the blank page or in a context going away.
        ready = "location.href === %s && typeof window.runCommands === 'function'" % (
            json.dumps(url))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                if await self.evaluate(session, ready):
                    return session
            except RuntimeError:
                pass
            await asyncio.sleep(0.05)
        raise RuntimeError("the test page did not load: " + url)

    async def evaluate(self, session, expression, timeout=60):
        result = await self.call("Runtime.evaluate",
                                 {"expression": expression, "awaitPromise": True,
                                  "returnByValue": True}, session, timeout)
        if "exceptionDetails" in result:
            raise RuntimeError(result["exceptionDetails"])
        return result["result"].get("value")


class PortalTest(unittest.TestCase):
    def setUp(self):
        binary = find_chromium()
        if not binary:
            print("chromium not found (set QHTTPD_CHROMIUM): skipped")
            sys.exit(SKIP)
        self.pages = PageServer()
        self.page_origin = "http://127.0.0.1:%d" % self.pages.port
        self.bridge = Bridge(["-origins", self.page_origin])
        self.chromium = Chromium(binary)

    def tearDown(self):
        if self.chromium.process.poll() is None:
            os.kill(self.chromium.process.pid, signal.SIGTERM)
        self.chromium.close()
        self.bridge.close()
        self.pages.close()

    def page_url(self, host="127.0.0.1"):
        return "http://%s:%d/portal.html?bridge=%d" % (host, self.pages.port, self.bridge.port)

    def test_portal(self):
        bridge = self.bridge
        bridge.set_plan("TervoxInit", [{"when": "startspa",
                                        "chunks": [{"text": "success:00112233"}]}])
        events = [('{"action":10,"status":%d,"text":"%s"}' % (i, "\u00e9\u20ac" * 400 * i))
                  for i in range(1, 4)]
        commands = [
            {"frame": '{"action":24}', "waitMs": 15000},
            {"frame": '{"action":7}', "waitMs": 15000},
            {"frame": '{"action":9}', "waitMs": 700},
            {"frame": json.dumps({"action": 32, "data": {"spa": {
                "host": "gw.example", "port": 62201, "siteport": 443, "secret": "K-1",
                "username": "ann", "password": "P-1"}}}), "waitMs": 15000},
            {"frame": '{"action":6,"data":{"site":{"host":"gw","port":443,"session":"S",'
                      '"username":"u","validcode":"V"}}}', "waitMs": 15000},
        ]

        async def run():
            async with websockets.connect(self.chromium.url, max_size=None) as ws:
                tools = DevTools(ws)
                command_page = await tools.open_page(self.page_url())
                notify_pages = [await tools.open_page(self.page_url()) for _ in range(2)]
                for page in notify_pages:
                    self.assertEqual(await tools.evaluate(page, "window.listen()"), "open")
                for _ in range(200):
                    if "add listener, number: 2" in bridge.log():
                        break
                    await asyncio.sleep(0.05)
                for event in events:
                    bridge.daemon.send_event(event.encode())
                for page in notify_pages:
                    got = []
                    for _ in range(200):
                        got = await tools.evaluate(page, "window.events")
                        if len(got) >= len(events):
                            break
                        await asyncio.sleep(0.05)
                    self.assertEqual(got, events)

                # One datagram that is not UTF-8 between two good ones: it is
                # dropped, and neither page loses its connection over it.
                good = ['{"action":10,"status":4}', '{"action":10,"status":5}']
                bridge.daemon.send_event(good[0].encode())
                bridge.daemon.send_event(b'{"action":10,"text":"\xff\xfe\xc3"}')
                bridge.daemon.send_event(good[1].encode())
                for page in notify_pages:
                    got = []
                    for _ in range(200):
                        got = await tools.evaluate(page, "window.events")
                        if len(got) >= len(events) + len(good):
                            break
                        await asyncio.sleep(0.05)
                    await asyncio.sleep(0.3)  # a close would follow the frame at once
                    got = await tools.evaluate(page, "window.events")
                    self.assertEqual(got, events + good)
                self.assertIn("drop vpn event: not valid UTF-8, length: 26", bridge.log())

                replies = await tools.evaluate(
                    command_page, "window.runCommands(%s)" % json.dumps(commands), 120)
                self.assertEqual(replies[0], '{"error":0,"message":"GetDevType","action":24,'
                                             '"data":{"response":"5"}}')
                self.assertEqual(replies[1], '{\n  "error": 0,\n  "message": "success",\n'
                                             '  "action": 7\n}')
                self.assertIsNone(replies[2])
                self.assertEqual(replies[3], '{"error":0,"message":"StartSPA","action":32,'
                                             '"data":{"response":"success:00112233"}}')
                self.assertEqual(json.loads(replies[4])["error"], 0)

                # A page of another origin (localhost is not listed) is refused.
                other = await tools.open_page(self.page_url("localhost"))
                self.assertNotEqual(await tools.evaluate(other, "window.tryCommandSocket()"),
                                    "open")
                try:
                    await tools.call("Browser.close", timeout=10)
                except websockets.exceptions.ConnectionClosed:
                    pass  # it may close before it answers

        asyncio.run(run())
        spa = bridge.calls("TervoxInit")[0]
        self.assertEqual(spa["argv"][1:], ["tervoxagent", "startspa", "gw.example", "62201",
                                           "443", "ann"])
        self.assertEqual(spa["stdin"], "K-1\nP-1\n")
        start = bridge.wait_calls("vpn_cmdline", 2)
        browser_pid = start[-1]["argv"][start[-1]["argv"].index("-y") + 1]
        # The process on the other end of the portal's connection is Chromium's.
        exe = os.readlink("/proc/%s/exe" % browser_pid)
        self.assertIn("chromium", exe)
        self.assertNotIn("K-1", bridge.log())
        self.assertNotIn("P-1", bridge.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
