"""The streaming chart page of bench/chart_frames.py and bench/trading_day.py, and its server.

One loopback server on 127.0.0.1 serves the page (bench/chart/index.html and chart.js), the
charting package from bench/chart/node_modules (installed with `npm ci` when missing) and, at
/stream, a WebSocket per page. Each page is one run, named by its `run` query value. The server
sends a run's page its ticks at a fixed rate once the bench starts the run's stream, and keeps what
the page sends back: that it is ready, then its reports of about a second each (see chart.js).
"""

import base64
import hashlib
import http.server
import json
import os
import random
import socket
import struct
import subprocess
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
CHART_DIR = os.path.join(HERE, "chart")
PACKAGE = os.path.join(CHART_DIR, "node_modules", "lightweight-charts")
LIBRARY = os.path.join(PACKAGE, "dist", "lightweight-charts.standalone.production.js")
WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def ensure_package():
    """Installs the charting package from the committed lock file when it is not there yet."""
    if not os.path.exists(LIBRARY):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=CHART_DIR, check=True)
    with open(os.path.join(PACKAGE, "package.json")) as f:
        return "lightweight-charts " + json.load(f)["version"]


class Run:
    """What the server knows of one page: its socket, whether to stream, and what it reported."""

    def __init__(self):
        self.ready = threading.Event()
        self.info = None
        self.streaming = threading.Event()
        self.stopped = threading.Event()
        self.lock = threading.Lock()
        self.reports = []  # (time.monotonic() at arrival, report)
        self.sent = 0
        self.late = 0  # ticks sent more than one period after their time

    def reports_between(self, start, end):
        with self.lock:
            return [r for when, r in self.reports if start <= when <= end]


def _read_exact(stream, count):
    data = stream.read(count)
    if len(data) != count:
        raise ConnectionError("closed")
    return data


def _read_frame(stream):
    """One frame from the page (always masked): (opcode, payload)."""
    head = _read_exact(stream, 2)
    opcode, length = head[0] & 0x0F, head[1] & 0x7F
    if length == 126:
        length = struct.unpack("!H", _read_exact(stream, 2))[0]
    elif length == 127:
        length = struct.unpack("!Q", _read_exact(stream, 8))[0]
    mask = _read_exact(stream, 4) if head[1] & 0x80 else b"\0\0\0\0"
    payload = bytearray(_read_exact(stream, length))
    for i in range(length):
        payload[i] ^= mask[i % 4]
    return opcode, bytes(payload)


def _frame(payload, opcode=0x1):
    length = len(payload)
    if length < 126:
        head = struct.pack("!BB", 0x80 | opcode, length)
    elif length < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 126, length)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, length)
    return head + payload


class ChartServer:
    """Serves the chart page and streams `rate` ticks a second to each page whose run is started."""

    def __init__(self, rate=100.0):
        ensure_package()
        self.rate = rate
        self.runs = {}
        self.lock = threading.Lock()
        files = {
            "/": ("text/html; charset=utf-8", os.path.join(CHART_DIR, "index.html")),
            "/chart.js": ("text/javascript", os.path.join(CHART_DIR, "chart.js")),
            "/lightweight-charts.js": ("text/javascript", LIBRARY),
        }
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                path, _, query = self.path.partition("?")
                if path == "/stream" and self.headers.get("Upgrade", "").lower() == "websocket":
                    run = urllib.parse.parse_qs(query).get("run", [""])[0]
                    server._websocket(self, server.run(run))
                    self.close_connection = True
                    return
                entry = files.get(path)
                if entry is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                with open(entry[1], "rb") as f:
                    body = f.read()
                self.send_response(200)
                self.send_header("Content-Type", entry[0])
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, run, **query):
        query = dict(query, run=run)
        return f"http://127.0.0.1:{self.port}/?{urllib.parse.urlencode(query)}"

    def run(self, name):
        with self.lock:
            return self.runs.setdefault(name, Run())

    def _websocket(self, handler, run):
        key = handler.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1((key + WEBSOCKET_GUID).encode()).digest()).decode()
        handler.send_response(101)
        handler.send_header("Upgrade", "websocket")
        handler.send_header("Connection", "Upgrade")
        handler.send_header("Sec-WebSocket-Accept", accept)
        handler.end_headers()
        handler.wfile.flush()
        sock = handler.connection
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        closed = threading.Event()
        send_lock = threading.Lock()

        def send(payload, opcode=0x1):
            with send_lock:
                sock.sendall(_frame(payload, opcode))

        def read():
            try:
                while True:
                    opcode, payload = _read_frame(handler.rfile)
                    if opcode == 0x8:
                        break
                    if opcode == 0x9:
                        send(payload, 0xA)
                        continue
                    if opcode != 0x1:
                        continue
                    message = json.loads(payload)
                    now = time.monotonic()
                    if "ready" in message:
                        run.info = message["ready"]
                        run.ready.set()
                    elif "report" in message:
                        with run.lock:
                            run.reports.append((now, message["report"]))
            except (OSError, ConnectionError, ValueError):
                pass
            finally:
                closed.set()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        # The same walk for every run: a price around 1.08 in steps of about two tenths of a pip.
        walk = random.Random(1)
        price = 1.08
        period = 1.0 / self.rate
        try:
            while not closed.is_set() and not run.stopped.is_set():
                if not run.streaming.wait(0.1):
                    continue
                start = time.monotonic()
                count = 0
                while not closed.is_set() and not run.stopped.is_set() and run.streaming.is_set():
                    due = start + count * period
                    delay = due - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                    elif -delay > period:
                        run.late += 1
                    price = max(0.5, price + walk.gauss(0, 0.00002))
                    tick = {"t": round(time.time(), 3), "p": round(price, 5), "v": walk.randint(1, 9)}
                    send(json.dumps(tick, separators=(",", ":")).encode())
                    count += 1
                    run.sent += 1
        except OSError:
            pass
        finally:
            closed.set()
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            reader.join(timeout=2)

    def close(self):
        with self.lock:
            for run in self.runs.values():
                run.stopped.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def frames_per_second(reports):
    """Animation frames a second over the reports, and the share of the window they covered."""
    ms = sum(r["ms"] for r in reports)
    return (sum(r["frames"] for r in reports) * 1000.0 / ms) if ms else 0.0, ms


def thread_times(pids):
    """Time on the processor of every thread of the processes now, in nanoseconds by (pid, thread)
    (from schedstat: clock ticks are too coarse for a page at rest)."""
    times = {}
    for pid in pids:
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tasks:
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    times[(pid, tid)] = int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                continue
    return times


def cpu_seconds_between(before, after):
    """Processor seconds the threads spent from one reading of thread_times() to another; a thread
    that ended in between loses its share, one that started counts whole."""
    return sum(ns - before.get(key, 0) for key, ns in after.items()) / 1e9


def pss_kb(pid, field="Pss"):
    """A field of /proc/PID/smaps_rollup in kB: Pss, or a part of it (Pss_Anon, Pss_Shmem, ...)."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def set_group_nice(pid, nice):
    """The scheduler weighs the sessions (autogroups) against each other, not single processes: a
    program in its own session gets a session's share of the processors however nice its processes
    are. This gives the session of `pid` that nice value (root only)."""
    with open(f"/proc/{pid}/autogroup", "w") as f:
        f.write(str(nice))
