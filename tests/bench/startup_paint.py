#!/usr/bin/env python3
"""Start-up with a long history: the time from launching the real program to its first painted signed-in
page, with an empty history and with one of 100,000 entries.

Runs the program (a test build: it needs the automation, credential-file and account-service hooks) under
WebKitWebDriver on the current display, against the stand-in account service (tools/dev_account_service).
Each case has its own private home whose credential file holds the storage key and, after one sign-in that
is not measured, the stored session: every measured launch then starts signed in, as a returning user's does.
The long history is written into the data folder through the vault by tests/bench/history_writer.

A launch is timed from the request that starts the program to the first animation frame after the Dictate
tab's record button exists (the signed-in view drawn). The cases alternate, round by round; the table gives
each case's median and their ratio. It reports; it never fails.

    scripts/with-display.sh python3 tests/bench/startup_paint.py --build build/test [--rounds 3] [--entries 100000]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from render_cpu import Driver, free_port  # noqa: E402 - the render benchmark's WebDriver client

EMAIL, PASSWORD = "ada@example.com", "correct horse"
TARGET = 1.3
RESTORE_WAIT = 20.0
RECORD_BUTTON = "button[aria-label=\"Start recording\"]"
SIGNED_IN = f"return !!document.querySelector('{RECORD_BUTTON}')"
SIGN_IN_SCREEN = "return document.body.innerText.includes('Sign in to start dictating.')"
# Answers the wall-clock time (ms) of the first frame after the record button is there, or null.
PAINTED = ("const done = arguments[0];"
           f"if (!document.querySelector('{RECORD_BUTTON}')) {{ done(null); return; }}"
           "requestAnimationFrame(() => done(Date.now()));")


class Case:
    """One private home (data folder, credential file) that every launch of the case starts from."""

    def __init__(self, name, entries, writer):
        self.name, self.entries = name, entries
        self.root = tempfile.mkdtemp(prefix=f"vocarra-startup-{name}-")
        self.home = os.path.join(self.root, "home")
        self.data = os.path.join(self.home, ".local/share/com.kelvaro.talvex")
        self.credentials = os.path.join(self.root, "credentials.json")
        os.makedirs(self.data)
        os.makedirs(os.path.join(self.root, "run"), mode=0o700)
        if entries:
            subprocess.run([writer, self.data, self.credentials, str(entries)], check=True)

    def env(self, auth_url, key):
        env = dict(os.environ)
        env.update({
            "HOME": self.home, "XDG_RUNTIME_DIR": os.path.join(self.root, "run"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"), "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "VOCARRA_TEST_CREDENTIALS": "file:" + self.credentials,
            "VOCARRA_TEST_AUTH_URL": auth_url, "VOCARRA_TEST_AUTH_KEY": key,
            "VOCARRA_TEST_GROQ_URL": "http://127.0.0.1:9",
        })
        return env

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def launch(case, program, auth_url, key, sign_in):
    """One launch: (seconds to the painted signed-in view, how it got signed in, seconds to the listed history
    or None)."""
    port = free_port()
    log = open(os.path.join(case.root, "driver.log"), "a")
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=case.env(auth_url, key), stdout=log,
                              stderr=subprocess.STDOUT, start_new_session=True)
    wd = Driver(port)
    try:
        if not wd.wait_ready():
            raise RuntimeError("WebKitWebDriver did not answer")
        start = time.time()
        wd.new_session(program, ["--automation"])
        how = "stored session"
        deadline = start + 120
        painted = None
        while painted is None and time.time() < deadline:
            try:
                painted = wd.js_async(PAINTED)
            except RuntimeError:
                painted = None
            if painted is None:
                # The sign-in screen shows until the stored session is restored: only a first launch, or
                # one whose session was not taken back within a generous wait, signs in from it.
                waited_out = time.time() - start > RESTORE_WAIT
                if how == "stored session" and (sign_in or waited_out) and _safe(wd, SIGN_IN_SCREEN):
                    how = "first sign-in (not measured)" if sign_in else "signed in from the sign-in screen"
                    _sign_in(wd)
                time.sleep(0.02)
        if painted is None:
            raise RuntimeError("the signed-in view did not open")
        listed = None
        if case.entries:
            # The history's heading counts the entries once the list is read.
            wd.until(f"return document.querySelector('section[aria-label=History] h2')"
                     f"?.innerText.includes('{case.entries}')", 120)
            listed = time.time() - start
        return painted / 1000.0 - start, how, listed
    finally:
        try:
            if wd.session:
                wd.call("DELETE", "")
        except Exception:  # noqa: BLE001 - the program may already be gone
            pass
        try:
            os.killpg(driver.pid, 9)
        except OSError:
            pass
        driver.wait()
        log.close()


def _safe(wd, script):
    try:
        return wd.js(script)
    except RuntimeError:
        return None


def _sign_in(wd):
    wd.js_async("const [args, done] = arguments;"
                "window.webkit.messageHandlers.vocarra.postMessage({cmd: 'sign_in_with_email', args})"
                "  .then(r => done(r), e => done(String(e)));", {"email": EMAIL, "password": PASSWORD})


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build/test", help="the test build folder (its talvex and tools)")
    p.add_argument("--rounds", type=int, default=3, help="measured launches per case, interleaved")
    p.add_argument("--entries", type=int, default=100000, help="entries of the long history")
    a = p.parse_args()
    if not os.environ.get("DISPLAY"):
        print("startup_paint: no display: run this under scripts/with-display.sh")
        return 0
    program = os.path.abspath(os.path.join(a.build, "talvex"))
    account = os.path.join(a.build, "tools/dev_account_service")
    writer = os.path.join(a.build, "tests/bench-tools/history_writer")
    for path in (program, account, writer):
        if not os.access(path, os.X_OK):
            print(f"startup_paint: not measured: {path} is missing (a test build has it)")
            return 0
    if not shutil.which("WebKitWebDriver"):
        print("startup_paint: not measured: WebKitWebDriver is not installed")
        return 0

    auth = subprocess.Popen([account, "--user", f"{EMAIL}:{PASSWORD}:local"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = auth.stdout.readline().split()
    if len(line) != 3 or line[0] != "listening":
        print("startup_paint: not measured: the stand-in account service did not start")
        return 0
    auth_url, key = line[1], line[2]
    cases = []
    times = {}
    how_seen = set()
    listed = []
    try:
        t = time.time()
        cases = [Case("empty", 0, writer), Case(f"{a.entries // 1000}k", a.entries, writer)]
        print(f"history of {a.entries} entries written in {time.time() - t:.1f} s "
              f"({os.path.getsize(os.path.join(cases[1].data, 'history.json')) / 1e6:.1f} MB)")
        for case in cases:  # the one sign-in that stores the session; it also warms the caches
            launch(case, program, auth_url, key, sign_in=True)
        for r in range(a.rounds):
            for case in (cases if r % 2 == 0 else cases[::-1]):
                seconds, how, at = launch(case, program, auth_url, key, sign_in=False)
                times.setdefault(case.name, []).append(seconds)
                how_seen.add(how)
                if at is not None:
                    listed.append(at)
                print(f"  round {r + 1} {case.name:>6}: {seconds * 1000:7.0f} ms ({how})"
                      + (f", all {case.entries} listed at {at * 1000:.0f} ms" if at is not None else ""))
    except Exception as e:  # noqa: BLE001 - a benchmark that cannot run is reported, not raised
        print(f"startup_paint: not measured: {e}")
        return 0
    finally:
        for case in cases:
            case.close()
        auth.stdin.close()
        auth.wait()

    empty, full = (statistics.median(times[c.name]) for c in cases)
    print(f"\nstart-up to the first painted signed-in page ({', '.join(sorted(how_seen))}), "
          f"median of {a.rounds} interleaved launches")
    print(f"  {'measure':34} {cases[1].name:>9} {'empty':>9} {'ratio':>7} {'target':>7}")
    print(f"  {'-' * 34} {'-' * 9} {'-' * 9} {'-' * 7} {'-' * 7}")
    print(f"  {'first painted page, ' + cases[1].name + ' vs empty':34} {full * 1000:7.0f}ms {empty * 1000:7.0f}ms "
          f"{full / empty:6.2f}x {'≤ %g' % TARGET:>7}")
    print(f"  {'slowest launch':34} {max(times[cases[1].name]) * 1000:7.0f}ms {max(times[cases[0].name]) * 1000:7.0f}ms "
          f"{max(times[cases[1].name]) / max(times[cases[0].name]):6.2f}x")
    if listed:
        print(f"  {cases[1].name + ' history listed (count shown)':34} {statistics.median(listed) * 1000:7.0f}ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
