"""The Windows program's Win32 host end to end: kestia-lumetra-test-engine.exe under Wine, its
windows real Win32 windows on Wine's virtual desktop inside Xvfb, its web engine the test engine
(src/platform/windows/web_engine_test_windows.cpp), which records every call of the host and raises
the engine's events when told, and a broker server on 127.0.0.1.

Usage: test_win32_host.py PROGRAM OUT_FOLDER [unittest arguments]. PROGRAM's folder also holds
record_command_line.exe (the browser's stand-in). Screenshots go to OUT_FOLDER/screenshots.
"""

import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

PROGRAM = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
OUT = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else ""
PREFIX = os.path.join(OUT, "prefix")
SHOTS = os.path.join(OUT, "screenshots")
WINESERVER = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
DESKTOP = (1280, 800)
APP_DATA = os.path.join(PREFIX, "drive_c", "users", os.environ.get("USER", "root"),
                        "AppData", "Roaming", "com.platform.terminal")


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


class Broker:
    """A broker site on 127.0.0.1 that answers every page with a small document."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                body = b"<!doctype html><title>Broker</title><p>broker"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.port = free_port()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.origin = f"http://127.0.0.1:{self.port}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Desktop:
    """Xvfb with a fresh Wine prefix whose programs share one virtual desktop."""

    def __init__(self):
        os.makedirs(SHOTS, exist_ok=True)
        self.display = self._start_xvfb()
        self.env = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree=;mshtml=", DISPLAY=self.display)
        with open(os.path.join(OUT, "wineboot.log"), "w") as log:
            self._make_prefix(log)
        subprocess.run([WINESERVER, "-w"], env=self.env, timeout=60)

    def _make_prefix(self, log):
        subprocess.run(["wineboot", "-i"], env=self.env, stdout=log, stderr=log, check=True)
        for key, name, value in [
            (r"HKCU\Software\Wine\Explorer", "Desktop", "Default"),
            (r"HKCU\Software\Wine\Explorer\Desktops", "Default", "%dx%d" % DESKTOP),
            # The browser's stand-in takes https addresses the shell hands to the system.
            (r"HKCR\https\shell\open\command", "",
             '"%s" "%%1"' % windows_path(os.path.join(os.path.dirname(PROGRAM),
                                                      "record_command_line.exe"))),
        ]:
            args = ["wine", "reg", "add", key, "/f", "/d", value]
            args += ["/ve"] if name == "" else ["/v", name]
            subprocess.run(args, env=self.env, stdout=log, stderr=log, check=True)

    def _start_xvfb(self):
        for number in range(120, 160):
            if os.path.exists(f"/tmp/.X11-unix/X{number}") or os.path.exists(f"/tmp/.X{number}-lock"):
                continue
            self.xvfb = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "%dx%dx24" % DESKTOP,
                                          "-nolisten", "tcp"], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            wait_until(lambda: os.path.exists(f"/tmp/.X11-unix/X{number}"), 10, "Xvfb")
            return f":{number}"
        raise AssertionError("no free display")

    def screenshot(self, name):
        path = os.path.join(SHOTS, name + ".png")
        subprocess.run(["import", "-display", self.display, "-window", "root", path], check=True,
                       timeout=30)
        return path

    def end(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, stderr=subprocess.DEVNULL)
        self.xvfb.terminate()
        self.xvfb.wait(timeout=10)


class Shell:
    """One launch of the program, with its own engine folder and standard error in a file."""

    count = 0

    def __init__(self, desktop, broker, extra_env=None):
        Shell.count += 1
        self.folder = os.path.join(OUT, "run-%d" % Shell.count)
        os.makedirs(self.folder)
        self.calls_file = os.path.join(self.folder, "calls.jsonl")
        self.commands_file = os.path.join(self.folder, "commands.jsonl")
        open(self.commands_file, "w").close()
        self.stderr_file = os.path.join(self.folder, "stderr.txt")
        self.record_file = os.path.join(self.folder, "browser.txt")
        env = dict(desktop.env, PLATFORM_SERVER=broker.origin + "/",
                   KL_TEST_ENGINE_FOLDER=windows_path(self.folder),
                   KL_RECORD_FILE=windows_path(self.record_file))
        env.update(extra_env or {})
        self.env = env
        self.next_id = 0
        with open(self.stderr_file, "w") as err:
            self.process = subprocess.Popen(["wine", PROGRAM], env=env, stdout=subprocess.DEVNULL,
                                            stderr=err)

    def stderr(self):
        with open(self.stderr_file, encoding="utf-8", errors="replace") as f:
            return f.read()

    def calls(self):
        try:
            with open(self.calls_file, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def wait_line(self, text, timeout=30):
        return wait_until(lambda: text in self.stderr(), timeout, repr(text) + " on standard error")

    def wait_call(self, predicate, timeout=20, what="a call"):
        return wait_until(lambda: next((c for c in self.calls() if predicate(c)), None), timeout,
                          what)

    def command(self, label, what, **fields):
        """Sends a command and returns its result line."""
        self.next_id += 1
        line = dict(fields, label=label, do=what, id=self.next_id)
        with open(self.commands_file, "a") as f:
            f.write(json.dumps(line) + "\n")
        ident = self.next_id
        return self.wait_call(lambda c: c.get("event") == "command" and c.get("id") == ident,
                              what="the result of " + what)

    def reply(self, label, call_id, timeout=20):
        prefix = "%d\n" % call_id
        found = self.wait_call(lambda c: c.get("call") == "post_message" and c.get("label") == label
                               and c["text"].startswith(prefix), timeout, "reply %d" % call_id)
        return json.loads(found["text"][len(prefix):])

    def call(self, label, call_id, command, args, **fields):
        text = "%d\n%s\n%s" % (call_id, json.dumps(command), json.dumps(args))
        self.command(label, "message", text=text, **fields)
        return self.reply(label, call_id)

    def wait_end(self, timeout=30):
        return self.process.wait(timeout=timeout)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class Win32Host(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        cls.broker = Broker()

    @classmethod
    def tearDownClass(cls):
        cls.broker.close()
        cls.desktop.end()

    def setUp(self):
        shutil.rmtree(APP_DATA, ignore_errors=True)
        self.shells = []

    def tearDown(self):
        for shell in self.shells:
            if shell.process.poll() is None:
                shell.command("main", "close")
                try:
                    shell.wait_end(20)
                except subprocess.TimeoutExpired:
                    shell.kill()

    def launch(self, extra_env=None):
        shell = Shell(self.desktop, self.broker, extra_env)
        self.shells.append(shell)
        return shell

    def started(self):
        shell = self.launch()
        shell.wait_line("opens %s/ of 1 trusted" % self.broker.origin)
        shell.wait_call(lambda c: c.get("call") == "view_made" and c["label"] == "main",
                        what="the main view")
        return shell

    def test_start_up_opens_the_main_window_on_the_chosen_server(self):
        shell = self.started()
        main = self.broker.origin + "/"
        shell.wait_call(lambda c: c.get("call") == "navigate", what="the first navigation")
        calls = [c for c in shell.calls() if c.get("label") == "main"]
        made = [c["call"] for c in calls if "call" in c]
        # The view is asked for once; the API object, its relay and the shell's scripts are in
        # place before the first navigation, which the shell let go.
        self.assertEqual(made.count("create_view"), 1)
        scripts = [c for c in calls if c.get("call") == "add_document_start_script"]
        self.assertGreaterEqual(len(scripts), 3)
        self.assertIn("page-facing API object", scripts[0]["first_line"])
        self.assertIn("relay", scripts[1]["first_line"])
        first_navigation = made.index("navigate")
        self.assertTrue(all(made.index("add_document_start_script") < first_navigation
                            for _ in scripts))
        self.assertEqual([c["address"] for c in calls if c.get("call") == "navigate"], [main])
        starting = shell.wait_call(lambda c: c.get("event") == "navigation_starting")
        self.assertEqual((starting["address"], starting["allowed"]), (main, True))
        state = shell.command("main", "state")
        self.assertTrue(state["visible"])
        self.assertTrue(state["maximized"])
        self.assertTrue(state["decorated"])
        self.assertEqual(state["title"], "Kestia Lumetra")
        self.assertTrue(state["per_monitor_dpi"])
        self.assertEqual(state["address"], main)
        # The page's title goes through the title rule.
        shell.command("main", "title", title="Orders")
        retitled = wait_until(lambda: (lambda s: s if s["title"] != "Kestia Lumetra" else None)(
            shell.command("main", "state")), 10, "the new title")
        self.assertIn("Orders", retitled["title"])
        self.desktop.screenshot("main-window")

    def test_without_an_answering_server_the_main_window_shows_the_local_page(self):
        silent = "http://127.0.0.1:%d/" % free_port()
        shell = self.launch({"PLATFORM_SERVER": silent})
        shell.wait_line("opens %s of 1 trusted" % silent)
        local = "kestia://localhost/index.html"
        shell.wait_call(lambda c: c.get("event") == "navigation_starting" and c["address"] == local
                        and c["allowed"], what="the unreachable page")
        page = shell.command("main", "local", address=local)
        self.assertTrue(page["found"])
        self.assertEqual(page["content_type"], "text/html; charset=utf-8")
        for elsewhere in ("kestia://localhost/nothing.html", "https://foreign.example/index.html"):
            self.assertFalse(shell.command("main", "local", address=elsewhere)["found"], elsewhere)
        self.desktop.screenshot("unreachable")

    def test_bridge_calls_are_answered_with_the_reply_envelope(self):
        shell = self.started()
        self.assertEqual(shell.call("main", 1, "is_fullscreen", {}), {"ok": True, "value": False})
        # An unknown command, a foreign caller and an unreadable call are refused with the
        # gateway's and the bridge's own texts.
        self.assertEqual(shell.call("main", 2, "no_such_command", {}),
                         {"ok": False, "error": "Command no_such_command not allowed by ACL"})
        self.assertEqual(shell.call("main", 3, "access_points", {}, source="https://foreign.example/"),
                         {"ok": False,
                          "error": "only the broker's own page may ask this application"})
        shell.command("main", "message", text='4\nnot json\n{}')
        self.assertEqual(shell.reply("main", 4),
                         {"ok": False, "error": "the bridge could not read the call"})
        # A window operation reaches the engine's view.
        self.assertEqual(shell.call("main", 5, "set_theme", {"theme": "light"}),
                         {"ok": True, "value": None})
        shell.wait_call(lambda c: c.get("call") == "set_theme" and c["theme"] == "light",
                        what="the light theme")

    def test_full_screen_covers_the_monitor_and_goes_back_to_the_exact_placement(self):
        shell = self.started()
        before = shell.command("main", "state")
        self.assertEqual(shell.call("main", 1, "set_fullscreen", {"fullscreen": True}),
                         {"ok": True, "value": None})
        full = shell.command("main", "state")
        self.assertEqual([full["x"], full["y"], full["x"] + full["width"], full["y"] + full["height"]],
                         full["monitor"])
        self.assertFalse(full["decorated"])
        self.assertEqual(shell.call("main", 2, "is_fullscreen", {}), {"ok": True, "value": True})
        self.desktop.screenshot("full-screen")
        self.assertEqual(shell.call("main", 3, "set_fullscreen", {"fullscreen": False}),
                         {"ok": True, "value": None})
        after = shell.command("main", "state")
        for key in ("x", "y", "width", "height", "maximized", "decorated"):
            self.assertEqual(after[key], before[key], key)

    def test_a_foreign_address_goes_to_the_opener_and_the_page_stays(self):
        shell = self.started()
        foreign = "https://foreign.example/path?q=1"
        result = shell.command("main", "navigate_page", address=foreign, user=True)
        self.assertFalse(result["allowed"])
        def browser_record():
            if not os.path.exists(shell.record_file):
                return ""
            with open(shell.record_file, encoding="utf-8") as f:
                return f.read()

        recorded = wait_until(browser_record, 20, "the browser's stand-in")
        self.assertIn(foreign, recorded)
        self.assertEqual(shell.command("main", "state")["address"], self.broker.origin + "/")
        # A page of the trusted server loads; a redirect away from it is cancelled.
        inside = self.broker.origin + "/orders"
        self.assertTrue(shell.command("main", "navigate_page", address=inside, user=True)["allowed"])
        self.assertFalse(shell.command("main", "navigate_page", address="https://elsewhere.example/",
                                       redirect=True)["allowed"])
        self.assertEqual(shell.command("main", "state")["address"], inside)

    def test_a_new_window_the_user_asked_for_opens_as_a_secondary_window(self):
        shell = self.started()
        other = self.broker.origin + "/chart"
        shell.command("main", "new_window", address=other, user=True)
        shell.wait_call(lambda c: c.get("call") == "navigate" and c["label"] == "extra-0"
                        and c["address"] == other, what="the secondary window")
        shell.wait_call(lambda c: c.get("call") == "view_made" and c["label"] == "extra-0",
                        what="the secondary view")
        state = shell.command("extra-0", "state")
        self.assertTrue(state["visible"])
        self.assertEqual(state["address"], other)
        self.desktop.screenshot("secondary-window")
        # Without the user's gesture, nothing opens.
        shell.command("main", "new_window", address=self.broker.origin + "/again", user=False)
        shell.command("main", "ping")
        self.assertFalse(any(c.get("label") == "extra-1" for c in shell.calls()))
        # Closed by the user, the secondary window leaves its record, kept at exit with main's.
        shell.command("extra-0", "close")
        shell.wait_call(lambda c: c.get("call") == "view_closed" and c["label"] == "extra-0",
                        what="the secondary window closed")
        shell.command("main", "close")
        self.assertEqual(shell.wait_end(), 0)
        with open(os.path.join(APP_DATA, ".window-state.json")) as f:
            kept = json.load(f)
        self.assertEqual(sorted(kept), ["extra-0", "main"])
        self.assertEqual((kept["extra-0"]["x"], kept["extra-0"]["y"]), (state["x"], state["y"]))
        self.assertTrue(kept["main"]["maximized"])

    def test_a_kept_placement_off_every_monitor_is_moved_onto_one_and_kept_at_exit(self):
        os.makedirs(APP_DATA, exist_ok=True)
        record = {"width": 1100, "height": 700, "x": 5000, "y": 4000, "prev_x": 0, "prev_y": 0,
                  "maximized": False, "visible": True, "decorated": True, "fullscreen": False}
        with open(os.path.join(APP_DATA, ".window-state.json"), "w") as f:
            json.dump({"main": record}, f)
        shell = self.started()
        state = shell.command("main", "state")
        self.assertFalse(state["maximized"])
        self.assertEqual((state["client_width"], state["client_height"]), (1100, 700))
        left, top, right, bottom = state["work_area"]
        self.assertTrue(left <= state["x"] and state["x"] + state["width"] <= right, state)
        self.assertTrue(top <= state["y"] and state["y"] + state["height"] <= bottom, state)
        # Never smaller than the main window's least size (1024 by 640).
        shell.command("main", "move", x=40, y=30, width=300, height=200)
        small = shell.command("main", "state")
        self.assertEqual((small["client_width"], small["client_height"]), (1024, 640))
        shell.command("main", "move", x=40, y=30, width=state["width"], height=state["height"])
        shell.command("main", "close")
        self.assertEqual(shell.wait_end(), 0)
        with open(os.path.join(APP_DATA, ".window-state.json")) as f:
            kept = json.load(f)["main"]
        self.assertEqual((kept["x"], kept["y"], kept["width"], kept["height"]), (40, 30, 1100, 700))
        self.assertFalse(kept["maximized"])

    def test_a_second_launch_hands_over_and_brings_the_main_window_up(self):
        shell = self.started()
        shell.command("main", "minimize")
        self.assertTrue(shell.command("main", "state")["minimized"])
        second = subprocess.run(["wine", PROGRAM, "--from", "a link"], env=shell.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(second.returncode, 0)
        self.assertEqual(second.stderr, b"")
        state = wait_until(lambda: (lambda s: s if not s["minimized"] else None)(
            shell.command("main", "state")), 10, "the main window restored")
        self.assertTrue(state["visible"])
        self.assertTrue(state["foreground"])
        # No second window, no second measurement.
        self.assertEqual(sum(1 for c in shell.calls() if c.get("call") == "create_view"), 1)
        self.assertEqual(shell.stderr().count("opens "), 1)
        self.desktop.screenshot("handed-over")

    def test_a_missing_runtime_is_reported_and_start_up_fails(self):
        shell = self.launch({"KL_TEST_ENGINE_RUNTIME": "missing"})
        # The dialog stays until it is closed: its OK button takes the Return key.
        time.sleep(4)
        self.assertIsNone(shell.process.poll())
        self.desktop.screenshot("missing-runtime")
        subprocess.run(["xdotool", "key", "Return"], env=dict(os.environ, DISPLAY=self.desktop.display))
        self.assertEqual(shell.wait_end(), 1)
        self.assertIn("Failed to setup app: the WebView2 runtime is not installed for this user\n",
                      shell.stderr())
        self.assertFalse(any(c.get("call") == "create_view" for c in shell.calls()))


if __name__ == "__main__":
    if not PROGRAM or not OUT:
        sys.exit(__doc__)
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
