#!/usr/bin/env python3
"""Download throughput and peak memory of tessera against curl and aria2c.

Serves one file (1 GiB by default) from a private nginx on loopback and fetches it with
tessera-fetch over 1, 4 and 8 connections, with curl, and with aria2c over 1, 4 and 8
connections. Each client runs as a child process; its peak resident memory comes from wait4.
Not run in CI. Needs nginx and aria2c (tools/bench/install_bench_deps.sh installs them).

usage: tools/bench/bench.py [--build-dir build] [--size-mib 1024] [--work DIR] [--keep]
"""
import argparse
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_file(path, size):
    chunk = os.urandom(16 << 20)
    left = size
    with open(path, "wb") as f:
        while left > 0:
            n = min(left, len(chunk))
            f.write(chunk[:n])
            left -= n


def md5_of(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        while True:
            b = f.read(8 << 20)
            if not b:
                return h.hexdigest()
            h.update(b)


def start_nginx(root, work, port):
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.path.exists(nginx):
        sys.exit("nginx not found: run tools/bench/install_bench_deps.sh")
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
worker_processes 2;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path {work}/body;
  proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi;
  scgi_temp_path {work}/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {root};
  }}
}}
""")
    proc = subprocess.Popen([nginx, "-p", work, "-c", conf], stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.1):
                return proc
        except OSError:
            time.sleep(0.05)
    proc.kill()
    sys.exit("nginx did not start; see " + os.path.join(work, "nginx-error.log"))


def vm_hwm_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_measured(argv):
    """Runs argv; returns (seconds, peak RSS in MiB, exit code).

    The peak is the child's own high-water mark, read while it runs (wait4's ru_maxrss would
    also count this Python process, whose memory the child starts from)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    peak = 0
    while proc.poll() is None:
        peak = max(peak, vm_hwm_kib(proc.pid))
        time.sleep(0.01)
    seconds = time.monotonic() - start
    return seconds, peak / 1024.0, proc.returncode


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default="build")
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--work", default=None, help="folder for the served file and downloads (default: a temp folder)")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()

    fetch = os.path.abspath(os.path.join(args.build_dir, "tessera-fetch"))
    if not os.path.exists(fetch):
        sys.exit(f"{fetch} not found: build the tree first")
    work = args.work or tempfile.mkdtemp(prefix="tessera-bench-")
    root = os.path.join(work, "www")
    out = os.path.join(work, "out")
    os.makedirs(root, exist_ok=True)
    os.makedirs(out, exist_ok=True)
    # nginx's workers may run as another user: they must be able to reach the file.
    for d in (work, root):
        os.chmod(d, 0o755)
    size = args.size_mib << 20
    src = os.path.join(root, "big.bin")
    if not os.path.exists(src) or os.path.getsize(src) != size:
        print(f"making a {args.size_mib} MiB file ...", flush=True)
        make_file(src, size)
    expected = md5_of(src)

    port = free_port()
    nginx = start_nginx(root, work, port)
    url = f"http://127.0.0.1:{port}/big.bin"
    curl = shutil.which("curl")
    aria2c = shutil.which("aria2c")
    runs = [(f"tessera x{n}", [fetch, url, os.path.join(out, "t.bin"), "--threads", str(n)], "t.bin") for n in (1, 4, 8)]
    if curl:
        runs.append(("curl", [curl, "-s", "-o", os.path.join(out, "c.bin"), url], "c.bin"))
    else:
        print("curl not found: skipped")
    if aria2c:
        for n in (1, 4, 8):
            runs.append((f"aria2c x{n}", [aria2c, "-q", "-x", str(n), "-s", str(n), "-k", "1M", "--file-allocation=none",
                                          "--allow-overwrite=true", "--auto-file-renaming=false", "-d", out, "-o", "a.bin", url],
                         "a.bin"))
    else:
        print("aria2c not found: skipped (tools/bench/install_bench_deps.sh)")

    print(f"{'client':<12} {'seconds':>8} {'MiB/s':>9} {'peak RSS MiB':>13}  result")
    try:
        for name, argv, file_name in runs:
            target = os.path.join(out, file_name)
            for leftover in (target, target + ".tessera", target + ".tesindex", target + ".aria2"):
                if os.path.exists(leftover):
                    os.remove(leftover)
            # Write back what earlier steps left dirty so no run pays for another's bytes.
            os.sync()
            seconds, rss, code = run_measured(argv)
            ok = code == 0 and os.path.exists(target) and md5_of(target) == expected
            print(f"{name:<12} {seconds:8.2f} {size / (1 << 20) / seconds:9.1f} {rss:13.1f}  "
                  f"{'ok' if ok else f'FAILED (exit {code})'}", flush=True)
            if os.path.exists(target):
                os.remove(target)
    finally:
        nginx.terminate()
        nginx.wait()
        if not args.keep and not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
