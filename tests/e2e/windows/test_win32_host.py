"""The Windows program's Win32 host end to end: the release program kestia-lumetra.exe under Wine,
its windows real Win32 windows on Wine's virtual desktop inside Xvfb, a broker server on 127.0.0.1,
and beside the program the test loader (tests/support/windows/webview2_test_loader/) as
WebView2Loader.dll: the program's own WebView2 binding is the code under test. The loader answers
the binding's calls as the runtime does, records each in calls.jsonl and raises the engine's events
when a command in commands.jsonl says so. One case runs the program beside the SDK's real loader,
in this prefix where no runtime is installed.

Usage: test_win32_host.py BUILD OUT [unittest arguments]. BUILD is the Windows build folder
(kestia-lumetra.exe, the SDK's WebView2Loader.dll beside it, test-loader/WebView2Loader.dll,
record_command_line.exe as the browser's stand-in, dialog_texts.exe). The program's test folders,
each launch's records and standard error, and screenshots go to OUT.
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
import urllib.parse

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
OUT = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else ""
PREFIX = os.path.join(OUT, "prefix")
SHOTS = os.path.join(OUT, "screenshots")
# The release program beside the test loader, and beside the SDK's real loader.
APP = os.path.join(OUT, "app")
REAL_APP = os.path.join(OUT, "app-real-loader")
PROGRAM = os.path.join(APP, "kestia-lumetra.exe")
WINESERVER = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
DESKTOP = (1280, 800)
USER_FOLDER = os.path.join(PREFIX, "drive_c", "users", os.environ.get("USER", "root"))
APP_DATA = os.path.join(USER_FOLDER, "AppData", "Roaming", "com.platform.terminal")
ENGINE_SWITCHES = ["WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
                   "WEBVIEW2_USER_DATA_FOLDER", "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE"]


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


def assemble_test_folders():
    """The shipped program twice: beside the test loader, and beside the SDK's loader."""
    for folder, loader in ((APP, os.path.join(BUILD, "test-loader", "WebView2Loader.dll")),
                           (REAL_APP, os.path.join(BUILD, "WebView2Loader.dll"))):
        os.makedirs(folder)
        shutil.copy2(os.path.join(BUILD, "kestia-lumetra.exe"), folder)
        shutil.copy2(loader, os.path.join(folder, "WebView2Loader.dll"))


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
        for name in ENGINE_SWITCHES:
            self.env.pop(name, None)
        with open(os.path.join(OUT, "wineboot.log"), "w") as log:
            self._make_prefix(log)
        subprocess.run([WINESERVER, "-w"], env=self.env, timeout=60)

    def _make_prefix(self, log):
        subprocess.run(["wineboot", "-i"], env=self.env, stdout=log, stderr=log, check=True)
        # Wine links the user's folders to the home folder: here they are the prefix's own, so
        # that what the program saves stays in it.
        for name in ("Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos"):
            folder = os.path.join(USER_FOLDER, name)
            if os.path.islink(folder):
                os.unlink(folder)
            os.makedirs(folder, exist_ok=True)
        for key, name, value in [
            (r"HKCU\Software\Wine\Explorer", "Desktop", "Default"),
            (r"HKCU\Software\Wine\Explorer\Desktops", "Default", "%dx%d" % DESKTOP),
            # The browser's and the mail program's stand-in: what the shell hands to the system.
            (r"HKCR\https\shell\open\command", "",
             '"%s" "%%1"' % windows_path(os.path.join(BUILD, "record_command_line.exe"))),
            (r"HKCR\mailto", "URL Protocol", ""),
            (r"HKCR\mailto\shell\open\command", "",
             '"%s" "%%1"' % windows_path(os.path.join(BUILD, "record_command_line.exe"))),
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

    def dialog(self, title, press=None):
        """The texts of the dialog titled `title` (waiting for it), and its button pressed."""
        args = ["wine", os.path.join(BUILD, "dialog_texts.exe"), title]
        args += ["press", press] if press else []
        done = subprocess.run(args, env=self.env, capture_output=True, timeout=60)
        if done.returncode != 0:
            raise AssertionError("dialog %r: status %d" % (title, done.returncode))
        return done.stdout.decode("utf-8").splitlines()

    def end(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, stderr=subprocess.DEVNULL)
        self.xvfb.terminate()
        self.xvfb.wait(timeout=10)


class Shell:
    """One launch of the program, with its own loader folder and standard error in a file."""

    count = 0

    def __init__(self, desktop, broker, extra_env=None, program=PROGRAM):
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
            self.process = subprocess.Popen(["wine", program], env=env, stdout=subprocess.DEVNULL,
                                            stderr=err)

    def stderr(self):
        with open(self.stderr_file, encoding="utf-8", errors="replace") as f:
            return f.read()

    def records(self):
        try:
            with open(self.calls_file, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def calls(self, name, view=None):
        return [r for r in self.records()
                if r.get("call") == name and (view is None or r.get("view") == view)]

    def events(self, name, view=None):
        return [r for r in self.records()
                if r.get("event") == name and (view is None or r.get("view") == view)]

    def wait_line(self, text, timeout=30):
        return wait_until(lambda: text in self.stderr(), timeout, repr(text) + " on standard error")

    def wait_record(self, predicate, timeout=20, what="a record"):
        return wait_until(lambda: next((r for r in self.records() if predicate(r)), None), timeout,
                          what)

    def wait_event(self, name, view=None, timeout=20, **fields):
        def match(r):
            return (r.get("event") == name and (view is None or r.get("view") == view)
                    and all(r.get(k) == v for k, v in fields.items()))
        return self.wait_record(match, timeout, "%s %r" % (name, fields))

    def command(self, what, view=None, **fields):
        """Sends a command (to `view`, or the oldest open view) and returns its result line."""
        self.next_id += 1
        line = dict(fields, do=what, id=self.next_id)
        if view is not None:
            line["view"] = view
        with open(self.commands_file, "a") as f:
            f.write(json.dumps(line) + "\n")
        ident = self.next_id
        result = self.wait_record(lambda r: r.get("event") == "command" and r.get("id") == ident,
                                  what="the result of " + what)
        if "error" in result:
            raise AssertionError("%s: %s" % (what, result["error"]))
        return result

    def view_made(self, number, timeout=20):
        return self.wait_record(lambda r: r.get("call") == "CreateCoreWebView2Controller"
                                and r.get("made") == number, timeout, "view %d" % number)

    def loaded(self, view, uri, timeout=20):
        return self.wait_event("NavigationCompleted", view, timeout, uri=uri)

    def reply(self, view, call_id, timeout=20):
        prefix = "%d\n" % call_id
        found = self.wait_record(lambda r: r.get("call") == "PostWebMessageAsString"
                                 and r.get("view") == view and r["text"].startswith(prefix),
                                 timeout, "reply %d" % call_id)
        return json.loads(found["text"][len(prefix):])

    def call(self, view, call_id, command, args, **fields):
        text = "%d\n%s\n%s" % (call_id, json.dumps(command), json.dumps(args))
        self.command("message", view, text=text, **fields)
        return self.reply(view, call_id)

    def handed_to_system(self):
        """What the shell handed to the system's handlers (the browser's stand-in's record)."""
        if not os.path.exists(self.record_file):
            return ""
        with open(self.record_file, encoding="utf-8") as f:
            return f.read()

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
                try:
                    shell.command("close", 0)
                    shell.wait_end(20)
                except (AssertionError, subprocess.TimeoutExpired):
                    shell.kill()
        # The binding asked for nothing the loader does not carry.
        for shell in self.shells:
            strays = [r for r in shell.records()
                      if r.get("event") in ("not_implemented", "no_interface", "deferral_dropped")]
            self.assertEqual(strays, [], shell.folder)

    def launch(self, extra_env=None, program=PROGRAM):
        shell = Shell(self.desktop, self.broker, extra_env, program)
        self.shells.append(shell)
        return shell

    def started(self, extra_env=None):
        shell = self.launch(extra_env)
        shell.wait_line("opens %s/ of 1 trusted" % self.broker.origin)
        shell.loaded(0, self.broker.origin + "/")
        return shell

    def test_start_up_opens_the_main_window_on_the_chosen_server(self):
        shell = self.started()
        main = self.broker.origin + "/"
        # One environment, in the profile folder, with the page's languages and the local scheme.
        environment, = shell.calls("CreateCoreWebView2EnvironmentWithOptions")
        self.assertIsNone(environment["browserExecutableFolder"])
        self.assertTrue(environment["userDataFolder"].endswith(
            "\\AppData\\Local\\com.platform.terminal"), environment["userDataFolder"])
        self.assertTrue(environment["AdditionalBrowserArguments"].startswith("--accept-lang="))
        self.assertFalse(environment["AllowSingleSignOnUsingOSPrimaryAccount"])
        self.assertEqual(environment["schemes"], [{"name": "kestia", "TreatAsSecure": True,
                                                   "HasAuthorityComponent": True,
                                                   "AllowedOrigins": []}])
        # One view, in the main window, sized to its client area.
        made, = shell.calls("CreateCoreWebView2Controller")
        self.assertEqual((made["made"], made["parent_title"], made["parent_class"]),
                         (0, "Kestia Lumetra", "com.platform.terminal-window"))
        # The binding's print script, then the API object, its relay and the shell's scripts, each
        # kept to the top document, all in place before the one navigation, which the shell let go.
        records = [r for r in shell.records() if r.get("view") == 0]
        scripts = [r for r in records if r.get("call") == "AddScriptToExecuteOnDocumentCreated"]
        self.assertGreaterEqual(len(scripts), 4)
        self.assertIn("window.print", scripts[0]["start"])
        for script in scripts[1:]:
            self.assertTrue(script["start"].startswith("if (window === window.top) {"), script)
        self.assertIn("page-facing API object", scripts[1]["start"])
        self.assertIn("relay", scripts[2]["start"])
        navigate = next(i for i, r in enumerate(records) if r.get("call") == "Navigate")
        self.assertTrue(all(records.index(s) < navigate for s in scripts))
        self.assertEqual([r["uri"] for r in shell.calls("Navigate")], [main])
        starting, = shell.events("NavigationStarting", 0)
        self.assertEqual((starting["Uri"], starting["IsUserInitiated"], starting["Cancel"]),
                         (main, False, False))
        self.assertTrue(shell.loaded(0, main)["IsSuccess"])
        # What the engine must not do in a default build: inspector, its own dialogs, keys, error
        # pages, saved passwords; and frames are never subscribed.
        settings = {r["call"][4:]: r["value"] for r in records
                    if r.get("call", "").startswith("put_Is") or r.get("call", "").startswith("put_Are")}
        for name, value in [("AreDevToolsEnabled", False), ("AreDefaultScriptDialogsEnabled", False),
                            ("AreBrowserAcceleratorKeysEnabled", False),
                            ("IsBuiltInErrorPageEnabled", False), ("IsPasswordAutosaveEnabled", False),
                            ("IsGeneralAutofillEnabled", False), ("IsWebMessageEnabled", True)]:
            self.assertEqual(settings.get(name), value, name)
        self.assertEqual(shell.calls("add_FrameCreated"), [])
        state = shell.command("state", 0)
        self.assertTrue(state["visible"])
        self.assertTrue(state["maximized"])
        self.assertTrue(state["decorated"])
        self.assertEqual(state["title"], "Kestia Lumetra")
        self.assertTrue(state["per_monitor_dpi"])
        self.assertEqual(state["address"], main)
        self.assertTrue(state["view_visible"])
        self.assertEqual((state["view_width"], state["view_height"]),
                         (state["client_width"], state["client_height"]))
        # The page's title goes through the title rule.
        shell.command("title", 0, title="Orders")
        retitled = wait_until(lambda: (lambda s: s if s["title"] != "Kestia Lumetra" else None)(
            shell.command("state", 0)), 10, "the new title")
        self.assertIn("Orders", retitled["title"])
        self.desktop.screenshot("main-window")

    def test_without_an_answering_server_the_main_window_shows_the_local_page(self):
        silent = "http://127.0.0.1:%d/" % free_port()
        shell = self.launch({"PLATFORM_SERVER": silent})
        shell.wait_line("opens %s of 1 trusted" % silent)
        local = "kestia://localhost/index.html"
        # The navigation asks the binding for the page through the registered filter.
        page = shell.wait_event("WebResourceRequested", 0, Uri=local)
        self.assertEqual(page["response"]["status"], 200)
        self.assertEqual(page["response"]["headers"], "Content-Type: text/html; charset=utf-8")
        self.assertGreater(page["response"]["length"], 0)
        self.assertTrue(shell.loaded(0, local)["IsSuccess"])
        # Nothing else comes from the local origin, and no other origin is answered by it.
        missing = shell.command("local", 0, uri="kestia://localhost/nothing.html")
        self.assertEqual(missing["response"]["status"], 404)
        self.assertFalse(shell.command("local", 0, uri="https://foreign.example/index.html")["filtered"])
        self.desktop.screenshot("unreachable")

    def test_bridge_calls_are_answered_with_the_reply_envelope(self):
        shell = self.started()
        self.assertEqual(shell.call(0, 1, "is_fullscreen", {}), {"ok": True, "value": False})
        # An unknown command, a foreign caller and an unreadable call are refused with the
        # gateway's and the bridge's own texts.
        self.assertEqual(shell.call(0, 2, "no_such_command", {}),
                         {"ok": False, "error": "Command no_such_command not allowed by ACL"})
        self.assertEqual(shell.call(0, 3, "access_points", {}, uri="https://foreign.example/"),
                         {"ok": False,
                          "error": "only the broker's own page may ask this application"})
        shell.command("message", 0, text='4\nnot json\n{}')
        self.assertEqual(shell.reply(0, 4), {"ok": False, "error": "the bridge could not read the call"})
        # A window operation reaches the engine: the theme is the profile's colour scheme.
        self.assertEqual(shell.call(0, 5, "set_theme", {"theme": "light"}),
                         {"ok": True, "value": None})
        shell.wait_record(lambda r: r.get("call") == "put_PreferredColorScheme"
                          and r["value"] == "LIGHT", what="the light theme")
        # Only the top document's string messages are calls: a message that is not a string, and
        # a frame's message (heard only by a frame's own handler, which the binding never takes),
        # reach nobody.
        shell.command("message", 0, json='{"id": 6, "cmd": "is_fullscreen"}')
        self.assertTrue(shell.command("frame_message", 0, text='7\n"is_fullscreen"\n{}',
                                      uri="https://frame.example/")["dropped"])
        self.assertEqual(shell.call(0, 8, "is_fullscreen", {}), {"ok": True, "value": False})
        replies = [r["text"].split("\n", 1)[0] for r in shell.calls("PostWebMessageAsString", 0)]
        self.assertEqual(replies, ["1", "2", "3", "4", "5", "8"])

    def test_full_screen_covers_the_monitor_and_goes_back_to_the_exact_placement(self):
        shell = self.started()
        before = shell.command("state", 0)
        self.assertEqual(shell.call(0, 1, "set_fullscreen", {"fullscreen": True}),
                         {"ok": True, "value": None})
        full = shell.command("state", 0)
        self.assertEqual([full["x"], full["y"], full["x"] + full["width"], full["y"] + full["height"]],
                         full["monitor"])
        self.assertFalse(full["decorated"])
        # The view follows the window.
        self.assertEqual((full["view_width"], full["view_height"]), (full["width"], full["height"]))
        self.assertEqual(shell.call(0, 2, "is_fullscreen", {}), {"ok": True, "value": True})
        self.desktop.screenshot("full-screen")
        self.assertEqual(shell.call(0, 3, "set_fullscreen", {"fullscreen": False}),
                         {"ok": True, "value": None})
        after = shell.command("state", 0)
        for key in ("x", "y", "width", "height", "maximized", "decorated", "view_width",
                    "view_height"):
            self.assertEqual(after[key], before[key], key)

    def test_a_foreign_address_goes_to_the_opener_and_the_page_stays(self):
        shell = self.started()
        main = self.broker.origin + "/"
        foreign = "https://foreign.example/path?q=1"
        navigation = shell.command("navigate_page", 0, address=foreign, user=True)["navigation"]
        starting = shell.wait_event("NavigationStarting", 0, NavigationId=navigation)
        self.assertEqual((starting["IsUserInitiated"], starting["Cancel"]), (True, True))
        # Refused before any request: it ends as cancelled, nothing was fetched, the page stays.
        ended = shell.wait_event("NavigationCompleted", 0, NavigationId=navigation)
        self.assertEqual((ended["IsSuccess"], ended["WebErrorStatus"]), (False, "OPERATION_CANCELED"))
        self.assertEqual([r for r in shell.events("request", 0) if r["NavigationId"] == navigation],
                         [])
        self.assertIn(foreign, wait_until(shell.handed_to_system, 20, "the browser's stand-in"))
        self.assertEqual(shell.command("state", 0)["address"], main)
        # A page of the trusted server loads; a redirect away from it is cancelled before the
        # other server is asked.
        inside = self.broker.origin + "/orders"
        navigation = shell.command("navigate_page", 0, address=inside, user=True)["navigation"]
        self.assertTrue(shell.wait_event("NavigationCompleted", 0, NavigationId=navigation)["IsSuccess"])
        away = self.broker.origin + "/away"
        shell.command("outcome", address=away, redirect="https://elsewhere.example/")
        navigation = shell.command("navigate_page", 0, address=away, user=True)["navigation"]
        ended = shell.wait_event("NavigationCompleted", 0, NavigationId=navigation)
        self.assertEqual(ended["WebErrorStatus"], "OPERATION_CANCELED")
        starts = [(r["Uri"], r["IsRedirected"], r["Cancel"])
                  for r in shell.events("NavigationStarting", 0) if r["NavigationId"] == navigation]
        self.assertEqual(starts, [(away, False, False), ("https://elsewhere.example/", True, True)])
        self.assertEqual([r["uri"] for r in shell.events("request", 0)
                          if r["NavigationId"] == navigation], [away])
        self.assertEqual(shell.command("state", 0)["address"], inside)

    def test_a_new_window_the_user_asked_for_opens_as_a_secondary_window(self):
        shell = self.started()
        other = self.broker.origin + "/chart"
        shell.command("new_window", 0, uri=other, user=True)
        asked = shell.wait_event("NewWindowRequested", 0, Uri=other)
        # The engine opens no window of its own; the shell opens extra-0 with a view of its own.
        self.assertEqual((asked["Handled"], asked["engine_window"]), (True, False))
        made = shell.view_made(1)
        self.assertEqual(made["parent_class"], "com.platform.terminal-window")
        self.assertTrue(shell.loaded(1, other)["IsSuccess"])
        state = shell.command("state", 1)
        self.assertTrue(state["visible"])
        self.assertEqual(state["address"], other)
        self.desktop.screenshot("secondary-window")
        # Without the user's gesture, nothing opens.
        shell.command("new_window", 0, uri=self.broker.origin + "/again", user=False)
        shell.command("ping")
        self.assertEqual(len(shell.calls("CreateCoreWebView2Controller")), 2)
        # Closed by the user, the secondary window closes its view and leaves its record, kept at
        # exit with main's.
        shell.command("close", 1)
        shell.wait_record(lambda r: r.get("call") == "Close" and r["view"] == 1,
                          what="the secondary view closed")
        shell.command("close", 0)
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
        state = shell.command("state", 0)
        self.assertFalse(state["maximized"])
        self.assertEqual((state["client_width"], state["client_height"]), (1100, 700))
        left, top, right, bottom = state["work_area"]
        self.assertTrue(left <= state["x"] and state["x"] + state["width"] <= right, state)
        self.assertTrue(top <= state["y"] and state["y"] + state["height"] <= bottom, state)
        # Never smaller than the main window's least size (1024 by 640).
        shell.command("move", 0, x=40, y=30, width=300, height=200)
        small = shell.command("state", 0)
        self.assertEqual((small["client_width"], small["client_height"]), (1024, 640))
        shell.command("move", 0, x=40, y=30, width=state["width"], height=state["height"])
        shell.command("close", 0)
        self.assertEqual(shell.wait_end(), 0)
        with open(os.path.join(APP_DATA, ".window-state.json")) as f:
            kept = json.load(f)["main"]
        self.assertEqual((kept["x"], kept["y"], kept["width"], kept["height"]), (40, 30, 1100, 700))
        self.assertFalse(kept["maximized"])

    def test_a_second_launch_hands_over_and_brings_the_main_window_up(self):
        shell = self.started()
        shell.command("minimize", 0)
        self.assertTrue(shell.command("state", 0)["minimized"])
        second = subprocess.run(["wine", PROGRAM, "--from", "a link"], env=shell.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(second.returncode, 0)
        self.assertEqual(second.stderr, b"")
        state = wait_until(lambda: (lambda s: s if not s["minimized"] else None)(
            shell.command("state", 0)), 10, "the main window restored")
        self.assertTrue(state["visible"])
        self.assertTrue(state["foreground"])
        # No second window, engine or measurement.
        self.assertEqual(len(shell.calls("CreateCoreWebView2EnvironmentWithOptions")), 1)
        self.assertEqual(len(shell.calls("CreateCoreWebView2Controller")), 1)
        self.assertEqual(shell.stderr().count("opens "), 1)
        self.desktop.screenshot("handed-over")

    def test_a_404_page_is_the_brokers_and_a_certificate_problem_is_never_let_past(self):
        shell = self.started()
        main = self.broker.origin + "/"
        local = "kestia://localhost/index.html"
        # An answer of the server's, 404 included, is the broker's page: shown, not replaced.
        missing = self.broker.origin + "/missing"
        shell.command("outcome", address=missing, status=404)
        navigation = shell.command("navigate_page", 0, address=missing, user=True)["navigation"]
        ended = shell.wait_event("NavigationCompleted", 0, NavigationId=navigation)
        self.assertEqual((ended["IsSuccess"], ended["HttpStatusCode"]), (False, 404))
        shell.command("ping")
        self.assertEqual(shell.command("state", 0)["address"], missing)
        self.assertNotIn(local, [r["uri"] for r in shell.calls("Navigate", 0)])
        # An expired certificate: cancelled, never let past; the shell's unreachable page says
        # the server could not prove who it is, the certificate goes to standard error in one
        # line, and the watch opens the terminal once the server answers.
        secure = self.broker.origin + "/secure"
        shell.command("outcome", address=secure, certificate="CERTIFICATE_EXPIRED",
                      subject="CN=127.0.0.1", issuer="CN=Test Authority", valid_from=1500000000,
                      valid_to=1600000000)
        navigation = shell.command("navigate_page", 0, address=secure, user=True)["navigation"]
        problem = shell.wait_event("ServerCertificateErrorDetected", 0, RequestUri=secure)
        self.assertEqual((problem["ErrorStatus"], problem["Action"]), ("CERTIFICATE_EXPIRED", "CANCEL"))
        ended = shell.wait_event("NavigationCompleted", 0, NavigationId=navigation)
        self.assertEqual((ended["IsSuccess"], ended["WebErrorStatus"]), (False, "CERTIFICATE_EXPIRED"))
        shell.wait_line('%s could not prove who it is (expired): its certificate names '
                        '"CN=127.0.0.1", issued by "CN=Test Authority", valid from '
                        '2017-07-14T02:40:00Z until 2020-09-13T12:26:40Z; showing the unreachable '
                        'page' % secure)
        said = shell.wait_record(lambda r: r.get("call") == "Navigate" and r["view"] == 0
                                 and r["uri"].startswith(local), what="the unreachable page")
        self.assertEqual(said["uri"], local + "#failed=certificate&problems=expired&then=watch"
                         "&address=" + urllib.parse.quote(secure, safe=""))
        self.assertTrue(shell.loaded(0, said["uri"])["IsSuccess"])
        self.desktop.screenshot("certificate-problem")
        wait_until(lambda: [r["IsSuccess"] for r in shell.events("NavigationCompleted", 0)
                            if r["uri"] == main] == [True, True], 30, "the terminal again")
        self.assertEqual(shell.command("state", 0)["address"], main)

    def test_a_crashed_page_process_and_browser_process_each_come_back_to_the_terminal(self):
        shell = self.started()
        main = self.broker.origin + "/"
        stopped = "kestia://localhost/stopped.html#"
        # The page's process: the shell's stopped page in the same view, which reopens the page.
        shell.command("process_failed", 0, kind="render")
        shell.wait_line("the web process of window main crashed on %s; reopening it" % main)
        shown = shell.wait_record(lambda r: r.get("call") == "Navigate" and r["view"] == 0
                                  and r["uri"].startswith(stopped), what="the stopped page")
        self.assertTrue(shell.loaded(0, shown["uri"])["IsSuccess"])
        navigation = shell.command("navigate_page", 0, address=main)["navigation"]
        self.assertTrue(shell.wait_event("NavigationCompleted", 0, NavigationId=navigation)["IsSuccess"])
        self.assertEqual(shell.command("state", 0)["address"], main)
        # The browser process: the engine closed the view; the binding makes a new environment
        # and the window a new view with everything the old one had, never touching the old
        # objects once it has heard, and the stopped page opens there.
        scripts = len(shell.calls("AddScriptToExecuteOnDocumentCreated", 0))
        shell.command("process_failed", 0, kind="browser")
        shell.wait_record(lambda r: r.get("call") == "CreateCoreWebView2EnvironmentWithOptions"
                          and r.get("environment") == 1, what="a new environment")
        made = shell.view_made(1)
        self.assertEqual(made["parent_class"], "com.platform.terminal-window")
        shell.wait_line("the web process of window main crashed on %s; it ended twice within a "
                        "minute, so it waits for Reopen" % main)
        shown = shell.wait_record(lambda r: r.get("call") == "Navigate" and r["view"] == 1
                                  and r["uri"].startswith(stopped), what="the stopped page anew")
        self.assertTrue(shell.loaded(1, shown["uri"])["IsSuccess"])
        self.assertEqual(len(shell.calls("AddScriptToExecuteOnDocumentCreated", 1)), scripts)
        navigation = shell.command("navigate_page", 1, address=main)["navigation"]
        self.assertTrue(shell.wait_event("NavigationCompleted", 1, NavigationId=navigation)["IsSuccess"])
        state = shell.command("state", 1)
        self.assertEqual(state["address"], main)
        self.assertEqual((state["view_width"], state["view_height"]),
                         (state["client_width"], state["client_height"]))
        records = shell.records()
        heard = next(i for i, r in enumerate(records) if r.get("event") == "ProcessFailed"
                     and r["ProcessFailedKind"] == "BROWSER_PROCESS_EXITED")
        self.assertEqual([r for r in records[heard:] if r.get("event") == "call_after_close"], [])
        self.desktop.screenshot("after-browser-crash")

    def test_a_download_is_written_under_a_cleaned_name_in_downloads(self):
        shell = self.started()
        downloads = os.path.join(USER_FOLDER, "Downloads")
        before = set(os.listdir(downloads)) if os.path.isdir(downloads) else set()
        # From the trusted server: written where the binding says, then named by the shell.
        shell.command("download", 0, uri=self.broker.origin + "/statement", mime="text/csv",
                      name="..statement 2026-05 $(rm -rf).csv", content="date,amount\n")
        started = shell.wait_event("DownloadStarting", 0)
        self.assertEqual((started["Cancel"], started["Handled"], started["ResultFilePath_set"]),
                         (False, True, True))
        self.assertTrue(started["ResultFilePath"].startswith("C:\\users\\"), started)
        self.assertEqual(shell.wait_event("StateChanged", 0)["State"], "COMPLETED")
        saved = os.path.join(downloads, "statement2026-05rm-rf.csv")
        wait_until(lambda: os.path.exists(saved), 10, saved)
        with open(saved) as f:
            self.assertEqual(f.read(), "date,amount\n")
        # From another server: cancelled before anything is written. Interrupted: nothing kept.
        shell.command("download", 0, uri="https://foreign.example/tool.exe", name="tool.exe",
                      content="MZ")
        refused = [r for r in shell.events("DownloadStarting", 0)
                   if r["Uri"] == "https://foreign.example/tool.exe"]
        self.assertEqual([r["Cancel"] for r in refused], [True])
        shell.command("download", 0, uri=self.broker.origin + "/broken", name="broken.csv",
                      content="x", interrupt="NETWORK_FAILED")
        shell.wait_line("could not download broken.csv: the network connection was lost")
        self.assertEqual(set(os.listdir(downloads)) - before, {"statement2026-05rm-rf.csv"})

    def test_page_dialogs_sign_in_and_permissions_follow_the_shells_rules(self):
        shell = self.started()
        main = self.broker.origin + "/"
        # A frame's dialog is refused: dismissed at once, no deferral, nothing shown.
        result = shell.command("script_dialog", 0, kind="ALERT", uri="https://frame.example/ad",
                               message="You won")
        refused = shell.wait_record(lambda r: r.get("event") == "ScriptDialogOpening"
                                    and r.get("command") == result["id"], what="the frame's dialog")
        self.assertEqual((refused["Accept"], refused.get("deferrals")), (False, None))
        # The top document's question is asked modal to the window and answered by the user.
        result = shell.command("script_dialog", 0, kind="CONFIRM", uri=main, message="Close the order?")
        texts = self.desktop.dialog("Kestia Lumetra")
        self.assertIn("Close the order?", texts)
        self.desktop.screenshot("page-dialog")
        self.desktop.dialog("Kestia Lumetra", press="OK")
        answered = shell.wait_record(lambda r: r.get("event") == "ScriptDialogOpening"
                                     and r.get("command") == result["id"], what="the answer")
        self.assertEqual((answered["Accept"], answered["deferrals"]), (True, 1))
        # Sign-in asked by another server: cancelled, nothing shown. Devices: denied.
        shell.command("basic_auth", 0, uri="https://foreign.example/login")
        self.assertTrue(shell.wait_event("BasicAuthenticationRequested", 0)["Cancel"])
        shell.command("permission", 0, kind="CAMERA", uri=main, user=True)
        permission = shell.wait_event("PermissionRequested", 0)
        self.assertEqual((permission["State"], permission["engine_prompt"]), ("DENY", False))

    def test_the_engines_context_menu_keeps_only_what_an_application_offers(self):
        shell = self.started()
        # The engine's menu, less what an application does not offer; separators only between
        # entries that stay; nothing left, no menu.
        shell.command("context_menu", 0, items=["back", "reload", "separator", "cut", "copy",
                                                "paste", "separator", "saveImageAs", "separator",
                                                "inspectElement"])
        menu = shell.wait_event("ContextMenuRequested", 0)
        self.assertEqual((menu["MenuItems"], menu["menu_shown"]), (["cut", "copy", "paste"], True))
        shell.command("context_menu", 0, items=["back", "print", "inspectElement"])
        empty = shell.events("ContextMenuRequested", 0)[-1]
        self.assertEqual((empty["MenuItems"], empty["Handled"]), ([], True))

    def test_the_inspectors_keys_are_dead_and_a_page_starts_no_program(self):
        shell = self.started()
        # The inspector's keys do nothing; the zoom keys are the shell's.
        for key in ({"vk": 123}, {"vk": ord("I"), "ctrl": True, "shift": True}):
            result = shell.command("key", 0, **key)
            pressed = shell.wait_record(lambda r: r.get("event") == "AcceleratorKeyPressed"
                                        and r.get("command") == result["id"], what="the key")
            self.assertEqual((pressed["Handled"], pressed["engine_acted"]), (False, None), key)
        shell.command("key", 0, vk=0xBB, ctrl=True)
        self.assertEqual(shell.calls("put_ZoomFactor", 0)[-1]["value"], 1.1)
        self.assertFalse(any(r.get("call") == "OpenDevToolsWindow" for r in shell.records()))
        # A page cannot start a program through a scheme: the engine never launches one, and the
        # shell takes the address as the top document's navigation, which goes to the system only
        # for web addresses (a mail program is registered here, and hears nothing).
        for uri in ("mailto:desk@broker.example", "ms-msdt:/id PCWDiagnostic"):
            shell.command("external_scheme", 0, uri=uri, user=True)
        launched = shell.events("LaunchingExternalUriScheme", 0)
        self.assertEqual([(r["Cancel"], r["engine_launch"]) for r in launched],
                         [(True, False), (True, False)])
        time.sleep(2)
        self.assertEqual(shell.handed_to_system(), "")

    def test_the_engines_environment_switches_are_ignored_in_a_default_build(self):
        switches = {
            "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS": "--remote-debugging-port=9222",
            "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER": "C:\\elsewhere",
            "WEBVIEW2_USER_DATA_FOLDER": "C:\\shared-profile",
            "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE": "1",
        }
        shell = self.started(switches)
        environment, = shell.calls("CreateCoreWebView2EnvironmentWithOptions")
        self.assertEqual(environment["environment_variables"], {name: None for name in switches})
        self.assertNotIn("remote-debugging", environment["AdditionalBrowserArguments"])
        self.assertIsNone(environment["browserExecutableFolder"])
        self.assertTrue(environment["userDataFolder"].endswith("\\com.platform.terminal"))
        for name in switches:
            self.assertIn("the engine's setting %s in the environment is ignored: this build takes "
                          "none" % name, shell.stderr())

    def check_missing_runtime(self, shell, name):
        """The dialog with its texts, closed with its OK button; start-up fails."""
        texts = self.desktop.dialog("Error")
        self.assertIsNone(shell.process.poll())
        self.desktop.screenshot(name)
        text = "\n".join(texts)
        self.assertIn("Could not find the WebView2 Runtime. Make sure it is installed, or download "
                      "it from Microsoft's WebView2 page: ", text)
        self.assertIn("https://developer.microsoft.com/microsoft-edge/webview2/", text)
        self.assertIn("You may have it installed on another user account, but it is not available "
                      "for this one.", text)
        self.assertIn("OK", texts)
        self.desktop.dialog("Error", press="OK")
        self.assertEqual(shell.wait_end(), 1)
        self.assertIn("Failed to setup app: the WebView2 runtime is not installed for this user\n",
                      shell.stderr())

    def test_a_missing_runtime_is_reported_and_start_up_fails(self):
        shell = self.launch({"KL_TEST_ENGINE_RUNTIME": "missing"})
        self.check_missing_runtime(shell, "missing-runtime")
        asked = shell.calls("GetAvailableCoreWebView2BrowserVersionString")
        self.assertTrue(asked)
        self.assertEqual({r["result"] for r in asked}, {"0x80070002"})
        self.assertEqual(shell.calls("CreateCoreWebView2EnvironmentWithOptions"), [])

    def test_beside_the_real_loader_without_a_runtime_the_dialog_shows_and_start_up_fails(self):
        # The SDK's own WebView2Loader.dll, in this fresh prefix where no runtime is installed.
        shell = self.launch(program=os.path.join(REAL_APP, "kestia-lumetra.exe"))
        self.check_missing_runtime(shell, "missing-runtime-real-loader")
        self.assertEqual(shell.records(), [])

    def test_the_release_program_imports_only_system_libraries(self):
        dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", PROGRAM], capture_output=True,
                              text=True, check=True).stdout
        imported = [line.split(":", 1)[1].strip() for line in dump.splitlines()
                    if line.strip().startswith("DLL Name:")]
        self.assertTrue(imported)
        system = {name.lower() for name in
                  os.listdir(os.path.join(PREFIX, "drive_c", "windows", "system32"))}
        # The engine's loader is loaded at run time from beside the program, never imported.
        self.assertNotIn("webview2loader.dll", [name.lower() for name in imported])
        self.assertEqual([name for name in imported if name.lower() not in system], [])


if __name__ == "__main__":
    if not BUILD or not OUT:
        sys.exit(__doc__)
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    assemble_test_folders()
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
