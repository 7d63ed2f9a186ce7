#!/usr/bin/env python3
"""What the page's rendering costs: the web process's CPU in the real window, state by state.

Runs the program (a test build: it needs the automation, test-microphone and account-service hooks) under
WebKitWebDriver on the current display, signs in against the stand-in account service, puts the window in
each state below and reads the WebKitWebProcess child's CPU time from /proc over a window of seconds. With
--anchor it does the same for a second build (an earlier one) in the same run and prints both with their
ratio. It reports; it never fails.

    scripts/with-display.sh python3 tests/bench/render_cpu.py --build build/test [--anchor OLD/talvex] [--seconds 10]

States: the sign-in screen; signed in with nothing animating (the page's animations cancelled through the Web
Animations API); the engine pill's "loading" dot; the Setup dialog when it opens by itself; one endless
animation each (an element with the component's own classes in the Dictate tab, every other animation
cancelled): the armed confirm button, the shimmer placeholder, the indeterminate bar, the transcribing label;
and a real recording from the test microphone with its level meter and rings.
"""
import argparse
import json
import math
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

CLK_TCK = os.sysconf("SC_CLK_TCK")
EMAIL, PASSWORD = "ada@example.com", "correct horse"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_stat(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    close = text.rfind(")")
    name = text[text.find("(") + 1:close]
    rest = text[close + 2:].split()
    # rest[0] is the state, rest[1] the parent; utime and stime are fields 14 and 15 of the whole line.
    return {"name": name, "ppid": int(rest[1]), "ticks": int(rest[11]) + int(rest[12])}


def children(parent, prefix):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            st = proc_stat(int(entry))
            if st and st["ppid"] == parent and st["name"].startswith(prefix):
                found.append(int(entry))
    return found


def write_tone(path, seconds=120, rate=16000):
    """A speech-loud tone, so the level meter moves and the recording is not thrown away as silence."""
    n = seconds * rate
    frames = bytearray()
    for i in range(n):
        v = int(9000 * math.sin(2 * math.pi * 220 * i / rate) * (0.6 + 0.4 * math.sin(2 * math.pi * 0.7 * i / rate)))
        frames += struct.pack("<h", v)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(frames)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16))
        f.write(b"data" + struct.pack("<I", len(frames)) + frames)


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        url = self.base + (f"/session/{self.session}" if self.session else "") + path
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.read()[:300]!r}") from None

    def wait_ready(self, seconds=15):
        deadline = time.time() + seconds
        while time.time() < deadline:
            try:
                urllib.request.urlopen(self.base + "/status", timeout=2)
                return True
            except OSError:
                time.sleep(0.1)
        return False

    def new_session(self, binary, args):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        v = self.call("POST", "/session", caps, timeout=90)
        self.session = v["sessionId"]

    def js(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def js_async(self, script, *args):
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)})

    def until(self, script, seconds=30):
        deadline = time.time() + seconds
        while time.time() < deadline:
            try:
                if self.js(script):
                    return True
            except RuntimeError:
                pass
            time.sleep(0.2)
        return False

    def screenshot(self, path):
        import base64
        png = self.call("GET", "/screenshot")
        with open(path, "wb") as f:
            f.write(base64.b64decode(png))


# One endless animation in the Dictate tab, with the classes its component gives it.
STAND_INS = {
    "armed confirm button": '<button class="focus-ring inline-flex h-7 shrink-0 items-center rounded-full border px-3 '
                            'text-xs whitespace-nowrap transition animate-confirm-pulse border-danger/60 bg-danger/20 '
                            'text-danger-hover">Delete?</button>',
    "shimmer placeholder": '<div class="shimmer-band relative flex h-[72px] w-full items-center justify-between '
                           'gap-[2px] overflow-hidden rounded-lg bg-white/[0.03] px-2"></div>',
    "indeterminate bar": '<div class="mt-2 h-[3px] w-full overflow-hidden rounded-full bg-white/10">'
                         '<div class="animate-pulse h-full w-1/3 rounded-full bg-accent-primary"></div></div>',
    "transcribing gradient": '<span class="text-gradient-running">Transcribing…</span>',
}

# Stopped by cancelling, not pausing: where the page samples its own paused animations on a clock, a paused
# one still moves. Cancelled ones are kept to be played again.
HOLD = "window.__benchHeld = window.__benchHeld || new Set();"
PAUSE_ALL = HOLD + "document.getAnimations().forEach(a => { a.cancel(); __benchHeld.add(a); }); return true;"
RESUME_ALL = HOLD + "__benchHeld.forEach(a => a.play()); __benchHeld.clear(); return true;"


class Run:
    """One program in one window, from start to end."""

    def __init__(self, binary, server, auth_url, tone, seconds, shots):
        self.root = tempfile.mkdtemp(prefix="vocarra-bench-")
        home = os.path.join(self.root, "home")
        os.makedirs(os.path.join(home, ".local/share"))
        # The local engine is the stand-in whisper-server, found beside the program like the real one.
        os.makedirs(os.path.join(self.root, "bin"))
        shutil.copy(binary, os.path.join(self.root, "bin"))
        shutil.copy(server, os.path.join(self.root, "bin", "whisper-server"))
        binary = os.path.join(self.root, "bin", os.path.basename(binary))
        # The default model, whose content tells the stand-in engine to start listening only after the
        # sign-in screen and the loading state have been measured.
        os.makedirs(os.path.join(home, "whisper-models"))
        with open(os.path.join(home, "whisper-models", "ggml-large-v3-turbo.bin"), "w") as f:
            json.dump({"listen_delay_ms": int((2 * (seconds + 1.5) + 10) * 1000)}, f)
        os.makedirs(os.path.join(self.root, "run"), mode=0o700)
        env = dict(os.environ)
        env.update({
            "HOME": home, "XDG_RUNTIME_DIR": os.path.join(self.root, "run"),
            "XDG_DATA_HOME": os.path.join(home, ".local/share"), "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"), "VOCARRA_TEST_CREDENTIALS": "memory",
            "VOCARRA_TEST_AUTH_URL": auth_url, "VOCARRA_TEST_AUTH_KEY": "sb_publishable_TESTkey0123456789abcdefghijklmn",
            "VOCARRA_TEST_GROQ_URL": "http://127.0.0.1:9", "VOCARRA_TEST_AUDIO": "fake:" + tone,
        })
        port = free_port()
        self.log = open(os.path.join(self.root, "driver.log"), "w")
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=self.log,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        self.wd = Driver(port)
        self.shots = shots
        if not self.wd.wait_ready():
            raise RuntimeError("WebKitWebDriver did not answer")
        self.wd.new_session(binary, ["--automation"])
        name = os.path.basename(binary)[:15]
        self.pid = next(iter(children(self.driver.pid, name)), 0)
        if not self.pid:
            raise RuntimeError("the program is not the driver's child")
        if not self.wd.until("return document.readyState === 'complete' && !!document.querySelector('#root > *')"):
            raise RuntimeError("the page did not load")

    def web_process(self):
        found = children(self.pid, "WebKitWebProces")
        return found[0] if found else 0

    def cpu(self, seconds):
        """Percent of one core used by the web process (and by the program itself) over `seconds`."""
        time.sleep(1.5)  # let the state settle (entry animations, first frames)
        web = self.web_process()
        a, ua, t0 = proc_stat(web), proc_stat(self.pid), time.monotonic()
        time.sleep(seconds)
        b, ub, t1 = proc_stat(web), proc_stat(self.pid), time.monotonic()
        if not (a and b and ua and ub):
            return float("nan"), float("nan")
        span = (t1 - t0) * CLK_TCK
        return 100.0 * (b["ticks"] - a["ticks"]) / span, 100.0 * (ub["ticks"] - ua["ticks"]) / span

    def text_has(self, needle, seconds=30):
        return self.wd.until(f"return document.body.innerText.includes({json.dumps(needle)})", seconds)

    def command(self, cmd, args=None):
        return self.wd.js_async(
            "const [cmd, args, done] = arguments;"
            "window.webkit.messageHandlers.vocarra.postMessage({cmd, args})"
            "  .then(r => done(JSON.parse(r)), e => done({rejected: String(e)}));", cmd, args or {})

    def shot(self, label):
        if self.shots:
            # Drawn without compositing, the driver takes its picture at the next repaint: one invisible
            # change shortly after the request gives it one even when nothing moves.
            self.wd.js("setTimeout(() => { const s = document.body.style; s.outline = '1px solid transparent';"
                       " requestAnimationFrame(() => requestAnimationFrame(() => { s.outline = ''; })); }, 200);"
                       " return 1;")
            self.wd.screenshot(os.path.join(self.shots, label.replace(" ", "-") + ".png"))

    def measure(self, seconds):
        results = {}
        wd = self.wd

        def take(label):
            results[label] = self.cpu(seconds)
            self.shot(label)

        if not self.text_has("Sign in to start dictating."):
            raise RuntimeError("no sign-in screen")
        take("sign-in screen")

        self.command("sign_in_with_email", {"email": EMAIL, "password": PASSWORD})
        if not self.text_has("Uploaded audio files"):
            raise RuntimeError("the signed-in view did not open")
        if wd.until("return !!document.querySelector('[role=dialog]')", 8):
            take("setup dialog open")
            wd.js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
                  "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return 1;")
            wd.until("return !document.querySelector('[role=dialog]')", 10)
        wd.until("return !!document.querySelector('[aria-label=loading]')", 10)
        take("loading dot")

        # The stand-in engine listens only after a while, so the pill shows "loading" until then.
        if not wd.until("return !!document.querySelector('[aria-label=ready]')", 120):
            raise RuntimeError("the engine did not become ready")
        take("nothing animating")

        wd.js(PAUSE_ALL)
        for label, html in STAND_INS.items():
            wd.js("const [html] = arguments; const slot = document.createElement('div');"
                  "slot.id = 'bench-stand-in'; slot.className = 'flex w-full max-w-[448px] justify-center';"
                  "slot.innerHTML = html; const orb = document.querySelector('.orb');"
                  "(orb ? orb.parentElement.parentElement : document.body).appendChild(slot);"
                  "document.getAnimations().forEach(a => slot.contains(a.effect.target) || a.cancel());"
                  "return true;", html)
            take(label)
            wd.js("document.getElementById('bench-stand-in').remove(); return true;")

        wd.js(RESUME_ALL)
        # A recording started from the page, as a click on the record button starts it.
        if wd.until("const b = document.querySelector('button[aria-label=\"Start recording\"]'); return !!b && !b.disabled", 60):
            wd.js("document.querySelector('button[aria-label=\"Start recording\"]').click(); return 1;")
            if wd.until("return !!document.querySelector('button[aria-label=\"Stop recording\"]')", 15):
                # The engine pill's dot is not part of the recording's look.
                wd.js("document.getAnimations().forEach(a => a.effect.target.closest('[role=status]') && a.cancel()); return 1;")
                take("recording with level meter")
                wd.js("document.querySelector('button[aria-label=\"Stop recording\"]').click(); return 1;")
        return results

    def close(self):
        try:
            if self.wd.session:
                self.wd.call("DELETE", "")
        except Exception:
            pass
        try:
            os.killpg(self.driver.pid, 9)
        except OSError:
            pass
        self.driver.wait()
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)


def measure_program(binary, server, auth_url, tone, seconds, shots):
    run = Run(binary, server, auth_url, tone, seconds, shots)
    try:
        return run.measure(seconds)
    finally:
        run.close()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build/test", help="the test build folder (its talvex and stand-ins)")
    p.add_argument("--program", help="the program to measure (default: BUILD's talvex)")
    p.add_argument("--anchor", help="an earlier build of the program, measured in the same run")
    p.add_argument("--seconds", type=float, default=10.0, help="measuring window per state")
    p.add_argument("--screenshots", help="a folder for a picture of each state")
    a = p.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("no display: run this under scripts/with-display.sh")
    program = a.program or os.path.join(a.build, "talvex")
    auth_bin = os.path.join(a.build, "tools/dev_account_service")
    server = os.path.join(a.build, "tests/fakes/whisper-server")
    for path in [program, auth_bin, server] + ([a.anchor] if a.anchor else []):
        if not os.access(path, os.X_OK):
            sys.exit(f"not found: {path}")

    auth = subprocess.Popen([auth_bin, "--user", f"{EMAIL}:{PASSWORD}:local"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    line = auth.stdout.readline().strip()
    if not line.startswith("listening "):
        sys.exit("the stand-in account service did not start")
    # "listening URL KEY"
    auth_url = line.split()[1]
    tone_dir = tempfile.mkdtemp(prefix="vocarra-bench-tone-")
    tone = os.path.join(tone_dir, "tone.wav")
    write_tone(tone)
    try:
        runs = {}
        for name in (["anchor"] if a.anchor else []) + ["program"]:
            shots = os.path.join(a.screenshots, name) if a.screenshots else None
            if shots:
                os.makedirs(shots, exist_ok=True)
            binary = a.anchor if name == "anchor" else program
            runs[name] = measure_program(os.path.abspath(binary), server, auth_url, tone, a.seconds, shots)
    finally:
        auth.stdin.close()
        auth.wait()
        shutil.rmtree(tone_dir, ignore_errors=True)

    targets = {"sign-in screen": 1, "nothing animating": 1, "recording with level meter": 5, "setup dialog open": None}
    print(f"\nweb process CPU, % of one core, {a.seconds:g} s per state (UI process in brackets)")
    head = f"{'state':30} {'target':>7} "
    head += f"{'anchor':>16} " if a.anchor else ""
    head += f"{'program':>16}" + (f" {'ratio':>8}" if a.anchor else "")
    print(head)
    for label, (web, ui) in runs["program"].items():
        target = targets.get(label, 2)
        row = f"{label:30} {('≤ %g' % target) if target else '-':>7} "
        if a.anchor:
            aw, au = runs["anchor"].get(label, (float("nan"), float("nan")))
            row += f"{aw:7.1f} [{au:6.1f}] "
        row += f"{web:7.1f} [{ui:6.1f}]"
        if a.anchor:
            aw = runs["anchor"].get(label, (float("nan"),))[0]
            row += f" {aw / web if web > 0 else float('inf'):7.1f}x"
        print(row)


if __name__ == "__main__":
    main()
