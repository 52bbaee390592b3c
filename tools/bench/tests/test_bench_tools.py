"""The benchmark tools at their edges: numbers on their command lines, a server that stalls
half-way, a CPU time that reads zero, a client or installer that hangs, a child that leaves its
process group, and a bench stopped by a signal mid-run. Each runs the real tools of the build
tree VELMORO_BUILD_DIR names."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.dirname(HERE)
sys.path.insert(0, BENCH)
import quick  # noqa: E402

BUILD = os.path.abspath(os.environ.get("VELMORO_BUILD_DIR", "build-asan"))
# Every process a test starts carries this value, so one left running is found wherever it went.
TAG_NAME = "VELMORO_BENCH_TOOLS_TEST"


def tagged_processes(tag):
    """Live processes whose environment holds TAG_NAME=tag: (pid, command line)."""
    found = []
    for pid in quick.processes_with(marker=f"{TAG_NAME}={tag}".encode()):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                found.append((pid, f.read().replace(b"\0", b" ").decode(errors="replace")))
        except OSError:
            continue
    return found


class Work(unittest.TestCase):
    """A scratch folder and a tag of the test's own; whatever still carries the tag at the end
    is a fault (and is killed, by its id)."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="bench-tools-test-")
        self.tag = f"{os.getpid()}-{time.monotonic_ns()}"
        self.env = dict(os.environ, **{TAG_NAME: self.tag})

    def tearDown(self):
        left = tagged_processes(self.tag)
        for pid, _ in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.work, ignore_errors=True)
        self.assertEqual(left, [], "processes left running")

    def run_tool(self, argv, bound, env=None):
        """Runs argv to its end within `bound` seconds (else the test fails): (exit, output)."""
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             env=env or self.env, start_new_session=True)
        try:
            out, _ = p.communicate(timeout=bound)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, _ = p.communicate()
            self.fail(f"{argv} still running after {bound} s:\n{out.decode(errors='replace')}")
        return p.returncode, out.decode(errors="replace")

    def nginx_dying(self, before_run=0, after_run=0):
        """An environment whose nginx (the real one, started through a script first on PATH that
        notes its pid) dies with its group before or after the bench's timed run of that number."""
        path = os.path.join(self.work, "path")
        os.makedirs(path, exist_ok=True)
        pid_file = os.path.join(self.work, "nginx.pid")
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        with open(os.path.join(path, "nginx"), "w") as f:
            f.write(f'#!/bin/sh\necho $$ > "{pid_file}"\nexec "{nginx}" "$@"\n')
        with open(os.path.join(path, "time"), "w") as f:
            f.write(DYING_TIME.replace("@PYTHON@", sys.executable))
        for tool in ("nginx", "time"):
            os.chmod(os.path.join(path, tool), 0o755)
        if os.path.exists(os.path.join(self.work, "runs")):
            os.remove(os.path.join(self.work, "runs"))  # a case of its own counts from 1
        return dict(self.env, PATH=path + os.pathsep + self.env["PATH"], DIE_NGINX_PID=pid_file,
                    DIE_COUNT_FILE=os.path.join(self.work, "runs"), DIE_BEFORE_RUN=str(before_run),
                    DIE_AFTER_RUN=str(after_run))

    def nginx_standing_in(self, fault):
        """An environment whose nginx (first on PATH) serves every file with `fault`."""
        path = os.path.join(self.work, "path")
        os.makedirs(path, exist_ok=True)
        os.symlink(os.path.join(BENCH, "faulty_server.py"), os.path.join(path, "nginx"))
        return dict(self.env, PATH=path + os.pathsep + self.env["PATH"], BENCH_SERVER_FAULT=fault)


# GNU time first on PATH for a bench whose nginx dies on cue: it counts the bench's timed runs
# (every client, installer and reference tool goes through it) and kills nginx's whole group,
# as a crash would, before run DIE_BEFORE_RUN or after run DIE_AFTER_RUN; it goes on only once
# the kernel has ended nginx.
DYING_TIME = r"""#!@PYTHON@
import fcntl, os, signal, subprocess, sys, time

with open(os.environ["DIE_COUNT_FILE"], "a+") as f:
    fcntl.flock(f, fcntl.LOCK_EX)
    f.seek(0)
    n = int(f.read() or 0) + 1
    f.seek(0)
    f.truncate()
    f.write(str(n))


def die():
    with open(os.environ["DIE_NGINX_PID"]) as f:
        pid = int(f.read())
    os.killpg(pid, signal.SIGKILL)
    while True:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    return
        except OSError:
            return
        time.sleep(0.01)


if n == int(os.environ.get("DIE_BEFORE_RUN", "0")):
    die()
code = subprocess.call(["/usr/bin/time", *sys.argv[1:]])
if n == int(os.environ.get("DIE_AFTER_RUN", "0")):
    die()
sys.exit(code)
"""


class ToolNumbers(Work):
    """A number that is not one is a usage error: the usage line and 64, before anything runs
    (atoi read "abc" as 0: --stall-seconds 0 waits for ever, --clicks 0 became one click)."""

    def test_bad_numbers_give_the_usage_and_64(self):
        env = dict(self.env, VELMORO_MACHINE_ROOT=os.path.join(self.work, "machine"))
        target = os.path.join(self.work, "machine", "drive_c", "out.bin")
        fetch = [os.path.join(BUILD, "tessera-fetch"), "http://127.0.0.1:1/x", target]
        clicks = [os.path.join(BUILD, "ui-click-bench")]
        client = [os.path.join(BUILD, "velmoro-sdk-client")]
        cases = [
            (fetch, ["--threads", "abc"], "--threads"),
            (fetch, ["--threads", "0"], "--threads"),
            (fetch, ["--threads", "-3"], "--threads"),
            (fetch, ["--threads", "4x"], "--threads"),
            (fetch, ["--threads", "99999999999999999999"], "--threads"),
            (fetch, ["--threads"], "--threads"),
            (fetch, ["--slice-size", "0"], "--slice-size"),
            (fetch, ["--slice-size", ""], "--slice-size"),
            (fetch, ["--stall-seconds", "abc"], "--stall-seconds"),
            (fetch, ["--stall-seconds", "-1"], "--stall-seconds"),
            (fetch, ["--stall-seconds", "86401"], "--stall-seconds"),
            (fetch, ["--cache", "lots"], "--cache"),
            (fetch, ["--flush-ms", "-5"], "--flush-ms"),
            (clicks, ["--clicks", "abc"], "--clicks"),
            (clicks, ["--clicks", "0"], "--clicks"),
            (clicks, ["--clicks", "-2"], "--clicks"),
            (clicks, ["--clicks"], "--clicks"),
            (client, ["command", "abc"], "CODE"),
            (client, ["command", "2x"], "CODE"),
            (client, ["listen", "--hold-ms", "abc"], "--hold-ms"),
            (client, ["listen", "--hold-ms", "-1"], "--hold-ms"),
        ]
        for tool, args, option in cases:
            with self.subTest(tool=os.path.basename(tool[0]), args=args):
                code, out = self.run_tool(tool + args, 60, env)
                self.assertEqual(code, 64, out)
                self.assertRegex(out, rf"(?m)^[a-z-]+: {re.escape(option)} wants a whole number from -?[0-9]+ to [0-9]+")
                self.assertRegex(out, rf"(?m)^usage: \S*{re.escape(os.path.basename(tool[0]))} ")
        # The same options with numbers in range get past the command line (tessera-fetch then
        # fails to connect to a closed port: its own code, not the usage's).
        for args in (["--threads", "2", "--slice-size", "65536", "--stall-seconds", "0", "--cache", "0",
                      "--flush-ms", "0"], ["--threads", "+3", "--stall-seconds", "86400"]):
            with self.subTest(args=args):
                code, out = self.run_tool(fetch + args, 60, env)
                self.assertNotIn(code, (0, 64), out)
                self.assertIn("result=", out)


@unittest.skipUnless(shutil.which("nginx") or os.path.exists("/usr/sbin/nginx"), "nginx is not installed")
class BenchDownload(Work):
    """bench.py end to end at 1 MiB, the build's tessera-fetch against curl and aria2c (one
    case a class: CTest runs the classes side by side)."""

    def bench(self, env, *extra, bound=240):
        return self.run_tool([sys.executable, "-B", os.path.join(BENCH, "bench.py"), "--build-dir", BUILD,
                              "--size-mib", "1", "--rounds", "1", *extra], bound, env)



class BenchZeroCpu(BenchDownload):
    def test_a_cpu_time_that_reads_zero_shows_a_dash(self):
        # GNU time first on PATH that reports every run's CPU as 0.00, as /usr/bin/time does for
        # a small fetch on an optimised build (it counts in 10 ms steps).
        path = os.path.join(self.work, "path")
        os.makedirs(path)
        with open(os.path.join(path, "time"), "w") as f:
            f.write('#!/bin/sh\n/usr/bin/time "$@"; rc=$?\n'
                    '[ "$3" = -o ] && sed -i -E \'s/^([0-9]+) [0-9.]+ [0-9.]+$/\\1 0.00 0.00/\' "$4"\n'
                    'exit $rc\n')
        os.chmod(os.path.join(path, "time"), 0o755)
        code, out = self.bench(dict(self.env, PATH=path + os.pathsep + self.env["PATH"]))
        self.assertEqual(code, 0, out)
        self.assertNotIn("Traceback", out)
        for name in ("tessera x1", "tessera x8"):
            self.assertRegex(out, rf"(?m)^{re.escape(name)}\s+(?:\S+\s+){{3}}0\.000\s+\S+\s+1/0$")
        self.assertRegex(out, r"(?m)^  tessera x8 / x1 CPU time \(not a goal\)\s+-  \(x1 CPU time read 0\.00\)$")



# nginx first on PATH whose port another program takes first: on its first start it has a
# listener of another process take the port its configuration names, then runs the stall
# stand-in, which cannot bind it and ends at once (as a server meets a port taken between
# free_port() and its bind on a busy machine); later starts run the stand-in alone.
PORT_TAKEN_NGINX = r"""#!@PYTHON@
import os, re, subprocess, sys

argv = sys.argv[1:]
taken = os.environ["TAKER_PID_FILE"]
if not os.path.exists(taken):
    with open(argv[argv.index("-c") + 1]) as f:
        port = int(re.search(r"listen\s+[0-9.]+:([0-9]+);", f.read()).group(1))
    taker = subprocess.Popen([sys.executable, "-c",
                              "import socket, sys, time\n"
                              "s = socket.socket()\n"
                              "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                              f"s.bind(('127.0.0.1', {port}))\n"
                              "s.listen(64)\n"
                              "print('up', flush=True)\n"
                              "time.sleep(600)\n"],
                             stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, start_new_session=True)
    taker.stdout.readline()
    with open(taken, "w") as f:
        f.write(str(taker.pid))
os.execv(sys.executable, [sys.executable, os.environ["STAND_IN"], *argv])
"""



class BenchStall(BenchDownload):
    def test_a_server_that_stalls_half_way_fails_every_row(self):
        # Every file's first half, then a connection that stays open and silent. Each client
        # gives up on its own (tessera-fetch and curl exit 28, aria2c 2), long before the run bound.
        env = self.nginx_standing_in("stall")
        start = time.monotonic()
        code, out = self.bench(env, "--stall-seconds", "2", "--timeout", "200")
        self.assertEqual(code, 1, out)
        self.assertNotIn("Traceback", out)
        for name in ("tessera x1", "tessera x8", "curl", "curl 8 ranges", "aria2c x8"):
            self.assertRegex(out, rf"(?m)^{re.escape(name)}\s+(?:-\s+){{5}}0/1$")
        self.assertRegex(out, r"(?m)^bench\.py: curl: 1 run\(s\) failed or differ from the source \(exit 28\)$")
        self.assertRegex(out, r"(?m)^bench\.py: curl 8 ranges: 1 run\(s\) failed .*\(exit 28\)$")
        self.assertNotIn("killed after", out)
        self.assertLess(time.monotonic() - start, 200)


class BenchPortTaken(BenchDownload):
    def test_a_port_another_program_takes_first_is_not_taken_for_the_servers(self):
        # Its stand-in cannot bind the port and ends; the listener there is another program's.
        # Counted as up, that one served the run, and the bench met its own server reaped at
        # the stop (a traceback). Started again on another port, the run is as above.
        env = self.nginx_standing_in("stall")
        path = os.path.join(self.work, "taken")
        os.makedirs(path)
        with open(os.path.join(path, "nginx"), "w") as f:
            f.write(PORT_TAKEN_NGINX.replace("@PYTHON@", sys.executable))
        os.chmod(os.path.join(path, "nginx"), 0o755)
        taker = os.path.join(self.work, "taker.pid")
        env = dict(env, PATH=path + os.pathsep + env["PATH"], TAKER_PID_FILE=taker,
                   STAND_IN=os.path.join(BENCH, "faulty_server.py"))
        try:
            code, out = self.bench(env, "--stall-seconds", "2", "--timeout", "200")
        finally:
            if os.path.exists(taker):
                with open(taker) as f:
                    os.kill(int(f.read()), signal.SIGKILL)
        self.assertTrue(os.path.exists(taker), "the port was never taken")
        self.assertEqual(code, 1, out)
        self.assertNotIn("Traceback", out)
        self.assertNotIn("ended before its stop", out)
        for name in ("tessera x1", "tessera x8", "curl", "curl 8 ranges", "aria2c x8"):
            self.assertRegex(out, rf"(?m)^{re.escape(name)}\s+(?:-\s+){{5}}0/1$")
        self.assertRegex(out, r"(?m)^bench\.py: curl: 1 run\(s\) failed or differ from the source \(exit 28\)$")


class BenchNginxNeverStarts(BenchDownload):
    def test_nginx_that_never_starts_is_told_by_its_log(self):
        # nginx first on PATH that writes its error log in the work folder and ends, start after
        # start: the log goes with the folder, so what it says is printed, not its path.
        path = os.path.join(self.work, "path")
        os.makedirs(path)
        with open(os.path.join(path, "nginx"), "w") as f:
            f.write('#!/bin/sh\n# nginx -p WORK -c CONF\n'
                    'echo "[emerg] 1#1: stand-in: no start, try $(wc -l < "$2/nginx-error.log" 2>/dev/null || echo 0)"'
                    ' >> "$2/nginx-error.log"\nexit 1\n')
        os.chmod(os.path.join(path, "nginx"), 0o755)
        code, out = self.bench(dict(self.env, PATH=path + os.pathsep + self.env["PATH"]))
        self.assertEqual(code, 1, out)
        self.assertNotIn("Traceback", out)
        self.assertNotIn("nginx-error.log", out)
        self.assertRegex(out, r"nginx did not start; its error log ends:\n(?:\[emerg\] 1#1: stand-in: no start, "
                              r"try [0-9]+\n?)+")
        self.assertIn("stand-in: no start, try 0", out)


class BenchRunBound(BenchDownload):
    def test_a_client_past_the_run_bound_is_killed_with_its_processes(self):
        # A stall that no client notices within --timeout: each run is killed whole at the bound.
        env = self.nginx_standing_in("stall")
        code, out = self.bench(env, "--stall-seconds", "600", "--timeout", "3")
        self.assertEqual(code, 1, out)
        self.assertNotIn("Traceback", out)
        for name in ("tessera x1", "tessera x8", "curl", "curl 8 ranges", "aria2c x8"):
            self.assertRegex(out, rf"(?m)^bench\.py: {re.escape(name)}: 1 run\(s\) failed .*\(killed after 3 s\)$")


class BenchServerDies(BenchDownload):
    def test_nginx_that_dies_fails_the_rows_after_it_and_the_table_prints(self):
        # The timed runs of one round: 1 tessera x1, 2 tessera x8, 3 curl, 4-11 the 8 curl ranges,
        # 12 aria2c. The run that meets the dead server fails by itself; those after it are not
        # made; either way the row fails, one line names nginx, and the table prints (exit 1).
        clients = ("tessera x1", "tessera x8", "curl", "curl 8 ranges", "aria2c x8")
        cases = [("at the start", dict(before_run=1), 0, 4),
                 ("mid-run", dict(before_run=3), 2, 2),
                 ("just before the stop", dict(after_run=12), 5, 0)]
        for moment, cue, measured, not_made in cases:
            with self.subTest(moment=moment):
                code, out = self.bench(self.nginx_dying(**cue))
                self.assertEqual(code, 1, out)
                self.assertNotIn("Traceback", out)
                for i, name in enumerate(clients):
                    counts = "1/0" if i < measured else "0/1"
                    self.assertRegex(out, rf"(?m)^{re.escape(name)}\s+.*\s{counts}$")
                self.assertRegex(out, r"(?m)^md5 openssl\s+[0-9.]+\s+[0-9.]+$")
                after = f": the {not_made} run\\(s\\) after it were not made" if not_made else ""
                self.assertRegex(out, rf"(?m)^bench\.py: nginx \(pid \d+\) ended before its stop \(killed by "
                                      rf"SIGKILL\){after}$")
                self.assertEqual(len(re.findall(r"nginx \(pid", out)), 1, out)


@unittest.skipUnless(shutil.which("nginx") or os.path.exists("/usr/sbin/nginx"), "nginx is not installed")
class InstallBench(Work):
    """install_bench.py --timeout ends the run whole: the installer with /usr/bin/time and its
    children, the reference tools, and shows the failures in its table."""

    def test_timeout_ends_the_installer_and_the_reference_tools(self):
        env = self.nginx_standing_in("stall")
        start = time.monotonic()
        code, out = self.run_tool([sys.executable, "-B", os.path.join(BENCH, "install_bench.py"), "--build-dir", BUILD,
                                   "--size-mib", "1", "--rounds", "1", "--no-cache", "--timeout", "8"], 200, env)
        self.assertEqual(code, 1, out)
        self.assertNotIn("Traceback", out)
        self.assertRegex(out, r"(?m)^installer failed: installer still running after 8 s \(killed with its "
                              r"processes\);")
        self.assertRegex(out, r"(?m)^reference failed: aria2c still running after 8 s for Velmoro "
                              r"\(killed with its processes\)$")
        self.assertRegex(out, r"(?m)^installer whole run\s+-\s+-$")
        self.assertRegex(out, r"(?m)^aria2c \+ openssl md5 \+ 7z x\s+-\s+-$")
        self.assertLess(time.monotonic() - start, 200)
        # tearDown: no installer (nor anything else the bench started) runs on.


@unittest.skipUnless(shutil.which("nginx") or os.path.exists("/usr/sbin/nginx"), "nginx is not installed")
class InstallServerDies(Work):
    def test_nginx_that_dies_fails_the_runs_after_it_and_the_table_prints(self):
        # The timed runs of one round: 1 the installer, 2-4 aria2c, 5-7 7z x (openssl md5 runs
        # untimed between them).
        cases = [("at the start", dict(before_run=1), False, 1),
                 ("mid-run", dict(after_run=1), True, 1),
                 ("just before the stop", dict(after_run=7), True, 0)]
        for moment, cue, installed, not_made in cases:
            with self.subTest(moment=moment):
                code, out = self.run_tool([sys.executable, "-B", os.path.join(BENCH, "install_bench.py"), "--build-dir",
                                           BUILD, "--size-mib", "1", "--rounds", "1", "--no-cache", "--timeout", "120"],
                                          300, self.nginx_dying(**cue))
                self.assertEqual(code, 1, out)
                self.assertNotIn("Traceback", out)
                if installed:
                    self.assertRegex(out, r"(?m)^installer whole run\s+[0-9.]+\s+[0-9.]+")
                else:
                    self.assertRegex(out, r"(?m)^installer failed: ")
                    self.assertRegex(out, r"(?m)^installer whole run\s+-\s+-$")
                reference = r"[0-9.]+\s+[0-9.]+" if not not_made else r"-\s+-$"
                self.assertRegex(out, rf"(?m)^aria2c \+ openssl md5 \+ 7z x\s+{reference}")
                after = f": the {not_made} run\\(s\\) after it that need it were not made" if not_made else ""
                self.assertRegex(out, rf"(?m)^nginx \(pid \d+\) ended before its stop \(killed by SIGKILL\){after}$")
                self.assertNotIn("reference failed", out)


class QuickRun(Work):
    """quick.py's runner: a run is bounded whatever its processes do, and a process that left
    the run's group is named and ended."""

    def run_one(self, script, bound):
        start = time.monotonic()
        out, faults = quick.run_one(quick.Run(["sh", "-c", script], [], bound=bound, env=self.env), "case")
        return out, faults, time.monotonic() - start

    def test_a_run_that_hangs_is_killed_at_its_bound(self):
        out, faults, took = self.run_one("sleep 300 & echo started; wait", 3)
        self.assertEqual(len(faults), 1, faults)
        self.assertRegex(faults[0], r"^case: still running after 3 s \(killed with its processes: .*sleep 300")
        self.assertIn("started", out)
        self.assertLess(took, 3 + 2 * quick.OUTPUT_GRACE + 5)

    def test_a_run_that_keeps_starting_processes_out_of_its_group_is_ended_whole(self):
        # Processes forked while the run's leftovers were being found and killed are found too.
        out, faults, _ = self.run_one("while :; do setsid sleep 300 >/dev/null 2>&1 & done", 2)
        self.assertEqual(len(faults), 1, faults)
        self.assertRegex(faults[0], r"^case: still running after 2 s \(killed with its processes: ")
        # tearDown: nothing of the run runs on.

    def test_a_child_that_left_the_group_holding_the_output_is_named_and_ended(self):
        out, faults, took = self.run_one("setsid sleep 300 & echo started", 60)
        self.assertIn("started", out)
        self.assertEqual(len(faults), 1, faults)
        self.assertRegex(faults[0], r"^case: its output still held 5 s after it ended, by pid \d+ \(sleep 300\) \(killed\)$")
        self.assertLess(took, 2 * quick.OUTPUT_GRACE + 10)

    def test_a_child_that_left_the_group_and_its_output_is_named_and_ended(self):
        out, faults, took = self.run_one("setsid sleep 300 >/dev/null 2>&1 & echo started", 60)
        self.assertIn("started", out)
        self.assertEqual(len(faults), 1, faults)
        # Named as it is when found: setsid may not yet have become sleep when the shell ends.
        self.assertRegex(faults[0], r"^case: left 1 process\(es\) running: pid \d+ \((setsid )?sleep 300\) \(killed\)$")
        self.assertLess(took, quick.OUTPUT_GRACE + 10)

    def test_a_process_met_in_the_middle_of_an_exec_is_found_once_its_environment_is_laid_out(self):
        # A process in an exec shows an empty environment for a moment. Here one stays empty
        # (env -i) until the scan has read it once, then execs into a command that carries the
        # marker: the scan must read it again, not pass it over.
        marker = f"VELMORO_SCAN_TEST={os.getpid()}-{time.monotonic_ns()}"
        p = subprocess.Popen(["env", "-i", "sh", "-c", f"read go; exec env {marker} sleep 300"],
                             stdin=subprocess.PIPE, start_new_session=True)
        real_sleep = time.sleep

        def until(what, cond):
            end = time.monotonic() + 30
            while not cond():
                self.assertLess(time.monotonic(), end, what)
                real_sleep(0.01)

        def environ():
            try:
                with open(f"/proc/{p.pid}/environ", "rb") as f:
                    return f.read()
            except OSError:
                return None

        def exec_at_first_pause(_):
            if not p.stdin.closed:
                p.stdin.write(b"go\n")
                p.stdin.close()
                until("the exec carrying the marker", lambda: marker.encode() in (environ() or b"").split(b"\0"))
        try:
            until("sh with an empty environment", lambda: cmdline(p.pid)[:1] == ["sh"] and environ() == b"")
            with mock.patch.object(quick.time, "sleep", exec_at_first_pause):
                found = quick.processes_with(marker=marker.encode())
            self.assertEqual(found, [p.pid])
        finally:
            p.kill()
            p.wait()

    def test_a_run_that_ends_well_has_no_fault(self):
        out, faults, _ = self.run_one("sleep 0.2 & echo started; wait", 60)
        self.assertEqual(faults, [])
        self.assertEqual(out, "started\n")


def cmdline(pid):
    """A process's arguments; [] when it is gone."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return []


def environ_of(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return dict(e.decode(errors="replace").split("=", 1) for e in f.read().split(b"\0") if b"=" in e)
    except OSError:
        return {}


def named_object_prefix(root):
    """How the names in /dev/shm of a machine root's named objects begin: "velmoro-", 48 bits of
    the FNV-1a hash of the root's path, "-"."""
    h = 1469598103934665603
    for c in os.path.normpath(os.path.abspath(root)).encode():
        h = ((h ^ c) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return f"velmoro-{h & 0xFFFFFFFFFFFF:012x}-"


def shm_names(prefix):
    return sorted(n for n in os.listdir("/dev/shm") if n.startswith(prefix))


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class StopMidRun(Work):
    """A bench stopped by a signal (sent to it alone, as kill and timeout send it) once its run is
    truly under way ends whole: it dies of that signal, its output reaches EOF at once for a
    parent that reads it, nothing it started runs on, and its work folder and named objects are
    gone."""

    def stop_mid_run(self, argv, sig, moment, bound=180, env=None):
        """Runs argv until moment() returns what the run made (a dict: "folders", "names" prefixes),
        then sends sig to the bench alone and checks what is left."""
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                             env=env or self.env, start_new_session=True)
        self.bench_pid = p.pid
        # Process groups of the bench's nginx (which drops its environment, and with it the tag).
        self.nginx_groups = set()
        made = None
        try:
            deadline = time.monotonic() + bound
            while made is None and p.poll() is None and time.monotonic() < deadline:
                made = moment()
                if made is None:
                    time.sleep(0.02)
            if made is None:
                if p.poll() is None:
                    os.killpg(p.pid, signal.SIGKILL)
                out, err = p.communicate()
                self.fail(f"the moment never came (exit {p.returncode}):\n{out.decode(errors='replace')}"
                          f"{err.decode(errors='replace')}")
            p.send_signal(sig)
            sent = time.monotonic()
            try:
                # A process of the bench that holds its output keeps a reader from EOF.
                out, err = p.communicate(timeout=60)
                took = time.monotonic() - sent
            except subprocess.TimeoutExpired:
                held = [c for _, c in tagged_processes(self.tag)]
                held += [quick.proc_name(q) for g in self.nginx_groups for q in quick.left_behind(g)]
                self.fail(f"its output still open 60 s after {sig.name}; held by {held}")
            err = err.decode(errors="replace")
            self.out = out.decode(errors="replace")
            self.assertEqual(p.returncode, -sig, err)
            self.assertIn(f"stopped by {sig.name}", err)
            self.assertNotIn("Traceback", err)
            self.assertEqual(quick.left_behind(p.pid), [], "a process of its group runs on")
            self.assertEqual(tagged_processes(self.tag), [], "a process it started runs on")
            for group in self.nginx_groups:
                self.assertEqual(quick.left_behind(group), [], "its nginx runs on")
            for folder in made["folders"]:
                self.assertFalse(os.path.exists(folder), f"{folder} is left")
            for prefix in made["names"]:
                # What the bench said (and quick.py, whether it had to kill what was left) tells a
                # bench that left its names from one that was never let to remove them.
                self.assertEqual(shm_names(prefix), [], f"named objects left in /dev/shm; it ended "
                                 f"{took:.1f} s after {sig.name} and said:\n{self.out}{err}")
            return made
        finally:
            # A group is ours by its number only while its leader is unreaped (pids are reused):
            # the bench's while it runs, its nginx's while the bench, their reaper, runs too.
            if p.returncode is None:
                for group in [*self.nginx_groups, p.pid]:
                    try:
                        os.killpg(group, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                p.wait()
            else:
                # The bench ended: an nginx left of it (a failed case) is found by its members.
                for group in self.nginx_groups:
                    for q in quick.left_behind(group):
                        try:
                            os.kill(q, signal.SIGKILL)
                        except ProcessLookupError:
                            pass
            # What a failed case left, so that it does not fill /dev/shm.
            for folder in (made or {}).get("folders", []):
                shutil.rmtree(folder, ignore_errors=True)
            for prefix in (made or {}).get("names", []):
                for n in shm_names(prefix):
                    os.unlink(os.path.join("/dev/shm", n))

    def running(self, *names):
        """This test's processes whose program is one of names: [(pid, argv)]."""
        found = []
        for pid, _ in tagged_processes(self.tag):
            argv = cmdline(pid)
            if argv and os.path.basename(argv[0]) in names:
                found.append((pid, argv))
        return found

    def nginx_work(self):
        """The work folder of the bench's nginx (its master, a child of the bench or of a
        process the bench started, shows "nginx: master process nginx -p WORK ..."), once it
        is up; None before."""
        parents = {self.bench_pid} | {pid for pid, _ in tagged_processes(self.tag)}
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) not in parents:
                continue
            words = " ".join(cmdline(pid)).split()
            if words and "nginx" in words[0] and "-p" in words:
                self.nginx_groups.add(int(fields[2]))
                return words[words.index("-p") + 1]
        return None


@unittest.skipUnless(shutil.which("nginx") or os.path.exists("/usr/sbin/nginx"), "nginx is not installed")
class BenchSignal(StopMidRun):
    def test_a_signal_while_a_client_runs_ends_the_run_whole(self):
        argv = [sys.executable, "-B", os.path.join(BENCH, "bench.py"), "--build-dir", BUILD, "--size-mib", "8",
                "--rounds", "200"]

        def a_client_runs():
            work = self.nginx_work()
            if work and self.running("tessera-fetch", "curl", "aria2c"):
                return {"folders": [work], "names": [named_object_prefix(work)]}
            return None
        for sig in STOP_SIGNALS:
            with self.subTest(signal=sig.name):
                made = self.stop_mid_run(argv, sig, a_client_runs)
                self.assertTrue(made["folders"][0].startswith("/dev/shm/tessera-bench-"), made)


@unittest.skipUnless(shutil.which("nginx") or os.path.exists("/usr/sbin/nginx"), "nginx is not installed")
class InstallBenchSignal(StopMidRun):
    def argv(self, size):
        return [sys.executable, "-B", os.path.join(BENCH, "install_bench.py"), "--build-dir", BUILD, "--size-mib",
                str(size), "--rounds", "200", "--no-cache", "--timeout", "120"]

    def making_archives(self):
        # 7z a runs in the cache being made, inside the work folder.
        for pid, argv in self.running("7z"):
            if argv[1:2] == ["a"]:
                cwd = os.path.realpath(f"/proc/{pid}/cwd")
                parts = cwd.split(os.sep)
                work = [i for i, part in enumerate(parts) if part.startswith("install-bench-")]
                if work:
                    return {"folders": [os.sep.join(parts[:work[0] + 1])], "names": []}
        return None

    def installing(self):
        # The installer itself (not /usr/bin/time before it), its named objects made.
        work = self.nginx_work()
        for pid, argv in self.running("VelmoroInstaller.exe"):
            root = environ_of(pid).get("VELMORO_MACHINE_ROOT")
            if work and root and shm_names(named_object_prefix(root)):
                return {"folders": [work, root], "names": [named_object_prefix(root)]}
        return None

    def referencing(self):
        work = self.nginx_work()
        if work and self.running("aria2c", "7z", "openssl") and not self.making_archives():
            return {"folders": [work], "names": []}
        return None

    def test_a_signal_at_each_step_ends_the_run_whole(self):
        cases = [(sig, "installer", 4, self.installing) for sig in STOP_SIGNALS]
        cases += [(signal.SIGTERM, "7z a", 48, self.making_archives), (signal.SIGHUP, "7z a", 48, self.making_archives),
                  (signal.SIGINT, "reference tools", 4, self.referencing)]
        for sig, step, size, moment in cases:
            with self.subTest(signal=sig.name, step=step):
                self.stop_mid_run(self.argv(size), sig, moment)


def machine_roots(folder, prefix):
    """The machine roots a tool made in `folder` (its TMPDIR)."""
    return [os.path.join(folder, n) for n in os.listdir(folder) if n.startswith(prefix)]


def has_xvfb():
    return os.path.exists("/usr/bin/Xvfb")


class SignalFoundIgnored(StopMidRun):
    """A Python bench started with a stop signal ignored (nohup's SIGHUP, a background job's
    SIGINT) keeps it ignored: sent mid-run, the run ends as it would have, exit 0 with its table."""

    def run_ignoring(self, argv, sig, moment, bound=300):
        def ignore():
            signal.signal(sig, signal.SIG_IGN)
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             env=self.env, start_new_session=True, preexec_fn=ignore)
        self.bench_pid = p.pid
        self.nginx_groups = set()
        try:
            deadline = time.monotonic() + bound
            while p.poll() is None and moment() is None:
                self.assertLess(time.monotonic(), deadline, "the moment never came")
                time.sleep(0.02)
            self.assertIsNone(p.poll(), "the run ended before the moment came")
            p.send_signal(sig)
            out, _ = p.communicate(timeout=bound)
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        return p.returncode, out.decode(errors="replace")

    def client_running(self):
        return True if self.nginx_work() and self.running("tessera-fetch", "curl", "aria2c") else None

    def installer_running(self):
        return True if self.running("VelmoroInstaller.exe") else None

    def test_an_ignored_signal_sent_mid_run_changes_nothing(self):
        bench = [sys.executable, "-B", os.path.join(BENCH, "bench.py"), "--build-dir", BUILD, "--size-mib", "1",
                 "--rounds", "3"]
        install = [sys.executable, "-B", os.path.join(BENCH, "install_bench.py"), "--build-dir", BUILD,
                   "--size-mib", "1", "--rounds", "1", "--no-cache", "--timeout", "120"]
        quick_download = [sys.executable, "-B", os.path.join(BENCH, "quick.py"), BUILD, "download"]
        bench_table = r"(?m)^tessera x8\s+[0-9.]+\s+[0-9.]+\s+.*3/0$"
        cases = [("bench.py", bench, signal.SIGHUP, self.client_running, bench_table),
                 ("bench.py", bench, signal.SIGINT, self.client_running, bench_table),
                 ("install_bench.py", install, signal.SIGHUP, self.installer_running,
                  r"(?m)^installer whole run\s+[0-9.]+\s+[0-9.]+"),
                 ("quick.py", quick_download, signal.SIGHUP, self.client_running,
                  r"(?m)^quick form download: ok in ")]
        for tool, argv, sig, moment, table in cases:
            with self.subTest(tool=tool, signal=sig.name):
                code, out = self.run_ignoring(argv, sig, moment)
                self.assertEqual(code, 0, out)
                self.assertRegex(out, table)
                self.assertNotIn("stopped by", out)


class PythonToolUsage(Work):
    """Every Python tool here answers --help and -h with its usage on stdout and exit 0, at once,
    making nothing; a usage error gives the usage and 64."""

    def test_help_and_usage_errors(self):
        tools = {name: [sys.executable, "-B", os.path.join(BENCH, name)]
                 for name in ("bench.py", "install_bench.py", "quick.py", "faulty_server.py")}
        cases = [(name, args, 0) for name in tools for args in (["--help"], ["-h"])]
        cases += [("bench.py", ["--size-mib", "1", "--help"], 0), ("quick.py", [BUILD, "download", "-h"], 0),
                  ("bench.py", ["--bogus"], 64), ("bench.py", ["--size-mib", "1", "--rounds", "abc"], 64),
                  ("install_bench.py", ["--size-mib", "0"], 64), ("install_bench.py", ["--rounds", "1", "x"], 64),
                  ("quick.py", [], 64), ("quick.py", [BUILD], 64), ("quick.py", [BUILD, "download", "nosuch"], 64),
                  ("bench.py", ["--timeout", "inf"], 64), ("bench.py", ["--timeout", "nan"], 64),
                  ("bench.py", ["--stall-seconds", "100000"], 64), ("install_bench.py", ["--timeout", "inf"], 64),
                  ("install_bench.py", ["--cache", os.path.join(self.work, "cache"), "--no-cache"], 64),
                  ("quick.py", ["--bogus", "help"], 64),
                  ("faulty_server.py", [], 64), ("faulty_server.py", ["-p", self.work, "-c"], 64),
                  ("faulty_server.py", ["-c", os.path.join(self.work, "none.conf")], 64)]
        tmp = os.path.join(self.work, "tmp")
        os.makedirs(tmp)
        env = dict(self.env, TMPDIR=tmp)
        # (Their work folders on /dev/shm are made after the same check of the arguments; /dev/shm
        # is not watched here, as benches of other tests make folders there meanwhile.)
        for name, args, want in cases:
            with self.subTest(tool=name, args=args):
                p = subprocess.run(tools[name] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, env=env, cwd=self.work, timeout=30)
                out, err = p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")
                self.assertEqual(p.returncode, want, out + err)
                self.assertRegex(out if want == 0 else err, rf"(?m)^usage: \S*{re.escape(name)} ")
                if want == 0:
                    self.assertEqual(err, "")
                self.assertNotIn("Traceback", out + err)
                self.assertEqual(os.listdir(tmp), [])
                self.assertEqual(sorted(os.listdir(self.work)), ["tmp"])


class StopWithTmp(StopMidRun):
    """A stop mid-run of tools whose folders are made in TMPDIR, a fresh one that must end empty."""

    def setUp(self):
        super().setUp()
        self.tmp = os.path.join(self.work, "tmp")
        os.makedirs(self.tmp)
        self.env["TMPDIR"] = self.tmp

    def after(self, seconds, found):
        """found() once it returns something, then `seconds` later (the run goes on meanwhile)."""
        first = {}

        def moment():
            made = found()
            if made is None:
                return None
            first.setdefault("at", time.monotonic())
            return made if time.monotonic() - first["at"] >= seconds else None
        return moment

    def xvfb_up(self):
        # ui-click-bench's Xvfb runs (its child, in a group of its own) and its machine exists.
        roots = machine_roots(self.tmp, "ui-click-bench-")
        if roots and self.running("Xvfb"):
            return {"folders": roots, "names": [named_object_prefix(r) for r in roots]}
        return None


class ToolSignal(StopWithTmp):
    """The C++ benches that make a machine of their own in TMPDIR (report-keep-bench;
    ui-click-bench with its Xvfb) stopped mid-run: the handler only notes the signal, and the
    run ends as its normal end does before the process dies of it."""

    def keeping(self):
        # The request store exists: the client is up, the rounds of keeps begin.
        for root in machine_roots(self.tmp, "report-keep-bench-"):
            if os.path.isdir(os.path.join(root, "drive_c", "bench", "db")):
                return {"folders": [root], "names": [named_object_prefix(root)]}
        return None

    @unittest.skipUnless(os.path.exists(os.path.join(BUILD, "report-keep-bench")), "report-keep-bench is not built")
    def test_report_keep_bench_removes_its_machine(self):
        argv = [os.path.join(BUILD, "report-keep-bench"), "--benchmark_min_time=120"]
        for sig, wait in ((signal.SIGINT, 1.5), (signal.SIGTERM, 0), (signal.SIGHUP, 1.5)):
            with self.subTest(signal=sig.name, after=wait):
                self.stop_mid_run(argv, sig, self.after(wait, self.keeping))
                self.assertEqual(os.listdir(self.tmp), [])

    @unittest.skipUnless(has_xvfb() and os.path.exists(os.path.join(BUILD, "ui-click-bench")),
                         "Xvfb or ui-click-bench missing")
    def test_ui_click_bench_closes_its_window_and_ends_its_servers(self):
        # 0 s: while the server starts or the window opens; 6 s: while it clicks.
        for sig, wait, wm in ((signal.SIGTERM, 0, False), (signal.SIGINT, 6, False), (signal.SIGHUP, 6, False),
                              (signal.SIGTERM, 6, True)):
            with self.subTest(signal=sig.name, after=wait, wm=wm):
                argv = [os.path.join(BUILD, "ui-click-bench"), "--clicks", "100000"] + (["--wm"] if wm else [])
                self.stop_mid_run(argv, sig, self.after(wait, self.xvfb_up))
                self.assertEqual(os.listdir(self.tmp), [])


class QuickSignal(StopWithTmp):
    """quick.py stopped while a form runs passes the stop on: the form's bench ends whole in
    its own way (servers, folders, names), and quick.py removes its own folder and dies of the
    signal."""

    def quick(self, form):
        return [sys.executable, "-B", os.path.join(BENCH, "quick.py"), BUILD, form]

    def with_quick_folder(self, found):
        def moment():
            made = found()
            if made is not None:
                made["folders"] += machine_roots(self.tmp, "bench-quick-")
            return made
        return moment

    def ipc_running(self):
        for pid, _ in self.running("ipc-channel-bench"):
            prefix = f"velmoro-bench-{pid}-"
            if len(quick.left_behind(pid)) > 1 and shm_names(prefix):
                return {"folders": [], "names": [prefix]}
        return None

    def client_running(self):
        work = self.nginx_work()
        if work and self.running("tessera-fetch", "curl", "aria2c"):
            return {"folders": [work], "names": [named_object_prefix(work)]}
        return None

    def slow_nginx(self):
        """An environment whose nginx (the real one, through a script first on PATH) sends each
        answer at 4 KiB/s: a 1 MiB download lasts until it is stopped, so the moment a client
        runs is there to be seen however busy the machine (at full speed a client of the quick
        form runs for milliseconds, and a loaded test could look past every one)."""
        path = os.path.join(self.work, "slow")
        os.makedirs(path, exist_ok=True)
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        with open(os.path.join(path, "nginx"), "w") as f:
            f.write('#!/bin/sh\n# nginx -p WORK -c CONF\n'
                    'sed -i "s/^  sendfile on;$/  sendfile on;\\n  limit_rate 4k;/" "$4" && grep -q "limit_rate 4k;" "$4" '
                    '|| exit 1\n'
                    f'exec "{nginx}" "$@"\n')
        os.chmod(os.path.join(path, "nginx"), 0o755)
        return dict(self.env, PATH=path + os.pathsep + self.env["PATH"])

    def test_a_stop_reaches_the_form_under_way(self):
        # The form's bench says it was stopped: the stop reached it (a form left to end by itself
        # would end whole too, its stop not passed on).
        cases = [(signal.SIGHUP, "ui", self.after(1, self.xvfb_up), "ui-click-bench", None)]
        if os.path.exists(os.path.join(BUILD, "ipc-channel-bench")):
            cases.append((signal.SIGINT, "ipc", self.after(0.5, self.ipc_running), "ipc-channel-bench", None))
        if shutil.which("nginx") or os.path.exists("/usr/sbin/nginx"):
            cases.append((signal.SIGTERM, "download", self.client_running, "bench.py", self.slow_nginx()))
        for sig, form, moment, bench, env in cases:
            if form == "ui" and not has_xvfb():
                continue
            with self.subTest(signal=sig.name, form=form):
                self.stop_mid_run(self.quick(form), sig, self.with_quick_folder(moment), env=env)
                self.assertIn(f"{bench}: stopped by {sig.name}", self.out)
                self.assertEqual(os.listdir(self.tmp), [])


class FetchStall(Work):
    def test_stall_seconds_bounds_the_file_information_request(self):
        # A server that takes the connection and never says a word: the request for the file's
        # size is bounded by --stall-seconds too (it was 60 s a try, tried twice).
        import socket
        import threading
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(8)
        held = []

        def accept():
            while True:
                try:
                    held.append(server.accept()[0])
                except OSError:
                    return
        threading.Thread(target=accept, daemon=True).start()
        try:
            env = dict(self.env, VELMORO_MACHINE_ROOT=os.path.join(self.work, "machine"))
            target = os.path.join(self.work, "machine", "drive_c", "out.bin")
            url = f"http://127.0.0.1:{server.getsockname()[1]}/big.bin"
            start = time.monotonic()
            code, out = self.run_tool([os.path.join(BUILD, "tessera-fetch"), url, target, "--stall-seconds", "3"],
                                      30, env)
            took = time.monotonic() - start
        finally:
            server.close()
            for c in held:
                c.close()
        self.assertEqual(code, 31, out)
        self.assertIn("result=FETCH_FILE_INFO_FAILED", out)
        self.assertGreaterEqual(len(held), 2, "the request was not tried twice")
        self.assertGreaterEqual(took, 5, "gave up before the stall bound")


@unittest.skipUnless(os.path.exists(os.path.join(BUILD, "ipc-channel-bench")), "ipc-channel-bench is not built")
class IpcBenchSignal(Work):
    """ipc-channel-bench stopped by SIGINT, SIGTERM or SIGHUP mid-run ends its receiving process
    and removes its named objects (/dev/shm/velmoro-bench-PID-*); a parent reading its output
    gets EOF."""

    def names_of(self, pid):
        return [n for n in os.listdir("/dev/shm") if n.startswith(f"velmoro-bench-{pid}-")]

    def test_a_signal_mid_run_leaves_no_process_and_no_name(self):
        for bench, sig in (("BM_CrossProcess/32$", signal.SIGTERM), ("BM_CrossProcess/3000$", signal.SIGINT),
                           ("BM_CrossProcess/700$", signal.SIGHUP), ("BM_SendToHandler/20000/", signal.SIGTERM),
                           ("BM_SendToHandler/5000/", signal.SIGINT), ("BM_SendToHandler/5000/", signal.SIGHUP)):
            with self.subTest(bench=bench, signal=sig.name):
                p = subprocess.Popen([os.path.join(BUILD, "ipc-channel-bench"), f"--benchmark_filter={bench}",
                                      "--benchmark_min_time=120"], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=self.env, start_new_session=True)
                try:
                    # Mid-run: its receiving process is up and the channel's names exist.
                    deadline = time.monotonic() + 60
                    seen = False
                    while not seen and time.monotonic() < deadline and p.poll() is None:
                        seen = len(quick.left_behind(p.pid)) > 1 and bool(self.names_of(p.pid))
                        time.sleep(0.05)
                    self.assertTrue(seen, "no receiving process with named objects seen")
                    time.sleep(0.5)
                    p.send_signal(sig)
                    _, err = p.communicate(timeout=60)
                    self.assertEqual(quick.left_behind(p.pid), [], "a process of the bench runs on")
                    self.assertEqual(self.names_of(p.pid), [])
                    self.assertEqual(p.returncode, -sig, err)
                    self.assertIn(f"stopped by {sig.name}", err.decode(errors="replace"))
                finally:
                    if p.poll() is None:
                        os.killpg(p.pid, signal.SIGKILL)
                        p.wait()
                    for n in self.names_of(p.pid):
                        os.unlink(os.path.join("/dev/shm", n))


@unittest.skipUnless(os.path.exists(os.path.join(BUILD, "ipc-channel-bench")), "ipc-channel-bench is not built")
class IpcBenchPause(Work):
    """A cross-process run whose sender pauses now and then (as a busy machine pauses it), each
    time for less than the receiver's silence limit (10 s), goes on: the receiver counts silence
    from its last message, not from the first pause it heard.

    Only the sender is paused, and its pauses may be longer than the send's 1 s time-out
    (3 s pauses every 4 s pass too): a send stopped mid-wait finds the ring drained when it
    goes on. A paused receiver is another matter, and not a fault: one that stands still for
    the whole time-out of a send into a full ring is forced out of the channel, as the channel
    does with every stalled receiver; the bench's only receiver gone, the next send finds none
    ("there is no receiver on this connection") and the run fails with "send failed". Pauses
    of 1.2 s that reach the receiver fail the run that way; pauses of 0.7 s stay within the
    time-out."""

    PAUSE, EVERY, SURVIVE = 0.7, 2.0, 20.0

    def test_short_pauses_of_the_sender_do_not_end_the_receiver(self):
        p = subprocess.Popen([os.path.join(BUILD, "ipc-channel-bench"), "--benchmark_filter=BM_CrossProcess/32$",
                              "--benchmark_min_time=60"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=self.env, start_new_session=True)
        try:
            seen = {}  # receiving process -> when it was first seen
            survivor = None
            deadline = time.monotonic() + 150
            next_pause = time.monotonic()
            while survivor is None and p.poll() is None and time.monotonic() < deadline:
                now = time.monotonic()
                for pid in quick.left_behind(p.pid):
                    if pid != p.pid:
                        seen.setdefault(pid, now)
                alive = set(quick.left_behind(p.pid))
                survivor = next((pid for pid, t in seen.items() if pid in alive and now - t >= self.SURVIVE), None)
                if now >= next_pause:
                    # Stopped, the sender sends nothing: the receiver hears a pause.
                    p.send_signal(signal.SIGSTOP)
                    time.sleep(self.PAUSE)
                    p.send_signal(signal.SIGCONT)
                    next_pause = time.monotonic() + self.EVERY
                time.sleep(0.1)
            if survivor is None:
                p.send_signal(signal.SIGCONT)
                p.send_signal(signal.SIGINT)
                out, err = p.communicate(timeout=60)
                self.fail(f"no receiving process lived {self.SURVIVE:g} s through the pauses (exit {p.returncode}):\n"
                          f"{out.decode(errors='replace')}{err.decode(errors='replace')}")
            p.send_signal(signal.SIGINT)
            _, err = p.communicate(timeout=60)
            self.assertEqual(p.returncode, -signal.SIGINT, err.decode(errors="replace"))
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
            for n in shm_names(f"velmoro-bench-{p.pid}-"):
                os.unlink(os.path.join("/dev/shm", n))


if __name__ == "__main__":
    unittest.main()
