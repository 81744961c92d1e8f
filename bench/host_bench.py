#!/usr/bin/env python3
"""Host benchmark: the shell against a bare WebKitGTK window and Chromium --app, side by side.

For each run the bench execs one program under its own Xvfb + openbox + session bus, on a page
served by its own loopback HTTP server. The page POSTs from its `load` handler; the server stamps
that with time.monotonic() in this process, the same clock read just before the exec. Once loaded
(plus a short settle), Rss and Pss are summed from /proc/<pid>/smaps_rollup over the program's
process tree. Every process a run starts is ended by PID / process group afterwards.

Usage: host_bench.py [--runs N] [--shell PATH] [--minimal PATH] [--chromium PATH] [--settle S]
                     [--only KINDS] [--before PATH] [--greet-check]
KINDS (all four by default): shell, minimal, minimal+sandbox (web content in the engine's sandbox,
as in the shell), chromium. --before runs another build of the shell beside it, as 'shell+before'.
"""

import argparse
import http.server
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT_DIR, "tests", "e2e"))
from harness import Desktop, home_environment  # noqa: E402  Xvfb, openbox and a private session bus, ended by PID

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

CHROMIUM_FLAGS = ["--no-first-run", "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--no-sandbox", "--disable-gpu",
                  # With a session bus but no unlocked keyring, Chromium holds every request until
                  # a keyring answers; keep its secrets in the profile instead.
                  "--password-store=basic"]

# A small trading-style page: an order book table, its own stylesheet and script (same origin,
# nothing from outside), and a load handler that reports back.
STYLE_CSS = """
:root { --bg: #10151c; --fg: #d8dee9; --up: #3fb950; --down: #f85149; --line: #243040; }
* { box-sizing: border-box; }
body { margin: 0; font: 13px/1.4 system-ui, sans-serif; background: var(--bg); color: var(--fg); }
header { display: flex; gap: 16px; align-items: center; padding: 8px 16px; border-bottom: 1px solid var(--line); }
header h1 { font-size: 16px; margin: 0; }
nav a { color: var(--fg); margin-right: 12px; text-decoration: none; opacity: .8; }
main { display: grid; grid-template-columns: 2fr 1fr; gap: 12px; padding: 12px; }
table { width: 100%; border-collapse: collapse; font-variant-numeric: tabular-nums; }
th, td { padding: 3px 8px; border-bottom: 1px solid var(--line); text-align: right; }
th:first-child, td:first-child { text-align: left; }
tbody tr:nth-child(even) { background: rgba(255,255,255,.03); }
tbody tr:hover { background: rgba(255,255,255,.08); }
.up { color: var(--up); } .down { color: var(--down); }
.panel { border: 1px solid var(--line); border-radius: 6px; padding: 8px; }
.bar { height: 6px; background: linear-gradient(90deg, var(--up), var(--down)); border-radius: 3px; }
button { background: #1f6feb; color: #fff; border: 0; border-radius: 4px; padding: 6px 12px; }
"""

APP_JS = """
(function () {
  const symbols = [];
  for (let i = 0; i < 120; i++) symbols.push('SYM' + String(i).padStart(3, '0'));
  let seed = 42;
  const rand = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  const body = document.querySelector('#quotes tbody');
  const rows = [];
  for (const s of symbols) {
    const last = 50 + rand() * 450, change = (rand() - 0.5) * 8;
    rows.push('<tr><td>' + s + '</td><td>' + (last - 0.01).toFixed(2) + '</td><td>' +
              (last + 0.01).toFixed(2) + '</td><td>' + last.toFixed(2) + '</td><td class="' +
              (change >= 0 ? 'up' : 'down') + '">' + change.toFixed(2) + '%</td><td>' +
              Math.round(rand() * 1e6).toLocaleString('en-US') + '</td></tr>');
  }
  body.innerHTML = rows.join('');
  const book = document.querySelector('#book tbody');
  let html = '';
  for (let i = 0; i < 20; i++)
    html += '<tr><td>' + (100 - i * 0.05).toFixed(2) + '</td><td>' + Math.round(rand() * 5000) + '</td></tr>';
  book.innerHTML = html;
  document.querySelector('#clock').textContent = new Date().toISOString().slice(11, 19);
})();
"""

PAGE_HTML = """<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<title>Bench terminal</title>
<link rel="stylesheet" href="/style.css">
<style>.status { margin-left: auto; opacity: .7; }</style>
</head><body>
<header><h1>Terminal</h1>
<nav><a href="#">Quotes</a><a href="#">Orders</a><a href="#">Positions</a><a href="#">History</a></nav>
<span class="status">Connected <span id="clock"></span></span></header>
<main>
<section class="panel"><table id="quotes"><thead><tr><th>Symbol</th><th>Bid</th><th>Ask</th>
<th>Last</th><th>Change</th><th>Volume</th></tr></thead><tbody></tbody></table></section>
<aside class="panel"><h2>Order book</h2><div class="bar"></div>
<table id="book"><thead><tr><th>Price</th><th>Size</th></tr></thead><tbody></tbody></table>
<p><button type="button">Buy</button> <button type="button">Sell</button></p></aside>
</main>
<script src="/app.js"></script>
<script>
window.addEventListener('load', () => {
  const run = new URLSearchParams(location.search).get('run');
  const nav = performance.getEntriesByType('navigation')[0];
  fetch('/loaded?run=' + encodeURIComponent(run), {method: 'POST',
        body: JSON.stringify({load_ms: nav ? nav.loadEventStart : performance.now()})});
});
</script>
</body></html>
"""


class PageServer:
    """Serves the page on 127.0.0.1 and stamps every connection and request with time.monotonic()."""

    def __init__(self):
        self.events = []  # (monotonic time, kind, detail)
        self.greet_next = False  # diagnostic: answer the next connection with one byte and close it
        self.lock = threading.Lock()
        server = self
        files = {"/": ("text/html; charset=utf-8", PAGE_HTML), "/style.css": ("text/css", STYLE_CSS),
                 "/app.js": ("text/javascript", APP_JS)}

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                now = time.monotonic()
                path = self.path.split("?")[0]
                server.note(now, "get", self.path)
                entry = files.get(path)
                if entry is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                body = entry[1].encode()
                self.send_response(200)
                self.send_header("Content-Type", entry[0])
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                now = time.monotonic()
                length = int(self.headers.get("Content-Length", "0"))
                data = self.rfile.read(length)
                run = self.path.partition("run=")[2]
                try:
                    payload = json.loads(data)
                except ValueError:
                    payload = {}
                server.note(now, "loaded", (run, payload))
                self.send_response(204)
                self.end_headers()

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def verify_request(self, request, client_address):
                server.note(time.monotonic(), "accept", client_address)
                if server.greet_next:
                    # The shell's start-up check takes a first byte as an answer at once, instead of
                    # waiting out its silence window; a way to see what that window costs.
                    server.greet_next = False
                    try:
                        request.sendall(b"\0")
                    except OSError:
                        pass
                    return False
                return True

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def note(self, when, kind, detail):
        with self.lock:
            self.events.append((when, kind, detail))

    def events_since(self, start):
        with self.lock:
            return [e for e in self.events if e[0] >= start]

    def wait_loaded(self, run, start, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for when, kind, detail in self.events_since(start):
                if kind == "loaded" and detail[0] == run:
                    return when, detail[1]
            time.sleep(0.005)
        return None

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def read_proc_table():
    """pid -> (ppid, session id) for every process visible now."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        table[int(name)] = (int(fields[1]), int(fields[3]), int(fields[19]))
    return table


def process_tree(root):
    """The root and all its descendants, plus anything left in its session (double-forked helpers)."""
    table = read_proc_table()
    children = {}
    for pid, (ppid, _, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    found, stack = set(), [root]
    while stack:
        pid = stack.pop()
        if pid in found or pid not in table:
            continue
        found.add(pid)
        stack.extend(children.get(pid, []))
    found.update(pid for pid, (_, sid, _) in table.items() if sid == root)
    return {pid: table[pid][2] for pid in found}


def memory_of(pids):
    """Summed Rss and Pss in kB, and the processes' short names."""
    rss = pss = 0
    names = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
            with open(f"/proc/{pid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            continue
    return rss, pss, names


def end_run(proc, pids):
    """End the program's process group, then any straggler it started, by PID."""
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
    deadline = time.monotonic() + 5
    # Only processes in this run's session, or seen in its tree and still the same process: ours.
    now = read_proc_table()
    seen = dict(pids)
    seen.update(process_tree(proc.pid))
    left = [p for p, start in seen.items() if p != proc.pid and p in now and now[p][2] == start]
    for pid in left:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    while left and time.monotonic() < deadline:
        left = [p for p in left if os.path.exists(f"/proc/{p}") and not is_zombie(p)]
        time.sleep(0.05)
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def is_zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        return stat[stat.rindex(")") + 2] == "Z"
    except OSError:
        return True


def run_once(kind, argv_for, desktop, server, run_id, workdir, settle, timeout, greet=False):
    home = os.path.join(workdir, run_id)
    env = dict(desktop.env)
    env.update(home_environment(home))
    url = f"http://127.0.0.1:{server.port}/?run={run_id}"
    argv = argv_for(url, home)
    env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
    if kind in ("shell", "minimal"):
        env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
    if kind == "shell":
        env["PLATFORM_SERVER"] = url
    log = open(os.path.join(workdir, run_id + ".log"), "w")
    server.greet_next = greet
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            start_new_session=True)
    pids = {}
    try:
        loaded = server.wait_loaded(run_id, start, timeout)
        if loaded is None:
            seen = [(round(e[0] - start, 3), e[1], e[2]) for e in server.events_since(start)]
            raise RuntimeError(f"{kind}: no load report within {timeout}s (log: {log.name}; server saw {seen})")
        when, payload = loaded
        time.sleep(settle)
        pids = process_tree(proc.pid)
        rss, pss, names = memory_of(pids)
        events = server.events_since(start)
        accepts = [e[0] - start for e in events if e[1] == "accept"]
        first_accept = accepts[0] if accepts else None
        page_get = next((e[0] for e in events if e[1] == "get" and e[2].startswith("/?run=")), None)
        return {
            "kind": kind, "load_s": when - start,
            "accept_s": first_accept,
            "get_s": None if page_get is None else page_get - start,
            "page_load_ms": payload.get("load_ms"), "accepts": accepts,
            "rss_kb": rss, "pss_kb": pss, "procs": names,
        }
    finally:
        end_run(proc, pids)
        log.close()


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--shell", default=os.path.join(ROOT, "build", "kestia-lumetra"))
    parser.add_argument("--minimal", default=os.path.join(ROOT, "build", "kl_minimal_webview"))
    parser.add_argument("--chromium", default=shutil.which("chromium") or "/usr/bin/chromium")
    parser.add_argument("--settle", type=float, default=1.0, help="seconds after load before reading memory")
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("--only", default="shell,minimal,minimal+sandbox,chromium", help="comma-separated subset")
    parser.add_argument("--keep", action="store_true", help="keep the per-run folders and logs")
    parser.add_argument("--before", help="another build of the shell, run beside it as 'shell+before'")
    parser.add_argument("--greet-check", action="store_true",
                        help="diagnostic: add a 'shell+greet' program whose start-up check gets a byte at once")
    args = parser.parse_args()

    programs = {
        "shell": lambda url, home: [args.shell],
        "minimal": lambda url, home: [args.minimal, url],
        "chromium": lambda url, home: [args.chromium, f"--app={url}",
                                       f"--user-data-dir={os.path.join(home, 'chromium')}"] + CHROMIUM_FLAGS,
    }
    programs["shell+greet"] = programs["shell"]
    programs["shell+before"] = lambda url, home: [args.before]
    # The minimal program with web content in the engine's sandbox, as the shell runs it.
    programs["minimal+sandbox"] = lambda url, home: [args.minimal, "--sandbox", url]
    kinds = [k for k in args.only.split(",") if k]
    if args.before and "shell+before" not in kinds:
        kinds.append("shell+before")
    if args.greet_check and "shell+greet" not in kinds:
        kinds.append("shell+greet")
    for kind in kinds:
        binary = programs[kind]("", "")[0]
        if not os.access(binary, os.X_OK):
            sys.exit(f"{kind}: {binary} is not an executable")

    workdir = tempfile.mkdtemp(prefix="kl-host-bench-")
    desktop = Desktop()
    server = PageServer()
    results = {k: [] for k in kinds}
    print(f"host bench: {args.runs} runs each, interleaved; display {desktop.display} (Xvfb 1600x1000, openbox); "
          f"WEBKIT_DISABLE_COMPOSITING_MODE=1 for shell and minimal; settle {args.settle}s before memory; "
          f"load average {open('/proc/loadavg').read().split()[0]} at start")
    try:
        for rep in range(args.runs):
            order = kinds[rep % len(kinds):] + kinds[:rep % len(kinds)]
            for kind in order:
                run_id = f"{kind.replace('+', '-')}-{rep}"
                r = run_once(kind.split("+")[0], programs[kind], desktop, server, run_id, workdir, args.settle,
                             args.timeout, greet=kind == "shell+greet")
                results[kind].append(r)
                print(f"  run {rep + 1} {kind:11s} load {r['load_s']:.3f}s  first connect "
                      f"{r['accept_s'] if r['accept_s'] is None else round(r['accept_s'], 3)}s  page GET "
                      f"{r['get_s'] if r['get_s'] is None else round(r['get_s'], 3)}s  in-page load "
                      f"{r['page_load_ms']:.0f}ms  RSS {r['rss_kb'] / 1024:.0f} MB  PSS {r['pss_kb'] / 1024:.0f} MB  "
                      f"{len(r['procs'])} procs: {','.join(sorted(r['procs']))}; connections at "
                      f"{', '.join(f'{a:.3f}' for a in r['accepts'])}s", flush=True)
                time.sleep(0.5)
    finally:
        server.close()
        desktop.close()
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)
        else:
            print(f"kept {workdir}")

    med = {}
    for kind in kinds:
        rs = results[kind]
        med[kind] = {
            "load": median([r["load_s"] for r in rs]), "get": median([r["get_s"] for r in rs]),
            "accept": median([r["accept_s"] for r in rs]),
            "inpage": median([r["page_load_ms"] for r in rs]),
            "rss": median([r["rss_kb"] for r in rs]) / 1024, "pss": median([r["pss_kb"] for r in rs]) / 1024,
        }
    print()
    print(f"medians of {args.runs} runs   exec->load   exec->1st conn   exec->page GET   in-page load"
          f"   RSS (MB)   PSS (MB)")
    for kind in kinds:
        m = med[kind]
        print(f"  {kind:24s} {m['load']:9.3f}s {m['accept']:14.3f}s {m['get']:15.3f}s {m['inpage']:12.0f}ms"
              f" {m['rss']:10.1f} {m['pss']:10.1f}")
    print()
    if "shell" in med:
        for other in ("minimal", "minimal+sandbox", "chromium"):
            if other not in med:
                continue
            a, b = med["shell"], med[other]
            print(f"  shell/{other:15s} time {a['load'] / b['load']:.3f}x   RSS {a['rss'] / b['rss']:.3f}x"
                  f"   PSS {a['pss'] / b['pss']:.3f}x")
        if "minimal" in med:
            a, b = med["shell"], med["minimal"]
            ratios = sorted(r["load_s"] / m["load_s"] for r, m in zip(results["shell"], results["minimal"]))
            print(f"  shell/minimal time per round (each shell run over the minimal run of its round): "
                  f"{ratios[0]:.3f}x to {ratios[-1]:.3f}x, quartiles "
                  f"{ratios[len(ratios) // 4]:.3f}x / {ratios[(3 * len(ratios)) // 4]:.3f}x")
            print(f"  target shell at most 1.00x of minimal on time: {'met' if a['load'] <= b['load'] else 'NOT met'}")
        if "minimal+sandbox" in med:
            # The shell keeps web content in the engine's sandbox; this is the engine's floor with it.
            a, b = med["shell"], med["minimal+sandbox"]
            print(f"  shell at most 1.00x of minimal+sandbox (the engine's floor with the sandbox the shell "
                  f"keeps): {'met' if a['load'] <= b['load'] else 'NOT met'}")
        if "shell+before" in med:
            a, b = med["shell"], med["shell+before"]
            print(f"  shell/shell+before time {a['load'] / b['load']:.3f}x   RSS {a['rss'] / b['rss']:.3f}x"
                  f"   PSS {a['pss'] / b['pss']:.3f}x; memory within 2 %: "
                  f"{'met' if all(0.98 <= x <= 1.02 for x in (a['rss'] / b['rss'], a['pss'] / b['pss'])) else 'NOT met'}")
    if "shell+greet" in med and "minimal" in med:
        a, b = med["shell+greet"], med["minimal"]
        line = f"  diagnostic shell+greet/minimal time {a['load'] / b['load']:.3f}x (start-up check answered at once)"
        if "shell" in med:
            line += f"; shell - shell+greet = {(med['shell']['load'] - a['load']) * 1000:.0f} ms"
        print(line)


if __name__ == "__main__":
    main()
