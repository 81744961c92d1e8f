#!/usr/bin/env python3
"""A trading day in the shell: the streaming chart page for --minutes (20), one bridge call a second.

The real shell runs under its own Xvfb with openbox, pointed with PLATFORM_SERVER at the chart page
of bench/chart/ (lightweight-charts, 100 ticks a second over a WebSocket on 127.0.0.1). Once a
second the page calls `window.__SHELL__.currentWindow().isFullscreen()` and times it from the call
to its answer: a window operation every shell window may call, which only reads the window's state,
so each call crosses the whole bridge (relay, gateway and its permission check, the window thread,
the answer) without work of its own that could grow or wait. Every 30 s the bench reads the PSS of
the shell process and of its web process (/proc/PID/smaps_rollup) and their CPU time.

Targets: after the first two minutes the shell process grows by at most 5 MB an hour (the
Theil-Sen slope through its samples from minute 2 on; the least-squares slope is printed beside
it), and the median round trip of the bridge call over the last two minutes is at most 1.2 times
that over the first two.

The shell's PSS moves without the shell doing anything: its share of the frames the web process
hands it in shared memory comes and goes with painting, and its share of the libraries' pages
falls while another program on the machine maps the same libraries (on a shared machine one sample
here was 20 MB lower than those around it, with the same anonymous and shared-memory parts). So the
trend is one that a stray sample cannot move, and the parts of PSS are printed with each sample.

Usage: trading_day.py [--minutes M] [--shell PATH] [--sample S] [--group-nice N] [--env NAME=VALUE]
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from chart_stream import (ChartServer, cpu_seconds_between, ensure_package, frames_per_second, pss_kb,  # noqa: E402
                          set_group_nice, thread_times)
from harness import Desktop, home_environment  # noqa: E402
from host_bench import end_run, process_tree  # noqa: E402

WEB_PROCESS = "WebKitWebProces"  # the kernel keeps 15 characters of a process's name


def web_process(shell_pid):
    for pid in process_tree(shell_pid):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == WEB_PROCESS:
                    return pid
        except OSError:
            continue
    return None


def trend_per_hour(points):
    """Theil-Sen slope of (seconds, MB) points, in MB an hour: the median of the slopes between
    every two samples, which one stray sample cannot move."""
    slopes = [(v2 - v1) / (t2 - t1) * 3600 for i, (t1, v1) in enumerate(points) for t2, v2 in points[i + 1:]
              if t2 != t1]
    return statistics.median(slopes) if slopes else float("nan")


def slope_per_hour(points):
    """Least-squares slope of (seconds, MB) points, in MB an hour."""
    if len(points) < 2:
        return float("nan")
    mean_t = statistics.fmean(t for t, _ in points)
    mean_v = statistics.fmean(v for _, v in points)
    num = sum((t - mean_t) * (v - mean_v) for t, v in points)
    den = sum((t - mean_t) ** 2 for t, _ in points)
    return num / den * 3600 if den else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=20.0)
    parser.add_argument("--sample", type=float, default=30.0, help="seconds between memory samples")
    parser.add_argument("--rate", type=float, default=100.0, help="ticks a second")
    parser.add_argument("--shell", default=os.path.join(ROOT, "build", "kestia-lumetra"))
    parser.add_argument("--group-nice", type=int, metavar="N",
                        help="run the shell and the display at this session nice value (root only; see "
                             "chart_frames.py)")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="put this variable in the shell's environment (WEBKIT_DISABLE_COMPOSITING_MODE=1)")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("ended by SIGTERM"))  # still ends what it started
    if not os.access(args.shell, os.X_OK):
        sys.exit(f"{args.shell} is not an executable")
    edge = min(120.0, args.minutes * 60 / 2)  # "the first two minutes", shorter in a short trial run

    package = ensure_package()
    if args.group_nice is not None:
        set_group_nice(os.getpid(), args.group_nice)  # this bench's session: Xvfb and openbox run in it
    workdir = tempfile.mkdtemp(prefix="kl-trading-day-")
    desktop = Desktop()
    server = ChartServer(rate=args.rate)
    env = dict(desktop.env)
    env.update(home_environment(os.path.join(workdir, "home")))
    env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)  # the harness's test setting, not what users run
    env.update(item.split("=", 1) for item in args.env)
    env["PLATFORM_SERVER"] = server.url("day", bridge=1)
    run = server.run("day")
    log = open(os.path.join(workdir, "shell.log"), "w")
    proc = subprocess.Popen([args.shell], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            start_new_session=True)
    if args.group_nice is not None:
        set_group_nice(proc.pid, args.group_nice)
    print(f"trading day: {package}, {args.rate:.0f} ticks/s, one bridge call a second (isFullscreen), "
          f"{args.minutes:g} minutes, PSS every {args.sample:g} s; display {desktop.display}; shell pid {proc.pid}; "
          f"load average {open('/proc/loadavg').read().split()[0]} at start"
          + ("" if args.group_nice is None else f"; sessions at nice {args.group_nice}")
          + "".join(f"; {item}" for item in args.env), flush=True)
    samples = []  # (seconds into the stream, shell PSS MB, web PSS MB, shell anonymous PSS MB)
    pids = {}
    try:
        if not run.ready.wait(60):
            sys.exit(f"the page did not report ready within 60 s (log: {log.name})")
        start = time.monotonic()
        run.streaming.set()
        web = web_process(proc.pid)
        last = (start, thread_times([proc.pid]), thread_times([web] if web else []))
        print("   min   shell PSS (anonymous, file and shared-memory parts)   web PSS   shell CPU   web CPU"
              "   frames/s   bridge median", flush=True)
        for n in range(int(args.minutes * 60 / args.sample) + 1):
            time.sleep(max(0.0, start + n * args.sample - time.monotonic()))
            now = time.monotonic()
            if proc.poll() is not None:
                sys.exit(f"the shell ended with status {proc.returncode} (log: {log.name})")
            found = web_process(proc.pid)
            if found != web:
                print(f"  the web process is now {found} (was {web})", flush=True)
                web = found
            shell_mb = pss_kb(proc.pid) / 1024
            shell_anon_mb = pss_kb(proc.pid, "Pss_Anon") / 1024
            shell_shmem_mb = pss_kb(proc.pid, "Pss_Shmem") / 1024
            shell_file_mb = pss_kb(proc.pid, "Pss_File") / 1024
            web_kb = pss_kb(web) if web else None
            reading = (now, thread_times([proc.pid]), thread_times([web] if web else []))
            span = now - last[0]
            # CPU over the interval since the last sample (none for the first, taken at the start).
            shell_cpu = cpu_seconds_between(last[1], reading[1]) / span if n else float("nan")
            web_cpu = cpu_seconds_between(last[2], reading[2]) / span if n else float("nan")
            last = reading
            recent = run.reports_between(now - args.sample, now)
            fps, _ = frames_per_second(recent)
            trips = [t for r in recent for t in r["trips"]]
            samples.append((now - start, shell_mb, web_kb / 1024 if web_kb else float("nan"), shell_anon_mb))
            print(f"  {(now - start) / 60:5.1f} {shell_mb:9.1f} MB ({shell_anon_mb:5.1f} anon, {shell_file_mb:5.1f} file, "
                  f"{shell_shmem_mb:5.1f} shm)"
                  f" {samples[-1][2]:7.1f} MB {shell_cpu * 100:8.1f} % {web_cpu * 100:7.1f} % {fps:9.1f}"
                  f" {statistics.median(trips) if trips else float('nan'):11.2f} ms", flush=True)
        end = time.monotonic()
        pids = process_tree(proc.pid)
    finally:
        run.stopped.set()
        end_run(proc, pids)
        log.close()
        server.close()
        desktop.close()
        shutil.rmtree(workdir, ignore_errors=True)

    def window(first, last):
        reports = run.reports_between(start + first, start + last)
        return ([t for r in reports for t in r["trips"]], [f for r in reports for f in r["failures"]],
                frames_per_second(reports)[0])

    early_trips, early_failures, early_fps = window(0, edge)
    late_trips, late_failures, late_fps = window(end - start - edge, end - start)
    all_failures = [f for _, r in run.reports for f in r["failures"]]
    after = [(t, shell) for t, shell, _, _ in samples if t >= edge]
    shell_trend = trend_per_hour(after)
    shell_slope = slope_per_hour(after)
    anon_trend = trend_per_hour([(t, anon) for t, _, _, anon in samples if t >= edge])
    web_trend = trend_per_hour([(t, w) for t, _, w, _ in samples if t >= edge])
    early_median = statistics.median(early_trips) if early_trips else float("nan")
    late_median = statistics.median(late_trips) if late_trips else float("nan")
    ratio = late_median / early_median if early_trips and late_trips else float("nan")
    print()
    print(f"shell process PSS: {samples[0][1]:.1f} MB at the start, {after[0][1]:.1f} MB at minute {edge / 60:g}, "
          f"{samples[-1][1]:.1f} MB at the end; from minute {edge / 60:g} on {shell_trend:+.2f} MB/hour (Theil-Sen over "
          f"{len(after)} samples; least squares {shell_slope:+.2f} MB/hour); its anonymous part (its own heap) "
          f"{anon_trend:+.2f} MB/hour")
    print(f"web process PSS: {samples[0][2]:.1f} MB at the start, {samples[-1][2]:.1f} MB at the end; "
          f"from minute {edge / 60:g} on {web_trend:+.1f} MB/hour")
    print(f"bridge call (isFullscreen): median {early_median:.2f} ms over the first {edge / 60:g} minutes "
          f"({len(early_trips)} calls), {late_median:.2f} ms over the last {edge / 60:g} ({len(late_trips)} calls): "
          f"{ratio:.2f}x; {len(all_failures)} failed{': ' + all_failures[0] if all_failures else ''}")
    print(f"frames/s: {early_fps:.1f} over the first {edge / 60:g} minutes, {late_fps:.1f} over the last; "
          f"ticks sent {run.sent}, {run.late} of them more than a period late")
    print(f"  shell process growth after minute {edge / 60:g} at most 5 MB/hour: "
          f"{'MET' if shell_trend <= 5.0 else 'MISSED'} ({shell_trend:+.2f} MB/hour)")
    print(f"  bridge median, last {edge / 60:g} minutes within 1.2x the first {edge / 60:g}: "
          f"{'MET' if ratio <= 1.2 else 'MISSED'} ({ratio:.2f}x)")


if __name__ == "__main__":
    main()
