"""The process around the window: start-up failures, one instance per user, and the window-state
file across two runs."""

import json
import os
import subprocess
import time
import unittest

import harness
from harness import REPORT_JS, Broker, Desktop, Shell, wait_until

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
        self.assertEqual(list(main), ["width", "height", "x", "y", "prev_x", "prev_y", "maximized",
                                      "visible", "decorated", "fullscreen"])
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
