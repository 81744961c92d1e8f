"""The process around the window: start-up failures, one instance per user, and the window-state
file across two runs."""

import json
import os
import socket
import subprocess
import threading
import time
import unittest

import harness
from harness import REPORT_JS, Broker, Desktop, Shell, wait_until
from test_proxy import ConnectProxy

PAGE = REPORT_JS + "<title>Desk</title><script>report({kind: 'loaded'});</script>"


def net_wm_state(desktop, wid):
    return subprocess.run(["xprop", "-id", wid, "_NET_WM_STATE"], env=desktop.env,
                          capture_output=True, text=True).stdout


class StartFailureTest(unittest.TestCase):
    def test_unusable_address_and_missing_display(self):
        desktop = Desktop()
        self.addCleanup(desktop.close)
        shell = Shell(desktop, server="not an address")
        self.assertNotEqual(shell.wait_exit(30), 0)
        self.assertEqual(shell.stderr_lines(), [
            "Failed to setup app: PLATFORM_SERVER is not a usable address: not an address "
            "(relative URL without a base)"])
        self.assertEqual(desktop.xdotool("search", "--name", "Kestia Lumetra", check=False).stdout, "")

        no_display = Shell(desktop, server="http://127.0.0.1:9/", extra_env={"DISPLAY": ""})
        self.assertNotEqual(no_display.wait_exit(30), 0)
        lines = no_display.stderr_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("the desktop terminal failed to start: "), lines)


class ServerAddressTest(unittest.TestCase):
    def test_an_address_with_credentials_is_refused_and_never_logged(self):
        """A user name and password in the server's address would be every script's to read, and
        the page's relative requests would fail: start-up stops, naming no part of them."""
        desktop = Desktop()
        self.addCleanup(desktop.close)
        broker = Broker({"/": PAGE})
        self.addCleanup(broker.close)
        for address, shown in (
                (f"http://trader:Secret@127.0.0.1:{broker.port}/", f"http://127.0.0.1:{broker.port}/"),
                (f"https://trader@127.0.0.1:{broker.port}/app", f"https://127.0.0.1:{broker.port}/app")):
            with self.subTest(address=address):
                shell = Shell(desktop, server=address)
                self.addCleanup(shell.stop)
                self.assertNotEqual(shell.wait_exit(30), 0)
                self.assertEqual(shell.stderr_lines(), [
                    f"Failed to setup app: PLATFORM_SERVER is not a usable address: {shown} "
                    "(credentials do not belong in the server's address)"])
        self.assertEqual(desktop.xdotool("search", "--name", "Kestia Lumetra", check=False).stdout, "")
        self.assertEqual(broker.requests, [])

        # An address that does not parse is not repeated with its password either.
        failing = Shell(desktop, server="http://trader:Secret@127.0.0.1:99999/")
        self.assertNotEqual(failing.wait_exit(30), 0)
        self.assertEqual(failing.stderr_lines(), [
            "Failed to setup app: PLATFORM_SERVER is not a usable address: http://127.0.0.1:99999/ "
            "(invalid port number)"])

    def test_huge_server_file_is_refused_at_once(self):
        desktop = Desktop()
        self.addCleanup(desktop.close)
        folder = os.path.join(desktop.env["XDG_DATA_HOME"], "com.platform.terminal")
        os.makedirs(folder)
        path = os.path.join(folder, "server.url")
        with open(path, "wb") as f:
            f.write(b"https://broker.example/")
            f.truncate(100 * 1024 * 1024)  # sparse: 100 MB to read, almost nothing on the disk
        shell = Shell(desktop)
        self.assertNotEqual(shell.wait_exit(30), 0)
        self.assertEqual(shell.stderr_lines(), [
            f"Failed to setup app: server.url is not a usable address: {path} "
            "(the file is longer than 8192 bytes)"])


class BeforeTheChoiceTest(unittest.TestCase):
    """The web engine starts while the servers are measured; the server hears nothing but the check
    before the "opens" line, and no window shows before it."""

    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)

    def test_nothing_but_the_check_goes_out_before_the_choice(self):
        # Everything the shell and its engine send goes through a proxy that holds the check's
        # tunnel for 2 s, so the engine has long started when the choice is made.
        broker = Broker({"/": PAGE})
        self.addCleanup(broker.close)
        connections, requests = [], []
        broker.server.verify_request = lambda request, address: connections.append(time.monotonic()) or True
        handler = broker.server.RequestHandlerClass
        parse_request = handler.parse_request

        def timed_parse_request(handler_self):
            requests.append((time.monotonic(), handler_self.raw_requestline))
            return parse_request(handler_self)
        handler.parse_request = timed_parse_request
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        proxy = ConnectProxy(listener, tunnel_delay=2.0)
        self.addCleanup(proxy.close)
        address = "http://127.0.0.1:%d" % listener.getsockname()[1]
        shell = Shell(self.desktop, server=broker.url("/"),
                      extra_env={"http_proxy": address, "https_proxy": address, "no_proxy": ""})
        self.addCleanup(shell.stop)
        opens = f"opens {broker.url('/')} of 1 trusted"
        shell.wait_line(lambda l: l == opens, timeout=30)
        broker.next_report(timeout=30, match=lambda r: r.get("kind") == "loaded")
        chosen = shell.line_time(lambda l: l == opens)
        sent = list(zip(proxy.request_times, proxy.requests))
        self.assertEqual([r for t, r in sent if t < chosen], [f"CONNECT 127.0.0.1:{broker.port}"], sent)
        self.assertIn(f"GET {broker.url('/')}", [r for t, r in sent if t >= chosen])
        # The server itself: the tunnel's connection alone, and no request, before the choice.
        self.assertEqual(len([t for t in connections if t < chosen]), 1)
        self.assertTrue(requests)
        self.assertEqual([r for t, r in requests if t < chosen], [])

    def test_the_engine_starts_and_no_window_shows_while_the_check_waits(self):
        # A server whose connections never complete keeps the check waiting its full 3.4 s.
        hung = socket.socket()
        self.addCleanup(hung.close)
        hung.bind(("127.0.0.1", 0))
        hung.listen(0)
        port = hung.getsockname()[1]
        for _ in range(3):
            filler = socket.socket()
            self.addCleanup(filler.close)
            filler.setblocking(False)
            filler.connect_ex(("127.0.0.1", port))
        server = f"http://127.0.0.1:{port}/"
        shell = Shell(self.desktop, server=server)
        self.addCleanup(shell.stop)
        opens = f"opens {server} of 1 trusted"
        engine_before, window_before = False, False
        deadline = time.monotonic() + 30
        while shell.line_time(lambda l: l == opens) is None and time.monotonic() < deadline:
            engine_before = engine_before or bool(harness.web_processes(shell.proc.pid))
            shown = self.desktop.xdotool("search", "--onlyvisible", "--name", "Kestia Lumetra",
                                         check=False).stdout.strip()
            window_before = window_before or (shown != "" and shell.line_time(lambda l: l == opens) is None)
            time.sleep(0.05)
        self.assertIsNotNone(shell.line_time(lambda l: l == opens), shell.stderr_lines())
        self.assertTrue(engine_before, "the web process runs before the choice")
        self.assertFalse(window_before, "no window before the choice")
        harness.window_id(self.desktop, "^Kestia Lumetra$", timeout=30)


class InstanceAndStateTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.broker = Broker({"/": PAGE})
        self.addCleanup(self.broker.close)
        self.state_file = os.path.join(self.desktop.env["XDG_DATA_HOME"], "com.platform.terminal",
                                       ".window-state.json")

    def start(self):
        shell = Shell(self.desktop, server=self.broker.url("/"))
        self.addCleanup(shell.stop)
        self.broker.next_report(match=lambda r: r.get("kind") == "loaded")
        return shell, harness.window_id(self.desktop, "^Desk — Kestia Lumetra$")

    def test_second_launch_hands_over_and_restores_the_window(self):
        shell, wid = self.start()
        self.desktop.xdotool("windowminimize", "--sync", wid)
        wait_until(lambda: "_NET_WM_STATE_HIDDEN" in net_wm_state(self.desktop, wid), 10,
                   what="the window minimised")
        second = Shell(self.desktop, server=self.broker.url("/"))
        self.assertEqual(second.wait_exit(20), 0)
        self.assertEqual(second.stderr_lines(), [])  # no measurement, no window
        wait_until(lambda: "_NET_WM_STATE_HIDDEN" not in net_wm_state(self.desktop, wid), 10,
                   what="the window restored")
        wait_until(lambda: self.desktop.xdotool("getactivewindow", check=False).stdout.strip() == wid, 10,
                   what="the window focused")
        windows = self.desktop.xdotool("search", "--onlyvisible", "--name", "Kestia Lumetra").stdout.split()
        self.assertEqual(windows, [wid])
        self.assertIsNone(shell.proc.poll())

    def test_an_idle_client_of_the_instance_socket_does_not_hold_the_window(self):
        shell, wid = self.start()
        # A client that connects and sends a byte every 0.9 s, never a whole message, for 8 s.
        idle = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        idle.connect(os.path.join(self.desktop.env["XDG_RUNTIME_DIR"], "com.platform.terminal-sic"))
        self.addCleanup(idle.close)
        dribble_end = time.monotonic() + 8

        def dribble():
            while time.monotonic() < dribble_end:
                try:
                    idle.send(b"x")
                except OSError:
                    pass  # let go by the instance: keep the clock running
                time.sleep(0.9)
        dribbler = threading.Thread(target=dribble, daemon=True)
        dribbler.start()
        time.sleep(1)
        # Meanwhile a later launch hands over and the window comes forward.
        self.desktop.xdotool("windowminimize", "--sync", wid)
        second = Shell(self.desktop, server=self.broker.url("/"))
        self.assertEqual(second.wait_exit(20), 0)
        self.assertEqual(second.stderr_lines(), [])
        wait_until(lambda: "_NET_WM_STATE_HIDDEN" not in net_wm_state(self.desktop, wid), 10,
                   what="the window restored")
        self.assertLess(time.monotonic(), dribble_end, "the handover waited for the idle client")
        dribbler.join()
        # The idle client was let go; it never became a handover.
        idle.settimeout(10)
        self.assertEqual(idle.recv(1), b"")
        self.assertIsNone(shell.proc.poll())

    def test_window_state_written_at_exit_and_applied_next_start(self):
        self.assertFalse(os.path.exists(self.state_file))
        shell, wid = self.start()
        self.assertIn("_NET_WM_STATE_MAXIMIZED", net_wm_state(self.desktop, wid))
        subprocess.run(["wmctrl", "-i", "-r", wid, "-b", "remove,maximized_vert,maximized_horz"],
                       env=self.desktop.env, check=True)
        wait_until(lambda: "MAXIMIZED" not in net_wm_state(self.desktop, wid), 10, what="unmaximised")
        self.desktop.xdotool("windowsize", "--sync", wid, "1100", "700")
        self.desktop.xdotool("windowmove", "--sync", wid, "120", "90")
        time.sleep(0.5)
        subprocess.run(["wmctrl", "-i", "-c", wid], env=self.desktop.env, check=True)
        self.assertEqual(shell.wait_exit(20), 0)

        with open(self.state_file) as f:
            text = f.read()
        state = json.loads(text)
        main = state["main"]
        # The page zoom is kept last, beside the placement.
        self.assertEqual(list(main), ["width", "height", "x", "y", "prev_x", "prev_y", "maximized",
                                      "visible", "decorated", "fullscreen", "zoom"])
        self.assertEqual(main["zoom"], 1)
        self.assertIn('\n  "main": {\n    "width"', text)  # two-space indentation
        self.assertEqual((main["width"], main["height"]), (1100, 700))
        self.assertFalse(main["maximized"])
        self.assertTrue(main["visible"])

        _, wid = self.start()
        geometry = wait_until(lambda: (lambda g: g if (g["WIDTH"], g["HEIGHT"]) == (1100, 700) else None)(
            harness.window_geometry(self.desktop, wid)), 10, what="the kept size")
        self.assertNotIn("MAXIMIZED", net_wm_state(self.desktop, wid))
        self.assertLess(abs(geometry["X"] - main["x"]) + abs(geometry["Y"] - main["y"]), 60, (geometry, main))


if __name__ == "__main__":
    unittest.main()
