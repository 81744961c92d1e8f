"""When the web process behind the terminal dies: the shell's own stopped page at once, the broker's
page back after a moment, and, the second time within a minute, the stopped page kept with a
Reopen control that brings the broker's page back when the trader asks."""

import os
import signal
import subprocess
import time
import unittest

import harness
from harness import REPORT_JS, Broker, Desktop, Shell, wait_until, web_processes

PAGE = REPORT_JS + """
<title>Orders</title>
<body style="background:#ffffff">
<script>report({kind: 'load', at: performance.timeOrigin});</script>
<p>Live prices</p>
</body>
"""

# The dot of the shell's own pages.
STOPPED_DOT = "#E0655F"


def colour_count(path, colour):
    """How many pixels of the screenshot have exactly this colour."""
    out = subprocess.run(["convert", path, "-fill", "black", "+opaque", colour, "-fill", "white",
                          "-opaque", colour, "-format", "%[fx:mean*w*h]", "info:"],
                         capture_output=True, text=True, check=True).stdout
    return int(float(out))


class ProcessEndTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        cls.broker = Broker({"/": PAGE})
        cls.out = os.environ.get("KL_E2E_OUT") or cls.desktop.home
        os.makedirs(cls.out, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.broker.close()
        cls.desktop.close()

    def kill_web_process(self, shell):
        victims = wait_until(lambda: web_processes(shell.proc.pid), 20, what="the web process")
        self.assertEqual(len(victims), 1, victims)
        os.kill(victims[0], signal.SIGKILL)
        return victims[0]

    def shot(self, name):
        path = os.path.join(self.out, name)
        self.desktop.screenshot(path)
        return path

    def test_killed_web_process_is_reopened_then_kept_with_reopen(self):
        shell = Shell(self.desktop, server=self.broker.url("/"))
        self.addCleanup(shell.stop)
        address = self.broker.url("/")
        self.broker.next_report(match=lambda r: r.get("kind") == "load")
        wid = harness.window_id(self.desktop, "^Orders — Kestia Lumetra$")
        self.desktop.xdotool("windowactivate", "--sync", wid, check=False)
        self.assertEqual(colour_count(self.shot("process-before.png"), STOPPED_DOT), 0)

        # First death: one line with the reason, the stopped page, then the broker's page again.
        first = self.kill_web_process(shell)
        shell.wait_line(lambda l: l == f"the web process of window main crashed on {address}; reopening it")
        # Up for about a second: a picture of it is kept to look at when one is caught in time.
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            if colour_count(self.shot("process-stopped-reopening.png"), STOPPED_DOT) > 0:
                break
        self.broker.next_report(timeout=30, match=lambda r: r.get("kind") == "load")
        harness.window_id(self.desktop, "^Orders — Kestia Lumetra$")
        wait_until(lambda: web_processes(shell.proc.pid) and first not in web_processes(shell.proc.pid),
                   20, what="a new web process")

        # Second death within the minute: the page stays, with its Reopen control.
        self.kill_web_process(shell)
        shell.wait_line(lambda l: l == f"the web process of window main crashed on {address}; "
                                       "it ended twice within a minute, so it waits for Reopen")
        harness.window_id(self.desktop, "^Kestia Lumetra$")
        kept = wait_until(lambda: (lambda p: p if colour_count(p, STOPPED_DOT) > 0 else None)(
            self.shot("process-stopped-kept.png")), 20, what="the stopped page on screen")
        self.assertGreater(colour_count(kept, "#090C0F"), 500000)  # the page's background
        # It stays: no load of the broker's page for a while (the first time it came within ~1 s).
        time.sleep(4)
        self.assertTrue(self.broker.reports.empty())
        self.assertGreater(colour_count(self.shot("process-stopped-still.png"), STOPPED_DOT), 0)

        # Reopen (focused on the page) brings the broker's page back.
        self.desktop.xdotool("windowactivate", "--sync", wid, check=False)
        self.desktop.xdotool("key", "--clearmodifiers", "Return", check=False)
        self.broker.next_report(timeout=30, match=lambda r: r.get("kind") == "load")
        harness.window_id(self.desktop, "^Orders — Kestia Lumetra$")
        wait_until(lambda: colour_count(self.shot("process-reopened.png"), STOPPED_DOT) == 0, 20,
                   what="the broker's page on screen")
        self.assertEqual(shell.proc.poll(), None)


if __name__ == "__main__":
    unittest.main()
