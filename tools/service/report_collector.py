"""Event collector stand-in: one framed request per TCP connection, one framed reply.

The client sends a request frame and half-closes; the collector reads to that
half-close, checks the frame, recovers the package key with its own RSA key, then
decrypts, inflates and decodes the events, logs one JSON line per event and
answers a reply frame carrying a result code, then closes.

Faults (comma-separated, like the web faults; `times:K` limits them to the next K
connections):
  refuse        without times: the port is closed (connections are refused) until the
                fault changes; with times: each connection is reset before anything is read
  drop          read the request, close without a reply
  slow:BPS      send the reply at about BPS bytes per second
  stall         read the request, then neither answer nor close (until the client does)
  bad[:KIND]    answer garbage (KIND garbage, the default), a reply under another key
                (key) or the first half of a valid reply (truncated)
  result:N      answer result code N instead of 0
  delay:MS      read the request, then wait MS milliseconds before answering
  pad:N         follow the reply frame with N bytes of padding before closing
"""

import json
import os
import select
import socket
import struct
import threading
import time

import report_wire as wire

READ_TIMEOUT = 30.0


class CollectorFault:
    KNOWN = {"refuse", "drop", "slow", "stall", "bad", "result", "times", "delay", "pad"}
    BAD_KINDS = {"", "garbage", "key", "truncated"}

    def __init__(self, spec):
        self.spec = spec
        self.items = {}
        for item in filter(None, (s.strip() for s in spec.split(","))):
            name, _, arg = item.partition(":")
            if name not in self.KNOWN:
                raise ValueError(f"unknown collector fault '{name}' in '{spec}'")
            self.items[name] = arg
        for numeric in ("slow", "result", "times", "delay", "pad"):
            if numeric in self.items:
                int(self.items[numeric])
        if self.items.get("bad", "") not in self.BAD_KINDS:
            raise ValueError(f"unknown bad reply kind in '{spec}'")
        if "slow" in self.items and int(self.items["slow"]) <= 0:
            raise ValueError("slow wants a positive rate")
        for name in ("delay", "pad"):
            if name in self.items and int(self.items[name]) < 0:
                raise ValueError(f"{name} wants a count of zero or more")
        self.remaining = int(self.items["times"]) if "times" in self.items else None

    def has(self, name):
        return name in self.items

    def num(self, name):
        return int(self.items[name])

    def closes_port(self):
        return self.has("refuse") and self.remaining is None


class Collector:
    def __init__(self, host, port, log_path, key_file, stall_max, fault_spec=""):
        self.host = host
        self.lock = threading.Lock()
        self.private_key = wire.make_rsa_key()
        self.public_pem = wire.public_pem(self.private_key)
        self.key_file = os.path.abspath(key_file)
        tmp = self.key_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(self.public_pem)
        os.replace(tmp, self.key_file)
        self.log_file = open(log_path, "a", encoding="utf-8") if log_path else None
        self.stall_max = stall_max
        self.events = []
        self.exchanges = []
        self.conn_seq = 0
        # Connections numbered below this were taken before the last reset: a test's last
        # exchange is logged only after its client saw the close, which may come after
        # the next test's reset.
        self.first_logged_conn = 1
        self.fault = None
        self.listener = None
        self.port = port
        self.stop = threading.Event()
        self._listen()
        self.set_fault(fault_spec)

    # ---- listener ------------------------------------------------------------

    def _listen(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.host, self.port))
        s.listen(64)
        self.port = s.getsockname()[1]
        self.listener = s

    def start(self):
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def _accept_loop(self):
        while not self.stop.is_set():
            with self.lock:
                s = self.listener
            if s is None:
                time.sleep(0.1)
                continue
            try:
                r, _, _ = select.select([s], [], [], 0.2)
                if not r:
                    continue
                conn, _ = s.accept()
            except (OSError, ValueError):
                continue  # the listener was closed under us by a refuse fault
            with self.lock:
                self.conn_seq += 1
                seq = self.conn_seq
                fault = self._take_fault()
            threading.Thread(target=self._serve, args=(conn, seq, fault), daemon=True).start()

    def _take_fault(self):
        f = self.fault
        if f is None:
            return None
        if f.remaining is not None:
            if f.remaining <= 0:
                return None
            f.remaining -= 1
        return f

    def set_fault(self, spec):
        fault = CollectorFault(spec) if spec else None
        with self.lock:
            self.fault = fault
            closes = fault is not None and fault.closes_port()
            if closes and self.listener is not None:
                # shutdown ends listening at once, even while the accept loop still polls the socket
                try:
                    self.listener.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                self.listener.close()
                self.listener = None
            elif not closes and self.listener is None:
                self._listen()

    # ---- log -------------------------------------------------------------------

    def _log(self, record, bucket):
        line = json.dumps(record, ensure_ascii=False)
        with self.lock:
            if record["conn"] < self.first_logged_conn:
                return
            bucket.append(record)
            if self.log_file:
                self.log_file.write(line + "\n")
                self.log_file.flush()

    def reset(self):
        with self.lock:
            self.events.clear()
            self.exchanges.clear()
            self.first_logged_conn = self.conn_seq + 1
            if self.log_file:
                self.log_file.truncate(0)
        self.set_fault("")

    def control(self, what, req):
        """The collector's part of /_control/: collector (set the fault), collector_log (with the
        count of connections taken so far), collector_reset (forgets what is logged; connections
        taken before it are not logged after it)."""
        if what == "collector":
            self.set_fault(req.get("spec", ""))
            return {"ok": True}
        if what == "collector_log":
            with self.lock:
                return {"events": list(self.events), "exchanges": list(self.exchanges),
                        "connections": self.conn_seq}
        if what == "collector_reset":
            self.reset()
            return {"ok": True}
        raise KeyError(what)

    # ---- one connection ------------------------------------------------------------

    def _serve(self, conn, seq, fault):
        exchange = {"kind": "exchange", "conn": seq, "fault": fault.spec if fault else ""}
        try:
            with conn:
                self._exchange(conn, seq, fault, exchange)
        except TimeoutError as e:
            exchange.setdefault("outcome", "timed_out")
            exchange["error"] = str(e)
        except OSError as e:
            exchange.setdefault("outcome", "client_closed")
            exchange["error"] = str(e)
        exchange.setdefault("outcome", "client_closed")
        if not exchange.get("logged"):
            self._log(exchange, self.exchanges)

    def _exchange(self, conn, seq, fault, exchange):
        if fault and fault.has("refuse"):
            # Reset at once: the client learns nothing was taken.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            exchange["outcome"] = "refused"
            return
        data = self._read_request(conn, exchange)
        if data is None:
            return
        exchange["request_bytes"] = len(data)
        try:
            request = wire.decode_request_frame(self.private_key, data)
        except wire.WireError as e:
            # Nothing can be answered under a key we could not read: close.
            exchange.update(outcome="rejected", reason=e.reason, detail=e.detail)
            return
        package = request["package"]
        for record in package["records"]:
            self._log(event_record(seq, request, record), self.events)
        if fault and fault.has("drop"):
            exchange["outcome"] = "dropped"
            return
        if fault and fault.has("stall"):
            # Logged before the hold, so a test sees the stall while it lasts.
            exchange["outcome"] = "stalled"
            self._log(dict(exchange), self.exchanges)
            exchange["logged"] = True
            self._hold(conn)
            return
        result = fault.num("result") if fault and fault.has("result") else 0
        exchange["result"] = result
        reply = wire.reply_frame(request["key"], result, seq, int(time.time() * 1000))
        if fault and fault.has("bad"):
            kind = fault.items["bad"] or "garbage"
            if kind == "garbage":
                reply = os.urandom(max(64, len(reply)))
            elif kind == "key":
                reply = wire.reply_frame(wire.new_package_key(), result, seq)
            else:
                reply = reply[:len(reply) // 2]
            exchange["bad"] = kind
        if fault and fault.has("pad"):
            reply += b"\0" * fault.num("pad")
        if fault and fault.has("delay"):
            if self.stop.wait(fault.num("delay") / 1000.0):
                return
        rate = fault.num("slow") if fault and fault.has("slow") else 0
        self._send(conn, reply, rate)
        exchange["outcome"] = "replied"
        exchange["reply_bytes"] = len(reply)

    def _read_request(self, conn, exchange):
        conn.settimeout(READ_TIMEOUT)
        data = bytearray()
        deadline = time.monotonic() + 2 * READ_TIMEOUT
        while time.monotonic() < deadline:
            chunk = conn.recv(65536)
            if not chunk:
                return bytes(data)
            data += chunk
            if len(data) > wire.MAX_FRAME:
                exchange.update(outcome="rejected", reason="too_long", detail=str(len(data)))
                return None
        exchange.update(outcome="rejected", reason="no_half_close")
        return None

    def _hold(self, conn):
        # The client has half-closed already, so its full close cannot be seen without
        # writing: hold for --stall-max.
        self.stop.wait(self.stall_max)

    def _send(self, conn, data, rate):
        if rate <= 0:
            conn.sendall(data)
            return
        step = max(1, rate // 10)
        for i in range(0, len(data), step):
            piece = data[i:i + step]
            conn.sendall(piece)
            time.sleep(len(piece) / rate)


def _text(b):
    return b.decode("utf-8", "backslashreplace")


def event_record(seq, request, record):
    params = {_text(k): _text(v) for k, v in record["params"]}
    package = request["package"]
    return {"kind": "event", "conn": seq, "event_code": _text(record["code"]),
            "event_time": record["time"], "params": params,
            "app_key": _text(package["app_key"]), "sdk_version": _text(package["sdk_version"]),
            "platform": _text(package["platform"]), "header": request["header"]}
