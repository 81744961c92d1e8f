#!/usr/bin/env python3
"""Idle cost of the unreachable page against a static page of the same content, side by side.

Each run starts the real shell under its own fresh home on one Xvfb + openbox + session bus:

  unreachable            PLATFORM_SERVER names a closed port on 127.0.0.1, so the main window
                         shows the shell's own unreachable page (and the watch keeps checking);
  unreachable unfocused  the same, then a second window (xev) takes the focus;
  static                 PLATFORM_SERVER names a loopback server whose page is the unreachable
                         page's own markup with the dot's animation taken out.

Once the window is up and has settled, the bench reads, over the measuring window, the CPU time
of the shell's process tree (utime + stime of /proc/<pid>/stat: the shell, its web process and
its network process) and its wake-ups: voluntary + involuntary context switches summed over every
thread of those processes (/proc/<pid>/task/<tid>/status; a thread that starts and ends inside
the window is not counted). The X server's own CPU time is shown beside it: every repaint of the
page is also drawn there. As on the e2e desktop, the engine does not composite (it would draw
with llvmpipe here); `--compositing` leaves that to the shell, which without a GPU paints without
compositing too. Every process a run starts is ended by PID / process group afterwards.

Usage: unreachable_idle.py [--runs N] [--seconds S] [--shell PATH] [--only a,b,c] [--compositing]
"""

import argparse
import http.server
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from harness import Desktop, home_environment  # noqa: E402  Xvfb, openbox and a private session bus, ended by PID
from host_bench import end_run, process_tree  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
CASES = ("unreachable", "unreachable-unfocused", "static")


def static_page():
    """The unreachable page's markup and wording with every animation of it taken out."""
    with open(os.path.join(ROOT, "dist", "index.html"), encoding="utf-8") as f:
        html = f.read()
    still = re.sub(r"^\s*animation(-[a-z-]+)?:[^;]*;\n", "", html, flags=re.M)
    if re.search(r"^\s*animation", still, flags=re.M):
        sys.exit("could not take the animation out of dist/index.html")
    return still


class PageServer:
    """Serves the static page at / on 127.0.0.1; everything else is 404. Notes the paths asked for."""

    def __init__(self, page):
        self.paths = []
        body = page.encode()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                owner.paths.append(self.path)
                found = self.path.split("?")[0] == "/"
                data = body if found else b""
                self.send_response(200 if found else 404)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def closed_port():
    """A port on 127.0.0.1 that refuses connections: bound (so nobody else takes it), never listening."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    return sock


def read_cost(pids):
    """CPU ticks per process, context switches per thread, and each process's short name."""
    ticks, switches, names = {}, {}, {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
            with open(f"/proc/{pid}/comm") as f:
                names[pid] = f.read().strip()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        ticks[pid] = int(fields[11]) + int(fields[12])  # utime, stime
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            count = 0
            try:
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                            count += int(line.split()[1])
            except OSError:
                continue
            switches[(pid, int(tid))] = count
    return ticks, switches, names


def measure(pids, seconds):
    """CPU share (percent of one core) and wake-ups per second of the given processes, by name."""
    t0 = time.monotonic()
    ticks0, sw0, names = read_cost(pids)
    time.sleep(seconds)
    ticks1, sw1, _ = read_cost(pids)
    elapsed = time.monotonic() - t0
    per_name = {}
    for pid, name in names.items():
        if pid not in ticks1:
            continue
        cpu = (ticks1[pid] - ticks0[pid]) / CLK_TCK / elapsed * 100
        wakes = sum(n - sw0.get(key, 0) for key, n in sw1.items() if key[0] == pid) / elapsed
        entry = per_name.setdefault(name, [0.0, 0.0])
        entry[0] += cpu
        entry[1] += wakes
    return per_name


def window_of(desktop, pid, timeout):
    out = subprocess.run(["timeout", str(timeout), "xdotool", "search", "--sync", "--onlyvisible", "--pid",
                          str(pid)], env=desktop.env, capture_output=True, text=True)
    ids = out.stdout.split()
    return ids[0] if ids else None


def dot_levels(desktop, shots, seconds):
    """How many different brightnesses the red dot shows in screenshots spread over one pulse.

    The brightness of a shot is the largest red-minus-green of any pixel in the middle of the
    screen: the dot is the only red thing on the page (full colour 123, at its faintest about 40).
    """
    levels = []
    for i in range(shots):
        ppm = subprocess.run(["import", "-window", "root", "-crop", "800x500+400+250", "ppm:-"],
                             env=desktop.env, capture_output=True, check=True).stdout
        # Binary PPM: "P6\n<w> <h>\n<max>\n" then RGB triples.
        header = ppm.split(b"\n", 3)
        pixels = header[3]
        levels.append(max(pixels[j] - pixels[j + 1] for j in range(0, len(pixels) - 2, 3)))
        time.sleep(seconds / shots)
    return levels


def run_once(case, args, desktop, server, refused_port, workdir, index):
    home = os.path.join(workdir, f"{case}-{index}")
    env = dict(desktop.env)
    env.update(home_environment(home))
    if args.compositing:
        env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
    port = server.port if case == "static" else refused_port
    env["PLATFORM_SERVER"] = f"http://127.0.0.1:{port}/"
    log = open(os.path.join(workdir, f"{case}-{index}.log"), "w")
    proc = subprocess.Popen([args.shell], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            start_new_session=True)
    pids, other = {}, None
    try:
        window = window_of(desktop, proc.pid, 20)
        if window is None:
            raise RuntimeError(f"{case}: no shell window within 20 s (log: {log.name})")
        if case == "unreachable-unfocused":
            other = subprocess.Popen(["xev", "-name", "kl-bench-focus", "-geometry", "240x120+20+20"],
                                     env=desktop.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            focus = window_of(desktop, other.pid, 10) or desktop.xdotool(
                "search", "--sync", "--name", "kl-bench-focus").stdout.split()[0]
            desktop.xdotool("windowactivate", "--sync", focus, check=False)
        time.sleep(args.settle)
        active = desktop.xdotool("getactivewindow", check=False).stdout.strip()
        focused = active == window
        pids = process_tree(proc.pid)
        xvfb = desktop.procs[0].pid
        per_name = measure(list(pids) + [xvfb], args.seconds)
        levels = dot_levels(desktop, 12, 2.4) if case != "static" else []
        xname = next((n for n in per_name if n.lower().startswith("xvfb")), None)
        x_cost = per_name.pop(xname) if xname else [float("nan"), float("nan")]
        return {
            "cpu": sum(v[0] for v in per_name.values()),
            "wakes": sum(v[1] for v in per_name.values()),
            "x_cpu": x_cost[0],
            "per_name": per_name,
            "focused": focused,
            "levels": levels,
        }
    finally:
        if other is not None:
            other.terminate()
            other.wait()
        end_run(proc, pids)
        log.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--seconds", type=float, default=20.0, help="length of the measuring window")
    parser.add_argument("--settle", type=float, default=4.0, help="seconds after the window is up")
    parser.add_argument("--shell", default=os.path.join(ROOT, "build", "kestia-lumetra"))
    parser.add_argument("--only", default=",".join(CASES), help="comma-separated subset of " + ", ".join(CASES))
    parser.add_argument("--compositing", action="store_true",
                        help="let the engine composite (the e2e desktop turns that off; here it draws with llvmpipe)")
    parser.add_argument("--keep", action="store_true", help="keep the per-run folders and logs")
    args = parser.parse_args()
    cases = [c for c in args.only.split(",") if c]
    for case in cases:
        if case not in CASES:
            sys.exit(f"unknown case {case}")
    if not os.access(args.shell, os.X_OK):
        sys.exit(f"{args.shell} is not an executable")

    workdir = tempfile.mkdtemp(prefix="kl-idle-bench-")
    desktop = Desktop()
    server = PageServer(static_page())
    refused = closed_port()
    results = {c: [] for c in cases}
    print(f"unreachable page idle bench: {args.shell}; {args.runs} runs each, interleaved; "
          f"{args.seconds:.0f} s measured after {args.settle:.0f} s of settling; display {desktop.display} "
          f"(Xvfb, openbox); compositing {'on' if args.compositing else 'off'}; load average {open('/proc/loadavg').read().split()[0]} at start")
    try:
        for rep in range(args.runs):
            order = cases[rep % len(cases):] + cases[:rep % len(cases)]
            for case in order:
                r = run_once(case, args, desktop, server, refused.getsockname()[1], workdir, rep)
                results[case].append(r)
                parts = ", ".join(f"{n} {v[0]:.1f}% {v[1]:.0f}/s" for n, v in sorted(r["per_name"].items()))
                print(f"  run {rep + 1} {case:22s} CPU {r['cpu']:5.2f}% of a core  wake-ups {r['wakes']:6.1f}/s"
                      f"  X server {r['x_cpu']:5.2f}%  window focused: {'yes' if r['focused'] else 'no'}"
                      f"  dot levels in 12 shots over 2.4 s: {len(set(r['levels'])) if r['levels'] else '-'}"
                      f"  ({parts})", flush=True)
                time.sleep(0.5)
    finally:
        refused.close()
        server.close()
        desktop.close()
        if args.keep:
            print(f"kept {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)

    med = {c: {k: statistics.median(r[k] for r in results[c]) for k in ("cpu", "wakes", "x_cpu")}
           for c in cases}
    print()
    print(f"medians of {args.runs} runs        CPU (% of a core)   wake-ups/s   X server CPU")
    for case in cases:
        m = med[case]
        print(f"  {case:26s} {m['cpu']:12.2f}% {m['wakes']:14.1f} {m['x_cpu']:12.2f}%")
    if "static" in med:
        base = med["static"]
        for case in cases:
            if case == "static":
                continue
            m = med[case]
            ratio = lambda a, b: f"{a / b:.2f}x" if b else f"{a:.2f} against 0"
            print(f"  {case}/static: CPU {ratio(m['cpu'], base['cpu'])}   wake-ups {ratio(m['wakes'], base['wakes'])}"
                  f"   X server CPU {ratio(m['x_cpu'], base['x_cpu'])}")


if __name__ == "__main__":
    main()
