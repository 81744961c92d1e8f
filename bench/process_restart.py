#!/usr/bin/env python3
"""How fast the terminal is back after its web process is killed: from the SIGKILL of the shell's
web process to the broker's page's load event again, less the deliberate wait of the stopped page
(1 s), against a fresh start of the shell on the same page (from exec to the load event). Each run
starts the shell once (a fresh-start sample) and kills its web process once (a restart sample),
under one Xvfb with openbox. Medians and their ratio.

    python3 bench/process_restart.py [--shell build/kestia-lumetra] [--runs 7]
"""
import argparse
import os
import signal
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402
from harness import REPORT_JS, Broker, Desktop, Shell, wait_until, web_processes  # noqa: E402

WAIT = 1.0  # the stopped page's own wait before it reopens the address

PAGE = REPORT_JS + """<title>Orders</title>
<p>Live prices</p>
<script>
window.addEventListener('load', () => report({kind: 'load', at: performance.timeOrigin + performance.now()}));
</script>"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", default=os.path.join(ROOT, "build", "kestia-lumetra"))
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    harness.SHELL = args.shell
    desktop = Desktop()
    broker = Broker({"/": PAGE})
    fresh, restart = [], []
    try:
        for _ in range(args.runs):
            started = time.time()
            shell = Shell(desktop, server=broker.url("/"))
            try:
                loaded = broker.next_report(timeout=60, match=lambda r: r.get("kind") == "load")
                fresh.append(loaded["at"] / 1000 - started)
                time.sleep(1.0)  # settled
                victim = wait_until(lambda: web_processes(shell.proc.pid), 20, what="the web process")[0]
                killed = time.time()
                os.kill(victim, signal.SIGKILL)
                back = broker.next_report(timeout=60, match=lambda r: r.get("kind") == "load")
                restart.append(back["at"] / 1000 - killed - WAIT)
            finally:
                shell.stop()
    finally:
        broker.close()
        desktop.close()
    f, r = statistics.median(fresh), statistics.median(restart)
    print(f"runs: {args.runs}, medians (all runs in brackets)")
    print(f"  fresh start, exec to load event             {f:6.3f} s  [{', '.join(f'{x:.3f}' for x in fresh)}]")
    print(f"  kill to load event again, less the {WAIT:.0f} s wait {r:6.3f} s  [{', '.join(f'{x:.3f}' for x in restart)}]")
    print(f"  restart / fresh start: {r / f:.2f}x (target <= 1.10x)")


if __name__ == "__main__":
    main()
