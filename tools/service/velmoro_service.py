#!/usr/bin/python3
"""Local stand-in of the maker's web services, for tests and the demo.

Serves the product's service endpoints from fixture data, static files with
HTTP Range, per-path fault modes and a request log. See README.md beside it.
Standard library only (Debian's python3), so it runs wherever the build does.
"""

import argparse
import base64
import json
import os
import re
import select
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
BODY_LOG_CAP = 256 * 1024
GEN_PREFIX = "/gen/"
FILES_PREFIX = "/files/"
CONTROL_PREFIX = "/_control/"


def gen_bytes(offset, length):
    """Deterministic content of /gen/<size>: byte i is i % 251."""
    out = bytearray(length)
    for k in range(length):
        out[k] = (offset + k) % 251
    return bytes(out)


_GEN_BLOCK = gen_bytes(0, 251 * 256)


def gen_slice(offset, length):
    # Fast path: the pattern repeats every 251 bytes.
    start = offset % 251
    parts = []
    while length > 0:
        take = min(length, len(_GEN_BLOCK) - start)
        parts.append(_GEN_BLOCK[start:start + take])
        length -= take
        start = 0
    return b"".join(parts)


class Fault:
    """One fault spec: comma-separated items, e.g. "drop:1000,times:1"."""

    KNOWN = {"norange", "drop", "slow", "stall", "status", "redirect",
             "redirect-nolength", "chunked", "nolength", "delay", "hold", "times", "headlength",
             "headetag", "rangeshift", "rangetotal"}

    def __init__(self, spec):
        self.spec = spec
        self.items = {}
        for item in filter(None, (s.strip() for s in spec.split(","))):
            name, _, arg = item.partition(":")
            if name not in self.KNOWN:
                raise ValueError(f"unknown fault mode '{name}' in '{spec}'")
            self.items[name] = arg
        for numeric in ("drop", "slow", "stall", "status", "delay", "hold", "times", "headlength", "rangeshift", "rangetotal"):
            if numeric in self.items and self.items[numeric] != "":
                int(self.items[numeric])
        self.remaining = int(self.items["times"]) if "times" in self.items else None

    def has(self, name):
        return name in self.items

    def num(self, name, default=0):
        v = self.items.get(name, "")
        return int(v) if v != "" else default

    def arg(self, name):
        return self.items.get(name, "")


class State:
    def __init__(self, args):
        self.lock = threading.Lock()
        # Wakes the answers a "hold" fault keeps back when a path's fault changes.
        self.fault_changed = threading.Condition(self.lock)
        self.seq = 0
        self.conn_seq = 0
        self.entries = []
        self.done = {}
        self.log_path = args.log
        self.log_file = open(args.log, "a", encoding="utf-8") if args.log else None
        self.files = os.path.abspath(args.files) if args.files else None
        self.fixtures = os.path.abspath(args.fixtures)
        self.faults = {}
        self.routes = {}
        self.in_flight = {}
        self.max_in_flight = {}
        self.requests = {}
        self.stall_max = args.stall_max
        for rule in args.fault or []:
            path, sep, spec = rule.partition("=")
            if not sep:
                raise SystemExit(f"--fault wants PATH=SPEC, got '{rule}'")
            self.faults[path] = Fault(spec)
        with open(os.path.join(self.fixtures, "routes.json"), encoding="utf-8") as f:
            for path, route in json.load(f).items():
                self.routes[path] = self._load_route(route)

    def _load_route(self, route):
        route = dict(route)
        if "body_file" in route:
            with open(os.path.join(self.fixtures, route.pop("body_file")), encoding="utf-8") as f:
                route["body"] = f.read()
        if "body_b64" in route:
            route["body"] = base64.b64decode(route.pop("body_b64"))
        route.setdefault("status", 200)
        route.setdefault("content_type", "application/json")
        route.setdefault("body", "")
        return route

    def write_log(self, record):
        line = json.dumps(record, ensure_ascii=False)
        if self.log_file:
            self.log_file.write(line + "\n")
            self.log_file.flush()

    def begin(self, record, path):
        with self.lock:
            self.seq += 1
            record["seq"] = self.seq
            n = self.in_flight.get(path, 0) + 1
            self.in_flight[path] = n
            self.max_in_flight[path] = max(self.max_in_flight.get(path, 0), n)
            self.requests[path] = self.requests.get(path, 0) + 1
            record["in_flight"] = n
            record["in_flight_total"] = sum(self.in_flight.values())
            self.entries.append(record)
            self.write_log(record)
            return self.seq

    def end(self, seq, path, status, sent, outcome):
        with self.lock:
            self.in_flight[path] = max(0, self.in_flight.get(path, 1) - 1)
            done = {"event": "done", "seq": seq, "status": status, "sent": sent,
                    "outcome": outcome, "t": now_ms()}
            self.done[seq] = done
            self.write_log(done)

    def take_fault(self, path, query):
        """The fault for this request: the URL's own "fault" query wins."""
        q = urllib.parse.parse_qs(query, keep_blank_values=True).get("fault")
        if q:
            return Fault(q[0])
        with self.lock:
            f = self.faults.get(path)
            if f is None:
                return None
            if f.remaining is not None:
                if f.remaining <= 0:
                    return None
                f.remaining -= 1
            return f


def now_ms():
    return int(time.monotonic() * 1000)


def parse_multipart(content_type, body):
    m = re.search(r'boundary="?([^";]+)"?', content_type or "")
    if not m:
        return None
    boundary = b"--" + m.group(1).encode("latin-1")
    parts = []
    for chunk in body.split(boundary)[1:]:
        if chunk.startswith(b"--"):
            break
        chunk = chunk[2:] if chunk.startswith(b"\r\n") else chunk
        head, _, data = chunk.partition(b"\r\n\r\n")
        if data.endswith(b"\r\n"):
            data = data[:-2]
        headers = {}
        for line in head.decode("latin-1").split("\r\n"):
            k, sep, v = line.partition(":")
            if sep:
                headers[k.strip().lower()] = v.strip()
        disp = headers.get("content-disposition", "")
        name = re.search(r'\bname="([^"]*)"', disp)
        filename = re.search(r'\bfilename="([^"]*)"', disp)
        part = {"name": name.group(1) if name else None,
                "filename": filename.group(1) if filename else None,
                "content_type": headers.get("content-type"),
                "size": len(data)}
        if len(data) <= BODY_LOG_CAP:
            part["data_b64"] = base64.b64encode(data).decode("ascii")
        parts.append(part)
    return parts


def parse_range(header, size):
    """List of (start, end_inclusive), [] when unsatisfiable, None to ignore the header."""
    if not header:
        return None
    unit, sep, specs = header.partition("=")
    if not sep or unit.strip().lower() != "bytes":
        return None
    ranges = []
    for spec in specs.split(","):
        spec = spec.strip()
        m = re.fullmatch(r"(\d*)-(\d*)", spec)
        if not m or (m.group(1) == "" and m.group(2) == ""):
            return None
        if m.group(1) == "":
            n = int(m.group(2))
            if n == 0 or size == 0:
                continue
            ranges.append((max(0, size - n), size - 1))
        else:
            start = int(m.group(1))
            end = int(m.group(2)) if m.group(2) != "" else size - 1
            if m.group(2) != "" and end < start:
                return None
            if start >= size:
                continue
            ranges.append((start, min(end, size - 1)))
    return ranges


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VelmoroServiceStandIn/1.0"

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        with self.server.state.lock:
            self.server.state.conn_seq += 1
            self.conn_id = self.server.state.conn_seq

    # ---- request plumbing -------------------------------------------------

    def read_body(self):
        te = self.headers.get("Transfer-Encoding", "")
        if "chunked" in te.lower():
            data = bytearray()
            while True:
                line = self.rfile.readline()
                if not line:
                    break
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                data += self.rfile.read(size)
                self.rfile.readline()
            return bytes(data)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def handle_any(self):
        state = self.server.state
        url = urllib.parse.urlsplit(self.path)
        path, query = url.path, url.query
        body = self.read_body() if self.command not in ("GET", "HEAD") or \
            self.headers.get("Content-Length") or self.headers.get("Transfer-Encoding") else b""
        if path.startswith(CONTROL_PREFIX):
            return self.control(path[len(CONTROL_PREFIX):], query, body)

        record = {"event": "request", "t": now_ms(), "conn": self.conn_id,
                  "scheme": self.server.scheme, "method": self.command, "target": self.path, "path": path,
                  "query": query, "headers": [[k, v] for k, v in self.headers.items()],
                  "range": self.headers.get("Range"), "body_size": len(body)}
        ctype = self.headers.get("Content-Type", "")
        if ctype.lower().startswith("multipart/"):
            record["parts"] = parse_multipart(ctype, body)
        if len(body) <= BODY_LOG_CAP:
            try:
                record["body"] = body.decode("utf-8")
            except UnicodeDecodeError:
                record["body_b64"] = base64.b64encode(body).decode("ascii")
        seq = state.begin(record, path)
        self.sent = 0
        self.status = 0
        outcome = "ok"
        try:
            try:
                fault = state.take_fault(path, query)
            except ValueError as e:
                # A mistyped fault must not pass for a fault the client met.
                self.respond(400, {"Content-Type": "text/plain"},
                             BytesSource(f"bad fault spec: {e}\n".encode()), None, False)
                return
            self.dispatch(path, query, body, fault)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, TimeoutError):
            outcome = "client_closed"
            self.close_connection = True
        except DroppedConnection:
            outcome = "dropped"
            self.close_connection = True
        finally:
            state.end(seq, path, self.status, self.sent, outcome)

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_OPTIONS = do_PATCH = handle_any

    def base_url(self):
        host = "localhost" if self.server.scheme == "https" else "127.0.0.1"
        return f"{self.server.scheme}://{host}:{self.server.server_address[1]}"

    # ---- routing ------------------------------------------------------------

    def dispatch(self, path, query, body, fault):
        if fault and fault.has("delay"):
            time.sleep(fault.num("delay") / 1000.0)
        if fault and fault.has("hold"):
            # Kept back until the test changes or clears the path's fault, at most MS ms.
            state = self.server.state
            with state.fault_changed:
                state.fault_changed.wait_for(lambda: state.faults.get(path) is not fault,
                                             fault.num("hold") / 1000.0)
        if fault and fault.has("status"):
            code = fault.num("status", 500)
            return self.respond(code, {"Content-Type": "text/plain"},
                                BytesSource(f"status {code}\n".encode()), fault, allow_range=False)
        if fault and (fault.has("redirect") or fault.has("redirect-nolength")):
            target = fault.arg("redirect") or fault.arg("redirect-nolength")
            return self.redirect(target, with_length=fault.has("redirect"))

        state = self.server.state
        if path == "/echo":
            echo = {"method": self.command, "path": path, "query": query,
                    "headers": [[k, v] for k, v in self.headers.items()],
                    "body": body.decode("utf-8", errors="replace")}
            return self.respond(200, {"Content-Type": "application/json"},
                                BytesSource(json.dumps(echo).encode()), fault, allow_range=False)
        if path.startswith(GEN_PREFIX) and self.command in ("GET", "HEAD"):
            try:
                size = int(path[len(GEN_PREFIX):].split("/")[0])
            except ValueError:
                return self.not_found()
            return self.respond(200, {"Content-Type": "application/octet-stream"},
                                GenSource(size), fault, allow_range=True)
        if path.startswith(FILES_PREFIX) and self.command in ("GET", "HEAD"):
            full = self.safe_file(path[len(FILES_PREFIX):])
            if not full:
                return self.not_found()
            return self.respond(200, {"Content-Type": "application/octet-stream"},
                                FileSource(full), fault, allow_range=True)
        with state.lock:
            route = state.routes.get(path)
        if route is not None:
            data = route["body"]
            if isinstance(data, str):
                data = data.replace("{{base}}", self.base_url()).encode("utf-8")
            headers = {"Content-Type": route["content_type"]}
            headers.update(route.get("headers", {}))
            return self.respond(route["status"], headers, BytesSource(data),
                                fault, allow_range=False)
        return self.not_found()

    def safe_file(self, rel):
        root = self.server.state.files
        if not root:
            return None
        rel = urllib.parse.unquote(rel)
        full = os.path.realpath(os.path.join(root, rel))
        if not full.startswith(os.path.realpath(root) + os.sep) or not os.path.isfile(full):
            return None
        return full

    def not_found(self):
        self.respond(404, {"Content-Type": "text/plain"}, BytesSource(b"not found\n"), None, False)

    def redirect(self, target, with_length):
        self.status = 302
        self.send_response(302)
        self.send_header("Location", target)
        body = b"moved\n"
        # A HEAD answer never carries a body, whatever its headers say.
        send_body = self.command != "HEAD"
        if with_length:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if send_body:
                self.write_raw(body)
        else:
            # Close-delimited body: the client learns its end from the closed connection.
            self.send_header("Connection", "close")
            self.end_headers()
            if send_body:
                self.write_raw(body)
            self.close_connection = True

    # ---- control ------------------------------------------------------------

    def control(self, what, query, body):
        state = self.server.state
        try:
            req = json.loads(body) if body else {}
            if what == "log":
                with state.lock:
                    out = [dict(e, done=state.done.get(e["seq"])) for e in state.entries]
            elif what == "stats":
                with state.lock:
                    out = {p: {"requests": state.requests[p],
                               "max_in_flight": state.max_in_flight.get(p, 0),
                               "in_flight": state.in_flight.get(p, 0)} for p in state.requests}
            elif what == "fault":
                with state.lock:
                    if req.get("spec"):
                        state.faults[req["path"]] = Fault(req["spec"])
                    else:
                        state.faults.pop(req["path"], None)
                    state.fault_changed.notify_all()
                out = {"ok": True}
            elif what == "route":
                route = state._load_route({k: v for k, v in req.items() if k != "path"})
                with state.lock:
                    state.routes[req["path"]] = route
                out = {"ok": True}
            elif what == "reset":
                with state.lock:
                    if state.log_file:
                        state.log_file.seek(0)
                        state.log_file.truncate()
                    state.entries.clear()
                    state.done.clear()
                    state.requests.clear()
                    state.max_in_flight.clear()
                    state.faults.clear()
                    state.fault_changed.notify_all()
                out = {"ok": True}
            elif what.startswith("collector") and getattr(state, "collector", None):
                out = state.collector.control(what, req)
            else:
                return self.not_found()
            code = 200
        except (ValueError, KeyError, TypeError) as e:
            out, code = {"error": str(e)}, 400
        data = json.dumps(out, ensure_ascii=False).encode("utf-8")
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    # ---- response writing ----------------------------------------------------

    def respond(self, status, headers, source, fault, allow_range):
        size = source.size
        etag = source.etag
        ranges = None
        if allow_range and not (fault and fault.has("norange")) and status == 200:
            headers["Accept-Ranges"] = "bytes"
            if etag:
                headers["ETag"] = etag
            if_range = self.headers.get("If-Range")
            if not if_range or if_range == etag:
                ranges = parse_range(self.headers.get("Range"), size)
            if fault and fault.has("headetag") and self.command == "HEAD":
                headers["ETag"] = fault.arg("headetag")
        if ranges == []:
            self.status = 416
            self.send_response(416)
            self.send_header("Content-Range", f"bytes */{size}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        pieces = []  # (bytes prefix, start, end_inclusive) streamed in order
        if ranges and len(ranges) == 1:
            status = 206
            start, end = ranges[0]
            if fault and fault.has("rangeshift"):
                shift = fault.num("rangeshift")
                start, end = min(start + shift, size - 1), min(end + shift, size - 1)
            total = fault.num("rangetotal") if fault and fault.has("rangetotal") else size
            headers["Content-Range"] = f"bytes {start}-{end}/{total}"
            pieces.append((b"", start, end))
            length = end - start + 1
        elif ranges:
            status = 206
            boundary = "VELMORO_BYTERANGES"
            ctype = headers.get("Content-Type", "application/octet-stream")
            headers["Content-Type"] = f"multipart/byteranges; boundary={boundary}"
            length = 0
            for start, end in ranges:
                head = (f"\r\n--{boundary}\r\nContent-Type: {ctype}\r\n"
                        f"Content-Range: bytes {start}-{end}/{size}\r\n\r\n").encode()
                pieces.append((head, start, end))
                length += len(head) + end - start + 1
            tail = f"\r\n--{boundary}--\r\n".encode()
            pieces.append((tail, 0, -1))
            length += len(tail)
        else:
            pieces.append((b"", 0, size - 1))
            length = size

        chunked = bool(fault and fault.has("chunked"))
        nolength = bool(fault and fault.has("nolength"))
        self.status = status
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif nolength:
            self.send_header("Connection", "close")
            self.close_connection = True
        elif self.command == "HEAD" and fault and fault.has("headlength"):
            self.send_header("Content-Length", str(fault.num("headlength")))
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        if self.command == "HEAD":
            return

        limit = None
        kill = None
        if fault:
            for name in ("drop", "stall"):
                if fault.has(name):
                    limit, kill = fault.num(name, 0), name
                    break
        rate = fault.num("slow") if fault and fault.has("slow") else 0
        for prefix, start, end in pieces:
            if prefix:
                self.send_body(prefix, chunked, rate, limit, kill)
            pos = start
            while pos <= end:
                n = min(64 * 1024, end - pos + 1)
                self.send_body(source.read(pos, n), chunked, rate, limit, kill)
                pos += n
        if kill:
            self.kill_connection(kill)
        if chunked:
            self.write_raw(b"0\r\n\r\n")

    def send_body(self, data, chunked, rate, limit, kill):
        if limit is not None and self.sent + len(data) >= limit:
            data = data[:max(0, limit - self.sent)]
            self.send_piece(data, chunked, rate)
            self.kill_connection(kill)
        self.send_piece(data, chunked, rate)

    def send_piece(self, data, chunked, rate):
        if not data:
            return
        if rate > 0:
            step = max(1, rate // 10)
            for i in range(0, len(data), step):
                self.send_piece(data[i:i + step], chunked, 0)
                time.sleep(len(data[i:i + step]) / rate)
            return
        if chunked:
            self.write_raw(f"{len(data):x}\r\n".encode() + data + b"\r\n")
        else:
            self.write_raw(data)
        self.sent += len(data)

    def write_raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def kill_connection(self, kind):
        self.wfile.flush()
        sock = self.connection
        if kind == "stall":
            # Hold the connection without sending until the client gives up.
            deadline = time.monotonic() + self.server.state.stall_max
            while time.monotonic() < deadline:
                r, _, _ = select.select([sock], [], [], 0.2)
                if r:
                    try:
                        if not sock.recv(4096):
                            break
                    except (OSError, ssl.SSLError):
                        break
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        raise DroppedConnection()


class DroppedConnection(Exception):
    pass


class BytesSource:
    def __init__(self, data):
        self.data = data
        self.size = len(data)
        self.etag = None

    def read(self, pos, n):
        return self.data[pos:pos + n]


class GenSource:
    def __init__(self, size):
        self.size = size
        self.etag = f'"gen-{size}"'

    def read(self, pos, n):
        return gen_slice(pos, n)


class FileSource:
    def __init__(self, path):
        st = os.stat(path)
        self.path = path
        self.size = st.st_size
        self.etag = f'"{st.st_size:x}-{st.st_mtime_ns:x}"'

    def read(self, pos, n):
        with open(self.path, "rb") as f:
            f.seek(pos)
            return f.read(n)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, addr, state, scheme, tls_context=None):
        self.state = state
        self.scheme = scheme
        self.tls_context = tls_context
        super().__init__(addr, Handler)

    def get_request(self):
        sock, addr = super().get_request()
        if self.tls_context:
            # The handshake runs on the request's own thread, so a client that
            # never completes it cannot block the accept loop.
            sock = self.tls_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, (OSError, ssl.SSLError, DroppedConnection)):
            return
        super().handle_error(request, client_address)


def make_tls(tls_dir):
    """A throw-away CA and a server certificate for localhost/127.0.0.1, made once per folder."""
    os.makedirs(tls_dir, exist_ok=True)
    ca, ca_key = os.path.join(tls_dir, "ca.pem"), os.path.join(tls_dir, "ca.key")
    cert, key = os.path.join(tls_dir, "server.pem"), os.path.join(tls_dir, "server.key")
    if all(os.path.exists(p) for p in (ca, cert, key)):
        return cert, key
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "30",
        "-subj", "/CN=Velmoro Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    csr = os.path.join(tls_dir, "server.csr")
    run("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    ext = os.path.join(tls_dir, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "30", "-extfile", ext)
    return cert, key


def start_collector(args, state):
    import report_collector
    key_file = args.collector_key_file or os.path.join(
        os.path.dirname(os.path.abspath(args.ready_file or "x")), "collector_public.pem")
    state.collector = report_collector.Collector(args.host, args.collector_port, args.collector_log,
                                                 key_file, args.stall_max, args.collector_fault)
    state.collector.start()
    return {"collector_port": state.collector.port, "collector_key_file": state.collector.key_file,
            "collector_public_pem": state.collector.public_pem}


class UsageParser(argparse.ArgumentParser):
    """A usage error exits 64 (EX_USAGE), the code every tool of the project gives it."""

    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(64, f"{self.prog}: error: {message}\n")


def port(text):
    """An argparse type: a TCP port, 0 for a free one."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port: {text!r}")
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"a port is 0 to 65535, not {value}")
    return value


def main():
    p = UsageParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=port, default=0, help="HTTP port, 0 picks a free one")
    p.add_argument("--https-port", type=port, default=0, help="HTTPS port (with --tls-dir), 0 picks a free one")
    p.add_argument("--tls-dir", help="folder with (or for) ca.pem, server.pem, server.key; enables HTTPS")
    p.add_argument("--files", help="folder served under /files/")
    p.add_argument("--fixtures", default=os.path.join(HERE, "fixtures"))
    p.add_argument("--fault", action="append", help="PATH=SPEC, e.g. /files/a.bin=drop:1000,times:1")
    p.add_argument("--log", help="request log, one JSON object a line")
    p.add_argument("--ready-file", help="written (atomically) with the ports once listening")
    p.add_argument("--stall-max", type=float, default=600.0, help="longest a 'stall' holds a connection, s")
    p.add_argument("--collector-port", type=port, help="event collector port, 0 picks a free one; off when absent")
    p.add_argument("--collector-log", help="collector log, one JSON object a line (events and exchanges)")
    p.add_argument("--collector-key-file", help="where the collector's RSA public key (PEM) is written")
    p.add_argument("--collector-fault", default="", help="initial collector fault, e.g. result:-1,times:2")
    args = p.parse_args()

    state = State(args)
    servers = [Server((args.host, args.port), state, "http")]
    ready = {"pid": os.getpid(), "http_port": servers[0].server_address[1]}
    if args.tls_dir:
        cert, key = make_tls(args.tls_dir)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        servers.append(Server((args.host, args.https_port), state, "https", ctx))
        ready["https_port"] = servers[1].server_address[1]
        ready["ca_file"] = os.path.join(os.path.abspath(args.tls_dir), "ca.pem")

    if args.collector_port is not None:
        ready.update(start_collector(args, state))

    for s in servers:
        threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()

    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(ready, f)
        os.replace(tmp, args.ready_file)
    print("READY " + json.dumps(ready), flush=True)

    stop = threading.Event()
    # A stop signal found ignored (SIGINT for a background job of a non-interactive shell) stays
    # ignored: whoever started the stand-in so meant it to outlive that signal.
    for sig in (signal.SIGTERM, signal.SIGINT):
        if signal.getsignal(sig) != signal.SIG_IGN:
            signal.signal(sig, lambda *_: stop.set())
    parent = os.getppid()
    # Leave with the test that started us, even when it dies without stopping us.
    while not stop.wait(0.5):
        if os.getppid() != parent:
            break
    os._exit(0)


if __name__ == "__main__":
    main()
