#!/usr/bin/env python3
"""usage: faulty_server.py [-p WORK] -c CONF     (BENCH_SERVER_FAULT=truncate|corrupt|stall)
       faulty_server.py -h | --help

A stand-in for nginx that serves every file wrong, for the benchmarks' failure cases.

Started as the benchmarks start nginx (`nginx -p WORK -c CONF`, found first on PATH), it
serves CONF's root on CONF's listen address as nginx would, ranges included, with the fault
BENCH_SERVER_FAULT names:
  truncate (the default)  every file ends at its middle: an answer's head announces the whole
                          length, its body stops where the file is cut (a range past the cut
                          gets no byte at all), and the connection closes there;
  corrupt                 every file whole, its first byte inverted;
  stall                   as truncate, but the connection then stays open and silent, as a
                          server that hangs half-way: only a client that bounds its wait ends.
Every client of a benchmark then fails, and the benchmark must say so.

A usage error (no CONF, one without its listen address or root, an unknown fault) exits 64."""
import http.server
import os
import re
import sys


USAGE_ERROR = 64


def usage_error(message):
    print(f"faulty_server.py: {message}\n{__doc__.split(chr(10) * 2)[0]}", file=sys.stderr)
    sys.exit(USAGE_ERROR)


def main(argv):
    if "-h" in argv or "--help" in argv:
        print(__doc__)
        return
    if "-c" not in argv or argv.index("-c") + 1 >= len(argv):
        usage_error("no configuration (-c CONF)")
    conf = argv[argv.index("-c") + 1]
    try:
        with open(conf) as f:
            text = f.read()
    except OSError as e:
        usage_error(f"cannot read {conf}: {e.strerror}")
    listen = re.search(r"listen\s+([0-9.]+):([0-9]+);", text)
    root = re.search(r"\broot\s+([^;]+);", text)
    if not listen or not root:
        usage_error(f"{conf} names no listen address and root")
    host, port = listen.groups()
    root = root.group(1).strip()
    fault = os.environ.get("BENCH_SERVER_FAULT", "truncate")
    if fault not in ("truncate", "corrupt", "stall"):
        usage_error(f"no fault {fault!r}")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, body):
            path = os.path.join(root, self.path.split("?")[0].lstrip("/"))
            if not os.path.isfile(path):
                self.send_error(404)
                return
            size = os.path.getsize(path)
            first, last = 0, size - 1
            m = re.fullmatch(r"bytes=([0-9]+)-([0-9]*)", self.headers.get("Range", ""))
            if m:
                first = int(m.group(1))
                last = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
            else:
                self.send_response(200)
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Content-Length", str(last - first + 1))
            self.send_header("Connection", "close")
            self.end_headers()
            if body:
                # Truncated, the bytes stop at the file's middle: a range past it gets its head alone.
                end = min(last + 1, size // 2) if fault in ("truncate", "stall") else last + 1
                with open(path, "rb") as f:
                    f.seek(first)
                    data = bytearray(f.read(max(0, end - first)))
                if fault == "corrupt" and first == 0 and data:
                    data[0] ^= 0xFF
                self.wfile.write(data)
                if fault == "stall":
                    self.wfile.flush()
                    # Silent until the client gives up (its end of the connection closes) or
                    # the server is stopped.
                    while self.rfile.read(1):
                        pass
            self.close_connection = True

        def do_GET(self):
            self.answer(True)

        def do_HEAD(self):
            self.answer(False)

    server = http.server.ThreadingHTTPServer((host, int(port)), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv[1:])
