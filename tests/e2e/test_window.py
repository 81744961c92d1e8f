"""The main window with real keys and clicks: full screen, browser keys that change nothing, new
windows that leave it where it is, and the navigation rule (foreign addresses go to the default
handler, other schemes nowhere)."""

import os
import subprocess
import time
import unittest

import harness
from harness import REPORT_JS, Broker, Desktop, Shell, wait_until

TERMINAL = REPORT_JS + """
<title>Terminal</title>
<style>a { display: block; font-size: 40px; height: 60px; }</style>
<script>
document.addEventListener('fullscreenchange', () =>
  report({kind: 'fullscreenchange', element: document.fullscreenElement === document.documentElement}));
report({kind: 'loaded', path: location.pathname});
document.addEventListener('keydown', (e) => {
  if (e.key === 'f' && !e.ctrlKey) document.documentElement.requestFullscreen();
  if (e.key === 'b' && !e.ctrlKey) document.exitFullscreen();
  if (e.key === 'o' && !e.ctrlKey) report({kind: 'open', result: String(window.open('/second'))});
  if (e.key === 'w' && !e.ctrlKey) report({kind: 'width', width: window.innerWidth});
  if (e.key === 'z' && !e.ctrlKey) { cancelZoom = !cancelZoom; report({kind: 'cancel-zoom', on: cancelZoom}); }
  if (e.ctrlKey && ['+', '=', '-', '0'].includes(e.key)) {
    report({kind: 'zoom-key', key: e.key});
    if (cancelZoom) e.preventDefault();
  }
});
let cancelZoom = false;
</script>
<a id="foreign" href="FOREIGN">foreign</a>
<a id="file" href="file:///etc/hostname">file</a>
<a id="smb" href="smb://127.0.0.1/share">smb</a>
<a id="trusted" href="/second">trusted</a>
<a id="blank" href="/second" target="_blank">blank</a>
"""

SECOND = REPORT_JS + "<title>Second</title><script>report({kind: 'loaded', path: location.pathname});</script>"


def net_wm_state(desktop, wid):
    return subprocess.run(["xprop", "-id", wid, "_NET_WM_STATE"], env=desktop.env,
                          capture_output=True, text=True).stdout


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        # A default handler for web addresses that records what it is given.
        cls.opened = harness.install_recording_browser(cls.desktop, ("http", "https", "file", "smb"))
        cls.foreign = Broker({"/elsewhere": "<title>Elsewhere</title>"})
        cls.broker = Broker({"/": TERMINAL.replace("FOREIGN", cls.foreign.url("/elsewhere")), "/second": SECOND})

    @classmethod
    def tearDownClass(cls):
        cls.broker.close()
        cls.foreign.close()
        cls.desktop.close()

    def setUp(self):
        if os.path.exists(self.opened):
            os.remove(self.opened)
        self.shell = Shell(self.desktop, server=self.broker.url("/"))
        self.addCleanup(self.shell.stop)
        try:
            self.broker.next_report(match=lambda r: r == {"kind": "loaded", "path": "/"})
        except AssertionError:
            self.shell.stop()
            raise AssertionError(f"the page did not load; the shell ended with {self.shell.proc.returncode} "
                                 f"and wrote {self.shell.stderr_lines()}")
        self.wid = harness.window_id(self.desktop, "^Terminal — Kestia Lumetra$")
        # Clicks land by position: wait until the window has reached its maximised place.
        wait_until(lambda: "MAXIMIZED" in net_wm_state(self.desktop, self.wid), 10, what="maximised")
        self.desktop.xdotool("windowactivate", "--sync", self.wid, check=False)
        geometry = harness.window_geometry(self.desktop, self.wid)
        self.origin = (geometry["X"], geometry["Y"])

    def click(self, index):
        """Clicks the index-th link (each 60 px high, from the top of the page)."""
        x, y = self.origin[0] + 40, self.origin[1] + 8 + 60 * index + 30
        self.desktop.xdotool("mousemove", str(x), str(y))
        time.sleep(0.1)
        self.desktop.xdotool("click", "1")

    def no_new_load(self, seconds=2.0):
        time.sleep(seconds)
        loads = []
        while not self.broker.reports.empty():
            report = self.broker.reports.get()
            if report.get("kind") == "loaded":
                loads.append(report)
        return loads

    def key(self, *keys):
        self.desktop.xdotool("mousemove", str(self.origin[0] + 700), str(self.origin[1] + 500))
        self.desktop.xdotool("key", "--clearmodifiers", *keys)

    def test_f11_and_request_fullscreen(self):
        self.key("F11")
        wait_until(lambda: "FULLSCREEN" in net_wm_state(self.desktop, self.wid), 10, what="full screen")
        self.assertEqual(self.broker.next_report(match=lambda r: r.get("kind") == "fullscreenchange"),
                         {"kind": "fullscreenchange", "element": True})
        self.key("F11")
        wait_until(lambda: "FULLSCREEN" not in net_wm_state(self.desktop, self.wid), 10, what="back from full screen")
        self.assertEqual(self.broker.next_report(match=lambda r: r.get("kind") == "fullscreenchange"),
                         {"kind": "fullscreenchange", "element": False})
        # The page's own request (its key "f" calls requestFullscreen, "b" exitFullscreen).
        self.key("f")
        wait_until(lambda: "FULLSCREEN" in net_wm_state(self.desktop, self.wid), 10, what="page full screen")
        self.assertEqual(self.broker.next_report(match=lambda r: r.get("kind") == "fullscreenchange"),
                         {"kind": "fullscreenchange", "element": True})
        self.key("b")
        wait_until(lambda: "FULLSCREEN" not in net_wm_state(self.desktop, self.wid), 10, what="page left full screen")

    def test_zoom_keys_zoom_the_page(self):
        def width():
            self.key("w")
            return self.broker.next_report(match=lambda r: r.get("kind") == "width")["width"]
        normal = width()
        self.key("ctrl+plus")
        self.key("ctrl+plus")
        self.assertLess(width(), normal)
        self.key("ctrl+0")
        self.assertEqual(width(), normal)
        self.key("ctrl+minus")
        self.assertGreater(width(), normal)

    def test_the_page_sees_zoom_keys_first_and_may_cancel_them(self):
        def width():
            self.key("w")
            return self.broker.next_report(match=lambda r: r.get("kind") == "width")["width"]
        normal = width()
        self.key("z")
        self.assertEqual(self.broker.next_report(match=lambda r: r.get("kind") == "cancel-zoom"),
                         {"kind": "cancel-zoom", "on": True})
        for keys, seen in (("ctrl+plus", "+"), ("ctrl+minus", "-")):
            self.key(keys)
            self.assertEqual(self.broker.next_report(match=lambda r: r.get("kind") == "zoom-key"),
                             {"kind": "zoom-key", "key": seen})
            self.assertEqual(width(), normal, keys)
        # Once the page lets them pass, the same keys zoom.
        self.key("z")
        self.broker.next_report(match=lambda r: r == {"kind": "cancel-zoom", "on": False})
        self.key("ctrl+plus")
        self.assertEqual(self.broker.next_report(match=lambda r: r.get("kind") == "zoom-key"),
                         {"kind": "zoom-key", "key": "+"})
        self.assertLess(width(), normal)

    def test_new_window_requests_leave_the_main_window_where_it_is(self):
        # The page's window.open gets no window object; a trusted address opens in a secondary
        # window of the shell (tests/e2e/test_secondary.py), and the main window keeps its page.
        self.key("o")
        self.assertEqual(self.broker.next_report(match=lambda r: r.get("kind") == "open"),
                         {"kind": "open", "result": "null"})
        self.broker.next_report(match=lambda r: r == {"kind": "loaded", "path": "/second"})
        # The new window opened over the main window: bring the main window back up to click in it.
        harness.window_id(self.desktop, "^Second — Kestia Lumetra$")
        self.desktop.xdotool("windowactivate", "--sync", self.wid, check=False)
        time.sleep(0.3)
        self.click(4)  # a link with a new-window target
        self.broker.next_report(match=lambda r: r == {"kind": "loaded", "path": "/second"})
        second = wait_until(lambda: len(self.desktop.xdotool(
            "search", "--onlyvisible", "--name", "^Second — Kestia Lumetra$").stdout.split()) == 2,
            10, what="two secondary windows")
        self.assertTrue(second)
        self.assertEqual(self.no_new_load(), [])
        harness.window_id(self.desktop, "^Terminal — Kestia Lumetra$")

    def test_reload_and_history_keys_change_nothing(self):
        self.click(3)  # the trusted link: opens in the main window
        self.broker.next_report(match=lambda r: r == {"kind": "loaded", "path": "/second"})
        before = len(self.broker.requests)
        for keys in (["ctrl+r"], ["F5"], ["ctrl+shift+r"], ["alt+Left"]):
            self.key(*keys)
        self.desktop.xdotool("click", "8")  # the mouse's back button
        self.assertEqual(self.no_new_load(), [])
        self.assertEqual(len(self.broker.requests), before)
        harness.window_id(self.desktop, "^Second — Kestia Lumetra$")

    def test_foreign_link_goes_to_the_default_handler_and_other_schemes_nowhere(self):
        self.click(1)  # file:
        self.click(2)  # smb:
        self.assertEqual(self.no_new_load(), [])
        self.assertFalse(os.path.exists(self.opened))
        self.click(0)  # a foreign origin
        wait_until(lambda: os.path.exists(self.opened), 10, what="the default handler")
        with open(self.opened) as f:
            self.assertEqual(f.read().split(), [self.foreign.url("/elsewhere")])
        self.assertEqual(self.no_new_load(), [])
        harness.window_id(self.desktop, "^Terminal — Kestia Lumetra$")


if __name__ == "__main__":
    unittest.main()
