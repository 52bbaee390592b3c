"""scripts/check_whole_runs and scripts/check_warning_flags at their edges, on small fake
trees: test binaries that pass, fail, crash, hang or leave a child in a session of its own; a
copy of a tree and a tree of links; stop signals repeated while the check ends its runs; and
build systems whose warning flags are lax in one build type, or only until a Release
configure has filled the cache.
Nothing here needs a built tree: the fakes are shell scripts, and cmake is a stand-in."""

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
WHOLE_RUNS = os.path.join(ROOT, "scripts", "check_whole_runs")
WARNING_FLAGS = os.path.join(ROOT, "scripts", "check_warning_flags")
# Every process a test starts carries this value, so one left running is found wherever it went.
TAG_NAME = "VELMORO_CHECK_SCRIPTS_TEST"
# A hang bound for one run of a check: a loaded machine stays far below it.
RUN_BOUND = 120

# The binaries the whole-run check must run, as CTest would list them (the product_processes
# lock as the real tree gives it), and two it leaves to CTest.
BINARIES = {
    "wrapper_test": ["product_processes"],
    "stores_test": [],
    "client_update_test": ["product_processes"],
    "repair_test": [],
    "marlet_test": [],
    "ipc_test": [],
    "report_test": [],
}
# Each reset of process-wide state and the binaries whose whole run was seen red with that
# reset dropped (its code removed, one at a time): at least one of them must run whole.
RESETS_SHOWN_BY = {
    ("ipc/ipc.cc", "void ResetForTesting()"): {"wrapper_test", "stores_test"},
    ("ipc/shm_chunk.cc", "void DropChunkPoolsForTesting()"): {"wrapper_test"},
    ("report/report.cc", "void Reporter::ResetForTesting()"): {"wrapper_test"},
    ("common/logger.cc", "void Logger::ResetForTesting()"): {"client_update_test"},
    ("marlet_sdk/src/report/log/marlet_logger.cc", "void Logger::ResetForTesting()"): {"marlet_test"},
}

GREEN = 'echo "[  PASSED  ] 3 tests."\nexit 0'
RED = 'echo "[ RUN      ] Whole.SecondCase"\necho "[  FAILED  ] Whole.SecondCase (12 ms)"\n' \
      'echo "[  FAILED  ] Whole.SecondCase, listed below:"\nexit 1'
# A binary that hangs after starting a child that leaves for a session of its own, and one
# that leaves it at once (its parent gone, a daemon's double fork).
HANG = '(setsid sleep 600 &)\nsetsid sleep 600 &\nsleep 600 &\nwait'


def tagged(tag):
    """Live processes whose environment holds TAG_NAME=tag: (pid, command line)."""
    marker = ("%s=%s" % (TAG_NAME, tag)).encode()
    found = []
    for _ in range(2):
        unread = 0
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/stat" % pid) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        continue
                with open("/proc/%s/environ" % pid, "rb") as f:
                    env = f.read()
                if not env:
                    unread += 1  # between fork and exec: look again
                if marker in env.split(b"\0"):
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        found.append((int(pid), f.read().replace(b"\0", b" ").decode(errors="replace")))
            except (OSError, IndexError):
                continue
        if not unread:
            break
        time.sleep(0.05)
    return found


class Work(unittest.TestCase):
    """A scratch folder (the checks' TMPDIR too) and a tag of the test's own; whatever still
    carries the tag once a check has ended is a fault (and is killed, by its id)."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="check-scripts-test-")
        self.tmp = os.path.join(self.work, "tmp")
        os.mkdir(self.tmp)
        self.tag = "%d-%d" % (os.getpid(), time.monotonic_ns())
        self.env = dict(os.environ, TMPDIR=self.tmp, **{TAG_NAME: self.tag})

    def tearDown(self):
        for pid, _ in tagged(self.tag):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.work, ignore_errors=True)

    def start(self, argv, env=None):
        """Starts argv leading a process group of its own, as a shell starts a job."""
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=env or self.env, start_new_session=True)

    def finish(self, child, bound=RUN_BOUND):
        """Waits for a started check (killed and failed past `bound`): (exit, stdout, stderr)."""
        try:
            out, err = child.communicate(timeout=bound)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
            self.fail("the check did not end within %d s" % bound)
        return child.returncode, out, err

    def assert_ended_whole(self, what):
        """Nothing the check started is left, and its scratch folder is gone."""
        self.assertEqual(tagged(self.tag), [], "%s: processes left running" % what)
        self.assertEqual(os.listdir(self.tmp), [], "%s: scratch left" % what)


def fake_tree(folder, bodies=None, cache_for=None, marks=None):
    """A build tree as CTest sees one: a shell script for each of BINARIES (the body `bodies`
    gives, GREEN else), each case of it listed with --gtest_filter, the machine root and the
    locks the real tree gives. Each script notes its name, working folder and machine root in
    `marks`, and writes into its machine root. CMakeCache.txt names `cache_for` (the folder)."""
    bodies = bodies or {}
    os.makedirs(os.path.join(folder, "tests"))
    with open(os.path.join(folder, "CMakeCache.txt"), "w") as f:
        f.write("CMAKE_CACHEFILE_DIR:INTERNAL=%s\n" % (cache_for or folder))
    lines = []
    for name, locks in BINARIES.items():
        path = os.path.join(folder, "tests", name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n")
            if marks:
                f.write('echo "%s $PWD $VELMORO_MACHINE_ROOT" >> %s\n' % (name, marks))
            f.write('mkdir -p "$VELMORO_MACHINE_ROOT" && echo ran > "$VELMORO_MACHINE_ROOT/ran"\n')
            f.write(bodies.get(name, GREEN) + "\n")
        os.chmod(path, 0o755)
        props = 'ENVIRONMENT "VELMORO_MACHINE_ROOT=%s/tests/machines/%s" WORKING_DIRECTORY "%s/tests"' % (
            folder, name, folder)
        if locks:
            props += ' RESOURCE_LOCK "%s"' % ";".join(locks)
        for case in ("Whole.FirstCase", "Whole.SecondCase"):
            test = "%s.%s" % (name, case)
            lines.append('add_test(%s "%s" "--gtest_filter=%s")' % (test, path, case))
            lines.append("set_tests_properties(%s PROPERTIES %s)" % (test, props))
    # A test that is no GoogleTest case: never run whole.
    lines.append('add_test(Tools.Script "/bin/false")')
    with open(os.path.join(folder, "CTestTestfile.cmake"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return folder


# Runs check_whole_runs with the hang bounds of argv[2] (JSON, name -> seconds), so a hang
# is ended in seconds here, not minutes.
WITH_BOUNDS = textwrap.dedent("""
    import importlib.machinery, importlib.util, json, sys
    path, bounds = sys.argv[1], json.loads(sys.argv[2])
    loader = importlib.machinery.SourceFileLoader("check_whole_runs", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    for name, bound in bounds.items():
        module.WHOLE[name] = (module.WHOLE[name][0], bound)
    sys.argv = [path] + sys.argv[3:]
    sys.exit(module.main())
""")


class WholeRuns(Work):
    def setUp(self):
        super().setUp()
        self.marks = os.path.join(self.work, "marks")

    def check(self, tree, bounds=None):
        argv = [sys.executable, "-B", WHOLE_RUNS, tree]
        if bounds:
            argv = [sys.executable, "-B", "-c", WITH_BOUNDS, WHOLE_RUNS, json.dumps(bounds), tree]
        return self.finish(self.start(argv))

    def ran(self):
        """(name, working folder, machine root) of each binary run."""
        if not os.path.exists(self.marks):
            return []
        with open(self.marks) as f:
            return [tuple(line.split()) for line in f]


class WholeRunsVerdicts(WholeRuns):
    def test_each_ending_of_a_binary_gets_its_verdict_and_nothing_it_started_outlives_the_check(self):
        # (case, bodies, bounds, exit, lines the output must hold, lines it must not)
        cases = [
            ("all green", {}, None, 0, ["5 of 5 binaries green whole"], ["red whole"]),
            ("exit 1", {"wrapper_test": RED}, None, 1,
             ["wrapper_test: red whole, exit 1", "  [  FAILED  ] Whole.SecondCase",
              "  its cases rely on the resets of the IPC context and its chunk pools", "red: wrapper_test"],
             ["wrapper_test: green", "listed below"]),
            ("exit 1 naming no case", {"marlet_test": "exit 1"}, None, 1, ["marlet_test: red whole, exit 1"], []),
            ("exit 3", {"repair_test": "exit 3"}, None, 1, ["repair_test: red whole, exit 3"], []),
            ("a crash", {"stores_test": "kill -SEGV $$"}, None, 1,
             ["stores_test: red whole, killed by signal %d" % signal.SIGSEGV], []),
            ("a hang with children in sessions of their own", {"client_update_test": HANG},
             {"client_update_test": 3}, 1,
             ["client_update_test: still running after its bound of 3 s, ended", "red: client_update_test"], []),
            ("green, leaving children in sessions of their own", {"repair_test": "(setsid sleep 600 &)\n"
                                                                 "setsid sleep 600 &\n" + GREEN},
             None, 0, ["repair_test: green whole"], []),
        ]
        for name, bodies, bounds, code, present, absent in cases:
            with self.subTest(name):
                tree = fake_tree(os.path.join(self.work, name.replace(" ", "-")), bodies)
                started = time.monotonic()
                exit_code, out, err = self.check(tree, bounds)
                self.assertEqual(exit_code, code, out + err)
                for line in present:
                    self.assertIn(line, out, err)
                for line in absent:
                    self.assertNotIn(line, out)
                self.assertNotIn("Traceback", err)
                self.assert_ended_whole(name)
                if bounds:
                    self.assertLess(time.monotonic() - started, 30, "the hang was not ended at its bound")

    def test_every_reset_is_run_whole_by_a_binary_its_drop_was_seen_to_fail(self):
        for (where, text), shown_by in RESETS_SHOWN_BY.items():
            # The reset is still where the table says (else the table is stale).
            with open(os.path.join(ROOT, where), errors="replace") as f:
                self.assertIn(text, f.read(), where)
        tree = fake_tree(os.path.join(self.work, "tree"), marks=self.marks)
        exit_code, out, err = self.check(tree)
        self.assertEqual(exit_code, 0, out + err)
        ran = {name for name, _, _ in self.ran()}
        self.assertNotIn("ipc_test", ran, "a binary of minutes runs whole")
        for reset, shown_by in RESETS_SHOWN_BY.items():
            self.assertTrue(ran & shown_by, "no binary run whole shows %s dropped (ran %s)" % (reset[0], sorted(ran)))

    def test_binaries_sharing_a_lock_never_run_at_once(self):
        both = 'echo start >> "%s/$(basename $0)"; sleep 1; echo end >> "%s/$(basename $0)"\n' % (
            self.work, self.work) + GREEN
        tree = fake_tree(os.path.join(self.work, "tree"), {"wrapper_test": both, "client_update_test": both})
        exit_code, out, err = self.check(tree)
        self.assertEqual(exit_code, 0, out + err)
        stamps = []
        for name in ("wrapper_test", "client_update_test"):
            stamps.append(os.stat(os.path.join(self.work, name)).st_mtime)
        # Each wrote "end" a second after its "start": run one after the other, the two ends
        # lie a second apart or more.
        self.assertGreaterEqual(abs(stamps[0] - stamps[1]), 0.9, out)


class WholeRunsOtherTree(WholeRuns):
    """A tree whose CTest files name another tree (a copy, a tree of links, one edited in
    part) is refused in one line, exit 2, with nothing run and nothing written anywhere; a
    link to a tree, or the tree itself, is judged."""

    def test_a_tree_naming_another_is_refused_and_the_tree_itself_is_judged(self):
        original = fake_tree(os.path.join(self.work, "original"), marks=self.marks)

        def copy(dest):
            shutil.copytree(original, dest, symlinks=True)
            with open(os.path.join(dest, "tests", "wrapper_test")) as f:
                text = f.read().replace(GREEN, RED)
            with open(os.path.join(dest, "tests", "wrapper_test"), "w") as f:
                f.write(text)
            return dest

        def links(dest):
            for folder, _, names in os.walk(original):
                mirror = os.path.join(dest, os.path.relpath(folder, original))
                os.makedirs(mirror, exist_ok=True)
                for name in names:
                    os.symlink(os.path.join(folder, name), os.path.join(mirror, name))
            return dest

        def rewritten(dest, keep):
            """A copy whose CTest files and cache name the copy, except the paths `keep` says."""
            copy(dest)
            for name in ("CTestTestfile.cmake", "CMakeCache.txt"):
                path = os.path.join(dest, name)
                with open(path) as f:
                    text = f.read()
                text = text.replace(original + "/", dest + "/").replace("=" + original + "\n", "=" + dest + "\n")
                for part in keep:
                    text = text.replace(dest + part, original + part)
                with open(path, "w") as f:
                    f.write(text)
            return dest

        def binaries_linked(dest):
            rewritten(dest, [])
            target = os.path.join(dest, "tests", "wrapper_test")
            os.remove(target)
            os.symlink(os.path.join(original, "tests", "wrapper_test"), target)
            return dest

        refused = [
            ("a copy", copy),
            ("a tree of links", links),
            ("a copy naming the original's machine roots", lambda d: rewritten(d, ["/tests/machines/"])),
            ("a copy naming the original's binary", lambda d: rewritten(d, ["/tests/wrapper_test\""])),
            ("a copy whose binary links into the original", binaries_linked),
        ]
        for name, make in refused:
            with self.subTest(name):
                tree = make(os.path.join(self.work, name.replace(" ", "-")))
                exit_code, out, err = self.check(tree)
                self.assertEqual(exit_code, 2, out + err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertNotIn("green", out)
                self.assertEqual(self.ran(), [], "it ran binaries")
                self.assertFalse(os.path.exists(os.path.join(original, "tests", "machines")), "wrote into the original")
                self.assert_ended_whole(name)
        # The copy with its own CTest files, cache, binaries and machine roots is a tree of its
        # own: its red wrapper_test is judged there.
        own = rewritten(os.path.join(self.work, "own"), [])
        exit_code, out, err = self.check(own)
        self.assertEqual(exit_code, 1, out + err)
        self.assertIn("wrapper_test: red whole, exit 1", out)
        self.assertEqual({root for _, _, root in self.ran()},
                         {os.path.join(own, "tests", "machines", n) for n in
                          ("wrapper_test", "stores_test", "client_update_test", "repair_test", "marlet_test")})
        self.assertFalse(os.path.exists(os.path.join(original, "tests", "machines")), "wrote into the original")
        # A link to the original is the original.
        os.remove(self.marks)
        link = os.path.join(self.work, "link")
        os.symlink(original, link)
        exit_code, out, err = self.check(link)
        self.assertEqual(exit_code, 0, out + err)
        self.assertEqual(len(self.ran()), 5)
        self.assert_ended_whole("the original")


class WholeRunsStop(WholeRuns):
    """Stop signals sent once the binaries run: once, twice as Ctrl-C pressed again (to the
    check's process group, as a terminal sends it), thirty times 2 ms apart, and a second
    signal of another kind. The check ends by the first signal, no traceback, nothing it
    started left, its scratch folder gone; early stops too, while it lists the tests."""

    def stop_when_running(self, signals, group, delay, then=None):
        """Sends `signals` ((signal, pause after it) each, to the check's group with `group`)
        `delay` seconds after the start, or once binaries run; then, with `then`, that signal
        to the group every 2 ms from the moment a binary has been ended until the check ends.
        (exit, stdout, stderr)."""
        tree = os.path.join(self.work, "tree-%d" % time.monotonic_ns())
        started = tree + "-started"
        os.makedirs(started)
        hang = 'echo $$ > "%s/$(basename $0)"\n' % started + HANG
        fake_tree(tree, {name: hang for name in BINARIES})
        child = self.start([sys.executable, "-B", WHOLE_RUNS, tree])
        deadline = time.monotonic() + RUN_BOUND
        if delay is None:
            while len(os.listdir(started)) < 2 and child.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(random.uniform(0, 0.05))
        else:
            time.sleep(delay)
        pids = []
        for name in os.listdir(started):
            with open(os.path.join(started, name)) as f:
                pids.extend(int(word) for word in f.read().split())
        for signum, pause in signals:
            if child.poll() is not None:
                break
            (os.killpg if group else os.kill)(child.pid, signum)
            time.sleep(pause)
        if then:
            while child.poll() is None and all(os.path.exists("/proc/%d" % pid) for pid in pids):
                time.sleep(0.001)
            while child.poll() is None and time.monotonic() < deadline:
                os.killpg(child.pid, then)
                time.sleep(0.002)
        return self.finish(child)

    def test_a_stop_repeated_while_the_check_ends_its_runs_changes_nothing(self):
        # Two signals of two kinds sent together may be taken in either order (the kernel
        # keeps no order among those pending at once): either one's code then.
        cases = [
            ("SIGTERM once", [(signal.SIGTERM, 0)], False, None, {signal.SIGTERM}),
            ("SIGHUP once", [(signal.SIGHUP, 0)], False, None, {signal.SIGHUP}),
            ("Ctrl-C pressed again", [(signal.SIGINT, 0.005), (signal.SIGINT, 0)], True, None, {signal.SIGINT}),
            ("Ctrl-C pressed three times at once", [(signal.SIGINT, 0)] * 3, True, None, {signal.SIGINT}),
            ("SIGTERM 30 times 2 ms apart", [(signal.SIGTERM, 0.002)] * 30, False, None, {signal.SIGTERM}),
            ("SIGTERM, then SIGINT at once", [(signal.SIGTERM, 0.001), (signal.SIGINT, 0)], False, None,
             {signal.SIGTERM, signal.SIGINT}),
            ("SIGTERM, then Ctrl-C pressed while the runs end", [(signal.SIGTERM, 0)], False, signal.SIGINT,
             {signal.SIGTERM}),
            ("Ctrl-C, then SIGTERM while the runs end", [(signal.SIGINT, 0)], True, signal.SIGTERM, {signal.SIGINT}),
            ("SIGHUP, then SIGTERM while the runs end", [(signal.SIGHUP, 0)], True, signal.SIGTERM, {signal.SIGHUP}),
        ]
        for name, signals, group, then, codes in cases:
            with self.subTest(name):
                exit_code, out, err = self.stop_when_running(signals, group, None, then)
                self.assertIn(-exit_code, codes, out + err)
                self.assertNotIn("Traceback", err)
                self.assertNotIn("green whole", out)
                self.assert_ended_whole(name)

    def test_a_stop_at_any_moment_of_the_start_ends_it_whole(self):
        for delay in (0.0, 0.02, 0.05, 0.1, 0.15, 0.2, 0.3, 0.5):
            for signals in ([(signal.SIGTERM, 0)], [(signal.SIGTERM, 0.002)] * 30):
                with self.subTest(delay=delay, repeats=len(signals)):
                    exit_code, out, err = self.stop_when_running(signals, False, delay)
                    self.assertEqual(exit_code, -signal.SIGTERM, out + err)
                    self.assertNotIn("Traceback", err)
                    self.assert_ended_whole("at %.2f s" % delay)

    def test_a_stop_signal_found_ignored_stays_ignored(self):
        # nohup's SIGHUP: the check and its binaries run on to their end.
        started = os.path.join(self.work, "started")
        os.makedirs(started)
        body = 'touch "%s/$(basename $0)"\nsleep 1\n' % started + GREEN
        tree = fake_tree(os.path.join(self.work, "tree"), {name: body for name in BINARIES})
        child = subprocess.Popen(["nohup", sys.executable, "-B", WHOLE_RUNS, tree], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env,
                                 start_new_session=True, cwd=self.work)
        while not os.listdir(started) and child.poll() is None:
            time.sleep(0.01)
        os.killpg(child.pid, signal.SIGHUP)
        for pid, _ in tagged(self.tag):
            try:
                os.kill(pid, signal.SIGHUP)
            except ProcessLookupError:
                pass
        exit_code, out, err = self.finish(child)
        self.assertEqual(exit_code, 0, out + err)
        self.assertIn("5 of 5 binaries green whole", out)
        self.assert_ended_whole("nohup")


# A stand-in for cmake: writes the compiler's description and compile_commands.json for the
# build type it is given, from the scenario FAKE_CMAKE (a JSON file) describes:
#   compiler: [id, major]; flags: {build type: {"product": [...], "tests": [...]}};
#   after_release: {build type: product flags given instead once a Release configure has
#   filled the tree's cache};
#   hang: true to start a child and sleep instead.
FAKE_CMAKE = textwrap.dedent("""\
    #!%s
    import json, os, subprocess, sys, time
    args = sys.argv[1:]
    source, tree = args[args.index("-S") + 1], args[args.index("-B") + 1]
    build_type = [a for a in args if a.startswith("-DCMAKE_BUILD_TYPE=")][0].split("=", 1)[1]
    with open(os.environ["FAKE_CMAKE"]) as f:
        scenario = json.load(f)
    with open(scenario["calls"], "a") as f:
        f.write(build_type + "\\n")
    if scenario.get("hang"):
        open(os.path.join(scenario["started"], str(os.getpid())), "w").close()
        subprocess.Popen(["sleep", "600"])
        time.sleep(600)
    os.makedirs(os.path.join(tree, "CMakeFiles", "3.25.1"), exist_ok=True)
    with open(os.path.join(tree, "CMakeCache.txt"), "a+") as f:
        f.seek(0)
        after_release = "Release" in f.read().split()
        f.write(build_type + "\\n")
    ident, major = scenario["compiler"]
    with open(os.path.join(tree, "CMakeFiles", "3.25.1", "CMakeCXXCompiler.cmake"), "w") as f:
        f.write('set(CMAKE_CXX_COMPILER_ID "%%s")\\nset(CMAKE_CXX_COMPILER_VERSION "%%d.2.0")\\n' %% (ident, major))
    flags = scenario["flags"][build_type]
    product = flags["product"]
    if after_release:
        product = scenario.get("after_release", {}).get(build_type, product)
    entries = [
        {"directory": tree, "file": os.path.join(source, "platform", "files.cc"),
         "arguments": ["g++"] + product + ["-c", "files.cc"]},
        {"directory": tree, "file": os.path.join(source, "tests", "platform", "files_test.cc"),
         "arguments": ["g++"] + flags["tests"] + ["-c", "files_test.cc"]},
    ]
    with open(os.path.join(tree, "compile_commands.json"), "w") as f:
        json.dump(entries, f)
""" % sys.executable)

BASE = ["-Wall", "-Wextra", "-Wno-unused-parameter"]
STRICT = BASE + ["-Werror"]
OPTIMISED = STRICT + ["-Wno-error=restrict", "-Wno-error=stringop-overflow"]
SOUND = {"": {"product": STRICT, "tests": BASE}, "Debug": {"product": STRICT, "tests": BASE},
         "Release": {"product": OPTIMISED, "tests": BASE}}


def flags_with(build_type, product=None, tests=None):
    flags = json.loads(json.dumps(SOUND))
    if product is not None:
        flags[build_type]["product"] = product
    if tests is not None:
        flags[build_type]["tests"] = tests
    return flags


class WarningFlags(Work):
    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.work, "bin")
        os.mkdir(self.bin)
        with open(os.path.join(self.bin, "cmake"), "w") as f:
            f.write(FAKE_CMAKE)
        with open(os.path.join(self.bin, "ninja"), "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        for name in ("cmake", "ninja"):
            os.chmod(os.path.join(self.bin, name), 0o755)
        self.calls = os.path.join(self.work, "calls")
        self.started = os.path.join(self.work, "started")
        os.mkdir(self.started)
        self.scenario = os.path.join(self.work, "scenario.json")
        self.env["PATH"] = self.bin + os.pathsep + self.env["PATH"]
        self.env["FAKE_CMAKE"] = self.scenario

    def with_scenario(self, **scenario):
        scenario.setdefault("compiler", ["GNU", 12])
        scenario.setdefault("flags", SOUND)
        scenario.update(calls=self.calls, started=self.started)
        with open(self.scenario, "w") as f:
            json.dump(scenario, f)
        if os.path.exists(self.calls):
            os.remove(self.calls)


class WarningFlagsJudging(WarningFlags):
    def test_lax_flags_in_any_build_type_fail_the_check_naming_it(self):
        # (case, scenario, the build type a FAIL line must name, or None for a pass)
        cases = [
            ("sound flags, GCC 12", {}, None),
            ("sound flags, GCC 11: Release demotes nothing", {
                "compiler": ["GNU", 11], "flags": flags_with("Release", STRICT)}, None),
            ("no -Werror without a build type", {"flags": flags_with("", BASE)}, "(no build type)"),
            ("no -Werror in Debug", {"flags": flags_with("Debug", BASE)}, "Debug"),
            ("no -Werror in Release", {"flags": flags_with("Release", BASE + OPTIMISED[4:])}, "Release"),
            ("Debug demotes -Wrestrict", {"flags": flags_with("Debug", STRICT + ["-Wno-error=restrict"])}, "Debug"),
            ("no build type demotes both", {"flags": flags_with("", OPTIMISED)}, "(no build type)"),
            ("Release demotes one of the two", {"flags": flags_with("Release", STRICT + ["-Wno-error=restrict"])},
             "Release"),
            ("Release demotes a third", {"flags": flags_with("Release", OPTIMISED + ["-Wno-error=array-bounds"])},
             "Release"),
            ("Release demotes none", {"flags": flags_with("Release", STRICT)}, "Release"),
            ("GCC 11 Release demotes the two", {"compiler": ["GNU", 11]}, "Release"),
            ("Debug turns a warning off", {"flags": flags_with("Debug", STRICT + ["-Wno-maybe-uninitialized"])},
             "Debug"),
            ("Release turns a warning off", {"flags": flags_with("Release", OPTIMISED + ["-Wno-restrict"])},
             "Release"),
            ("tests built with -Werror", {"flags": flags_with("Debug", tests=STRICT)}, "Debug"),
            # Unoptimised types as lax as Release, unless a Release configure came first and
            # left what makes them look right in the cache: they must be configured first.
            ("unoptimised types lax, masked after a Release configure", {
                "flags": flags_with("Debug", OPTIMISED) | {"": {"product": OPTIMISED, "tests": BASE}},
                "after_release": {"": STRICT, "Debug": STRICT}}, {"(no build type)", "Debug"}),
        ]
        for name, scenario, failing in cases:
            with self.subTest(name):
                self.with_scenario(**scenario)
                exit_code, out, err = self.finish(self.start([sys.executable, "-B", WARNING_FLAGS]))
                if failing is None:
                    self.assertEqual(exit_code, 0, out + err)
                    self.assertNotIn("FAIL", out)
                else:
                    self.assertEqual(exit_code, 1, out + err)
                    failing = {failing} if isinstance(failing, str) else failing
                    named = {line[5:].split(":")[0] for line in out.splitlines() if line.startswith("FAIL ")}
                    self.assertEqual(named, failing, out + err)
                with open(self.calls) as f:
                    self.assertEqual(sorted(f.read().splitlines()), ["", "Debug", "Release"])
                self.assert_ended_whole(name)


class WarningFlagsStop(WarningFlags):
    def test_a_stop_repeated_while_the_check_ends_its_configure_changes_nothing(self):
        # (case, signals and the pause after each, to the group, a signal sent every 2 ms
        # once cmake has been ended, the codes it may end with)
        cases = [
            ("SIGTERM once", [(signal.SIGTERM, 0)], False, None, {signal.SIGTERM}),
            ("Ctrl-C pressed again", [(signal.SIGINT, 0.005), (signal.SIGINT, 0)], True, None, {signal.SIGINT}),
            ("SIGTERM 30 times 2 ms apart", [(signal.SIGTERM, 0.002)] * 30, False, None, {signal.SIGTERM}),
            ("SIGHUP, then SIGTERM at once", [(signal.SIGHUP, 0.001)] + [(signal.SIGTERM, 0.002)] * 10, False, None,
             {signal.SIGHUP, signal.SIGTERM}),
            ("Ctrl-C, then SIGTERM while the configure ends", [(signal.SIGINT, 0)], True, signal.SIGTERM,
             {signal.SIGINT}),
        ]
        for name, signals, group, then, codes in cases:
            with self.subTest(name):
                self.with_scenario(hang=True)
                for entry in os.listdir(self.started):
                    os.remove(os.path.join(self.started, entry))
                child = self.start([sys.executable, "-B", WARNING_FLAGS])
                deadline = time.monotonic() + RUN_BOUND
                while not os.listdir(self.started) and child.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.01)
                cmake = [int(pid) for pid in os.listdir(self.started)]
                time.sleep(random.uniform(0, 0.05))
                for signum, pause in signals:
                    if child.poll() is not None:
                        break
                    (os.killpg if group else os.kill)(child.pid, signum)
                    time.sleep(pause)
                if then:
                    while child.poll() is None and all(os.path.exists("/proc/%d" % pid) for pid in cmake):
                        time.sleep(0.001)
                    while child.poll() is None and time.monotonic() < deadline:
                        os.killpg(child.pid, then)
                        time.sleep(0.002)
                exit_code, out, err = self.finish(child)
                self.assertIn(-exit_code, codes, out + err)
                self.assertNotIn("Traceback", err)
                self.assert_ended_whole(name)


if __name__ == "__main__":
    unittest.main()
