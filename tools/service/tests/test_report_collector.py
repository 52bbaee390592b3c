"""The collector stand-in over real loopback sockets, driven by the Python encoder."""

import errno
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import report_wire as wire  # noqa: E402

from cryptography.hazmat.primitives import serialization  # noqa: E402

SCRIPT = os.path.join(HERE, "..", "velmoro_service.py")
APP_KEY = "0123456789ABCDEF"


class Collector(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        ready = os.path.join(cls.dir.name, "ready.json")
        cls.log = os.path.join(cls.dir.name, "collector.log")
        cls.proc = subprocess.Popen(
            ["/usr/bin/python3", SCRIPT, "--port", "0", "--collector-port", "0", "--ready-file", ready,
             "--collector-log", cls.log, "--stall-max", "30"],
            stdout=subprocess.DEVNULL)
        for _ in range(600):
            if os.path.exists(ready):
                break
            if cls.proc.poll() is not None:
                raise RuntimeError("the service stand-in exited")
            time.sleep(0.05)
        with open(ready) as f:
            cls.info = json.load(f)
        cls.port = cls.info["collector_port"]
        with open(cls.info["collector_key_file"], "rb") as f:
            cls.public_key = serialization.load_pem_public_key(f.read())

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(30)
        cls.dir.cleanup()

    def setUp(self):
        self.control("collector_reset")

    def control(self, what, body=None):
        url = f"http://127.0.0.1:{self.info['http_port']}/_control/{what}"
        data = json.dumps(body).encode() if body is not None else None
        with urllib.request.urlopen(url, data=data, timeout=30) as r:
            return json.load(r)

    def set_fault(self, spec):
        self.control("collector", {"spec": spec})

    def exchange(self, payload, timeout=30.0):
        """Sends `payload`, half-closes and reads to the collector's close."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(payload)
            s.shutdown(socket.SHUT_WR)
            reply = bytearray()
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    return bytes(reply)
                reply += chunk

    def request(self, key="00112233AABBCCDD", code="ev", params=None, time_ms=1):
        return wire.pack_event_request(self.public_key, key, APP_KEY, code, params or {"log_id": "1"}, time_ms)

    def wait_log(self, n_exchanges):
        for _ in range(600):
            log = self.control("collector_log")
            if len(log["exchanges"]) >= n_exchanges:
                # Logged as each connection ends, which under load need not be the order they came in.
                log["exchanges"].sort(key=lambda e: e["conn"])
                return log
            time.sleep(0.05)
        self.fail("the collector did not log the exchange")

    def test_event_arrives_and_is_answered(self):
        key = "A1B2C3D4E5F60718"
        reply = self.exchange(self.request(key, "install_start", {"log_id": "9", "k": "v\u00e9"}, 1234))
        self.assertEqual(wire.decode_reply_frame(key, reply), 0)
        log = self.wait_log(1)
        (event,) = log["events"]
        self.assertEqual(event["event_code"], "install_start")
        self.assertEqual(event["params"], {"log_id": "9", "k": "v\u00e9"})
        self.assertEqual(event["event_time"], 1234)
        self.assertEqual(event["app_key"], APP_KEY)
        self.assertEqual(log["exchanges"][0]["outcome"], "replied")
        with open(self.log, encoding="utf-8") as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual([line["kind"] for line in lines], ["event", "exchange"])  # reset emptied the file
        self.assertEqual(lines[0], event)

    def test_many_at_once_each_logged_once(self):
        import concurrent.futures
        keys = [f"{i:016X}" for i in range(20)]
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            replies = list(pool.map(lambda k: self.exchange(self.request(k, "ev", {"log_id": k})), keys))
        self.assertEqual([wire.decode_reply_frame(k, r) for k, r in zip(keys, replies)], [0] * 20)
        log = self.wait_log(20)
        self.assertEqual(sorted(e["params"]["log_id"] for e in log["events"]), keys)

    def test_faults(self):
        key = "00112233AABBCCDD"
        # (fault, expected per connection: result code, "empty", "undecodable")
        cases = [
            ("result:-1,times:2", [-1, -1, 0]),
            ("result:1", [1]),
            ("drop,times:1", ["empty", 0]),
            ("bad,times:1", ["undecodable", 0]),
            ("bad:key", ["undecodable"]),
            ("bad:truncated", ["undecodable"]),
            ("slow:400,result:-2", [-2]),
        ]
        for spec, outcomes in cases:
            with self.subTest(spec):
                self.set_fault(spec)
                for expected in outcomes:
                    reply = self.exchange(self.request(key))
                    if expected == "empty":
                        self.assertEqual(reply, b"")
                    elif expected == "undecodable":
                        with self.assertRaises(Exception):
                            wire.decode_reply_frame(key, reply)
                    else:
                        self.assertEqual(wire.decode_reply_frame(key, reply), expected)
                self.set_fault("")

    def test_delay_and_pad(self):
        key = "00112233AABBCCDD"
        self.set_fault("delay:400,pad:100000")
        started = time.monotonic()
        reply = self.exchange(self.request(key))
        self.assertGreaterEqual(time.monotonic() - started, 0.4)
        frame_len = struct.unpack(">H", reply[:2])[0]
        self.assertEqual(len(reply), frame_len + 100000)
        self.assertEqual(reply[frame_len:], b"\0" * 100000)
        self.assertEqual(wire.decode_reply_frame(key, reply[:frame_len]), 0)
        log = self.wait_log(1)
        self.assertEqual(log["exchanges"][0]["outcome"], "replied")
        self.assertEqual(log["exchanges"][0]["reply_bytes"], len(reply))

    def test_stall_holds_the_connection_until_the_client_gives_up(self):
        self.set_fault("stall,times:1")
        with self.assertRaises(socket.timeout):
            self.exchange(self.request(), timeout=0.5)
        self.assertEqual(self.wait_log(1)["exchanges"][0]["outcome"], "stalled")
        self.assertEqual(wire.decode_reply_frame("00112233AABBCCDD", self.exchange(self.request())), 0)

    def test_refuse_closes_the_port_until_cleared(self):
        self.set_fault("refuse")
        with self.assertRaises(ConnectionRefusedError):
            self.exchange(self.request())
        self.set_fault("")
        self.assertEqual(wire.decode_reply_frame("00112233AABBCCDD", self.exchange(self.request())), 0)

    def test_refuse_with_times_resets_that_many_connections(self):
        self.set_fault("refuse,times:1")
        # Where the reset lands in the client's steps decides how it shows: sending
        # (ECONNRESET, EPIPE), half-closing after it (ENOTCONN) or reading (ECONNRESET, or
        # an empty reply).
        with self.assertRaises(OSError) as caught:
            reply = self.exchange(self.request())
            if reply == b"":
                raise ConnectionResetError(errno.ECONNRESET, "closed without a reply")
        self.assertIn(caught.exception.errno, (errno.ECONNRESET, errno.EPIPE, errno.ENOTCONN))
        self.assertEqual(wire.decode_reply_frame("00112233AABBCCDD", self.exchange(self.request())), 0)
        self.assertEqual(self.wait_log(2)["exchanges"][0]["outcome"], "refused")

    def test_a_connection_taken_before_a_reset_is_not_logged_after_it(self):
        key = "0011223344556677"
        taken = self.control("collector_log")["connections"]
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as early:
            early.sendall(self.request(key, "before"))
            self.wait_taken(taken + 1)
            self.control("collector_reset")
            early.shutdown(socket.SHUT_WR)
            reply = bytearray()
            while chunk := early.recv(4096):
                reply += chunk
        self.assertEqual(wire.decode_reply_frame(key, bytes(reply)), 0)
        self.assertEqual(wire.decode_reply_frame(key, self.exchange(self.request(key, "after"))), 0)
        log = self.wait_log(1)
        self.assertEqual([e["event_code"] for e in log["events"]], ["after"])
        self.assertEqual(len(log["exchanges"]), 1)

    def wait_taken(self, n_connections):
        for _ in range(600):
            if self.control("collector_log")["connections"] >= n_connections:
                return
            time.sleep(0.05)
        self.fail("the collector did not take the connection")

    def test_broken_requests_are_closed_without_a_reply(self):
        good = self.request()
        cases = {
            "garbage": (b"\x00\x0a" + b"\xff" * 6 + b"\r\n", "socket_package"),
            "length off": (good[:-3] + b"\r\n", "frame_length"),
            "no crlf": (good[:-2] + b"xx", "frame_end"),
            "empty": (b"", "short_frame"),
            "over a frame": (b"\x00" * 70000, "too_long"),
        }
        for i, (name, (data, reason)) in enumerate(cases.items()):
            with self.subTest(name):
                try:
                    reply = self.exchange(data)
                except OSError:  # reset while sending or half-closing
                    reply = b""
                self.assertEqual(reply, b"")
                log = self.wait_log(i + 1)
                self.assertEqual(log["exchanges"][i]["outcome"], "rejected")
                self.assertEqual(log["exchanges"][i]["reason"], reason)
        self.assertEqual(self.control("collector_log")["events"], [])

    def test_bad_fault_spec_is_refused(self):
        for spec in ["nonsense", "slow:x", "bad:other", "result:", "delay:-1", "pad:x"]:
            with self.subTest(spec):
                with self.assertRaises(urllib.error.HTTPError) as e:
                    self.set_fault(spec)
                self.assertEqual(e.exception.code, 400)


class StopSignals(unittest.TestCase):
    """The stand-in ends on SIGTERM and SIGINT; one it was started with ignored (SIGINT for a
    background job of a non-interactive shell) stays ignored, and the stand-in serves on."""

    def start(self, ignored):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        ready = os.path.join(work.name, "ready.json")

        def ignore():
            for sig in ignored:
                signal.signal(sig, signal.SIG_IGN)
        proc = subprocess.Popen(["/usr/bin/python3", "-B", SCRIPT, "--port", "0", "--ready-file", ready],
                                stdout=subprocess.DEVNULL, preexec_fn=ignore)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        for _ in range(600):
            if os.path.exists(ready) or proc.poll() is not None:
                break
            time.sleep(0.05)
        self.assertIsNone(proc.poll(), "the service stand-in exited")
        with open(ready) as f:
            return proc, json.load(f)["http_port"]

    def serves(self, port):
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/_control/stats", timeout=30) as r:
            return r.status == 200

    def test_a_stop_signal_found_ignored_stays_ignored(self):
        for ignored, sent in (((), signal.SIGINT), ((), signal.SIGTERM), ((signal.SIGINT,), signal.SIGINT),
                              ((signal.SIGTERM,), signal.SIGTERM)):
            with self.subTest(ignored=[s.name for s in ignored], sent=sent.name):
                proc, port = self.start(ignored)
                proc.send_signal(sent)
                if sent in ignored:
                    time.sleep(1.5)
                    self.assertIsNone(proc.poll(), f"ended by the ignored {sent.name}")
                    self.assertTrue(self.serves(port))
                    # The other stop signal still ends it.
                    proc.send_signal(signal.SIGTERM if sent == signal.SIGINT else signal.SIGINT)
                self.assertEqual(proc.wait(30), 0)


if __name__ == "__main__":
    unittest.main()
