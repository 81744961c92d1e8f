"""Editing and the developer's way in, with real keys and clicks: undo and redo in inputs, a menu
over selected text that offers Copy and nothing that means nothing in an application, and the web
inspector only in a build made for it (F12, Ctrl+Shift+I, the menu, the engine's remote-inspector
switch in the environment)."""

import os
import socket
import subprocess
import time
import unittest
import urllib.request

import harness
from harness import REPORT_JS, Broker, Desktop, Shell

DEVTOOLS_SHELL = os.environ.get("KL_DEVTOOLS_SHELL", "")

# The input fills the top half of the window and the order number's cell the bottom half, so that
# a click lands on them wherever the window manager put the window's frame.
TERMINAL = REPORT_JS + """<title>Ticket</title>
<style>body { margin: 0; }
input { font-size: 28px; position: fixed; left: 0; top: 0; width: 100vw; height: 50vh; }
table { position: fixed; left: 0; top: 55vh; width: 100vw; height: 45vh; font-size: 160px; }</style>
<input id="quantity" autofocus>
<table><tr><td id="order">ORD4711</td></tr></table>
<script>
const input = document.getElementById('quantity');
input.addEventListener('input', (e) => report({kind: 'input', type: e.inputType, value: input.value}));
// The inspector opens docked in the window: the page's own view gets smaller.
window.addEventListener('resize', () => report({kind: 'resize', height: window.innerHeight}));
window.addEventListener('load', () => { input.focus(); report({kind: 'loaded'}); });
</script>"""


def clipboard_text(desktop):
    script = ("import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk, Gdk; "
              "t = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text(); print(t or '', end='')")
    return subprocess.run(["/usr/bin/python3", "-c", script], env=desktop.env, capture_output=True,
                          text=True, timeout=20).stdout



def port_answers(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


class EditingTest(unittest.TestCase):
    program = None  # the default build

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        cls.broker = Broker({"/": TERMINAL})

    @classmethod
    def tearDownClass(cls):
        cls.broker.close()
        cls.desktop.close()

    def start(self, extra_env=None):
        self.broker.reports.queue.clear()
        argv = [self.program] if self.program else None
        self.shell = Shell(self.desktop, server=self.broker.url("/"), extra_env=extra_env, argv=argv)
        self.addCleanup(self.shell.stop)
        self.broker.next_report(match=lambda r: r.get("kind") == "loaded")
        self.wid = harness.window_id(self.desktop, "^Ticket — Kestia Lumetra$")
        self.desktop.xdotool("windowactivate", "--sync", self.wid, check=False)
        self.origin = harness.window_geometry(self.desktop, self.wid)
        # The window settles (maximised) before the test looks at the page's size.
        time.sleep(1.0)
        self.broker.reports.queue.clear()

    def at(self, x, y):
        return str(self.origin["X"] + x), str(self.origin["Y"] + y)

    def next_input(self):
        return self.broker.next_report(match=lambda r: r.get("kind") == "input")

    def test_undo_and_redo_in_an_input(self):
        self.start()
        self.desktop.xdotool("mousemove", *self.at(400, 200), "click", "1")
        self.desktop.xdotool("type", "--delay", "40", "250")
        harness.wait_until(lambda: self.next_input()["value"] == "250", 10, what="typing")
        steps = [
            (["ctrl+z"], "historyUndo", ""),
            (["ctrl+shift+z"], "historyRedo", "250"),
            (["ctrl+z"], "historyUndo", ""),
            (["ctrl+y"], "historyRedo", "250"),
        ]
        for keys, kind, value in steps:
            self.desktop.xdotool("key", "--clearmodifiers", *keys)
            self.assertEqual(self.next_input(), {"kind": "input", "type": kind, "value": value}, keys)

    def test_the_menu_over_a_selected_cell_copies_and_offers_nothing_else(self):
        self.start()
        # Select the order number (a table cell may be selected), then open the menu over it.
        self.desktop.xdotool("mousemove", *self.at(200, 760), "click", "--repeat", "2", "1")
        time.sleep(0.3)
        self.desktop.xdotool("click", "3")
        time.sleep(0.8)
        self.desktop.screenshot(os.path.join(os.environ.get("KL_E2E_OUT", "/tmp"), "menu-over-cell.png"))
        # The last entry is the only one: Copy (a link "with highlight" would copy an address and
        # Inspect Element would open the inspector).
        self.desktop.xdotool("key", "Up", "Return")
        harness.wait_until(lambda: clipboard_text(self.desktop) == "ORD4711", 10, what="the copied cell")
        self.assertTrue(self.no_resize(1.0), "the menu's last entry opened the inspector")

    def no_resize(self, seconds):
        try:
            self.broker.next_report(timeout=seconds, match=lambda r: r.get("kind") == "resize")
        except AssertionError:
            return True
        return False

    def test_no_inspector_in_a_default_build(self):
        port = harness.free_port()
        self.start({"WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{port}",
                    "WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{harness.free_port()}"})
        self.desktop.xdotool("mousemove", *self.at(800, 200))
        self.desktop.xdotool("key", "--clearmodifiers", "F12")
        self.desktop.xdotool("key", "--clearmodifiers", "ctrl+shift+i")
        self.assertTrue(self.no_resize(2.0), "a key opened the inspector")
        self.assertFalse(port_answers(port), "a default build offers its pages to a remote inspector")


@unittest.skipUnless(DEVTOOLS_SHELL, "the program built with developer tools is not given")
class DeveloperBuildTest(EditingTest):
    program = DEVTOOLS_SHELL

    def test_the_menu_over_a_selected_cell_copies_and_offers_nothing_else(self):
        self.skipTest("a developer build adds Inspect Element: see the test below")

    def test_no_inspector_in_a_default_build(self):
        self.skipTest("this is the developer build")

    def next_height(self):
        return self.broker.next_report(match=lambda r: r.get("kind") == "resize")["height"]

    def test_f12_ctrl_shift_i_and_the_menu_open_the_inspector(self):
        self.start()
        # The inspector opens docked in the window (the page's view gets smaller); the same key
        # closes it again.
        for keys in (["F12"], ["ctrl+shift+i"]):
            with self.subTest(keys=keys):
                self.desktop.xdotool("mousemove", *self.at(800, 200))
                self.desktop.xdotool("key", "--clearmodifiers", *keys)
                smaller = self.next_height()
                self.desktop.xdotool("key", "--clearmodifiers", *keys)
                self.assertGreater(self.next_height(), smaller)
        self.desktop.xdotool("mousemove", *self.at(200, 760), "click", "--repeat", "2", "1")
        time.sleep(0.3)
        self.desktop.xdotool("click", "3")
        time.sleep(0.8)
        self.desktop.xdotool("key", "Up", "Return")  # the last entry: Inspect Element
        self.next_height()
        self.desktop.screenshot(os.path.join(os.environ.get("KL_E2E_OUT", "/tmp"), "inspector.png"))

    def test_the_remote_inspector_switch_is_kept(self):
        port = harness.free_port()
        self.start({"WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{port}"})
        harness.wait_until(lambda: port_answers(port), 20, what="the remote inspector")
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10) as answer:
            self.assertEqual(answer.status, 200)


if __name__ == "__main__":
    unittest.main()
