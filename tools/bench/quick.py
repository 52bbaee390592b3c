#!/usr/bin/env python3
"""The benchmarks' quick forms: each tool at its smallest size, run end to end so that a tool
that no longer runs is seen at once. A form fails when its tool exits non-zero, runs past its
bound, or prints a table that lacks its rows; never because of a figure (the goals a quick run
misses are the figures of a tiny size on a sanitizer build).

  tools/bench/quick.py BUILD FORM...   (FORM: help, download, install, ipc, keep, ui, ui-wm, or all)

Prints each form's wall time with the load average. The test pass runs each form as a CTest
test labelled "bench" (ctest -L bench)."""
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NUM = r"[0-9]+(?:\.[0-9]+)?"
# A run of the table's numbers, then "ok/failed" counts of one round without a failure.
CLIENT_ROW = r"(?m)^{name}\s+(?:{num}\s+){{5}}1/0$"


def forms(build):
    py = [sys.executable, "-B"]
    return {
        # Every bench answers --help with its usage and runs nothing.
        "help": [
            (py + [os.path.join(HERE, "bench.py"), "--help"], [r"usage: bench\.py"], [r"MiB over loopback"]),
            (py + [os.path.join(HERE, "install_bench.py"), "--help"], [r"usage: install_bench\.py"],
             [r"archives, .* over loopback"]),
            ([os.path.join(build, "ipc-channel-bench"), "--help"], [r"--benchmark_filter"], [r"BM_"]),
            ([os.path.join(build, "report-keep-bench"), "--help"], [r"--benchmark_filter"], [r"BM_"]),
            ([os.path.join(build, "ui-click-bench"), "--help"], [r"usage: ui-click-bench"], [r"click-to-pixels over"]),
        ],
        "keep": [
            ([os.path.join(build, "report-keep-bench"), "--benchmark_min_time=0.01", "--benchmark_filter=/1000"],
             [rf"(?m)^BM_Keep/1000/real_time\s+{NUM} ms.*per_event={NUM}"], [r"ERROR"]),
        ],
        "download": [
            (py + [os.path.join(HERE, "bench.py"), "--build-dir", build, "--size-mib", "1", "--rounds", "1"],
             [CLIENT_ROW.format(name=re.escape(n), num=NUM)
              for n in ("tessera x1", "tessera x8", "curl", "curl 8 ranges", "aria2c x8")]
             + [rf"(?m)^md5 tessera\s+{NUM}\s+{NUM}$", rf"(?m)^md5 openssl\s+{NUM}\s+{NUM}$",
                rf"tessera x8 peak RSS, MiB\s+{NUM}"], []),
        ],
        "install": [
            (py + [os.path.join(HERE, "install_bench.py"), "--build-dir", build, "--size-mib", "1", "--rounds", "1",
                   "--no-cache", "--timeout", "120"],
             [rf"(?m)^installer whole run\s+{NUM}\s+{NUM}", rf"(?m)^  unpack\s+{NUM}\s+{NUM}",
              rf"(?m)^aria2c \+ openssl md5 \+ 7z x\s+{NUM}\s+{NUM}",
              rf"peak RSS MiB \(max\): installer {NUM}, aria2c {NUM}, 7z x {NUM}"], [r"failed: "]),
        ],
        "ipc": [
            ([os.path.join(build, "ipc-channel-bench"), "--benchmark_min_time=0.01",
              "--benchmark_filter=-/20000"],
             [rf"(?m)^{re.escape(b)}\s+{NUM} ns" for b in
              ("BM_SameProcess/32", "BM_SameProcess/3000", "BM_Fragments/700", "BM_CrossProcess/32",
               "BM_CrossProcess/3000")]
             + [rf"(?m)^BM_SendToHandler/5000/manual_time\s+{NUM} ms.*lost=0 refused=\S+"], []),
        ],
        "ui": [
            ([os.path.join(build, "ui-click-bench"), "--clicks", "1"],
             [rf"click-to-pixels over 1 clicks: median {NUM} ms, p90 {NUM} ms, max {NUM} ms; [0-9]+ reports"], []),
        ],
        "ui-wm": [
            ([os.path.join(build, "ui-click-bench"), "--clicks", "1", "--wm"],
             [rf"click-to-pixels over 1 clicks under openbox: median {NUM} ms, p90 {NUM} ms, max {NUM} ms; "
              rf"[0-9]+ reports"], []),
        ],
    }


def run_form(name, runs):
    """Runs one form's commands; returns its faults."""
    faults = []
    start = time.monotonic()
    for argv, wanted, unwanted in runs:
        shown = " ".join(os.path.relpath(a) if os.path.isabs(a) else a for a in argv)
        print(f"$ {shown}", flush=True)
        try:
            p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               errors="replace", stdin=subprocess.DEVNULL, timeout=240)
        except subprocess.TimeoutExpired as e:
            out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
            print(out, flush=True)
            faults.append(f"{shown}: still running after 240 s (killed)")
            continue
        except OSError as e:
            faults.append(f"{shown}: did not start: {e}")
            continue
        print(p.stdout, flush=True)
        if p.returncode != 0:
            faults.append(f"{shown}: exit {p.returncode}")
        faults += [f"{shown}: no line matching {w!r}" for w in wanted if not re.search(w, p.stdout)]
        faults += [f"{shown}: printed {u!r}" for u in unwanted if re.search(u, p.stdout)]
    print(f"quick form {name}: {'ok' if not faults else 'FAILED'} in {time.monotonic() - start:.1f} s, "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs", flush=True)
    return faults


def main(argv):
    if len(argv) < 2 or argv[0] in ("-h", "--help"):
        print(__doc__)
        return 0 if argv and argv[0] in ("-h", "--help") else 2
    build = os.path.abspath(argv[0])
    known = forms(build)
    names = list(known) if argv[1:] == ["all"] else argv[1:]
    unknown = [n for n in names if n not in known]
    if unknown:
        print(f"quick.py: no form {unknown}; forms: {', '.join(known)}, all", file=sys.stderr)
        return 2
    faults = []
    for name in names:
        faults += run_form(name, known[name])
    for f in faults:
        print(f"FAULT {f}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
