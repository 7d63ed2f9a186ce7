#!/usr/bin/env python3
"""Runs every benchmark of a build and prints, per measure, our figure, the anchor's and their ratio.

Google Benchmark executables (build/<preset>/tests/bench_*) run with repetitions and random interleaving.
A benchmark named "<measure>/project" is paired with "<measure>/anchor" (or ".../floor") of the same
executable and run; any other benchmark is listed with its own figure. Scripts tests/bench/*.sh run after
them with the build folder as their argument and print their own table. Nothing here fails the build: a
benchmark that cannot run is reported and the next one goes on.
"""
import glob
import json
import os
import shutil
import subprocess
import sys

REPETITIONS = os.environ.get("BENCH_REPETITIONS", "5")
ANCHORS = ("anchor", "floor")
# Executables that need a session of their own: their tests/bench/*.sh script runs them.
SCRIPTED = {"bench_audio_capture"}


def fmt_time(ns):
    if ns >= 1e9:
        return f"{ns / 1e9:.3f} s"
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} us"
    return f"{ns:.0f} ns"


def to_ns(value, unit):
    return value * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]


def medians(report):
    """The median of every benchmark (real time, ns), and its counters."""
    out = {}
    for b in report.get("benchmarks", []):
        if b.get("aggregate_name") not in (None, "median"):
            continue
        if b.get("run_type") == "iteration" and any(x.get("aggregate_name") for x in report["benchmarks"]):
            continue
        name = b.get("run_name", b["name"])
        if b.get("error_occurred"):
            out[name] = (None, b.get("error_message", "error"))
            continue
        out[name] = (to_ns(b["real_time"], b.get("time_unit", "ns")), b)
    return out


def run_executable(path, bench_tmp):
    env = dict(os.environ, TMPDIR=bench_tmp)
    cmd = [path, "--benchmark_format=json", f"--benchmark_repetitions={REPETITIONS}",
           "--benchmark_enable_random_interleaving=true", "--benchmark_report_aggregates_only=true"]
    try:
        done = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=3600)
    except Exception as e:  # noqa: BLE001 - a benchmark that cannot run is reported, not raised
        return None, str(e)
    if done.returncode != 0 and not done.stdout.strip():
        return None, (done.stderr.strip().splitlines() or ["exit code %d" % done.returncode])[-1]
    try:
        return json.loads(done.stdout), None
    except json.JSONDecodeError:
        return None, "no JSON report"


def table(rows):
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for k, r in enumerate(rows):
        print("  " + "  ".join(c.ljust(widths[i]) if i == 0 else c.rjust(widths[i]) for i, c in enumerate(r)))
        if k == 0:
            print("  " + "  ".join("-" * w for w in widths))


def report_executable(path, bench_tmp):
    name = os.path.basename(path)
    print(f"\n== {name}")
    report, error = run_executable(path, bench_tmp)
    if report is None:
        print(f"  could not run: {error}")
        return
    figures = medians(report)
    rows = [("measure", "project", "anchor", "ratio", "difference", "anchor is")]
    used = set()
    def split(full):
        """("measure", "role") of "measure/role[/args][/real_time]", or (full, None)."""
        parts = full.split("/")
        for i, p in enumerate(parts):
            if p in ("project",) + ANCHORS:
                return "/".join(parts[:i]), p
        return full, None

    by_role = {split(f): f for f in figures}
    for full, (ns, _) in figures.items():
        head, role = split(full)
        if role != "project":
            continue
        for anchor in ANCHORS:
            other = by_role.get((head, anchor))
            if other:
                used.update({full, other})
                a_ns = figures[other][0]
                if ns is None or a_ns is None:
                    rows.append((head, fmt_time(ns) if ns else "error", fmt_time(a_ns) if a_ns else "error", "-", "-",
                                 anchor))
                else:
                    diff = ns - a_ns
                    rows.append((head, fmt_time(ns), fmt_time(a_ns), f"{ns / a_ns:.2f}x",
                                 ("+" if diff >= 0 else "-") + fmt_time(abs(diff)), anchor))
                break
    for full, (ns, extra) in figures.items():
        if full in used:
            continue
        rows.append((full, fmt_time(ns) if ns is not None else f"error: {extra}", "", "", "", ""))
    table(rows)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    bench_tmp = os.path.join(os.path.abspath(build), "bench-tmp")
    os.makedirs(bench_tmp, exist_ok=True)
    print(f"Benchmarks of {build} ({REPETITIONS} repetitions, interleaved; medians; ratio = project / anchor)")
    for path in sorted(glob.glob(os.path.join(build, "tests", "bench_*"))):
        if os.path.basename(path) in SCRIPTED:
            continue
        if os.path.isfile(path) and os.access(path, os.X_OK):
            report_executable(path, bench_tmp)
            shutil.rmtree(bench_tmp, ignore_errors=True)  # what a benchmark left behind
            os.makedirs(bench_tmp, exist_ok=True)
    for script in sorted(glob.glob(os.path.join(root, "tests", "bench", "*.sh"))):
        print(f"\n== {os.path.basename(script)}")
        try:
            subprocess.run(["bash", script, os.path.abspath(build)], env=dict(os.environ, TMPDIR=bench_tmp),
                           timeout=3600)
        except Exception as e:  # noqa: BLE001
            print(f"  could not run: {e}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
