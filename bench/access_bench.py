#!/usr/bin/env python3
"""Trusted-server benchmarks, printed side by side in one run:

1. `access_points` over 33 trusted servers of which half never complete their connection, against
   the 3.4 s bound of one check (goal: at most 1.05 times it), from bench/access_points_bench.cpp.
2. The memory (PSS, summed over the process tree from /proc/<pid>/smaps_rollup) that one secondary
   window adds to the shell, against the same second view opened by the minimal WebKitGTK program
   (bench/minimal_webview.c, second address opened on SIGUSR1) on the same page, with the
   engine's sandbox as the shell runs it (goal: at most 1.10 times it) and, for reference,
   without. Each program runs under its own Xvfb + openbox + session bus; PSS is read once the
   first page has loaded and settled, and again once the second page has loaded and settled.

Usage: access_bench.py --shell PATH --minimal PATH --points PATH [--runs N] [--settle S]
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, HERE)
from harness import REPORT_JS, Broker, Desktop, window_geometry, window_id  # noqa: E402
from host_bench import PAGE_HTML, STYLE_CSS, APP_JS, end_run, memory_of, process_tree  # noqa: E402

# The bench page, plus a report of its load; in the shell's main window a click opens the second
# window (the shell opens windows only for the user's click).
PAGE = PAGE_HTML.replace("</body>", REPORT_JS + """
<script>
window.addEventListener('load', () => report({kind: 'loaded', path: location.pathname}));
if (location.pathname === '/' && window.__SHELL__)
  document.addEventListener('click', () => window.open('/second'), {once: true, capture: true});
</script>
</body>""")


def click_in_window(desktop, name):
    """A real click in the middle of the visible window whose title holds `name`."""
    wid = window_id(desktop, name)
    desktop.xdotool("windowactivate", "--sync", wid, check=False)
    geometry = window_geometry(desktop, wid)
    desktop.xdotool("mousemove", str(geometry["X"] + geometry["WIDTH"] // 2),
                    str(geometry["Y"] + geometry["HEIGHT"] // 2))
    desktop.xdotool("click", "1")


def wait_loaded(broker, path, timeout=60):
    broker.next_report(timeout=timeout, match=lambda r: r == {"kind": "loaded", "path": path})


def one_run(kind, args, settle):
    desktop = Desktop()
    broker = Broker({"/": PAGE, "/second": PAGE, "/style.css": (STYLE_CSS, {"Content-Type": "text/css"}),
                     "/app.js": (APP_JS, {"Content-Type": "text/javascript"})})

    env = dict(desktop.env)
    if kind == "shell":
        env["PLATFORM_SERVER"] = broker.url("/")
        argv = [args.shell]
    else:
        argv = [args.minimal] + (["--sandbox"] if kind == "minimal+sandbox" else []) + [
            broker.url("/"), broker.url("/second")]
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    pids = {}
    try:
        wait_loaded(broker, "/")
        time.sleep(settle)
        pids = process_tree(proc.pid)
        _, before, _ = memory_of(pids)
        if kind == "shell":
            click_in_window(desktop, "Kestia Lumetra")
        else:
            os.kill(proc.pid, signal.SIGUSR1)
        wait_loaded(broker, "/second")
        time.sleep(settle)
        pids = process_tree(proc.pid)
        _, after, names = memory_of(pids)
        return before, after, names
    finally:
        end_run(proc, pids)
        broker.close()
        desktop.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", required=True)
    parser.add_argument("--minimal", required=True)
    parser.add_argument("--points", required=True, help="the access_points_bench program")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--settle", type=float, default=3.0)
    args = parser.parse_args()

    points = subprocess.run([args.points], capture_output=True, text=True, check=True).stdout.strip()

    added = {"shell": [], "minimal+sandbox": [], "minimal": []}
    for run in range(args.runs):
        for kind in added:  # alternated, so all meet the same machine
            before, after, names = one_run(kind, args, args.settle)
            added[kind].append(after - before)
            print(f"  run {run + 1} {kind:15}: {before / 1024:7.1f} MB -> {after / 1024:7.1f} MB "
                  f"(+{(after - before) / 1024:.1f} MB) over {len(names)} processes", file=sys.stderr)
    shell = statistics.median(added["shell"])
    print(points)
    # The shell runs web content in the engine's sandbox (a bubblewrap and a D-Bus proxy per web
    # process): the like-for-like view is the minimal program with the same sandbox.
    for kind, what in (("minimal+sandbox", "with the engine's sandbox, as the shell runs"),
                       ("minimal", "without a sandbox")):
        minimal = statistics.median(added[kind])
        ratio = shell / minimal if minimal > 0 else float("inf")
        goal = f"(goal <= 1.10) {'ok' if ratio <= 1.10 else 'MISSED'}" if kind == "minimal+sandbox" else ""
        print(f"secondary window: adds {shell / 1024:.1f} MB PSS in the shell, {minimal / 1024:.1f} MB for the "
              f"same second view in the minimal program {what} (medians of {args.runs}): {ratio:.3f} {goal}")


if __name__ == "__main__":
    main()
