"""End to end: a Chromium page drives the real bridge, which runs the real
agent. The SPA knock goes to the test gateway program, which prints the
SPA-Session value each knock derives; the pre-login loop checks a port the
test opens and closes."""

import asyncio
import json
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qhttpd"))
from bridge_harness import Bridge  # noqa: E402
from portal_browser_test import SKIP, Chromium, DevTools, PageServer, find_chromium  # noqa: E402

AGENT = os.environ["TERVOX_INIT"]
GATEWAY = os.environ["TEST_GATEWAY"]
SECRET, PASSWORD = "K-e2e-1", "P-e2e-1"


class GatewayProgram:
    """The test gateway in a process of its own, answering knocks as asked."""

    def __init__(self, *mode):
        self.process = subprocess.Popen(
            [GATEWAY, "--plain", "--spa-port", "0", "--spa-secret", SECRET, "--spa-password",
             PASSWORD, *mode],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ports = dict(item.split("=") for item in self.process.stdout.readline().split())
        self.spa_port = int(ports["spa_port"])

    def knock_session(self):
        """The SPA-Session value of the next knock the gateway reports."""
        line = self.process.stdout.readline().split()
        fields = dict(item.split("=", 1) for item in line[1:])
        return fields["spa_session"]

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait()


def agent_loop_pids(install):
    """The pre-login loops of this bridge: processes of its TervoxAgent."""
    pids = []
    target = os.path.join(install, "TervoxAgent")
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % entry) == target:
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


def response(reply):
    return json.loads(reply)["data"]["response"]


class PortalAgentTest(unittest.TestCase):
    def setUp(self):
        binary = find_chromium()
        if not binary:
            print("chromium not found (set QHTTPD_CHROMIUM): skipped")
            sys.exit(SKIP)
        self.pages = PageServer()
        self.bridge = Bridge(["-origins", "http://127.0.0.1:%d" % self.pages.port], agent=AGENT)
        self.accepting = GatewayProgram("--spa-mode", "ack")
        self.refusing = GatewayProgram("--spa-mode", "error", "--spa-error", "6")
        self.chromium = Chromium(binary)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)

    def tearDown(self):
        if self.chromium.process.poll() is None:
            os.kill(self.chromium.process.pid, signal.SIGTERM)
        self.chromium.close()
        for pid in agent_loop_pids(self.bridge.install):
            os.kill(pid, signal.SIGKILL)
        self.bridge.close()
        self.accepting.close()
        self.refusing.close()
        self.pages.close()
        self.listener.close()

    def test_portal_drives_the_agent(self):
        page_url = "http://127.0.0.1:%d/portal.html?bridge=%d" % (self.pages.port, self.bridge.port)
        port = self.listener.getsockname()[1]
        state = os.path.join(self.bridge.root, "var/log/Tervox")

        def spa(gateway):
            return {"frame": json.dumps({"action": 32, "data": {"spa": {
                "host": "127.0.0.1", "port": gateway.spa_port, "siteport": 443,
                "secret": SECRET, "username": "ann", "password": PASSWORD}}}),
                "waitMs": 30000}

        def command(action, data=None, wait_ms=30000):
            frame = {"action": action}
            if data is not None:
                frame["data"] = data
            return {"frame": json.dumps(frame), "waitMs": wait_ms}

        async def run():
            async with websockets.connect(self.chromium.url, max_size=None) as ws:
                tools = DevTools(ws)
                page = await tools.open_page(page_url)

                async def commands(*frames):
                    return await tools.evaluate(
                        page, "window.runCommands(%s)" % json.dumps(list(frames)), 120)

                accepted, refused = await commands(spa(self.accepting), spa(self.refusing))
                self.assertEqual(json.loads(accepted)["message"], "StartSPA")
                self.assertEqual(response(accepted), "success:" + self.accepting.knock_session())
                self.assertEqual(response(refused), "failed:6")

                policy = {"code": "E2E", "checkdangerport": True, "dangerportdetail": [str(port)]}
                (result,) = await commands(command(31, {
                    "timeout": 60, "host": "gw.test", "access_token": "T",
                    "check_policy": policy}, 60000))
                self.assertEqual(json.loads(result)["message"], "GetPreLoginResult")
                self.assertIn("&portSecurity=1&", response(result))
                self.assertTrue(response(result).endswith("&type=5&end=1"))
                self.assertEqual(len(agent_loop_pids(self.bridge.install)), 1)

                (diff,) = await commands(command(33))
                self.assertEqual(response(diff), "diff=null")

                # The next pass of the loop sees the port closed.
                self.listener.close()
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline:
                    with open(os.path.join(state, "agent_result")) as f:
                        if "&portSecurity=0&" in f.read():
                            break
                    await asyncio.sleep(0.1)
                (diff, again) = await commands(command(33), command(33))
                self.assertEqual(response(diff), "diff=portSecurity=0")
                self.assertEqual(response(again), "diff=null")

                (resumed,) = await commands(command(34))
                self.assertEqual(response(resumed), "success")
                for _ in range(100):
                    if not agent_loop_pids(self.bridge.install):
                        break
                    await asyncio.sleep(0.05)
                self.assertEqual(agent_loop_pids(self.bridge.install), [])
                try:
                    await tools.call("Browser.close", timeout=10)
                except websockets.exceptions.ConnectionClosed:
                    pass

        asyncio.run(run())
        self.assertNotIn(SECRET, self.bridge.log())
        self.assertNotIn(PASSWORD, self.bridge.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
