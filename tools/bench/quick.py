#!/usr/bin/env python3
"""usage: tools/bench/quick.py BUILD FORM...   (FORM: help, download, install, ipc, keep, png, ui, ui-wm,
                                            or all)
       tools/bench/quick.py -h | --help

The benchmarks' quick forms: each tool at its smallest size, run end to end so that a tool
that no longer runs is seen at once. A form fails when its tool exits non-zero, runs past its
bound, or prints a table that lacks its rows; never because of a figure (the goals a quick run
misses are the figures of a tiny size on a sanitizer build).

Prints each form's wall time with the load average. The test pass runs each form as a CTest
test labelled "bench" (ctest -L bench).

SIGINT, SIGTERM and SIGHUP end it whole: the command under way gets the same signal, to end
whole in its own way, and whatever of it still runs STOP_GRACE seconds later is killed (its
process group, and what left it); the work folder is removed, and quick.py dies of the
signal. A signal found ignored stays ignored (nohup's SIGHUP, a background job's SIGINT), and
so it does for the command under way, which inherits it. A usage error exits 64."""
import functools
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import bench

HERE = os.path.dirname(os.path.abspath(__file__))
NUM = r"[0-9]+(?:\.[0-9]+)?"
# A run of the table's numbers, then "ok/failed" counts of one round without a failure.
CLIENT_ROW = r"(?m)^{name}\s+(?:{num}\s+){{5}}1/0$"


class Run:
    """One command of a form: what its output must and must not show, and the exit it must end
    with. A failure case expects a non-zero exit: a bench that stops reporting the failure then
    fails its form."""

    def __init__(self, argv, wanted, unwanted=(), code=0, env=None, nofile=None, wrap=None, bound=240):
        self.argv, self.wanted, self.unwanted, self.code = argv, wanted, unwanted, code
        self.env, self.nofile, self.wrap, self.bound = env, nofile, wrap, bound


def faulty_nginx(work, fault):
    """An environment whose nginx (first on PATH) is the stand-in that serves every file wrong."""
    os.makedirs(work, exist_ok=True)
    link = os.path.join(work, "nginx")
    if not os.path.lexists(link):
        os.symlink(os.path.join(HERE, "faulty_server.py"), link)
    return dict(os.environ, PATH=work + os.pathsep + os.environ.get("PATH", ""), BENCH_SERVER_FAULT=fault)


# Runs the command in a mount namespace of its own where /usr/bin/Xvfb starts the real server
# without XTEST: the bench's clicks then reach no window, and every click changes nothing.
XVFB_WITHOUT_XTEST = r"""set -e
real="$WORK/Xvfb.real"; wrapper="$WORK/Xvfb"
: > "$real"
mount --bind /usr/bin/Xvfb "$real"
printf '#!/bin/sh\nexec "%s" -extension XTEST "$@"\n' "$real" > "$wrapper"
chmod +x "$wrapper"
mount --bind "$wrapper" /usr/bin/Xvfb
exec "$@"
"""


# Runs the command with TMPDIR on a 2 MiB tmpfs of a mount namespace of its own.
SMALL_TMPDIR = r"""set -e
mount -t tmpfs -o size=2m none "$WORK"
TMPDIR="$WORK" exec "$@"
"""


@functools.lru_cache(maxsize=None)
def own_mounts_allowed():
    """Whether this host lets a process take mounts of its own (the ui failure case needs them);
    where it does not, that case is left out and says so."""
    try:
        ok = subprocess.run(["unshare", "-rm", "true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        ok = False
    if not ok:
        print("quick.py: no mount namespace here (unshare -rm): the ui failure case is left out", flush=True)
    return ok


def forms(build, work):
    py = [sys.executable, "-B"]
    ipc_bench = os.path.join(build, "ipc-channel-bench")
    return {
        # Every bench answers --help with its usage and runs nothing.
        "help": [
            Run(py + [os.path.join(HERE, "bench.py"), "--help"], [r"usage: bench\.py"], [r"MiB over loopback"]),
            Run(py + [os.path.join(HERE, "install_bench.py"), "--help"], [r"usage: install_bench\.py"],
                [r"archives, .* over loopback"]),
            Run([ipc_bench, "--help"], [r"--benchmark_filter"], [r"BM_"]),
            Run([os.path.join(build, "report-keep-bench"), "--help"], [r"--benchmark_filter"], [r"BM_"]),
            Run([os.path.join(build, "ui-click-bench"), "--help"], [r"usage: ui-click-bench"],
                [r"click-to-pixels over"]),
            Run([os.path.join(build, "png-filter-bench"), "--help"], [r"usage: png-filter-bench"], [r"noise"]),
        ],
        "keep": [
            Run([os.path.join(build, "report-keep-bench"), "--benchmark_min_time=0.01", "--benchmark_filter=/1000"],
                [rf"(?m)^BM_Keep/1000/real_time\s+{NUM} ms.*per_event={NUM}"], [r"ERROR"]),
        ] + ([] if not own_mounts_allowed() else [
            # Failure case: a disk too small for the kept rows: a 2 MiB tmpfs as TMPDIR holds the
            # bench's new machine (under 1 MiB) but not 5,000 rows (some 4 MiB).
            Run([os.path.join(build, "report-keep-bench"), "--benchmark_min_time=0.01", "--benchmark_filter=/5000"],
                [r"BM_Keep/5000/real_time ERROR OCCURRED"], [r"per_event="], code=1,
                wrap=["unshare", "-rm", "sh", "-c", SMALL_TMPDIR, "sh"],
                env=dict(os.environ, WORK=os.path.join(work, "small"))),
        ]),
        "download": [
            Run(py + [os.path.join(HERE, "bench.py"), "--build-dir", build, "--size-mib", "1", "--rounds", "1"],
                [CLIENT_ROW.format(name=re.escape(n), num=NUM)
                 for n in ("tessera x1", "tessera x8", "curl", "curl 8 ranges", "aria2c x8")]
                + [rf"(?m)^md5 tessera\s+{NUM}\s+{NUM}$", rf"(?m)^md5 openssl\s+{NUM}\s+{NUM}$",
                   rf"tessera x8 peak RSS, MiB\s+{NUM}"]),
            # Failure case: a server that cuts every answer short fails every client, in the table.
            Run(py + [os.path.join(HERE, "bench.py"), "--build-dir", build, "--size-mib", "1", "--rounds", "1"],
                [rf"(?m)^{re.escape(n)}\s+(?:-\s+){{5}}0/1$"
                 for n in ("tessera x1", "tessera x8", "curl", "curl 8 ranges", "aria2c x8")]
                + [r"bench\.py: tessera x1: 1 run\(s\) failed"],
                [r"Traceback"], code=1, env=faulty_nginx(os.path.join(work, "nginx"), "truncate")),
        ],
        "install": [
            Run(py + [os.path.join(HERE, "install_bench.py"), "--build-dir", build, "--size-mib", "1", "--rounds", "1",
                      "--no-cache", "--timeout", "120"],
                [rf"(?m)^installer whole run\s+{NUM}\s+{NUM}", rf"(?m)^  unpack\s+{NUM}\s+{NUM}",
                 rf"(?m)^aria2c \+ openssl md5 \+ 7z x\s+{NUM}\s+{NUM}",
                 rf"peak RSS MiB \(max\): installer {NUM}, aria2c {NUM}, 7z x {NUM}"], [r"failed: "]),
            # Failure case: archives whose first byte the server inverts fail both sides at their MD5
            # checks (truncated ones would cost the installer's download retries, half a minute).
            Run(py + [os.path.join(HERE, "install_bench.py"), "--build-dir", build, "--size-mib", "1", "--rounds", "1",
                      "--no-cache", "--timeout", "120"],
                [r"installer failed: installer exit 7;", r"reference failed: openssl md5 does not match",
                 r"(?m)^installer whole run\s+-\s+-$"],
                [r"Traceback"], code=1, env=faulty_nginx(os.path.join(work, "nginx"), "corrupt")),
        ],
        "ipc": [
            # Two repetitions: their summary rows are figures, never failures (a cv of no losses is 0/0).
            Run([ipc_bench, "--benchmark_min_time=0.01", "--benchmark_filter=-/20000", "--benchmark_repetitions=2"],
                [rf"(?m)^{re.escape(b)}\s+{NUM} ns" for b in
                 ("BM_SameProcess/32", "BM_SameProcess/3000", "BM_Fragments/700", "BM_CrossProcess/32",
                  "BM_CrossProcess/3000")]
                + [rf"(?m)^BM_SendToHandler/5000/manual_time\s+{NUM} ms.*lost=0 refused=\S+",
                   r"(?m)^BM_SendToHandler/5000/manual_time_cv\s"]),
            # Failure case: too few descriptors for the channels. Each cross-process run ends with its
            # error, its receiving process gone, within the form's bound.
            Run([ipc_bench, "--benchmark_min_time=0.01", "--benchmark_filter=BM_CrossProcess/32|BM_SendToHandler/5000"],
                [r"ipc-channel-bench: BM_CrossProcess/32: ", r"ipc-channel-bench: BM_SendToHandler/5000/manual_time: "],
                code=1, nofile=12, bound=60),
        ],
        "ui": [
            Run([os.path.join(build, "ui-click-bench"), "--clicks", "1"],
                [rf"click-to-pixels over 1 clicks: median {NUM} ms, p90 {NUM} ms, max {NUM} ms; [0-9]+ reports"]),
        ] + ([] if not own_mounts_allowed() else [
            # Failure case: clicks that change nothing on the screen are a failure, not a figure.
            Run([os.path.join(build, "ui-click-bench"), "--clicks", "1"],
                [r"ui-click-bench: 1 of 1 clicks changed nothing on the screen within 5 s"],
                [r"click-to-pixels over"], code=1,
                wrap=["unshare", "-rm", "sh", "-c", XVFB_WITHOUT_XTEST, "sh"],
                env=dict(os.environ, WORK=os.path.join(work, "xvfb"))),
        ]),
        "png": [
            Run([os.path.join(build, "png-filter-bench"), "--side", "64", "--runs", "2"],
                [rf"(?m)^{re.escape(r)}\s+{NUM}\s+{NUM}$" for r in
                 ("as written: whole check", "as written: decode",
                  "with a zTXt chunk: whole check", "with a zTXt chunk: decode")]),
            # Failure case: a count that is no number is refused with the usage line, nothing run.
            Run([os.path.join(build, "png-filter-bench"), "--runs", "abc"],
                [r"usage: png-filter-bench"], [r"noise"], code=64),
        ],
        "ui-wm": [
            Run([os.path.join(build, "ui-click-bench"), "--clicks", "1", "--wm"],
                [rf"click-to-pixels over 1 clicks under openbox: median {NUM} ms, p90 {NUM} ms, max {NUM} ms; "
                 rf"[0-9]+ reports"]),
        ],
    }


# Every process a run starts carries this variable with the run's own value, so that one that
# left the run's process group (setsid, a daemon) is still found when the run ends.
RUN_TAG = "VELMORO_QUICK_RUN"
# How long a run's output may stay open once the run itself ended: its last children finishing.
OUTPUT_GRACE = 5.0
# How long a stopped run may take to end whole by itself (a bench closing its window, ending
# its servers, removing its folders) before what is left of it is killed.
STOP_GRACE = 20.0


def proc_name(pid):
    """pid and command line of a process, as a fault names it."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        cmd = ""
    return f"pid {pid} ({cmd or '?'})"


# A kernel thread's flag in /proc/PID/stat: it has no environment and is never a run's.
PF_KTHREAD = 0x00200000
# How long an empty environment is read again: a process in the middle of an exec shows none
# for a moment (its new image not yet laid out), and one of a run's is there then too.
EXEC_READ_AGAIN = (0.01, 0.02, 0.05, 0.1, 0.2, 0.4)


def processes_with(group=None, marker=None):
    """Live processes (zombies no init reaps do not count) of the process group `group`, or
    holding `marker` (bytes, NAME=value) in their environment."""
    found = []
    unread = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if fields[0] == "Z" or int(fields[6]) & PF_KTHREAD:
                continue
            if group is not None and int(fields[2]) == group:
                found.append(int(pid))
                continue
            if marker:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    env = f.read()
                if not env:
                    unread.append(pid)
                elif marker in env.split(b"\0"):
                    found.append(int(pid))
        except (OSError, IndexError, ValueError):
            continue
    for pause in EXEC_READ_AGAIN:
        if not unread:
            break
        time.sleep(pause)
        again = []
        for pid in unread:
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    env = f.read()
            except OSError:
                continue  # gone
            if not env:
                again.append(pid)
            elif marker in env.split(b"\0"):
                found.append(int(pid))
        unread = again
    return found


def left_behind(group, tag=None):
    """Processes still alive of the process group `group`, or carrying RUN_TAG=tag in their
    environment."""
    return processes_with(group, f"{RUN_TAG}={tag}".encode() if tag else None)


def end_all(group, pids, tag=None):
    """Kills the process group and each of pids (processes the run started, by their ids), and
    then what a scan still finds of the run: a process forked while the first was made."""
    for _ in range(10):
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            pass
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        pids = left_behind(group, tag)
        if not pids:
            return
        time.sleep(0.05)  # a killed process takes a moment to end


def run_one(run, shown):
    """Runs one command as the leader of a process group of its own, so that whatever it starts
    ends with it: past its bound the whole group is killed, and so is anything it left behind,
    in its group or out of it (found by RUN_TAG). The output is read until the run ends, then at
    most OUTPUT_GRACE longer: a process that escaped with it cannot hold the form. Returns
    (output, faults)."""
    def limit():
        if run.nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, (run.nofile, run.nofile))
    if run.wrap:
        os.makedirs(run.env["WORK"], exist_ok=True)
    tag = f"{os.getpid()}-{time.monotonic_ns()}"
    env = dict(run.env if run.env is not None else os.environ, **{RUN_TAG: tag})
    # Recorded as bench.py records its groups: a stop that comes before the run is watched
    # below still ends it.
    p = bench.start_group((run.wrap or []) + run.argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          stdin=subprocess.DEVNULL, env=env, preexec_fn=limit)
    chunks = []
    fd = p.stdout.fileno()

    def read():
        while True:
            try:
                block = os.read(fd, 65536)
            except OSError:
                return
            if not block:
                return
            chunks.append(block)
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        return watch(run, shown, p, tag, reader, chunks)
    except bench.Stopped as stop:
        end_stopped(shown, p, tag, stop.signum, reader, chunks)
        raise
    finally:
        bench.end_group(p)


def end_stopped(shown, p, tag, signum, reader, chunks):
    """Passes a stop on to the run's command, which ends whole by itself given the time (a
    SIGKILL would leave its folders, names and servers); what of it is left after STOP_GRACE is
    killed and named. Prints what the run said, its word on the stop too."""
    # Neither the signal nor the wait reaps the run's leader: while it is unreaped its number is
    # still its group's, and the group is searched and killed by it.
    bench.signal_leader(p, signum)
    bench.wait_ended(p, STOP_GRACE)
    left = left_behind(p.pid, tag)
    if left:
        names = ", ".join(proc_name(q) for q in left)
        print(f"quick.py: {shown}: still running {STOP_GRACE:g} s after the stop: {names} (killed)",
              file=sys.stderr, flush=True)
        end_all(p.pid, left, tag)
    bench.end_group(p)
    reader.join(OUTPUT_GRACE)
    p.stdout.close()
    try:
        print(b"".join(chunks).decode(errors="replace"), flush=True)
    except OSError:
        pass  # a closed terminal


def watch(run, shown, p, tag, reader, chunks):
    """Waits for the run (its output read by reader into chunks) until it ends, within its
    bound; (output, faults)."""
    def output():
        return b"".join(chunks).decode(errors="replace")

    faults = []
    # Waited for without reaping: the leader's number holds its group until the group is
    # searched and killed, and no other group can have taken it by then.
    if not bench.wait_ended(p, run.bound):
        left = left_behind(p.pid, tag)
        names = ", ".join(proc_name(q) for q in left) or "none"
        end_all(p.pid, left, tag)
        bench.end_group(p)
        reader.join(OUTPUT_GRACE)
        p.stdout.close()
        faults.append(f"{shown}: still running after {run.bound} s (killed with its processes: {names})")
        return output(), faults
    reader.join(OUTPUT_GRACE)
    if reader.is_alive():
        # The run ended, its output did not: a process it started holds it.
        left = left_behind(p.pid, tag)
        names = ", ".join(proc_name(q) for q in left) or "a process not found"
        end_all(p.pid, left, tag)
        reader.join(OUTPUT_GRACE)
        faults.append(f"{shown}: its output still held {OUTPUT_GRACE:g} s after it ended, by {names} (killed)")
    else:
        left = left_behind(p.pid, tag)
        if left:
            faults.append(f"{shown}: left {len(left)} process(es) running: "
                          f"{', '.join(proc_name(q) for q in left)} (killed)")
            end_all(p.pid, left, tag)
    p.stdout.close()
    bench.end_group(p)
    if p.returncode != run.code:
        faults.append(f"{shown}: exit {p.returncode}" + (f", expected {run.code}" if run.code else ""))
    return output(), faults


def run_form(name, runs):
    """Runs one form's commands; returns its faults."""
    faults = []
    start = time.monotonic()
    for run in runs:
        shown = " ".join(os.path.relpath(a) if os.path.isabs(a) else a for a in run.argv)
        case = f"  (failure case: expects exit {run.code})" if run.code else ""
        print(f"$ {shown}{case}", flush=True)
        try:
            out, found = run_one(run, shown)
        except OSError as e:
            faults.append(f"{shown}: did not start: {e}")
            continue
        print(out, flush=True)
        faults += found
        faults += [f"{shown}: no line matching {w!r}" for w in run.wanted if not re.search(w, out)]
        faults += [f"{shown}: printed {u!r}" for u in run.unwanted if re.search(u, out)]
    print(f"quick form {name}: {'ok' if not faults else 'FAILED'} in {time.monotonic() - start:.1f} s, "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs", flush=True)
    return faults


FORMS = ("help", "download", "install", "ipc", "keep", "png", "ui", "ui-wm")


def main(argv):
    if "-h" in argv or "--help" in argv:
        print(__doc__)
        return 0
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return bench.USAGE_ERROR
    if argv[0].startswith("-"):
        # An option it does not know, not a build folder (one named so is ./-x).
        print(__doc__, file=sys.stderr)
        print(f"quick.py: no option {argv[0]}; BUILD comes first", file=sys.stderr)
        return bench.USAGE_ERROR
    names = list(FORMS) if argv[1:] == ["all"] else argv[1:]
    unknown = [n for n in names if n not in FORMS]
    if unknown:
        print(__doc__, file=sys.stderr)
        print(f"quick.py: no form {unknown}; forms: {', '.join(FORMS)}, all", file=sys.stderr)
        return bench.USAGE_ERROR
    build = os.path.abspath(argv[0])
    work = bench.make_folder(prefix="bench-quick-")
    try:
        return run_forms(build, work, names)
    finally:
        bench.remove_folder(work)


def run_forms(build, work, names):
    known = forms(build, work)
    assert set(known) == set(FORMS), "FORMS names every form"
    faults = []
    for name in names:
        faults += run_form(name, known[name])
    for f in faults:
        print(f"FAULT {f}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    bench.run_stoppable(lambda: sys.exit(main(sys.argv[1:])), "quick.py")
