"""End-to-end harness: the real shell binary under Xvfb with openbox, a private D-Bus session,
its own HOME, and a broker test server on 127.0.0.1 whose pages report back over HTTP."""

import http.server
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import tempfile
import textwrap
import threading
import time
import unittest

SHELL = os.environ.get("KL_SHELL_BINARY", "")
SOURCE = os.environ.get("KL_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, step=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


class Broker:
    """A broker site on 127.0.0.1: serves pages from a dict, records reports posted to /report."""

    def __init__(self, pages=None, port=None):
        self.pages = dict(pages or {})
        self.reports = queue.Queue()
        self.requests = []
        broker = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                broker.requests.append(self.path)
                path = self.path.split("?")[0]
                page = broker.pages.get(path)
                if page is None:
                    self.send_response(404)
                    self.end_headers()
                    return
                # A page is its text or bytes, or (body, headers) for responses of another kind,
                # or a function of the request's path and query that answers one of those.
                if callable(page):
                    page = page(self.path)
                headers = {"Content-Type": "text/html; charset=utf-8"}
                if isinstance(page, tuple):
                    page, extra = page
                    headers.update(extra)
                body = page.encode() if isinstance(page, str) else page
                self.send_response(200)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                data = self.rfile.read(length)
                try:
                    broker.reports.put(json.loads(data))
                except ValueError:
                    broker.reports.put({"unreadable": data.decode(errors="replace")})
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port or 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def origin(self):
        return f"http://127.0.0.1:{self.port}"

    def url(self, path="/"):
        return self.origin + path

    def next_report(self, timeout=20, match=None):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no report from the page in time")
            try:
                report = self.reports.get(timeout=left)
            except queue.Empty:
                raise AssertionError("no report from the page in time")
            if match is None or match(report):
                return report

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# Pages report with this helper (inlined into test pages).
REPORT_JS = """
<script>
window.report = (data) => fetch('/report', {method: 'POST', body: JSON.stringify(data)});
window.call = async (command, args) => {
  try { return {ok: true, value: await window.__SHELL__.invoke(command, args)}; }
  catch (e) { return {ok: false, error: e}; }
};
</script>
"""


def descendants(root):
    """Every process below `root` at any depth (the engine's processes inside its sandbox too):
    pid → its parent's pid."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        parents[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
    children = {}
    for pid, parent in parents.items():
        children.setdefault(parent, []).append(pid)
    found, todo = {}, [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found[child] = parents[child]
            todo.append(child)
    return found


def command_line(pid):
    """The process's command line, empty once it is gone."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [part.decode(errors="replace") for part in f.read().split(b"\0") if part]
    except OSError:
        return []


def web_processes(root, below=None):
    """The engine's web content processes below `root`, in or out of its sandbox; `below`: what
    descendants(root) answered, to look among instead of a new scan."""
    found = []
    for pid in descendants(root) if below is None else below:
        command = command_line(pid)
        if command and command[0].endswith("/WebKitWebProcess"):
            found.append(pid)
    return found


def home_environment(home):
    """The variables that put a user's folders under `home`; makes its runtime folder."""
    env = {
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, ".local/share"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_RUNTIME_DIR": os.path.join(home, "run"),
    }
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    return env


def record_requests(broker):
    """Every request line the server reads, as (method, path)."""
    seen = []
    handler = broker.server.RequestHandlerClass
    original = handler.parse_request

    def parse_request(self):
        ok = original(self)
        seen.append((getattr(self, "command", None), getattr(self, "path", None)))
        return ok
    handler.parse_request = parse_request
    return seen


class Desktop:
    """Xvfb + openbox + a private session bus, torn down by PID."""

    def __init__(self, notifications=False, keyring=False, window_manager=True):
        self.procs = []
        self.home = tempfile.mkdtemp(prefix="kl-e2e-home-")
        self.display = self._start_xvfb()
        self.env = dict(os.environ)
        self.env.update({
            "DISPLAY": self.display,
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "NO_AT_BRIDGE": "1",
        })
        self.env.update(home_environment(self.home))
        self.env.pop("PLATFORM_SERVER", None)
        # A bus that starts nothing by itself: only the services a test asks for are on it.
        os.makedirs(os.path.join(self.home, "bus-services"))
        config = os.path.join(self.home, "bus.conf")
        with open(config, "w") as f:
            f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={self.env["XDG_RUNTIME_DIR"]}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{self.home}/bus-services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")
        bus = subprocess.run(["dbus-daemon", f"--config-file={config}", "--fork", "--print-address=1",
                              "--print-pid=1"], capture_output=True, text=True, check=True, env=self.env)
        address, pid = bus.stdout.split("\n")[:2]
        self.bus_pid = int(pid)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address.strip()
        if window_manager:
            self._spawn(["openbox", "--sm-disable"])
            time.sleep(0.3)
        if keyring:
            proc = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                    env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            proc.stdin.write(b"pw")
            proc.stdin.close()
            self.procs.append(proc)
            subprocess.run(["gdbus", "wait", "--session", "--timeout", "10", "org.freedesktop.secrets"],
                           env=self.env, check=True)
        if notifications:
            self._spawn(["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"])
            subprocess.run(["gdbus", "wait", "--session", "--timeout", "10", "org.freedesktop.Notifications"],
                           env=self.env, check=True)

    def _start_xvfb(self):
        # Xvfb chooses a free display itself and writes its number to the pipe: two tests starting
        # at once can never end up on the same display.
        read_end, write_end = os.pipe()
        proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24",
                                 "-nolisten", "tcp"], pass_fds=(write_end,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        self.procs.append(proc)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)  # Xvfb closes its end on failure, which ends the read
                if not chunk:
                    break
                number += chunk
        if not number.strip().isdigit():
            raise RuntimeError("no display could be started")
        return f":{number.strip().decode()}"

    def _spawn(self, argv):
        proc = subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        return proc

    def xdotool(self, *args, check=True):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, check=check)

    def screenshot(self, path):
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True)

    def notifications(self):
        out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
                              "--object-path", "/org/freedesktop/Notifications", "--method",
                              "org.freedesktop.DBus.Mock.GetMethodCalls", "Notify"],
                             env=self.env, capture_output=True, text=True, check=True)
        return out.stdout

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        try:
            os.kill(self.bus_pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        shutil.rmtree(self.home, ignore_errors=True)


class Shell:
    """One run of the shell binary; standard error is collected line by line."""

    def __init__(self, desktop, server=None, extra_env=None, argv=None, cwd=None):
        env = dict(desktop.env)
        if server is not None:
            env["PLATFORM_SERVER"] = server
        env.update(extra_env or {})
        self.lines = []
        self.line_times = []  # time.monotonic() as each line was read
        self._lock = threading.Lock()
        self.proc = subprocess.Popen(argv or [SHELL], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stderr:
            read = time.monotonic()
            with self._lock:
                self.lines.append(line.rstrip("\n"))
                self.line_times.append(read)

    def stderr_lines(self):
        with self._lock:
            return list(self.lines)

    def line_time(self, predicate):
        """When the first line that matches was read (time.monotonic()), or None."""
        with self._lock:
            return next((t for l, t in zip(self.lines, self.line_times) if predicate(l)), None)

    def wait_line(self, predicate, timeout=20):
        return wait_until(lambda: next((l for l in self.stderr_lines() if predicate(l)), None),
                          timeout, what="a standard-error line")

    def wait_exit(self, timeout=20):
        status = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        self.proc.stderr.close()
        return status

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(timeout=5)
        self.proc.stderr.close()


def window_id(desktop, name_pattern, timeout=20):
    def find():
        out = desktop.xdotool("search", "--onlyvisible", "--name", name_pattern, check=False).stdout.split()
        return out[0] if out else None
    return wait_until(find, timeout, what=f"a window named {name_pattern}")


def window_geometry(desktop, wid):
    out = desktop.xdotool("getwindowgeometry", "--shell", wid).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return {k: int(v) for k, v in values.items() if k in ("X", "Y", "WIDTH", "HEIGHT")}


def install_recording_browser(desktop, schemes=("http", "https")):
    """The desktop's default handler for these URL schemes: a script that appends each address
    it is given to a file, whose path is returned."""
    opened = os.path.join(desktop.home, "opened.txt")
    apps = os.path.join(desktop.env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    recorder = os.path.join(desktop.home, "record-open.sh")
    with open(recorder, "w") as f:
        f.write(f'#!/bin/sh\nfor a in "$@"; do echo "$a" >> "{opened}"; done\n')
    os.chmod(recorder, 0o755)
    with open(os.path.join(apps, "kl-test-browser.desktop"), "w") as f:
        f.write(textwrap.dedent(f"""\
            [Desktop Entry]
            Type=Application
            Name=Test browser
            Exec={recorder} %u
            MimeType={"".join(f"x-scheme-handler/{s};" for s in schemes)}
            NoDisplay=true
            """))
    config = desktop.env["XDG_CONFIG_HOME"]
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n" + "".join(f"x-scheme-handler/{s}=kl-test-browser.desktop\n"
                                                     for s in schemes))
    return opened


def opened_addresses(opened):
    """What the recording default handler has been given so far, in order."""
    if not os.path.exists(opened):
        return []
    with open(opened) as f:
        return f.read().split()


def red_pixels(path, width=600, height=400):
    """How many pixels in the middle of a screenshot (a box of this size) are red: the dot of the
    shell's own pages (#E0655F), at any point of its pulse, on their dark background and among
    their grey text, where a broker's page and the engine's own pages have none."""
    raw = subprocess.run(["convert", path, "-gravity", "center", "-crop",
                          f"{width}x{height}+0+0", "+repage", "-depth", "8", "rgb:-"],
                         capture_output=True, check=True).stdout
    return sum(1 for i in range(0, len(raw) - 2, 3)
               if raw[i] - raw[i + 1] > 25 and raw[i] - raw[i + 2] > 25)
