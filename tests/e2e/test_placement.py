"""Where the main window opens: kept records for a monitor that is gone or larger than the screen
are brought fully onto the one screen there is, hostile records and files are ignored with one line,
and a window maximised for a whole run is restored next time to a rectangle it really had; the
page zoom is kept with the window."""

import json
import os
import re
import subprocess
import time
import unittest

import harness
from harness import REPORT_JS, Broker, Desktop, Shell, wait_until

PAGE = REPORT_JS + "<title>Desk</title><script>report({kind: 'loaded', width: innerWidth});</script>"
SCREEN = (1600, 1000)  # the harness's Xvfb screen


def net_wm_state(desktop, wid):
    return subprocess.run(["xprop", "-id", wid, "_NET_WM_STATE"], env=desktop.env,
                          capture_output=True, text=True).stdout


def outer_rectangle(desktop, wid):
    """The window with the window manager's frame around it, in root coordinates."""
    info = subprocess.run(["xwininfo", "-id", wid], env=desktop.env, capture_output=True, text=True,
                          check=True).stdout
    value = lambda name: int(re.search(name + r":\s+(-?\d+)", info).group(1))
    x, y = value("Absolute upper-left X"), value("Absolute upper-left Y")
    width, height = value("Width"), value("Height")
    extents = subprocess.run(["xprop", "-id", wid, "_NET_FRAME_EXTENTS"], env=desktop.env,
                             capture_output=True, text=True).stdout
    found = re.search(r"=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)", extents)
    left, right, top, bottom = (int(v) for v in found.groups()) if found else (0, 0, 0, 0)
    return (x - left, y - top, width + left + right, height + top + bottom)


def settled_rectangle(desktop, wid):
    """The outer rectangle once the window manager has stopped moving the window."""
    last = [None]

    def same_twice():
        now = outer_rectangle(desktop, wid)
        if now == last[0]:
            return now
        last[0] = now
        time.sleep(0.3)
        return None
    return wait_until(same_twice, 15, step=0.05, what="the window to settle")


def record(**changes):
    base = {"width": 1200, "height": 700, "x": 100, "y": 50, "prev_x": 100, "prev_y": 50,
            "maximized": False, "visible": True, "decorated": True, "fullscreen": False}
    base.update(changes)
    return base


class PlacementCase(unittest.TestCase):
    WINDOW_MANAGER = True

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(window_manager=cls.WINDOW_MANAGER)
        cls.broker = Broker({"/": PAGE})
        cls.folder = os.path.join(cls.desktop.env["XDG_DATA_HOME"], "com.platform.terminal")
        cls.state_file = os.path.join(cls.folder, ".window-state.json")
        os.makedirs(cls.folder, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.broker.close()
        cls.desktop.close()

    def clear_state(self):
        if os.path.lexists(self.state_file):
            os.remove(self.state_file)

    def write_state(self, content):
        self.clear_state()
        if callable(content):
            content(self.state_file)
        else:
            with open(self.state_file, "w") as f:
                f.write(content if isinstance(content, str) else json.dumps(content))

    def run_shell(self, check):
        """One run of the shell: `check(shell, wid)`, then its window is closed. A failed check
        stops that shell, so the next run is a first instance again."""
        shell = Shell(self.desktop, server=self.broker.url("/"))
        try:
            self.loaded = self.broker.next_report(match=lambda r: r.get("kind") == "loaded")
            wid = harness.window_id(self.desktop, "^Desk — Kestia Lumetra$")
            check(shell, wid)
            if self.WINDOW_MANAGER:
                subprocess.run(["wmctrl", "-i", "-c", wid], env=self.desktop.env, check=True)
            else:
                # No window manager to ask: the window's own close request is what it would send.
                self.desktop.xdotool("windowclose", wid, check=False)
                shell.proc.terminate()
            status = shell.wait_exit(20)
            if self.WINDOW_MANAGER:
                self.assertEqual(status, 0)
        finally:
            shell.stop()

    def assert_fully_on_screen(self, rectangle, what):
        x, y, width, height = rectangle
        self.assertGreaterEqual(x, 0, (what, rectangle))
        self.assertGreaterEqual(y, 0, (what, rectangle))
        self.assertLessEqual(x + width, SCREEN[0], (what, rectangle))
        self.assertLessEqual(y + height, SCREEN[1], (what, rectangle))


def fifo(path):
    os.mkfifo(path)


def link_to_zero(path):
    os.symlink("/dev/zero", path)


NOT_USED = " is not used: "


class PlacementTest(PlacementCase):
    def test_records_and_files_each_open_fully_on_screen(self):
        # (what, the file's content or how to make it, the line expected, the content size it
        # opens with; None for the defaults: maximised)
        cases = [
            ("a monitor that is gone: x = 5000", {"main": record(x=5000, y=40)}, None, (1200, 700)),
            ("larger than the screen", {"main": record(width=3000, height=2000, x=10, y=10)}, None,
             "shrunk"),
            ("left of and above the screen", {"main": record(x=-4000, y=-3000)}, None, (1200, 700)),
            ("hidden at the last exit", {"main": record(visible=False)}, None, (1200, 700)),
            ("a negative width", {"main": record(width=-1200)}, "width is out of range", None),
            ("huge numbers", {"main": record(width=4294967295, x=2147483647)}, "width is out of range",
             None),
            ("wrong types", {"main": record(height="700", maximized="no")},
             "height is not a whole number", None),
            ("a file of megabytes", json.dumps({"main": record(), "pad": "a" * (4 << 20)}),
             "it is larger than 65536 bytes", None),
            ("not JSON", "{\"main\": ", "it is not a JSON object", None),
            ("a FIFO", fifo, "it is not a regular file", None),
            ("a link to /dev/zero", link_to_zero, "it is not a regular file", None),
        ]
        for what, content, line, size in cases:
            with self.subTest(what):
                self.write_state(content)

                def check(shell, wid):
                    rectangle = settled_rectangle(self.desktop, wid)
                    self.assert_fully_on_screen(rectangle, what)
                    lines = [l for l in shell.stderr_lines() if NOT_USED in l]
                    if line is None:
                        self.assertEqual(lines, [], what)
                        self.assertNotIn("MAXIMIZED", net_wm_state(self.desktop, wid), what)
                        client = harness.window_geometry(self.desktop, wid)
                        if size == "shrunk":
                            # The whole screen with the frame; the content never below the minimum.
                            self.assertEqual(rectangle, (0, 0) + SCREEN, what)
                            self.assertGreaterEqual(client["WIDTH"], 1024, what)
                        else:
                            self.assertEqual((client["WIDTH"], client["HEIGHT"]), size, what)
                    else:
                        self.assertEqual(len(lines), 1, (what, lines))
                        self.assertIn(".window-state.json", lines[0])
                        self.assertTrue(lines[0].endswith(line), (what, lines))
                        self.assertIn("MAXIMIZED", net_wm_state(self.desktop, wid), what)  # defaults
                self.run_shell(check)
        self.clear_state()

    def test_maximised_for_the_whole_run_keeps_the_rectangle_it_returns_to(self):
        self.clear_state()
        self.addCleanup(self.clear_state)

        def maximised(shell, wid):
            self.assertIn("_NET_WM_STATE_MAXIMIZED", net_wm_state(self.desktop, wid))
            time.sleep(0.5)
        self.run_shell(maximised)
        with open(self.state_file) as f:
            main = json.load(f)["main"]
        self.assertTrue(main["maximized"])
        # The default size centred on the screen: where the window goes when it is un-maximised.
        self.assertEqual((main["width"], main["height"]), (1440, 900), main)
        self.assertEqual((main["x"], main["y"]), ((SCREEN[0] - 1440) // 2, (SCREEN[1] - 900) // 2),
                         main)

        def unmaximise(shell, wid):
            self.assertIn("_NET_WM_STATE_MAXIMIZED", net_wm_state(self.desktop, wid))
            subprocess.run(["wmctrl", "-i", "-r", wid, "-b", "remove,maximized_vert,maximized_horz"],
                           env=self.desktop.env, check=True)
            wait_until(lambda: "MAXIMIZED" not in net_wm_state(self.desktop, wid), 10,
                       what="unmaximised")
            x, y, width, height = settled_rectangle(self.desktop, wid)
            self.assert_fully_on_screen((x, y, width, height), "un-maximised")
            self.assertLess(abs(x - main["x"]) + abs(y - main["y"]), 40, (x, y, main))
        self.run_shell(unmaximise)
        with open(self.state_file) as f:
            after = json.load(f)["main"]
        self.assertFalse(after["maximized"])
        self.assertEqual((after["width"], after["height"]), (1440, 900), after)


    def test_the_zoom_is_kept_with_its_window(self):
        self.clear_state()
        self.addCleanup(self.clear_state)
        widths = []

        def zoom_in_twice(shell, wid):
            widths.append(self.loaded["width"])
            self.desktop.xdotool("windowactivate", "--sync", wid, check=False)
            self.desktop.xdotool("key", "ctrl+plus", "ctrl+plus")
            time.sleep(0.5)
        self.run_shell(zoom_in_twice)
        with open(self.state_file) as f:
            main = json.load(f)["main"]
        self.assertAlmostEqual(main["zoom"], 1.21, places=6)

        # The next run opens at that zoom: the page's viewport is narrower by as much.
        self.run_shell(lambda shell, wid: widths.append(self.loaded["width"]))
        self.assertLessEqual(abs(widths[1] - widths[0] / 1.21), 2, widths)
        with open(self.state_file) as f:
            self.assertAlmostEqual(json.load(f)["main"]["zoom"], 1.21, places=6)


class PlacementWithoutWindowManagerTest(PlacementCase):
    """With no window manager nothing corrects a window's place: what shows is the shell's own."""
    WINDOW_MANAGER = False

    def test_the_shell_itself_brings_records_onto_the_screen(self):
        cases = [
            ("x = 5000", record(x=5000, y=40), (400, 40, 1200, 700)),
            ("larger than the screen", record(width=3000, height=2000, x=10, y=10), (0, 0) + SCREEN),
            ("left of and above the screen", record(x=-4000, y=-3000), (0, 0, 1200, 700)),
            ("half off the bottom right", record(x=1500, y=900), (400, 300, 1200, 700)),
            ("already on the screen", record(x=100, y=50), (100, 50, 1200, 700)),
        ]
        for what, main, expected in cases:
            with self.subTest(what):
                self.write_state({"main": main})
                self.run_shell(lambda shell, wid: self.assertEqual(
                    settled_rectangle(self.desktop, wid), expected, what))
        self.clear_state()


if __name__ == "__main__":
    unittest.main()
