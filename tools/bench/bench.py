#!/usr/bin/env python3
"""Download throughput and peak memory of tessera against curl and aria2c.

Serves one file (1 GiB by default) from a private nginx on loopback and fetches it with
tessera-fetch over 1 and 8 connections, with curl (one connection), with 8 curl processes
fetching one range each (the parts joined afterwards, the join included in the time), and
with aria2c over 8 connections. The source file and every target live on tmpfs (/dev/shm):
aria2c syncs its file and a disk would charge it for that alone.

The clients take turns, round after round, so a change in the machine's load spreads over
all of them; the table gives the median and the minimum of each. Peak memory is each
client's own maximum resident set as /usr/bin/time reads it from wait4 (a child forked from
this script would inherit the script's own high-water mark); for the 8 curl processes it is
their sum. CPU is user + system time from the same source (for the 8 curl ranges: the eight
processes plus the join, which runs in this script); on a busy machine it moves less than the
elapsed time and is the better signal for comparing tessera x8 with tessera x1. Every download is compared with the source byte for byte. Ends with the ratios
against the goals. Also times the MD5 of the source with tessera's hash routine and with
`openssl md5`.

With --raw, two more rows: "raw x1" and "raw x8", this script's own minimal fetcher (one
thread, plain sockets, one range per connection, each ready socket drained into one 512 KiB
buffer and written from it with pwrite: no HTTP library, no copy in user space). It is the
floor of any design that receives on one thread, for telling what tessera spends on top of
the system's own work.

No client waits for ever on a server that goes silent: tessera-fetch and curl give up on a
connection that receives nothing for --stall-seconds, aria2c on one silent for as long
(--timeout, its own retries left as they are), and any run past --timeout is killed with
every process it started; such a run fails its row. A ratio whose divisor reads zero (a CPU
time below /usr/bin/time's 10 ms step) shows "-".

SIGINT, SIGTERM and SIGHUP end a run whole: every process group it started (nginx, the client
running) is killed, its work folder is removed, and it dies of the signal ("bench.py: stopped by
SIGTERM" on stderr). A signal found ignored stays ignored (nohup's SIGHUP, the SIGINT of a
background job).

A server that ends before its stop (nginx crashed, killed) is a fault: the runs after it are
not made and fail their rows, one line names it, and the table still prints (exit 1).

Its quick form (tools/bench/quick.py) runs with the tests. Needs nginx, aria2c, curl and GNU
time, which scripts/setup installs.
Build tessera-fetch and tessera-md5 in release mode first, e.g.
  cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build-rel -j3 --target tessera-fetch tessera-md5

usage: tools/bench/bench.py [-h] [--build-dir build-rel] [--size-mib 1024] [--rounds 9] [--work DIR] [--keep] [--raw]
                           [--stall-seconds 30] [--timeout 600]
"""
import argparse
import os
import resource
import select
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from urllib.parse import urlsplit

GOAL_VS_ARIA2 = 1.25       # tessera x8 throughput / aria2c x8
GOAL_VS_CURL_PARTS = 1.0   # tessera x8 throughput / 8 parallel curl ranges
GOAL_VS_CURL = 0.90        # tessera x1 throughput / curl
GOAL_PEAK_MIB = 32.0       # tessera x8 peak resident memory
GOAL_MD5 = 1.10            # tessera MD5 time / openssl md5 time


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


def same_file(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


# The signals that end a run: an interrupt, a kill or a time limit, a closed terminal.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Stopped(BaseException):
    """Raised in the main thread by a stop signal, so every `finally` on the way out runs."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


# What a stop must undo besides the `finally` blocks: the process groups the bench leads (pid ->
# Popen), and the folders it made and would remove at its end.
_groups = {}
_folders = []


_hold = 0        # held_stop blocks open
_pending = None  # a stop signal that came during one


class held_stop:
    """Holds a stop off for a few statements that must not be cut in two (a child started but
    not yet recorded, a group reaped but still recorded); it is acted on when the last hold ends.
    Held in Python, not with the signal mask, which the children started meanwhile would inherit."""

    def __enter__(self):
        global _hold
        _hold += 1

    def __exit__(self, kind, *_):
        global _hold, _pending
        _hold -= 1
        if not _hold and _pending is not None and kind is None:
            signum, _pending = _pending, None
            raise Stopped(signum)


def start_group(argv, **kwargs):
    """Starts argv as the leader of a process group of its own, recorded until end_group() or a
    stop ends it with everything it started."""
    with held_stop():
        proc = subprocess.Popen(argv, start_new_session=True, **kwargs)
        _groups[proc.pid] = proc
    return proc


def own_folder(path):
    """Records a folder the run removes at its end, for a stop to remove too."""
    _folders.append(path)
    return path


def keep_folder(path):
    """The folder stays after all: a stop no longer removes it."""
    with held_stop():
        if path in _folders:
            _folders.remove(path)


def make_folder(**kwargs):
    """tempfile.mkdtemp, recorded as the run's own folder before a stop can come between."""
    with held_stop():
        return own_folder(tempfile.mkdtemp(**kwargs))


def remove_folder(path):
    shutil.rmtree(path, ignore_errors=True)
    keep_folder(path)


def _on_stop(signum, _frame):
    global _pending
    # One stop: a second signal must not cut the first one's cleanup short.
    for sig in STOP_SIGNALS:
        signal.signal(sig, signal.SIG_IGN)
    if _hold:
        _pending = signum
        return
    raise Stopped(signum)


def end_everything():
    """Kills every process group the run still leads and removes its folders: groups first, so
    that nothing writes into a folder being removed."""
    for pid, proc in list(_groups.items()):
        # A leader already reaped holds its number no more: the group may be someone else's.
        if proc.returncode is None:
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        proc.wait()
    _groups.clear()
    for path in _folders:
        shutil.rmtree(path, ignore_errors=True)
    _folders.clear()


def run_stoppable(main, name):
    """Runs main() so that SIGINT, SIGTERM and SIGHUP end the run as one: the `finally` blocks
    run, every process group the run leads is killed, its folders are removed, and the process
    dies of the signal, so that its caller sees the stop for what it was. A signal found ignored
    stays ignored, as the shell means it (nohup's SIGHUP, a background job's SIGINT)."""
    for sig in STOP_SIGNALS:
        if signal.getsignal(sig) != signal.SIG_IGN:
            signal.signal(sig, _on_stop)
    signum = None
    try:
        main()
    except Stopped as stop:
        signum = stop.signum
    finally:
        # Whatever ends the run (an error too), none of its processes outlives it.
        for sig in STOP_SIGNALS:
            signal.signal(sig, signal.SIG_IGN)
        end_everything()
        # A stop that came while an error was on its way out is still a stop.
        signum = signum if signum is not None else _pending
        if signum is not None:
            die_of(signum, name)


def die_of(signum, name):
    try:
        print(f"\n{name}: stopped by {signal.Signals(signum).name}", file=sys.stderr, flush=True)
        sys.stdout.flush()
    except OSError:
        pass  # a closed terminal: the signal still says it
    signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])
    os.kill(os.getpid(), signum)
    os._exit(128 + signum)


def listening_sockets(port):
    """The inodes of the TCP sockets listening on loopback (or every address) at `port`."""
    found = set()
    try:
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                fields = line.split()
                address, state, inode = fields[1], fields[3], fields[9]
                host, hex_port = address.split(":")
                if state == "0A" and int(hex_port, 16) == port and host in ("0100007F", "00000000"):
                    found.add(inode)
    except (OSError, IndexError, ValueError, StopIteration):
        pass
    return found


def group_holds_socket(group, inodes):
    """Whether a process of the process group `group` holds one of the sockets `inodes` names
    (its leader unreaped, the group's number is still its own)."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[2]) != group:
                    continue
            fds = os.listdir(f"/proc/{pid}/fd")
        except (OSError, IndexError, ValueError):
            continue
        for fd in fds:
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:[") and link[8:-1] in inodes:
                return True
    return False


# How often a server is started again on another port when its own could not be bound: the
# port free_port() found may be taken by another program before the server binds it.
SERVER_PORT_TRIES = 5
# How long a server may take to listen: python's start-up alone takes seconds on a loaded machine.
SERVER_START_SECONDS = 30.0


def start_nginx(root, work):
    """Starts nginx serving root on a free loopback port: (process, port). The port counts as
    served only once the listening socket there is nginx's own, not another program's that took
    the port first (nginx then ends, and starts again on another port)."""
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.path.exists(nginx):
        sys.exit("nginx not found: run scripts/setup")
    conf = os.path.join(work, "nginx.conf")
    for _ in range(SERVER_PORT_TRIES):
        port = free_port()
        with open(conf, "w") as f:
            f.write(f"""
worker_processes 4;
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
        # A group of its own: its workers go with it, and none holds the caller's output.
        proc = start_group([nginx, "-p", work, "-c", conf], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + SERVER_START_SECONDS
        # Its leader unreaped, the group's number is still nginx's: its socket is looked for there.
        while ended_code(proc) is None and time.monotonic() < deadline:
            inodes = listening_sockets(port)
            if inodes and group_holds_socket(proc.pid, inodes):
                return proc, port
            time.sleep(0.05)
        code = ended_code(proc)
        end_group(proc)
        if code is None:
            break  # running, but not listening: no other port would help
    # The log goes with the work folder: what it says is told now.
    said = log_tail(os.path.join(work, "nginx-error.log"))
    sys.exit("nginx did not start; " + ("its error log ends:\n" + said if said else "its error log is empty"))


def log_tail(path, lines=10):
    """The last lines of a log, without the final newline; empty when it has none or is not there."""
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:]).rstrip("\n")
    except OSError:
        return ""


def ended_code(proc):
    """The exit code of a process of ours that has ended (negative: the signal that ended it),
    without reaping it, so that its number still holds its group; None while it runs."""
    if proc.returncode is not None:
        return proc.returncode
    try:
        info = os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    except ChildProcessError:
        return proc.wait()  # reaped behind Popen's back: ended, its code lost
    if info is None:
        return None
    return -info.si_status if info.si_code in (os.CLD_KILLED, os.CLD_DUMPED) else info.si_status


def signal_leader(proc, signum):
    """Sends signum to proc unless it was reaped (its number may be another's by now). Unlike
    Popen.send_signal it never reaps: an exited leader keeps its group's number for end_group."""
    if proc.returncode is None:
        try:
            os.kill(proc.pid, signum)
        except ProcessLookupError:
            pass


def wait_ended(proc, timeout):
    """Waits up to `timeout` seconds (None: no bound) for proc to end, without reaping it;
    whether it ended."""
    if proc.returncode is not None:
        return True
    try:
        fd = os.pidfd_open(proc.pid)
    except ProcessLookupError:
        proc.wait()  # reaped behind Popen's back
        return True
    try:
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        return bool(poller.poll(None if timeout is None else max(0.0, timeout) * 1000))
    finally:
        os.close(fd)


def stop_server(proc, grace=10.0):
    """Asks a server to end (SIGTERM), waits up to `grace` seconds, then ends its group. Returns
    the server's exit code when it had ended by itself before the stop, else None."""
    code = ended_code(proc)
    if code is None:
        signal_leader(proc, signal.SIGTERM)
    wait_bounded([proc], time.monotonic() + grace)
    return code


def server_end(name, proc, ended=None):
    """Words for a server that ended by itself (ended: its exit code, as stop_server returns
    it; read now when not given), or None while it runs."""
    code = ended_code(proc) if ended is None else ended
    if code is None:
        return None
    how = f"killed by {signal.Signals(-code).name}" if code < 0 and -code in signal.valid_signals() else f"exit {code}"
    return f"{name} (pid {proc.pid}) ended before its stop ({how})"


# What GNU time writes for read_usage(): the child's own peak RSS (KiB), user and system seconds.
USAGE_FORMAT = "%M %U %S"


def gnu_time():
    """GNU time, first on PATH as nginx is (a test puts a stand-in there), else /usr/bin/time."""
    return shutil.which("time") or "/usr/bin/time"


def timed(argv, usage_file):
    """Starts argv under /usr/bin/time, which writes the child's usage to usage_file, as the
    leader of a process group of its own, so that end_group() ends it with all it started."""
    return start_group([gnu_time(), "-f", USAGE_FORMAT, "-o", usage_file, *argv],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def end_group(proc):
    """Kills the process group proc leads, and reaps proc; nothing for one already ended (its
    number may be another group's by now)."""
    with held_stop():
        if _groups.get(proc.pid) is not proc:
            return
        # A leader already reaped holds its number no more: the group is someone else's, or none.
        if proc.returncode is None:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        proc.wait()
        _groups.pop(proc.pid, None)


def wait_bounded(procs, deadline):
    """Waits for every process until the monotonic deadline (None: no bound); past it, those
    still running are killed with their process groups. Returns, for each, its exit code or None
    when it was killed. Each wait ends when its process does (Popen.wait with a timeout polls, up
    to 50 ms late), and its group is ended while the exited leader still holds the group's
    number, so what it left there goes with it and no other group is hit. A stop that comes
    meanwhile ends every group of procs before it goes on."""
    codes = []
    try:
        for proc in procs:
            # One already reaped (Popen.poll, a wait elsewhere) has ended.
            ended = wait_ended(proc, None if deadline is None else deadline - time.monotonic())
            end_group(proc)
            codes.append(proc.returncode if ended else None)
    except BaseException:
        for proc in procs:
            end_group(proc)
        raise
    return codes


def failure_of(codes, bound):
    """What went wrong in a run, from its processes' exit codes; None when nothing did."""
    if any(c is None for c in codes):
        return f"killed after {bound:g} s"
    bad = sorted({c for c in codes if c != 0})
    return f"exit {', '.join(map(str, bad))}" if bad else None


def ratio(numerator, denominator):
    """numerator / denominator, or None when the divisor reads zero or either is not a number:
    CPU times come in 10 ms steps, and a short run reads 0.00."""
    if numerator != numerator or denominator != denominator or denominator <= 0:
        return None
    return numerator / denominator


def read_usage(usage_file):
    """(peak MiB, CPU seconds) from a file /usr/bin/time wrote in USAGE_FORMAT; NaN when it has none."""
    try:
        with open(usage_file) as f:
            kib, user, system = f.read().split()[-3:]
            return int(kib) / 1024.0, float(user) + float(system)
    except (OSError, ValueError):
        return float("nan"), float("nan")


def own_cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def run_single(argv, work, bound):
    """Returns (seconds, peak MiB, CPU seconds, failure or None); a run past `bound` seconds is
    killed with everything it started."""
    usage_file = os.path.join(work, "usage.txt")
    if os.path.exists(usage_file):
        os.remove(usage_file)
    start = time.monotonic()
    proc = timed(argv, usage_file)
    codes = wait_bounded([proc], start + bound)
    seconds = time.monotonic() - start
    peak, cpu = read_usage(usage_file)
    return seconds, peak, cpu, failure_of(codes, bound)


def raw_fetch(url, target, connections, size):
    """The one-thread floor: `connections` ranges over plain sockets, every ready socket read
    until it is empty, every read written at its offset straight from the receive buffer."""
    u = urlsplit(url)
    step = (size + connections - 1) // connections
    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    buf = bytearray(512 * 1024)
    view = memoryview(buf)
    sel = selectors.DefaultSelector()
    for i in range(connections):
        first, last = i * step, min(size, (i + 1) * step) - 1
        if first > last:
            continue
        s = socket.create_connection((u.hostname, u.port or 80))
        s.sendall(f"GET {u.path} HTTP/1.1\r\nHost: {u.netloc}\r\nRange: bytes={first}-{last}\r\n"
                  f"Connection: close\r\n\r\n".encode())
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, {"next": first, "last": last, "head": b""})
    open_sockets = len(sel.get_map())
    while open_sockets:
        for key, _ in sel.select():
            s, st = key.fileobj, key.data
            while True:
                try:
                    n = s.recv_into(buf)
                except BlockingIOError:
                    break
                if n == 0:
                    sys.exit(f"connection closed at {st['next']}, range ends at {st['last']}")
                data = view[:n]
                if st["head"] is not None:
                    head = st["head"] + bytes(data)
                    end = head.find(b"\r\n\r\n")
                    if end < 0:
                        st["head"] = head
                        continue
                    if head.split(b" ", 2)[1] != b"206":
                        sys.exit("not a partial answer: " + head[:40].decode(errors="replace"))
                    st["head"] = None
                    data = head[end + 4:]
                if st["next"] + len(data) > st["last"] + 1:
                    sys.exit("more bytes than the range")
                if len(data):
                    os.pwrite(fd, data, st["next"])
                    st["next"] += len(data)
                if st["next"] > st["last"]:
                    sel.unregister(s)
                    s.close()
                    open_sockets -= 1
                    break
    os.close(fd)


def run_curl_parts(curl, url, size, parts, out_dir, target, bound):
    """8 curl processes, one range each (curl[0] with the options curl[1:]), then the parts
    joined into target."""
    step = (size + parts - 1) // parts
    start = time.monotonic()
    procs = []
    for i in range(parts):
        a, b = i * step, min(size, (i + 1) * step) - 1
        part = os.path.join(out_dir, f"part{i}")
        procs.append((timed([*curl, "-r", f"{a}-{b}", "-o", part, url], part + ".peak"), part))
    failure = failure_of(wait_bounded([p for p, _ in procs], start + bound), bound)
    ok = failure is None
    join_cpu = own_cpu()
    # A part a failed curl left short or never wrote is no part: the run failed, nothing is joined.
    if ok:
        with open(target, "wb") as out:
            for _, part in procs:
                with open(part, "rb") as src:
                    left = os.fstat(src.fileno()).st_size
                    while left > 0:
                        n = os.copy_file_range(src.fileno(), out.fileno(), left)
                        if n <= 0:
                            break
                        left -= n
    seconds = time.monotonic() - start
    join_cpu = own_cpu() - join_cpu
    usage = [read_usage(part + ".peak") for _, part in procs]
    peak = sum(u[0] for u in usage)
    cpu = sum(u[1] for u in usage) + join_cpu
    for _, part in procs:
        for f in (part, part + ".peak"):
            if os.path.exists(f):
                os.remove(f)
    return seconds, peak, cpu, failure


def time_md5(argv, bound, work):
    out_path = os.path.join(work, "md5.txt")
    start = time.monotonic()
    with open(out_path, "w") as out:
        proc = start_group(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
    code = wait_bounded([proc], start + bound)[0]
    seconds = time.monotonic() - start
    with open(out_path) as f:
        text = f.read()
    os.remove(out_path)
    return seconds, code == 0, text


# The exit code of a usage error (an unknown option, a number that is no number), the same for
# every tool of the project.
USAGE_ERROR = 64


class UsageParser(argparse.ArgumentParser):
    """argparse, with a usage error exiting USAGE_ERROR instead of 2."""

    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(USAGE_ERROR, f"{self.prog}: error: {message}\n")


# The longest bound in seconds a command line may give: a day. Python's waits take their time
# in C ints of milliseconds, and tessera-fetch's --stall-seconds takes no more.
MAX_SECONDS = 86400


def positive(kind, most=None):
    """An argparse type: a number of `kind` above zero, and at most `most` when given (inf and
    nan are no numbers here: a run would end in a traceback at its first wait)."""
    def parse(text):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}")
        if value != value:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}")
        if not value > 0:
            raise argparse.ArgumentTypeError(f"must be above 0: {text!r}")
        if most is not None and not value <= most:
            raise argparse.ArgumentTypeError(f"must be at most {most}: {text!r}")
        return value
    parse.__name__ = kind.__name__
    return parse


def main():
    ap = UsageParser(description="Download throughput and peak memory of tessera against curl and aria2c "
                                 "(see the header of this script).")
    ap.add_argument("--build-dir", default="build-rel")
    ap.add_argument("--size-mib", type=positive(int), default=1024)
    ap.add_argument("--rounds", type=positive(int), default=9)
    ap.add_argument("--work", default=None, help="folder for the served file and downloads (default: a folder on /dev/shm)")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--raw", action="store_true", help="also time this script's one-thread raw-socket fetcher")
    ap.add_argument("--stall-seconds", type=positive(int, MAX_SECONDS), default=30,
                    help=f"a client gives up on a connection that receives nothing for this long (at most {MAX_SECONDS})")
    ap.add_argument("--timeout", type=positive(float, MAX_SECONDS), default=600.0,
                    help=f"longest one client run may take, s (at most {MAX_SECONDS}); past it the run is killed and "
                         "fails")
    # Internal: the raw fetcher in a process of its own.
    ap.add_argument("--raw-fetch", nargs=4, metavar=("URL", "TARGET", "CONNECTIONS", "SIZE"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.raw_fetch:
        url, target, connections, size = args.raw_fetch
        raw_fetch(url, target, int(connections), int(size))
        return

    fetch = os.path.abspath(os.path.join(args.build_dir, "tessera-fetch"))
    md5_tool = os.path.abspath(os.path.join(args.build_dir, "tessera-md5"))
    for tool in (fetch, md5_tool):
        if not os.path.exists(tool):
            sys.exit(f"{tool} not found: build it first (see the usage text)")
    curl, aria2c = shutil.which("curl"), shutil.which("aria2c")
    if not curl or not aria2c or not os.path.exists(gnu_time()):
        sys.exit("curl, aria2c and /usr/bin/time are needed: run scripts/setup")
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
    if args.work:
        work = args.work
    elif args.keep:
        work = tempfile.mkdtemp(prefix="tessera-bench-", dir=shm)
    else:
        work = make_folder(prefix="tessera-bench-", dir=shm)
    root = os.path.join(work, "www")
    # tessera-fetch writes only on a drive of its machine: the work folder is that machine's
    # root, and the targets lie on its C: drive.
    os.environ["VELMORO_MACHINE_ROOT"] = work
    out = os.path.join(work, "drive_c", "out")
    os.makedirs(root, exist_ok=True)
    # nginx's workers may run as another user: they must be able to reach the file.
    for d in (work, root):
        os.chmod(d, 0o755)
    size = args.size_mib << 20
    src = os.path.join(root, "big.bin")
    if not os.path.exists(src) or os.path.getsize(src) != size:
        print(f"making a {args.size_mib} MiB file ...", flush=True)
        make_file(src, size)
    # The first tool run seeds the machine; a C: folder made before it would be a machine
    # that lost its description, which the tools refuse.
    if wait_bounded([start_group([md5_tool, src], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)],
                    None)[0] != 0:
        sys.exit(f"{md5_tool} could not hash the source in its machine root {work}")
    os.makedirs(out, exist_ok=True)

    nginx, port = start_nginx(root, work)
    url = f"http://127.0.0.1:{port}/big.bin"
    target = os.path.join(out, "t.bin")
    stall, bound = str(args.stall_seconds), args.timeout
    # Below one byte a second for the stall time: a server gone silent ends the transfer.
    curl_cmd = [curl, "-s", "--speed-limit", "1", "--speed-time", stall]
    fetch_cmd = [fetch, url, target, "--stall-seconds", stall, "--threads"]
    clients = [
        ("tessera x1", lambda: run_single(fetch_cmd + ["1"], work, bound)),
        ("tessera x8", lambda: run_single(fetch_cmd + ["8"], work, bound)),
        ("curl", lambda: run_single(curl_cmd + ["-o", target, url], work, bound)),
        ("curl 8 ranges", lambda: run_curl_parts(curl_cmd, url, size, 8, out, target, bound)),
        ("aria2c x8", lambda: run_single([aria2c, "-q", "-x", "8", "-s", "8", "-k", "10M", "--file-allocation=none",
                                          "--allow-overwrite=true", "--auto-file-renaming=false", "--timeout", stall,
                                          "-d", out, "-o", "t.bin", url], work, bound)),
    ]
    if args.raw:
        me = os.path.abspath(__file__)
        for n in (1, 8):
            clients.append((f"raw x{n}", lambda n=n: run_single(
                [sys.executable, me, "--raw-fetch", url, target, str(n), str(size)], work, bound)))
    results = {name: [] for name, _ in clients}
    peaks = {name: [] for name, _ in clients}
    cpus = {name: [] for name, _ in clients}
    failures = {name: 0 for name, _ in clients}
    why = {name: [] for name, _ in clients}
    # A server that ended by itself: the runs after it are not made, each a failure of its row.
    not_made = {name: 0 for name, _ in clients}
    server_gone = None
    print(f"{args.size_mib} MiB over loopback, {args.rounds} rounds, clients alternated; load average at start "
          f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs", flush=True)
    try:
        for r in range(args.rounds):
            # Each round starts with another client, so none always runs first.
            order = clients[r % len(clients):] + clients[:r % len(clients)]
            for name, run in order:
                server_gone = server_gone or server_end("nginx", nginx)
                if server_gone:
                    failures[name] += 1
                    not_made[name] += 1
                    continue
                for leftover in (target, target + ".tessera", target + ".tesindex", target + ".aria2"):
                    if os.path.exists(leftover):
                        os.remove(leftover)
                seconds, peak, cpu, failure = run()
                if failure is None and not (os.path.exists(target) and same_file(target, src)):
                    failure = "differs from the source"
                if failure is None:
                    results[name].append(seconds)
                    peaks[name].append(peak)
                    cpus[name].append(cpu)
                else:
                    failures[name] += 1
                    if failure not in why[name]:
                        why[name].append(failure)
                if os.path.exists(target):
                    os.remove(target)
            print(f"round {r + 1}/{args.rounds} done, load average {os.getloadavg()[0]:.1f}", flush=True)

        md5_times, openssl_times = [], []
        md5_errors = []
        for _ in range(3):
            t, ok, out = time_md5([md5_tool, src], bound, work)
            ours = out.split()[0].lower() if ok and out.split() else None
            if ok:
                md5_times.append(t)
            t, ok, out = time_md5(["openssl", "md5", src], bound, work)
            theirs = out.split()[-1].lower() if ok and out.split() else None
            if ok:
                openssl_times.append(t)
            if ours is None or theirs is None or ours != theirs:
                md5_errors.append(f"tessera-md5 says {ours}, openssl md5 {theirs}")
    finally:
        ended = stop_server(nginx)
        if not args.keep and not args.work:
            remove_folder(work)
    if server_gone is None and ended is not None:
        server_gone = server_end("nginx", nginx, ended)

    print(f"load average at end {os.getloadavg()[0]:.1f}", flush=True)
    mib = size / (1 << 20)
    med = {n: statistics.median(v) for n, v in results.items() if v}
    print()
    med_cpu = {n: statistics.median(v) for n, v in cpus.items() if v}
    print(f"{'client':<14} {'median s':>9} {'min s':>7} {'MiB/s (median)':>15} {'CPU s (median)':>15} "
          f"{'peak RSS MiB (max)':>19}  runs ok/failed")
    for name, _ in clients:
        v = results[name]
        if v:
            rate = ratio(mib, med[name])
            rate = "-" if rate is None else f"{rate:.1f}"
            print(f"{name:<14} {med[name]:9.3f} {min(v):7.3f} {rate:>15} {med_cpu[name]:15.3f} "
                  f"{max(peaks[name]):19.1f}  {len(v)}/{failures[name]}")
        else:
            print(f"{name:<14} {'-':>9} {'-':>7} {'-':>15} {'-':>15} {'-':>19}  0/{failures[name]}")
    if md5_times and openssl_times:
        print(f"{'md5 tessera':<14} {statistics.median(md5_times):9.3f} {min(md5_times):7.3f}")
        print(f"{'md5 openssl':<14} {statistics.median(openssl_times):9.3f} {min(openssl_times):7.3f}")

    print()
    print("goals (median times; throughput ratios, higher is better):")

    def goal(label, value, want, higher=True):
        if value is None:
            print(f"  {label:<46} {'-':>6}  goal {'>=' if higher else '<='} {want:.2f}  (divisor read zero)")
            return
        met = value >= want if higher else value <= want
        print(f"  {label:<46} {value:6.2f}  goal {'>=' if higher else '<='} {want:.2f}  {'met' if met else 'MISSED'}")

    if "tessera x8" in med and "aria2c x8" in med:
        goal("tessera x8 vs aria2c -x8 -s8 -k10M", ratio(med["aria2c x8"], med["tessera x8"]), GOAL_VS_ARIA2)
    if "tessera x8" in med and "curl 8 ranges" in med:
        goal("tessera x8 vs 8 parallel curl ranges, joined", ratio(med["curl 8 ranges"], med["tessera x8"]),
             GOAL_VS_CURL_PARTS)
    if "tessera x1" in med and "curl" in med:
        goal("tessera x1 vs curl", ratio(med["curl"], med["tessera x1"]), GOAL_VS_CURL)
    if peaks["tessera x8"]:
        goal("tessera x8 peak RSS, MiB", max(peaks["tessera x8"]), GOAL_PEAK_MIB, higher=False)
    if md5_times and openssl_times:
        goal("tessera MD5 time / openssl md5 time",
             ratio(statistics.median(md5_times), statistics.median(openssl_times)), GOAL_MD5, higher=False)

    if "tessera x1" in med_cpu and "tessera x8" in med_cpu:
        # On an optimised build a small fetch takes less CPU than the 10 ms /usr/bin/time can show.
        cpu_ratio = ratio(med_cpu["tessera x8"], med_cpu["tessera x1"])
        shown = "     -  (x1 CPU time read 0.00)" if cpu_ratio is None else f"{cpu_ratio:6.2f}"
        print(f"  {'tessera x8 / x1 CPU time (not a goal)':<46} {shown}")

    # A goal missed is a figure; a client that failed, a download that differs from the source,
    # a usage that could not be read or hashes that disagree are faults.
    faults = []
    if server_gone:
        skipped = sum(not_made.values())
        faults.append(server_gone + (f": the {skipped} run(s) after it were not made" if skipped else ""))
    faults += [f"{name}: {n - not_made[name]} run(s) failed or differ from the source ({'; '.join(why[name])})"
               for name, n in failures.items() if n > not_made[name]]
    faults += [f"{name}: no peak memory or CPU time read" for name, v in peaks.items()
               if any(x != x for x in v + cpus[name])]
    faults += md5_errors
    if faults:
        for f in faults:
            print(f"bench.py: {f}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    run_stoppable(main, "bench.py")
