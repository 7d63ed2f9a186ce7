#!/usr/bin/env python3
"""Start-up with a long history: the time from launching the real program to its first painted signed-in
page, with an empty history and with one of 100,000 entries, for a returning user (stored session) and for
one who signs in from the sign-in screen.

Runs the program (a test build: it needs the automation, credential-file and account-service hooks) under
WebKitWebDriver on the current display, against the stand-in account service (tools/dev_account_service).
Each history has its own private home whose credential file holds the storage key and, after one sign-in
that is not measured, the stored session: a "stored session" launch then starts signed in, as a returning
user's does. A "sign-in screen" launch starts without the stored session (it is taken out of the credential
file first) and signs in with e-mail and password as soon as the sign-in screen shows. The long history is
written into the data folder through the vault by tests/bench/history_writer.

A launch is timed from the request that starts the program to the first animation frame after the Dictate
tab's record button exists (the signed-in view drawn); for the long history also to the moment its list
holds all the entries (the rows' aria-setsize, the whole list read). The four cases alternate, round by round; every launch is printed,
and the table gives each case's median and slowest launch against the empty history's. It reports; it never
fails.

    scripts/with-display.sh python3 tests/bench/startup_paint.py --build build/test [--rounds 3] [--entries 100000]
"""
import argparse
import json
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
SESSION_USER = "session"  # the credential store's user name of the stored session
MODES = ("stored session", "sign-in screen")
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

    def forget_session(self):
        """Takes the stored session out of the credential file (the storage key stays)."""
        try:
            with open(self.credentials) as f:
                entries = json.load(f)
        except FileNotFoundError:
            return
        kept = {k: v for k, v in entries.items() if not k.endswith("\n" + SESSION_USER)}
        with open(self.credentials, "w") as f:
            json.dump(kept, f)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Launch:
    """What one launch measured (seconds from the launch request)."""

    def __init__(self, painted, how, listed, signed_in_at):
        self.painted, self.how, self.listed, self.signed_in_at = painted, how, listed, signed_in_at


def launch(case, program, auth_url, key, sign_in):
    """One launch. With `sign_in` it signs in as soon as the sign-in screen shows; without, it waits for the
    stored session and signs in from the sign-in screen only when that was not taken back within a generous
    wait (and says so)."""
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
        signed_in_at = None
        deadline = start + 120
        painted = None
        while painted is None and time.time() < deadline:
            try:
                painted = wd.js_async(PAINTED)
            except RuntimeError:
                painted = None
            if painted is None:
                waited_out = time.time() - start > RESTORE_WAIT
                if how == "stored session" and (sign_in or waited_out) and _safe(wd, SIGN_IN_SCREEN):
                    how = "sign-in screen" if sign_in else "sign-in screen (stored session not taken back)"
                    _sign_in(wd)
                    signed_in_at = time.time() - start
                time.sleep(0.02)
        if painted is None:
            raise RuntimeError("the signed-in view did not open")
        listed = None
        if case.entries:
            # The list's rows tell its length (aria-setsize) once the whole history is read into it.
            wd.until(f"return document.querySelector('section[aria-label=History] li[aria-setsize]')"
                     f"?.getAttribute('aria-setsize') === '{case.entries}'", 120)
            listed = time.time() - start
        return Launch(painted / 1000.0 - start, how, listed, signed_in_at)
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
    homes = []
    runs = {}  # (history, mode) -> [Launch]
    try:
        t = time.time()
        homes = [Case("empty", 0, writer), Case(f"{a.entries // 1000}k", a.entries, writer)]
        print(f"history of {a.entries} entries written in {time.time() - t:.1f} s "
              f"({os.path.getsize(os.path.join(homes[1].data, 'history.json')) / 1e6:.1f} MB)")
        for home in homes:  # the one sign-in that stores the session; it also warms the caches
            launch(home, program, auth_url, key, sign_in=True)
        order = [(home, mode) for mode in MODES for home in homes]
        for r in range(a.rounds):
            shift = r % len(order)
            for home, mode in (order[shift:] + order[:shift]):
                if mode == "sign-in screen":
                    home.forget_session()
                run = launch(home, program, auth_url, key, sign_in=mode == "sign-in screen")
                runs.setdefault((home.name, mode), []).append(run)
                print(f"  round {r + 1} {home.name:>5} {mode:14}: first page {run.painted * 1000:6.0f} ms"
                      + (f" (signed in at {run.signed_in_at * 1000:.0f} ms)" if run.signed_in_at else "")
                      + (f", all {home.entries} listed at {run.listed * 1000:.0f} ms" if run.listed else "")
                      + ("" if run.how == mode else f" [{run.how}]"), flush=True)
    except Exception as e:  # noqa: BLE001 - a benchmark that cannot run is reported, not raised
        print(f"startup_paint: not measured: {e}")
        return 0
    finally:
        for home in homes:
            home.close()
        auth.stdin.close()
        auth.wait()

    empty, full = homes[0].name, homes[1].name
    ms = lambda s: f"{s * 1000:7.0f}ms"  # noqa: E731
    print(f"\nstart-up to the first painted signed-in page, {a.rounds} interleaved launches per case")
    print(f"  {'measure':44} {full:>9} {empty:>9} {'ratio':>7} {'target':>7}")
    print(f"  {'-' * 44} {'-' * 9} {'-' * 9} {'-' * 7} {'-' * 7}")
    for mode in MODES:
        long, short = ([x.painted for x in runs[(name, mode)]] for name in (full, empty))
        print(f"  {'first painted page, ' + mode + ', median':44} {ms(statistics.median(long))} "
              f"{ms(statistics.median(short))} {statistics.median(long) / statistics.median(short):6.2f}x "
              f"{'≤ %g' % TARGET:>7}")
        print(f"  {'first painted page, ' + mode + ', slowest':44} {ms(max(long))} {ms(max(short))} "
              f"{max(long) / max(short):6.2f}x")
        print(f"    per launch {full}: " + ", ".join(f"{x * 1000:.0f}" for x in long) + " ms")
        print(f"    per launch {empty}: " + ", ".join(f"{x * 1000:.0f}" for x in short) + " ms")
    for mode in MODES:
        listed = [x.listed for x in runs[(full, mode)] if x.listed]
        if listed:
            print(f"  {full + ' history listed (all rows), ' + mode:44} {ms(statistics.median(listed))}"
                  f"   (per launch: {', '.join(f'{x * 1000:.0f}' for x in listed)} ms)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
