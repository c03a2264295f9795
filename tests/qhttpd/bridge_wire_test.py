"""The bridge on the wire: handshake rules, reply frames, the message limit,
the notify relay and the served identity, with real clients (python3
websockets, openssl s_client). Run one case by name:
  bridge_wire_test.py WireTest.test_handshake_rules"""

import asyncio
import http.client
import json
import os
import subprocess
import sys
import unittest

import websockets

from bridge_harness import CERT, Bridge, client_tls

ORIGIN = "https://portal.example"
NO_REPLY_WAIT_S = 0.7
MESSAGE_LIMIT = 32 * 1024 * 1024


def connect(bridge, path="/ws/command", origin=ORIGIN):
    return websockets.connect(bridge.url(path), ssl=client_tls(), origin=origin,
                              compression=None, max_size=None, open_timeout=20)


async def expect_no_reply(ws):
    try:
        frame = await asyncio.wait_for(ws.recv(), NO_REPLY_WAIT_S)
    except asyncio.TimeoutError:
        return
    raise AssertionError("unexpected reply %r" % frame)


def handshake_status(bridge, path, origin):
    async def attempt():
        try:
            async with connect(bridge, path, origin):
                return 101
        except websockets.exceptions.InvalidStatusCode as refused:
            return refused.status_code
    return asyncio.run(attempt())


class WireTest(unittest.TestCase):
    def setUp(self):
        self.bridge = None

    def tearDown(self):
        if self.bridge:
            self.bridge.close()

    def start(self, *args):
        self.bridge = Bridge(args)
        return self.bridge

    def test_handshake_rules(self):
        bridge = self.start()
        for path in ("/ws/command", "/ws/notify"):
            self.assertEqual(handshake_status(bridge, path, ORIGIN), 101, path)
            self.assertEqual(handshake_status(bridge, path, None), 403, path)
            self.assertEqual(handshake_status(bridge, path, "null"), 403, path)
            self.assertEqual(handshake_status(bridge, path, "portal.example"), 403, path)
        self.assertEqual(handshake_status(bridge, "/ws/other", ORIGIN), 404)
        self.assertEqual(handshake_status(bridge, "/ws/command/", ORIGIN), 404)
        conn = http.client.HTTPSConnection("127.0.0.1", bridge.port, context=client_tls())
        for path in ("/", "/index.html"):
            conn.request("GET", path)
            response = conn.getresponse()
            self.assertEqual(response.status, 404)
            self.assertEqual(response.read(), b"404 page not found\n")
        conn.request("GET", "/ws/command")  # no upgrade
        self.assertEqual(conn.getresponse().status, 400)
        conn.close()

    def test_origins_option(self):
        bridge = self.start("-origins", "https://portal.example,http://127.0.0.1:3000")
        self.assertEqual(handshake_status(bridge, "/ws/command", ORIGIN), 101)
        self.assertEqual(handshake_status(bridge, "/ws/notify", "http://127.0.0.1:3000"), 101)
        self.assertEqual(handshake_status(bridge, "/ws/command", "https://evil.example"), 403)
        self.assertEqual(handshake_status(bridge, "/ws/notify", "https://evil.example"), 403)
        self.assertIn("websocket origins: https://portal.example,http://127.0.0.1:3000",
                      bridge.log())

    def test_command_replies(self):
        bridge = self.start()

        async def run():
            async with connect(bridge) as ws:
                await ws.send('{"action":24}')
                self.assertEqual(await ws.recv(),
                                 '{"error":0,"message":"GetDevType","action":24,'
                                 '"data":{"response":"5"}}')
                await ws.send('{"ACTION":7}')
                self.assertEqual(await ws.recv(),
                                 '{\n  "error": 0,\n  "message": "success",\n  "action": 7\n}')
                await ws.send(b'{"action":14}')  # a binary frame is read the same way
                reply = await ws.recv()
                self.assertIsInstance(reply, str)  # replies are text frames
                self.assertEqual(json.loads(reply)["data"]["response"],
                                 "Mac-DeviceID1234567890")
        asyncio.run(run())

    def test_unknown_actions_keep_the_connection(self):
        bridge = self.start()

        async def run():
            async with connect(bridge) as ws:
                for frame in ('{"action":9}', '{"action":36}', '{}', 'null'):
                    await ws.send(frame)
                    await expect_no_reply(ws)
                await ws.send('{"action":24}')
                self.assertIn('"GetDevType"', await ws.recv())
        asyncio.run(run())

    def test_bad_frames_close_without_reply(self):
        bridge = self.start()

        async def run(frame):
            async with connect(bridge) as ws:
                await ws.send(frame)
                with self.assertRaises(websockets.exceptions.ConnectionClosed):
                    reply = await asyncio.wait_for(ws.recv(), 10)
                    raise AssertionError("reply %r" % reply)
        for frame in ("hello", '{"action":"24"}', '{"action":24', "[1]"):
            with self.subTest(frame=frame):
                asyncio.run(run(frame))
        self.assertIn("websocket command recv json error: ", bridge.log())

    def test_bad_frames_log_no_secrets(self):
        bridge = self.start()
        # The parser stops at the raw control character inside each string;
        # what it had read of the string up to there must not reach the log.
        frames = [
            '{"action":32,"data":{"spa":{"host":"gw","password":"PW-TAB-1\tx"}}}',
            '{"action":32,"data":{"spa":{"secret":"SECRET-SOH-2\x01","password":"p"}}}',
            '{"action":6,"data":{"site":{"host":"gw","session":"SESSION-LF-3\ny"}}}',
        ]

        async def run(frame):
            async with connect(bridge) as ws:
                await ws.send(frame)
                with self.assertRaises(websockets.exceptions.ConnectionClosed):
                    await asyncio.wait_for(ws.recv(), 10)
        for frame in frames:
            with self.subTest(frame=frame):
                asyncio.run(run(frame))
        log = bridge.log()
        for secret in ("PW-TAB-1", "SECRET-SOH-2", "SESSION-LF-3"):
            self.assertNotIn(secret, log)
        # Each line holds the position and the kind of error, nothing more.
        errors = [line.split(" ", 2)[2] for line in log.splitlines()
                  if "websocket command recv json error:" in line]
        kind = "websocket command recv json error:  parse error at byte %d: syntax error while " \
               "parsing value - invalid string: control character %s must be escaped to %s"
        self.assertEqual(errors, [kind % (61, "U+0009 (HT)", "\\u0009 or \\t"),
                                  kind % (51, "U+0001 (SOH)", "\\u0001"),
                                  kind % (64, "U+000A (LF)", "\\u000A or \\n")])

    def test_message_limit(self):
        bridge = self.start()
        head = '{"action":24,"data":"'
        filler = MESSAGE_LIMIT - len(head) - 2

        async def run():
            async with connect(bridge) as ws:
                await ws.send(head + "x" * filler + '"}')  # exactly 32 MiB
                self.assertIn('"GetDevType"', await asyncio.wait_for(ws.recv(), 60))
            async with connect(bridge) as ws:
                await ws.send(head + "x" * (filler + 1) + '"}')
                with self.assertRaises(websockets.exceptions.ConnectionClosed) as closed:
                    await asyncio.wait_for(ws.recv(), 60)
                self.assertEqual(closed.exception.code, 1009)  # message too big
        asyncio.run(run())

    def test_notify_relay(self):
        bridge = self.start()
        # 2,000 bytes with three-byte characters: a cut at 1,400 would split one.
        first = ('{"event":"' + "\u20ac" * 660 + '"}').encode()
        self.assertGreater(len(first), 1400)
        events = [first, b'{"action":10,"status":2}', b'{"n":3}']

        async def run():
            async with connect(bridge, "/ws/notify") as one, \
                    connect(bridge, "/ws/notify") as two:
                # Both listeners are in the list once the bridge logged the second.
                for _ in range(200):
                    if "add listener, number: 2" in bridge.log():
                        break
                    await asyncio.sleep(0.05)
                for event in events[:2]:
                    bridge.daemon.send_event(event)
                for ws in (one, two):
                    for event in events[:2]:
                        frame = await asyncio.wait_for(ws.recv(), 10)
                        self.assertIsInstance(frame, str)
                        self.assertEqual(frame.encode(), event)
                # A frame from the portal ends that listener only.
                await one.send("bye")
                with self.assertRaises(websockets.exceptions.ConnectionClosed):
                    await asyncio.wait_for(one.recv(), 10)
                bridge.daemon.send_event(events[2])
                self.assertEqual((await asyncio.wait_for(two.recv(), 10)).encode(), events[2])
        asyncio.run(run())
        log = bridge.log()
        self.assertIn("websocket notify handler, chan closed, exit", log)
        self.assertIn("websocket notify handler: delete listener, number: 1", log)

    def test_identity(self):
        bridge = self.start()
        args = ["openssl", "s_client", "-connect", "127.0.0.1:%d" % bridge.port,
                "-verify_ip", "127.0.0.1", "-verify_return_error"]
        if CERT:
            args += ["-CAfile", CERT]
        result = subprocess.run(args, input=b"", capture_output=True, timeout=30)
        text = result.stdout.decode()
        self.assertIn("subject=CN = 127.0.0.1", text)
        if CERT:
            self.assertIn("Verify return code: 0 (ok)", text)
        for old in ("-tls1", "-tls1_1"):
            refused = subprocess.run(["openssl", "s_client", "-connect",
                                      "127.0.0.1:%d" % bridge.port, old],
                                     input=b"", capture_output=True, timeout=30)
            self.assertNotEqual(refused.returncode, 0, old)

    def test_status_relay(self):
        bridge = self.start()
        answer = ('{"error":0,"action":8,"data":{"status":2,"site":"' + "\u00e9" * 900 +
                  '"}}').encode()
        bridge.daemon.status_answer = answer

        async def run():
            async with connect(bridge) as ws:
                await ws.send('{"action":8,"data":{"action":8 , "x":"<"}}')
                self.assertEqual((await asyncio.wait_for(ws.recv(), 10)).encode(), answer)
        asyncio.run(run())
        self.assertIn(b'{"error":0,"message":"","action":8,"data":{"action":8,"x":"\\u003c"}}',
                      bridge.daemon.received)

    def test_browser_pid_and_self_check(self):
        bridge = self.start()

        async def run():
            async with connect(bridge) as ws:
                await ws.send('{"action":6,"data":{"site":{"host":"gw","port":443,'
                              '"session":"S","username":"u","validcode":"V"}}}')
                self.assertEqual(json.loads(await ws.recv())["error"], 0)
                calls = bridge.wait_calls("vpn_cmdline", 1)
                self.assertEqual(len(calls), 1)
                argv = calls[0]["argv"]
                # This process holds the connection's other end.
                self.assertEqual(argv[argv.index("-y") + 1], str(os.getpid()))
                # The desktop application goes away: the folder watcher ends the bridge,
                # and so does the check before the next read. The command sent meanwhile
                # may still be answered first: at most one reply, then the close.
                os.remove(os.path.join(bridge.root,
                                       "Applications/Tervox.app/Contents/MacOS/Tervox"))
                await ws.send('{"action":24}')
                with self.assertRaises(websockets.exceptions.ConnectionClosed):
                    await asyncio.wait_for(ws.recv(), 20)
                    await asyncio.wait_for(ws.recv(), 20)
        asyncio.run(run())
        self.assertEqual(bridge.process.wait(20), 1)
        self.assertFalse(os.path.exists(bridge.executable))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
