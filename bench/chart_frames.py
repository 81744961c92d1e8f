#!/usr/bin/env python3
"""Frames a second of a streaming canvas chart: the shell, the bare engine program and Chromium.

The page (bench/chart/, lightweight-charts from npm) draws one-second candles from ticks sent over
a WebSocket on 127.0.0.1 at a fixed rate (100 a second) and counts its animation frames; about
once a second it reports them back over the socket. Each program runs alone on one Xvfb with
openbox (shell, then the bare program, then Chromium, the order turned each round): the page is
loaded and drawn, sits idle for --idle seconds (CPU time and PSS of the program's process tree),
then the stream starts, and after --warmup seconds the frames of the next --seconds are counted,
with the CPU time of the program and of the X server. Every process a run starts is ended by PID.

The shell and the bare program (with the engine's sandbox, as the shell runs) run as they ship,
without any WEBKIT_* variable; Chromium runs in a window of the same display (--app). A variant
adds a program with other settings to the same rounds:

    --variant LABEL=BASE:KEY=VALUE,KEY=VALUE...

BASE is shell, minimal or chromium. An upper-case KEY is put in the program's environment
(WEBKIT_DISABLE_COMPOSITING_MODE=1); set.NAME=VALUE sets a WebKitSettings property of the bare
program (set.enable-2d-canvas-acceleration=false), feature.ID=0|1 one of the engine's features
(feature.CanvasUsesAcceleratedDrawing=0); arg=TEXT adds one argument; program=PATH runs another
binary in BASE's place (an earlier build of the shell).

On a machine shared with other work, --group-nice -10 (root only) gives the sessions of the bench
and its programs the processors first: the scheduler shares them out by session, so nice alone
does not. The README's figures were taken that way.

Usage: chart_frames.py [--rounds N] [--seconds S] [--warmup S] [--idle S] [--only LIST]
                       [--variant SETTINGS]... [--group-nice N] [--shell PATH] [--minimal PATH]
                       [--chromium PATH]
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
from chart_stream import (ChartServer, cpu_seconds_between, ensure_package, frames_per_second,  # noqa: E402
                          set_group_nice, thread_times)
from harness import Desktop, home_environment  # noqa: E402
from host_bench import end_run, memory_of, process_tree  # noqa: E402

CHROMIUM_FLAGS = ["--no-sandbox", "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync",
                  # With a session bus but no unlocked keyring, Chromium holds every request until
                  # a keyring answers; keep its secrets in the profile instead.
                  "--password-store=basic", "--start-maximized"]


PROGRAM = "program"  # a variant's own binary, kept with its environment variables (all upper-case)


def parse_variant(text):
    label, _, rest = text.partition("=")
    base, _, settings = rest.partition(":")
    if base not in ("shell", "minimal", "chromium") or not label:
        raise argparse.ArgumentTypeError(f"{text}: LABEL=BASE:KEY=VALUE,... with BASE shell, minimal or chromium")
    env, args = {}, []
    for item in filter(None, settings.split(",")):
        key, _, value = item.partition("=")
        if key == "program":
            env[PROGRAM] = value
        elif key.startswith("set."):
            args += ["--set", f"{key[4:]}={value}"]
        elif key.startswith("feature."):
            args += ["--feature", f"{key[8:]}={value}"]
        elif key == "arg":
            args.append(value)
        elif key.isupper():
            env[key] = value
        else:
            raise argparse.ArgumentTypeError(f"{item}: not an environment variable, set., feature., arg= or program=")
    if base == "shell" and args:
        raise argparse.ArgumentTypeError(f"{text}: the shell takes environment variables only")
    return label, base, env, args


def run_once(label, base, env_extra, args_extra, paths, desktop, server, workdir, opts):
    run_id = f"{label}-{len(os.listdir(workdir))}"
    home = os.path.join(workdir, run_id)
    env = dict(desktop.env)
    env.update(home_environment(home))
    env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)  # the harness's test setting, not what users run
    env_extra = dict(env_extra)
    program = env_extra.pop(PROGRAM, paths[base])
    env.update(env_extra)
    url = server.url(run_id)
    if base == "shell":
        argv = [program] + args_extra
        env["PLATFORM_SERVER"] = url
    elif base == "minimal":
        argv = [program, "--sandbox"] + args_extra + [url]
    else:
        argv = [program, f"--app={url}", f"--user-data-dir={os.path.join(home, 'chromium')}"] \
            + CHROMIUM_FLAGS + args_extra
    run = server.run(run_id)
    log = open(os.path.join(workdir, run_id + ".log"), "w")
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            start_new_session=True)
    if opts.group_nice is not None:
        set_group_nice(proc.pid, opts.group_nice)
    pids = {}
    xvfb = desktop.procs[0].pid
    try:
        if not run.ready.wait(opts.timeout):
            raise RuntimeError(f"{label}: the page did not report ready within {opts.timeout}s (log: {log.name})")
        time.sleep(opts.settle)
        pids = process_tree(proc.pid)
        before = thread_times(pids)
        time.sleep(opts.idle)
        idle_cpu = cpu_seconds_between(before, thread_times(process_tree(proc.pid))) / opts.idle
        pids = process_tree(proc.pid)
        _, idle_pss, _ = memory_of(pids)

        run.streaming.set()
        time.sleep(opts.warmup)
        start, cpu_start, x_start = time.monotonic(), thread_times(process_tree(proc.pid)), thread_times([xvfb])
        time.sleep(opts.seconds)
        end, cpu_end, x_end = time.monotonic(), thread_times(process_tree(proc.pid)), thread_times([xvfb])
        pids = process_tree(proc.pid)
        _, stream_pss, _ = memory_of(pids)
        reports = run.reports_between(start, end)
        fps, covered = frames_per_second(reports)
        ticks = sum(r["ticks"] for r in reports)
        fresh = sum(r["fresh"] for r in reports)
        delays = [r["delay_ms"] for r in reports if r["delay_ms"] is not None]
        per_second = (lambda key: sum(r[key] for r in reports) / covered * 1000.0) if covered else (lambda key: 0.0)
        return {
            "label": label, "fps": fps, "fresh": fresh * 1000.0 / covered if covered else 0.0,
            "ticks": ticks * 1000.0 / covered if covered else 0.0,
            "covered": covered / 1000.0 / (end - start),
            "delay": statistics.median(delays) if delays else float("nan"),
            "cpu": cpu_seconds_between(cpu_start, cpu_end) / (end - start),
            "x_cpu": cpu_seconds_between(x_start, x_end) / (end - start),
            "idle_cpu": idle_cpu, "idle_pss": idle_pss / 1024, "stream_pss": stream_pss / 1024,
            "canvases": run.info.get("canvases"),
            "draw": per_second("draw_ms"), "script": per_second("tick_ms"),
        }
    finally:
        run.stopped.set()
        end_run(proc, pids)
        log.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=10.0, help="seconds of stream counted per run")
    parser.add_argument("--warmup", type=float, default=3.0, help="seconds of stream before counting")
    parser.add_argument("--idle", type=float, default=8.0, help="seconds idle (drawn, no stream) measured first")
    parser.add_argument("--settle", type=float, default=2.0, help="seconds after the page is ready")
    parser.add_argument("--rate", type=float, default=100.0, help="ticks a second")
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--only", default="shell,minimal,chromium", help="comma-separated subset of the programs")
    parser.add_argument("--variant", action="append", type=parse_variant, default=[])
    parser.add_argument("--shell", default=os.path.join(ROOT, "build", "kestia-lumetra"))
    parser.add_argument("--minimal", default=os.path.join(ROOT, "build", "kl_minimal_webview"))
    parser.add_argument("--chromium", default=shutil.which("chromium") or "/usr/bin/chromium")
    parser.add_argument("--keep", action="store_true", help="keep the per-run folders and logs")
    parser.add_argument("--group-nice", type=int, metavar="N",
                        help="run the programs and the display at this session nice value (-20..19, root "
                             "only): on a machine busy with other work, -10 keeps most of the processors for them")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("ended by SIGTERM"))  # still ends what it started

    paths = {"shell": args.shell, "minimal": args.minimal, "chromium": args.chromium}
    programs = [(k, k, {}, []) for k in args.only.split(",") if k]
    programs += args.variant
    for label, base, env, _ in programs:
        program = env.get(PROGRAM, paths[base])
        if not os.access(program, os.X_OK):
            sys.exit(f"{label}: {program} is not an executable")

    package = ensure_package()
    engine = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "libwebkit2gtk-4.1-0"],
                            capture_output=True, text=True).stdout or "unknown"
    chromium = subprocess.run([args.chromium, "--version"], capture_output=True, text=True).stdout.strip()
    if args.group_nice is not None:
        set_group_nice(os.getpid(), args.group_nice)  # this bench's session: Xvfb and openbox run in it
    workdir = tempfile.mkdtemp(prefix="kl-chart-frames-")
    desktop = Desktop()
    server = ChartServer(rate=args.rate)
    results = {p[0]: [] for p in programs}
    print(f"chart frames: {package}, {args.rate:.0f} ticks/s over a WebSocket on 127.0.0.1; WebKitGTK {engine}, "
          f"{chromium}; {args.rounds} rounds, {args.seconds:.0f} s counted after {args.warmup:.0f} s of stream, "
          f"{args.idle:.0f} s idle before; display {desktop.display} (Xvfb 1600x1000, openbox); load average "
          f"{open('/proc/loadavg').read().split()[0]} at start"
          + ("" if args.group_nice is None else f"; sessions at nice {args.group_nice}"), flush=True)
    try:
        for round_ in range(args.rounds):
            order = programs[round_ % len(programs):] + programs[:round_ % len(programs)]
            for label, base, env, extra in order:
                r = run_once(label, base, env, extra, paths, desktop, server, workdir, args)
                results[label].append(r)
                print(f"  round {round_ + 1} {label:18s} {r['fps']:6.1f} frames/s ({r['fresh']:5.1f} with a new tick, "
                      f"{r['ticks']:5.1f} ticks/s, tick delay {r['delay']:6.1f} ms, {r['covered'] * 100:3.0f} % "
                      f"reported; script {r['script']:4.0f} + drawing {r['draw']:4.0f} ms/s)  CPU {r['cpu'] * 100:5.1f} % + X "
                      f"{r['x_cpu'] * 100:4.1f} %  idle CPU "
                      f"{r['idle_cpu'] * 100:5.2f} %  PSS idle {r['idle_pss']:6.1f} MB, streaming "
                      f"{r['stream_pss']:6.1f} MB  canvases {','.join(r['canvases'] or [])}", flush=True)
                time.sleep(1.0)
    finally:
        server.close()
        desktop.close()
        if args.keep:
            print(f"kept {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)

    def med(label, key):
        return statistics.median(r[key] for r in results[label])

    print()
    print(f"medians of {args.rounds} rounds       frames/s  new-tick frames/s  CPU (core)  X CPU  idle CPU"
          f"  idle PSS  streaming PSS")
    for label, _, _, _ in programs:
        print(f"  {label:26s} {med(label, 'fps'):8.1f} {med(label, 'fresh'):18.1f} {med(label, 'cpu') * 100:10.1f} %"
              f" {med(label, 'x_cpu') * 100:5.1f} % {med(label, 'idle_cpu') * 100:8.2f} % {med(label, 'idle_pss'):8.1f} MB"
              f" {med(label, 'stream_pss'):10.1f} MB")
    print()
    if "chromium" in results:
        chromium_fps = med("chromium", "fps")
        for label, base, _, _ in programs:
            if base == "chromium":
                continue
            ratio = med(label, "fps") / chromium_fps if chromium_fps else float("nan")
            print(f"  {label:26s} {ratio:.2f}x Chromium's frames/s"
                  + ("  (target at least 0.80x: " + ("met" if ratio >= 0.8 else "NOT met") + ")"
                     if base == "shell" else ""))
    for label, base, _, _ in programs:
        if label == base or base not in results:
            continue
        print(f"  {label:26s} against {base}: frames/s {med(label, 'fps') / med(base, 'fps'):.2f}x, idle CPU "
              f"{(med(label, 'idle_cpu') - med(base, 'idle_cpu')) * 100:+.2f} points of a core, idle PSS "
              f"{med(label, 'idle_pss') / med(base, 'idle_pss'):.3f}x, streaming PSS "
              f"{med(label, 'stream_pss') / med(base, 'stream_pss'):.3f}x")


if __name__ == "__main__":
    main()
