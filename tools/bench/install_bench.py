#!/usr/bin/env python3
"""A whole silent install against aria2c + openssl md5 + 7z x on the same archives.

The channel has three components (main package, engine, image; about 1 GiB together by
default) of incompressible data in 7z archives made once with the `7z` tool and kept in a
cache folder between runs. A private nginx on loopback serves them; the service stand-in
(tools/service) answers the channel request with their nginx addresses. The main package's
Setup.exe is a script that installs like the real one: it copies the programs into the
versioned folder of the install path and records the version in the registry.

Each round runs the real VelmoroInstaller.exe silently (--mode=2 --engine-type=1) in a fresh
machine root, and, on the same archives, aria2c -x8 -s8 -k10M (one archive after the other,
as the installer fetches them), `openssl md5` over the three and `7z x` of each. Machine
roots, downloads and unpacked trees all live on tmpfs (/dev/shm), as do the served archives.
The two sides take turns as to who goes first. The installer's download, MD5 and unpack
times come from the stamps of its own log (milliseconds); the whole run is the wall time of
its process. Peak memory is the installer's maximum resident set as /usr/bin/time reads it
from wait4 (the kernel reports a child's instead when that is larger; its setup scripts are
small); a child forked from this script would inherit the script's high-water mark.

SIGINT, SIGTERM and SIGHUP end a run whole: every process group it started (nginx, the service
stand-in, the installer with its setup programs, a reference tool, `7z a` making the archives) is
killed, the installer's named objects and the work folder are removed (and a cache it was
making), and it dies of the signal ("install_bench.py: stopped by SIGTERM" on stderr). A signal found ignored
stays ignored (nohup's SIGHUP, the SIGINT of a background job).

A server (nginx, the service stand-in) that ends before its stop is a fault: the runs after it
are not made, one line names it, and the table still prints (exit 1).

Its quick form (tools/bench/quick.py) runs with the tests. Needs nginx, aria2c, 7z, openssl and
GNU time (scripts/setup installs them).
Build the installer without sanitizers and with optimisation first, e.g.
  cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build-rel -j3 --target VelmoroInstaller.exe velmoro-reg

usage: tools/bench/install_bench.py [-h] [--build-dir build-rel] [--size-mib 1024] [--rounds 5]
                                    [--cache DIR | --no-cache] [--timeout S] [--keep]
"""
import argparse
import datetime
import glob
import hashlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (nginx, free ports and peak memory, shared with the download benchmark)

GOAL_WHOLE = 1.10    # installer wall time / (aria2c + openssl md5 + 7z x)
GOAL_MD5 = 1.10      # installer MD5 checks / openssl md5
GOAL_UNPACK = 1.10   # installer unpack / 7z x
GOAL_PEAK_MIB = 64.0

VERSION = "5.2.0.1"
# name, type, share of the total size
COMPONENTS = [("Velmoro", 1, 0.25), ("KorrinEngine", 2, 0.375), ("AndroidImage", 3, 0.375)]
CHUNK = 64 << 20  # payload files are at most this big

MAIN_SETUP = r"""#!/bin/sh
# Installs like the real setup: the programs into the install path, the version into the registry.
here=$(cd "$(dirname "$0")" && pwd)
app="$VELMORO_MACHINE_ROOT/drive_c/Program Files/Obrisk/Velmoro/Application"
mkdir -p "$app/@VERSION@" || exit 11
cp "$here/VelmoroLauncher.exe" "$here/Uninstall.exe" "$app/" || exit 12
cp "$here/VelmoroStore.exe" "$here/Velmoro.exe" "$app/@VERSION@/" || exit 13
"$VELMORO_BENCH_REG" --root "$VELMORO_MACHINE_ROOT" add 'HKLM\SOFTWARE\Obrisk\Velmoro\Velmoro' /v Version /d @VERSION@ /f >/dev/null || exit 14
""".replace("@VERSION@", VERSION)


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def write_random(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 16 << 20)
            f.write(os.urandom(n))
            left -= n


def file_md5(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                return h.hexdigest()
            h.update(block)


def make_archives(cache, size):
    """The three archives and a manifest (archive MD5s, unpacked file sizes and MD5s), made once."""
    manifest_path = os.path.join(cache, "manifest.json")
    if os.path.exists(manifest_path):
        with open(manifest_path) as f:
            manifest = json.load(f)
        archives = [os.path.join(cache, "www", c["name"] + ".7z") for c in manifest["components"]]
        if all(os.path.isfile(a) and os.path.getsize(a) == c["size"]
               for a, c in zip(archives, manifest["components"])):
            return manifest
    shutil.rmtree(cache, ignore_errors=True)
    # A cache cut short by a stop is no cache: it goes, as the work folder does, until its
    # manifest says it is whole.
    bench.own_folder(cache)
    www = os.path.join(cache, "www")
    os.makedirs(www)
    manifest = {"components": []}
    for name, ctype, share in COMPONENTS:
        src = os.path.join(cache, "src", name)
        payload = int(size * share)
        if ctype == 1:
            write(os.path.join(src, "VelmoroLauncher.exe"), b"launcher\n")
            write(os.path.join(src, "Uninstall.exe"), b"uninstaller\n")
            write(os.path.join(src, "Velmoro.exe"), f"runtime {VERSION}\n".encode())
            write(os.path.join(src, "VelmoroStore.exe"), b"#!/bin/sh\nexit 0\n", 0o755)
            write(os.path.join(src, "resources", "icon", "apk.ico"), os.urandom(766))
            write(os.path.join(src, "Setup.exe"), MAIN_SETUP.encode(), 0o755)
        else:
            write(os.path.join(src, "Setup.exe"), b"#!/bin/sh\nexit 0\n", 0o755)
        part = 0
        while payload > 0:
            n = min(payload, CHUNK)
            write_random(os.path.join(src, "data", f"part{part:02d}.bin"), n)
            payload -= n
            part += 1
        archive = os.path.join(www, name + ".7z")
        print(f"making {name}.7z ({int(size * share) >> 20} MiB) with 7z ...", flush=True)
        # Fast LZMA2 on three threads: the data does not compress anyway, and the machine is shared.
        made = bench.start_group(["7z", "a", "-bd", "-y", "-mx=1", "-mmt=3", archive, "."], cwd=src,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        code = bench.wait_bounded([made], None)[0]
        if code != 0:
            sys.exit(f"7z a exit {code} for {archive}")
        files = {}
        for dirpath, _, names in os.walk(src):
            for n in names:
                p = os.path.join(dirpath, n)
                files[os.path.relpath(p, src)] = [os.path.getsize(p), file_md5(p)]
        manifest["components"].append({"name": name, "type": ctype, "size": os.path.getsize(archive),
                                       "md5": file_md5(archive), "files": files})
        shutil.rmtree(src)
    shutil.rmtree(os.path.join(cache, "src"), ignore_errors=True)
    for d in (cache, www):
        os.chmod(d, 0o755)
    with open(manifest_path + ".part", "w") as f:
        json.dump(manifest, f)
    os.replace(manifest_path + ".part", manifest_path)
    bench.keep_folder(cache)
    return manifest


def check_tree(folder, files, full):
    """Sizes always, content too when `full`: what was unpacked is what was packed."""
    for rel, (size, md5) in files.items():
        p = os.path.join(folder, rel)
        if not os.path.isfile(p) or os.path.getsize(p) != size:
            return f"{p}: missing or wrong size"
        if full and file_md5(p) != md5:
            return f"{p}: content differs"
    return None


STAMP = re.compile(r"^\[(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})\] \[[^\]]*\]\[[^\]]*\]: (.*)$")


def log_events(log):
    """(seconds, message) for each line of the installer's log."""
    out = []
    year = datetime.date.today().year
    with open(log, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = STAMP.match(line.rstrip("\n"))
            if not m:
                continue
            mo, d, h, mi, s, ms = (int(x) for x in m.groups()[:6])
            t = datetime.datetime(year, mo, d, h, mi, s, ms * 1000).timestamp()
            out.append((t, m.group(7)))
    return out


def stage_times(events, names):
    """Seconds of download, MD5, unpack and setup, summed over the components, from the log."""
    times = {"download": 0.0, "md5": 0.0, "unpack": 0.0, "setup": 0.0}
    seen = {k: 0 for k in times}
    mark = None
    for t, msg in events:
        if msg.startswith("start download "):
            mark = t
        elif msg.startswith("download ") and " times, result 0" in msg and mark is not None:
            times["download"] += t - mark
            seen["download"] += 1
            mark = t
        elif msg.startswith("download success ") and msg[len("download success "):] in names and mark is not None:
            times["md5"] += t - mark
            seen["md5"] += 1
            mark = None
        elif msg.startswith("start install "):
            mark = t
        elif msg == "extract file success" and mark is not None:
            times["unpack"] += t - mark
            seen["unpack"] += 1
            mark = t
        elif msg == "execute setup success" and mark is not None:
            times["setup"] += t - mark
            seen["setup"] += 1
            mark = None
    missing = [k for k, n in seen.items() if n != len(names)]
    return times, missing


def remove_named_objects(root):
    """The installer's named objects live on as files in /dev/shm after it exits; those of a
    machine root are named after a hash of its path (platform/named_objects.cc), so only this
    run's are removed, never those of a test running beside it."""
    h = 1469598103934665603
    for c in os.path.normpath(os.path.abspath(root)).encode():
        h = ((h ^ c) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    for name in glob.glob(f"/dev/shm/velmoro-{h & 0xFFFFFFFFFFFF:012x}-*"):
        try:
            os.remove(name)
        except OSError:
            pass


def run_installer(args, exe, env, work, manifest, full_check):
    """One silent install in a fresh machine root: (whole seconds, stage times, peak MiB) or an error text."""
    root = tempfile.mkdtemp(prefix="machine-", dir=work)
    try:
        return install_in(args, exe, env, work, root, manifest, full_check)
    finally:
        # Also when a stop cut the run short: the installer's group is gone by then
        # (bench.wait_bounded), and a second stop must not cut this in two.
        with bench.held_stop():
            remove_named_objects(root)
            if not args.keep:
                shutil.rmtree(root, ignore_errors=True)


def install_in(args, exe, env, work, root, manifest, full_check):
    env = dict(env, VELMORO_MACHINE_ROOT=root)
    peak_file = os.path.join(work, "installer.peak")
    argv = [bench.gnu_time(), "-f", bench.USAGE_FORMAT, "-o", peak_file, exe, "--mode=2", "--disable-self-update=1",
            "--engine-type=1"]
    start = time.monotonic()
    # A process group of its own: past the bound the installer goes with /usr/bin/time and its
    # setup programs, before its machine root is removed.
    proc = bench.start_group(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    code = bench.wait_bounded([proc], start + args.timeout)[0]
    whole = time.monotonic() - start
    peak = bench.read_usage(peak_file)[0]
    logs = glob.glob(os.path.join(root, "drive_c", "Users", "*", "**", "velmoro_install.log"), recursive=True)
    if code != 0:
        where = f"log {logs[0] if logs else '(none)'}" if args.keep else "--keep keeps its log"
        if code is None:
            return f"installer still running after {args.timeout:g} s (killed with its processes); {where}"
        return f"installer exit {code}; {where}"
    if not logs:
        return "no installer log"
    if peak != peak:
        return "/usr/bin/time wrote no peak memory for the installer"
    times, missing = stage_times(log_events(logs[0]), {c["name"] for c in manifest["components"]})
    if missing:
        return f"log lacks the stamps of {missing}" + (f": {logs[0]}" if args.keep else "")
    for c in manifest["components"]:
        err = check_tree(os.path.join(root, "drive_c", "VelmoroData", "Component", c["name"]), c["files"],
                         full_check)
        if err:
            return err
    installed = os.path.join(root, "drive_c", "Program Files", "Obrisk", "Velmoro", "Application", VERSION,
                             "Velmoro.exe")
    if not os.path.isfile(installed):
        return "the main package's setup did not install"
    return whole, times, peak


def run_bounded(argv, bound, out_path=None):
    """Runs argv as the leader of a process group of its own, its output to out_path (or nowhere);
    past `bound` seconds the whole group is killed. Its exit code, or None when it was killed."""
    with open(out_path or os.devnull, "w") as out:
        proc = bench.start_group(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
    return bench.wait_bounded([proc], time.monotonic() + bound)[0]


def run_reference(args, base_url, www, work, manifest):
    """aria2c, then openssl md5, then 7z x on the same archives: (seconds of each, peak MiB of aria2c and of 7z x)
    or an error text."""
    out = tempfile.mkdtemp(prefix="ref-", dir=work)
    try:
        t = {}
        peak = 0.0
        start = time.monotonic()
        for c in manifest["components"]:
            peak_file = os.path.join(work, "aria2c.peak")
            code = run_bounded([bench.gnu_time(), "-f", bench.USAGE_FORMAT, "-o", peak_file, "aria2c", "-q", "-x", "8",
                                "-s", "8", "-k", "10M", "--file-allocation=none", "--allow-overwrite=true",
                                "--auto-file-renaming=false", "-d", out, "-o", c["name"] + ".7z",
                                f"{base_url}/{c['name']}.7z"], args.timeout)
            if code is None:
                return f"aria2c still running after {args.timeout:g} s for {c['name']} (killed with its processes)"
            if code != 0:
                return f"aria2c exit {code} for {c['name']}"
            mib = bench.read_usage(peak_file)[0]
            if mib != mib:
                return "/usr/bin/time wrote no peak memory for aria2c"
            peak = max(peak, mib)
        t["aria2c"] = time.monotonic() - start

        archives = [os.path.join(out, c["name"] + ".7z") for c in manifest["components"]]
        start = time.monotonic()
        sums_file = os.path.join(work, "openssl.md5")
        code = run_bounded(["openssl", "md5", *archives], args.timeout, sums_file)
        t["md5"] = time.monotonic() - start
        if code is None:
            return f"openssl md5 still running after {args.timeout:g} s (killed)"
        with open(sums_file) as f:
            sums = re.findall(r"= ([0-9a-f]{32})", f.read())
        if code != 0 or sums != [c["md5"] for c in manifest["components"]]:
            return "openssl md5 does not match the archives"

        peak_7z = 0.0
        start = time.monotonic()
        for c, archive in zip(manifest["components"], archives):
            peak_file = os.path.join(work, "7z.peak")
            code = run_bounded([bench.gnu_time(), "-f", bench.USAGE_FORMAT, "-o", peak_file, "7z", "x", "-bd", "-y",
                                "-o" + os.path.join(out, "x", c["name"]), archive], args.timeout)
            if code is None:
                return f"7z x still running after {args.timeout:g} s for {c['name']} (killed with its processes)"
            if code != 0:
                return f"7z x exit {code} for {c['name']}"
            mib = bench.read_usage(peak_file)[0]
            if mib != mib:
                return "/usr/bin/time wrote no peak memory for 7z x"
            peak_7z = max(peak_7z, mib)
        t["7z"] = time.monotonic() - start
        for c in manifest["components"]:
            err = check_tree(os.path.join(out, "x", c["name"]), c["files"], False)
            if err:
                return err
        return t, (peak, peak_7z)
    finally:
        shutil.rmtree(out, ignore_errors=True)


def start_service(work, base_url, manifest):
    """The service stand-in, answering the channel request with the archives on nginx."""
    here = os.path.dirname(os.path.abspath(__file__))
    service_dir = os.path.join(here, "..", "service")
    fixtures = os.path.join(work, "fixtures")
    shutil.copytree(os.path.join(service_dir, "fixtures"), fixtures)
    components = [{"size": c["size"], "type": c["type"], "name": c["name"], "url": f"{base_url}/{c['name']}.7z",
                   "md5": c["md5"], "version": VERSION} for c in manifest["components"]]
    with open(os.path.join(fixtures, "client_update.json"), "w") as f:
        json.dump({"code": 0, "data": {"version": VERSION, "components": components}}, f)
    ready = os.path.join(work, "ready.json")
    proc = bench.start_group(["/usr/bin/python3", os.path.join(service_dir, "velmoro_service.py"), "--port", "0",
                              "--ready-file", ready, "--fixtures", fixtures, "--collector-port", "0",
                              "--collector-log", os.path.join(work, "collector.log"),
                              "--collector-key-file", os.path.join(work, "collector.pem")],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + bench.SERVER_START_SECONDS
    while bench.ended_code(proc) is None and time.monotonic() < deadline:
        if os.path.exists(ready) and os.path.getsize(ready) > 0:
            with open(ready) as f:
                return proc, json.load(f)
        time.sleep(0.05)
    bench.end_group(proc)
    sys.exit("the service stand-in did not start")


def main():
    ap = bench.UsageParser(description="A whole silent install against aria2c + openssl md5 + 7z x (see the "
                                       "header of this script).")
    ap.add_argument("--build-dir", default="build-rel")
    ap.add_argument("--size-mib", type=bench.positive(int), default=1024, help="the three archives together")
    ap.add_argument("--rounds", type=bench.positive(int), default=5)
    # One or the other: a cache folder given and then refused is a mistake, not a choice.
    cache = ap.add_mutually_exclusive_group()
    cache.add_argument("--cache", default=None,
                       help="folder for the archives, kept between runs (default /dev/shm/velmoro-install-bench/SIZE)")
    cache.add_argument("--no-cache", action="store_true",
                       help="make the archives for this run only, in its work folder (the quick form in the tests)")
    ap.add_argument("--timeout", type=bench.positive(float, bench.MAX_SECONDS), default=600.0,
                    help=f"longest one client may take, s (at most {bench.MAX_SECONDS}); past it the run is killed "
                         "with its processes and fails")
    ap.add_argument("--keep", action="store_true", help="keep the machine roots (for their logs)")
    args = ap.parse_args()

    exe = os.path.abspath(os.path.join(args.build_dir, "VelmoroInstaller.exe"))
    reg = os.path.abspath(os.path.join(args.build_dir, "velmoro-reg"))
    for tool in (exe, reg):
        if not os.path.exists(tool):
            sys.exit(f"{tool} not found: build it first (see the usage text)")
    for tool in ("aria2c", "7z", "openssl", "nginx"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit(f"{tool} is needed: run scripts/setup")
    if not os.path.exists(bench.gnu_time()):
        sys.exit("/usr/bin/time is needed: run scripts/setup")
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
    # nginx's workers may run as another user: the work folder and the archives must be readable to all.
    # --keep keeps the machine roots, which lie in the work folder.
    work = (tempfile.mkdtemp if args.keep else bench.make_folder)(prefix="install-bench-", dir=shm)
    os.chmod(work, 0o755)
    if args.no_cache:
        cache = os.path.join(work, "cache")
    else:
        cache = args.cache or os.path.join(shm, "velmoro-install-bench", str(args.size_mib))
        os.makedirs(os.path.dirname(os.path.abspath(cache)), exist_ok=True)
    manifest = make_archives(cache, args.size_mib << 20)
    www = os.path.join(cache, "www")
    total_mib = sum(c["size"] for c in manifest["components"]) / (1 << 20)

    # Neither server outlives a failed start, nor does the work folder (bench.run_stoppable).
    nginx, port = bench.start_nginx(www, work)
    base_url = f"http://127.0.0.1:{port}"
    service, ready = start_service(work, base_url, manifest)
    env = dict(os.environ,
               VELMORO_SERVICE_HOST=f"http://127.0.0.1:{ready['http_port']}",
               VELMORO_REPORT_HOST=f"127.0.0.1:{ready['collector_port']}",
               # a Windows path, as the installer names files: Z: is the host's own root
               VELMORO_REPORT_PUBKEY="Z:" + os.path.abspath(os.path.join(work, "collector.pem")).replace("/", "\\"),
               VELMORO_BENCH_REG=reg)
    env.pop("VELMORO_REPORT_RECORD", None)

    inst = {"whole": [], "download": [], "md5": [], "unpack": [], "setup": [], "peak": []}
    ref = {"aria2c": [], "md5": [], "7z": [], "sum": [], "peak": [], "peak_7z": []}
    failures = {"installer": [], "reference": []}
    # A server that ended by itself: the runs that need it are not made, each a failure of its side
    # (the reference tools need nginx alone).
    servers = (("the service stand-in", service), ("nginx", nginx))
    needs = {"installer": servers, "reference": servers[1:]}
    gone = {}      # server name -> how it ended
    not_made = {}  # server name -> runs not made for it
    loads = [os.getloadavg()[0]]
    print(f"{len(manifest['components'])} archives, {total_mib:.0f} MiB over loopback, {args.rounds} rounds, "
          f"sides alternated; load average at start {loads[0]:.1f} on {os.cpu_count()} CPUs", flush=True)
    try:
        for r in range(args.rounds):
            def installer():
                res = run_installer(args, exe, env, work, manifest, full_check=(r == 0))
                if isinstance(res, str):
                    failures["installer"].append(res)
                    return
                whole, times, peak = res
                inst["whole"].append(whole)
                inst["peak"].append(peak)
                for k, v in times.items():
                    inst[k].append(v)

            def reference():
                res = run_reference(args, base_url, www, work, manifest)
                if isinstance(res, str):
                    failures["reference"].append(res)
                    return
                t, peak = res
                for k, v in t.items():
                    ref[k].append(v)
                ref["sum"].append(sum(t.values()))
                ref["peak"].append(peak[0])
                ref["peak_7z"].append(peak[1])

            for side in ((installer, reference) if r % 2 == 0 else (reference, installer)):
                for name, proc in needs[side.__name__]:
                    how = None if name in gone else bench.server_end(name, proc)
                    if how:
                        gone[name] = how
                ended_first = next((name for name, _ in needs[side.__name__] if name in gone), None)
                if ended_first:
                    not_made[ended_first] = not_made.get(ended_first, 0) + 1
                    continue
                side()
            loads.append(os.getloadavg()[0])
            print(f"round {r + 1}/{args.rounds} done, load average {loads[-1]:.1f}", flush=True)
    finally:
        ended = [bench.stop_server(proc) for _, proc in servers]
        if not args.keep:
            bench.remove_folder(work)
    for (name, proc), code in zip(servers, ended):
        if name not in gone and code is not None:
            gone[name] = bench.server_end(name, proc, code)

    print(f"load average at end {os.getloadavg()[0]:.1f} (max seen {max(loads):.1f})", flush=True)
    for side, errs in failures.items():
        for e in errs:
            print(f"{side} failed: {e}")
    for name, how in gone.items():
        skipped = not_made.get(name, 0)
        print(how + (f": the {skipped} run(s) after it that need it were not made" if skipped else ""))

    def row(label, values, mib=None):
        if not values:
            print(f"{label:<30} {'-':>9} {'-':>7}")
            return
        med = statistics.median(values)
        rate = f"{mib / med:10.1f}" if mib and med > 0 else ""
        print(f"{label:<30} {med:9.3f} {min(values):7.3f} {rate}")

    print()
    print(f"{'step (summed over the archives)':<30} {'median s':>9} {'min s':>7} {'MiB/s':>10}")
    row("installer whole run", inst["whole"], total_mib)
    row("  download (tessera)", inst["download"], total_mib)
    row("  MD5 checks", inst["md5"], total_mib)
    row("  unpack", inst["unpack"], total_mib)
    row("  setup programs", inst["setup"])
    if inst["whole"]:
        rest = [w - d - m - u - s for w, d, m, u, s in
                zip(inst["whole"], inst["download"], inst["md5"], inst["unpack"], inst["setup"])]
        row("  everything else", rest)
    row("aria2c + openssl md5 + 7z x", ref["sum"], total_mib)
    row("  aria2c -x8 -s8 -k10M", ref["aria2c"], total_mib)
    row("  openssl md5", ref["md5"], total_mib)
    row("  7z x", ref["7z"], total_mib)
    if inst["peak"]:
        nan = [float("nan")]
        print(f"peak RSS MiB (max): installer {max(inst['peak']):.1f}, aria2c {max(ref['peak'] or nan):.1f}, "
              f"7z x {max(ref['peak_7z'] or nan):.1f}")

    print()
    print("goals (ratios of median times, lower is better):")

    def goal(label, value, want):
        print(f"  {label:<52} {value:6.2f}  goal <= {want:.2f}  {'met' if value <= want else 'MISSED'}")

    med = {k: statistics.median(v) for k, v in inst.items() if v}
    rmed = {k: statistics.median(v) for k, v in ref.items() if v}
    if "whole" in med and "sum" in rmed:
        goal("whole install / (aria2c + openssl md5 + 7z x)", med["whole"] / rmed["sum"], GOAL_WHOLE)
    if "md5" in med and "md5" in rmed:
        goal("installer MD5 checks / openssl md5", med["md5"] / rmed["md5"], GOAL_MD5)
    if "unpack" in med and "7z" in rmed:
        goal("installer unpack / 7z x", med["unpack"] / rmed["7z"], GOAL_UNPACK)
    if inst["peak"]:
        goal("installer peak RSS, MiB", max(inst["peak"]), GOAL_PEAK_MIB)
    if "download" in med and "aria2c" in rmed:
        print(f"  {'(no goal here) installer download / aria2c':<52} {med['download'] / rmed['aria2c']:6.2f}")
    if failures["installer"] or failures["reference"] or gone:
        sys.exit(1)


if __name__ == "__main__":
    bench.run_stoppable(main, "install_bench.py")
