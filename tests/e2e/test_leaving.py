"""Leaving a page in the real shell: a page that registered `beforeunload` (an order ticket half
filled in) is asked before its window closes, as a browser asks it; the shell's own navigations
(here: the unreachable page after a failed load) never wait for that question; and a secondary
window whose page fails to load shows the shell's own page with what failed."""

import os
import socket
import subprocess
import tempfile
import time
import unittest

import harness
from harness import REPORT_JS, Broker, Desktop, Shell, wait_until

OUT = os.environ.get("KL_E2E_OUT", tempfile.gettempdir())

# An order ticket: it asks to be asked before it is left while `window.asking` holds, and reports
# what the trader typed. `leave(path)` goes somewhere without the question, then asks again.
TICKET = REPORT_JS + """
<title>Ticket</title>
<body style="background:#ffffff">
<input id="order" autofocus style="width:600px;height:40px;font-size:24px">
<script>
window.asking = true;
addEventListener('beforeunload', (event) => {
  if (!window.asking) return;
  event.preventDefault();
  event.returnValue = '';
});
document.getElementById('order').addEventListener('input', (event) =>
  report({kind: 'typed', value: event.target.value}));
// The test says where to go, when it is ready for it (bounded: about 30 s).
(async () => {
  for (let i = 0; i < 300; i++) {
    const path = await (await fetch('/go')).text();
    if (path) {
      window.asking = false;
      location.href = path;
      setTimeout(() => { window.asking = true; }, 300);
      return;
    }
    await new Promise((done) => setTimeout(done, 100));
  }
})();
report({kind: 'loaded', where: location.pathname});
</script>
</body>
"""

def dot_pixels(desktop, name, wid=None):
    """How many pixels of the dot of the shell's own pages a screenshot of the window (or of the
    screen) shows."""
    os.makedirs(OUT, exist_ok=True)
    path = os.path.join(OUT, name)
    if wid:
        subprocess.run(["import", "-window", wid, path], env=desktop.env, check=True)
    else:
        desktop.screenshot(path)
    return harness.red_pixels(path)


def broken(path):
    """A request that gets no answer: the connection is closed after a moment."""
    time.sleep(1)
    raise ConnectionResetError("closed without an answer")


class LeavingTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)

    def type_order(self, broker, wid, text):
        self.desktop.xdotool("windowactivate", "--sync", wid, check=False)
        self.desktop.xdotool("mousemove", "--window", wid, "300", "40", "click", "1")
        self.desktop.xdotool("type", "--delay", "50", text)
        report = broker.next_report(match=lambda r: r.get("kind") == "typed" and r["value"] == text)
        self.assertEqual(report["value"], text)

    def window_open(self, pattern):
        return bool(self.desktop.xdotool("search", "--onlyvisible", "--name", pattern,
                                         check=False).stdout.split())

    def test_closing_asks_a_page_that_asks(self):
        broker = Broker({"/": TICKET})
        self.addCleanup(broker.close)
        shell = Shell(self.desktop, server=broker.url("/"))
        self.addCleanup(shell.stop)
        broker.next_report(match=lambda r: r.get("kind") == "loaded")
        wid = harness.window_id(self.desktop, "^Ticket — Kestia Lumetra$")
        self.type_order(broker, wid, "buy 12")

        # The window manager's close: the engine's question shows and the window stays.
        subprocess.run(["wmctrl", "-i", "-c", wid], env=self.desktop.env, check=True)
        time.sleep(2)
        self.desktop.screenshot(os.path.join(OUT, "leaving-question.png"))
        self.assertIsNone(shell.proc.poll())
        self.assertTrue(self.window_open("^Ticket — Kestia Lumetra$"))
        # Staying keeps the window and what was typed.
        self.desktop.xdotool("key", "Escape")
        time.sleep(1)
        self.assertTrue(self.window_open("^Ticket — Kestia Lumetra$"))
        self.assertIsNone(shell.proc.poll())
        # Asked again, the trader leaves: the window closes, and with it the shell.
        subprocess.run(["wmctrl", "-i", "-c", wid], env=self.desktop.env, check=True)
        time.sleep(2)
        self.desktop.xdotool("key", "Return")
        self.assertEqual(shell.wait_exit(timeout=20), 0)

    def test_a_page_that_asks_nothing_closes_at_once(self):
        broker = Broker({"/": REPORT_JS + "<title>Plain</title><script>report({kind: 'loaded'})</script>"})
        self.addCleanup(broker.close)
        shell = Shell(self.desktop, server=broker.url("/"))
        self.addCleanup(shell.stop)
        broker.next_report(match=lambda r: r.get("kind") == "loaded")
        wid = harness.window_id(self.desktop, "^Plain — Kestia Lumetra$")
        subprocess.run(["wmctrl", "-i", "-c", wid], env=self.desktop.env, check=True)
        self.assertEqual(shell.wait_exit(timeout=20), 0)

    def test_the_shells_own_navigation_does_not_wait_for_the_question(self):
        go = {}
        broker = Broker({"/": TICKET, "/broken": broken, "/go": lambda _: go.pop("path", "")})
        self.addCleanup(broker.close)
        shell = Shell(self.desktop, server=broker.url("/"))
        self.addCleanup(shell.stop)
        broker.next_report(match=lambda r: r.get("kind") == "loaded")
        wid = harness.window_id(self.desktop, "^Ticket — Kestia Lumetra$")
        self.type_order(broker, wid, "sell 3")
        self.assertEqual(dot_pixels(self.desktop, "leaving-before.png"), 0)
        # The page goes to an address of its server that never answers (without its question,
        # which it asks again a moment later); the shell then shows its unreachable page over it
        # at once (the watch opens the page again some seconds later).
        go["path"] = "/broken"
        shell.wait_line(lambda l: l.startswith(broker.url("/broken") + " could not be loaded (")
                        and l.endswith("); showing the unreachable page"))
        wait_until(lambda: dot_pixels(self.desktop, "leaving-unreachable.png") > 0, 5,
                   what="the unreachable page on screen")

    def test_a_secondary_window_whose_page_fails_shows_the_shells_page(self):
        page = REPORT_JS + """<title>Desk</title><body style="background:#ffffff">
          <a id="orders" href="/broken" target="_blank"
             style="display:block;width:100%;height:400px;font-size:48px">Orders</a>
          <script>report({kind: 'loaded'})</script></body>"""
        broker = Broker({"/": page, "/broken": broken})
        self.addCleanup(broker.close)
        shell = Shell(self.desktop, server=broker.url("/"))
        self.addCleanup(shell.stop)
        broker.next_report(match=lambda r: r.get("kind") == "loaded")
        wid = harness.window_id(self.desktop, "^Desk — Kestia Lumetra$")
        self.desktop.xdotool("windowactivate", "--sync", wid, check=False)
        self.desktop.xdotool("mousemove", "--window", wid, "300", "200", "click", "1")
        shell.wait_line(lambda l: l == "a window was asked for: " + broker.url("/broken"))
        shell.wait_line(lambda l: l.startswith(broker.url("/broken") + " could not be loaded (")
                        and l.endswith("); showing the unreachable page in extra-0"))
        # The secondary window, titled by the page it shows now: the shell's own.
        second = harness.window_id(self.desktop, "^Kestia Lumetra$")
        wait_until(lambda: dot_pixels(self.desktop, "leaving-secondary.png", second) > 0, 10,
                   what="the shell's page in the secondary window")


if __name__ == "__main__":
    unittest.main()
