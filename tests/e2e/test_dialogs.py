"""What pages may show over the terminal: script dialogs and the print dialog only for the top
document of the broker's server (a cross-site frame's alert, confirm, prompt and print return at
once), and a sign-in dialog only when the broker's own server asks (a cross-site frame answering 401
gets none)."""

import base64
import os
import subprocess
import time
import unittest

import harness
from harness import REPORT_JS, Broker, Desktop, Shell

REALM = "Session expired - re-enter your trading password"

TERMINAL = REPORT_JS + """
<title>Terminal</title>
<script>
report({kind: 'loaded', path: location.pathname});
// Waits for every frame: a frame held by a sign-in dialog holds it too.
window.addEventListener('load', () => report({kind: 'all-frames-done'}));
// Nothing is sent from beforeprint: the engine puts off a print while the page loads anything.
const printEvents = [];
window.addEventListener('beforeprint', () => printEvents.push('beforeprint'));
window.addEventListener('afterprint', () => {
  printEvents.push('afterprint');
  report({kind: 'afterprint', events: [...printEvents]});
});
document.addEventListener('keydown', (e) => {
  if (e.ctrlKey || e.altKey) return;
  if (e.key === 'k') { report({kind: 'before'}); const answer = confirm('Cancel all orders?'); report({kind: 'after', answer}); }
  if (e.key === 'q') { window.print(); report({kind: 'printed', events: [...printEvents]}); }
  if (e.key === 's') location.href = '/private';
});
</script>
<iframe src="FOREIGN/frame"></iframe>
<iframe src="FOREIGN/secret"></iframe>
"""

FRAME = REPORT_JS + """<script>
alert('from a frame');
const confirmed = confirm('frame asks');
const typed = prompt('frame asks for text', 'default');
window.print();
report({kind: 'frame-dialogs', confirmed, typed});
</script>"""

UNAUTHORISED_BODY = REPORT_JS + "<script>report({kind: 'unauthorised-body', path: location.pathname});</script>"
PRIVATE = REPORT_JS + "<title>Private</title><script>report({kind: 'loaded', path: location.pathname});</script>"


def ask_for_credentials(broker, path):
    """`path` answers 401 with a realm until a request carries credentials; returns the
    Authorization headers seen."""
    seen = []
    handler = broker.server.RequestHandlerClass
    original = handler.do_GET

    def do_GET(self):
        if self.path != path:
            return original(self)
        seen.append(self.headers.get("Authorization"))
        if self.headers.get("Authorization"):
            return original(self)
        body = broker.pages["/unauthorised"].encode()
        self.send_response(401)
        self.send_header("WWW-Authenticate", f'Basic realm="{REALM}"')
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    handler.do_GET = do_GET
    return seen


class DialogTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        cls.foreign = Broker({"/frame": FRAME, "/secret": "never served", "/unauthorised": UNAUTHORISED_BODY})
        cls.foreign_auth = ask_for_credentials(cls.foreign, "/secret")
        cls.broker = Broker({"/": TERMINAL.replace("FOREIGN", cls.foreign.origin), "/private": PRIVATE,
                             "/unauthorised": UNAUTHORISED_BODY,
                             "/plain": TERMINAL.split("<iframe")[0]})
        cls.broker_auth = ask_for_credentials(cls.broker, "/private")

    @classmethod
    def tearDownClass(cls):
        cls.broker.close()
        cls.foreign.close()
        cls.desktop.close()

    def setUp(self):
        self.foreign.reports.queue.clear()
        self.broker.reports.queue.clear()
        self.foreign_auth.clear()
        # The print test runs on the terminal without frames, whose dialogs would hold the page.
        path = "/plain" if "print" in self._testMethodName else "/"
        # The print dialog offers to print into the working folder: the test's own home.
        self.shell = Shell(self.desktop, server=self.broker.url(path), cwd=self.desktop.home)
        self.addCleanup(self.shell.stop)
        self.broker.next_report(match=lambda r: r == {"kind": "loaded", "path": path})
        self.wid = harness.window_id(self.desktop, "^Terminal — Kestia Lumetra$")
        self.desktop.xdotool("windowactivate", "--sync", self.wid, check=False)
        geometry = harness.window_geometry(self.desktop, self.wid)
        self.centre = (geometry["X"] + 700, geometry["Y"] + 600)

    def key(self, *names):
        self.desktop.xdotool("mousemove", str(self.centre[0]), str(self.centre[1]))
        self.desktop.xdotool("key", "--clearmodifiers", *names)

    def no_report(self, broker, kind, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                report = broker.reports.get(timeout=0.2)
            except Exception:
                continue
            if report.get("kind") == kind:
                return False
        return True

    def test_frames_get_no_dialogs_and_the_top_document_does(self):
        # The cross-site frame's calls return at once, as if dismissed; nobody touched anything.
        self.assertEqual(self.foreign.next_report(match=lambda r: r.get("kind") == "frame-dialogs"),
                         {"kind": "frame-dialogs", "confirmed": False, "typed": None})
        self.assertEqual(self.print_windows(), [])
        # The terminal's own confirm shows and waits for the user.
        self.key("k")
        self.broker.next_report(match=lambda r: r.get("kind") == "before")
        self.assertTrue(self.no_report(self.broker, "after", 2.0), "the confirm did not wait for the user")
        self.key("Return")
        after = self.broker.next_report(match=lambda r: r.get("kind") == "after")
        self.assertEqual(after, {"kind": "after", "answer": True})

    def print_windows(self):
        windows = self.desktop.xdotool("search", "--onlyvisible", "--name", ".+", check=False).stdout.split()
        names = {w: self.desktop.xdotool("getwindowname", w, check=False).stdout.strip() for w in windows}
        return [w for w, n in names.items() if "rint" in n]

    def test_print_shows_the_dialog_and_cancelling_it_returns_to_the_page(self):
        # Ctrl+P stays taken away: no dialog.
        self.key("ctrl+p")
        time.sleep(1.0)
        self.assertEqual(self.print_windows(), [])
        # The page's own call opens the system's print dialog over the window.
        self.key("q")
        dialog = harness.wait_until(self.print_windows, 20, what="the print dialog")[0]
        self.assertTrue(self.no_report(self.broker, "printed", 1.0), "print() returned before the dialog closed")
        self.desktop.screenshot(os.path.join(os.environ.get("KL_E2E_OUT", "/tmp"), "print-dialog.png"))
        self.desktop.xdotool("windowactivate", "--sync", dialog, check=False)
        self.desktop.xdotool("key", "Escape")
        # Back where it was: the page heard the pair of events by the time print() returned.
        self.assertEqual(self.broker.next_report(match=lambda r: r.get("kind") == "printed"),
                         {"kind": "printed", "events": ["beforeprint", "afterprint"]})
        harness.wait_until(lambda: not self.print_windows(), 10, what="the dialog to close")
        subprocess.run(["wmctrl", "-i", "-c", self.wid], env=self.desktop.env, check=True)
        self.assertEqual(self.shell.wait_exit(timeout=20), 0)

    def test_print_to_file_writes_a_pdf_of_the_page(self):
        self.key("q")
        dialog = harness.wait_until(self.print_windows, 20, what="the print dialog")[0]
        self.desktop.xdotool("windowactivate", "--sync", dialog, check=False)
        # Print to File, the only printer here, then Print (Alt+P): the file goes to the working
        # folder.
        geometry = harness.window_geometry(self.desktop, dialog)
        self.desktop.xdotool("mousemove", str(geometry["X"] + 90), str(geometry["Y"] + 90), "click", "1")
        time.sleep(0.5)
        self.desktop.xdotool("key", "alt+p")
        # The page hears beforeprint once, and afterprint once the pages are drawn.
        self.assertEqual(self.broker.next_report(match=lambda r: r.get("kind") == "printed"),
                         {"kind": "printed", "events": ["beforeprint"]})
        self.assertEqual(self.broker.next_report(match=lambda r: r.get("kind") == "afterprint"),
                         {"kind": "afterprint", "events": ["beforeprint", "afterprint"]})
        written = harness.wait_until(lambda: [os.path.join(root, name)
                                              for root, _, names in os.walk(self.desktop.home)
                                              for name in names if name.endswith(".pdf")],
                                     20, what="the printed file")
        with open(written[0], "rb") as f:
            self.assertEqual(f.read(5), b"%PDF-")

    def test_a_frames_sign_in_request_is_cancelled_and_the_brokers_own_is_shown(self):
        # The frame's 401 is cancelled at once: its load ends (so the terminal's own load event
        # comes), and no credentials were ever sent.
        self.broker.next_report(match=lambda r: r.get("kind") == "all-frames-done")
        self.assertEqual(self.foreign_auth, [None])
        # The broker's own page asks: the sign-in dialog takes what the user types.
        self.broker_auth.clear()
        self.key("s")
        self.assertTrue(self.no_report(self.broker, "unauthorised-body", 2.0), "the sign-in was refused")
        time.sleep(0.5)
        self.desktop.xdotool("type", "--delay", "50", "trader")
        self.key("Tab")
        self.desktop.xdotool("type", "--delay", "50", "pw")
        self.key("Return")
        self.broker.next_report(match=lambda r: r == {"kind": "loaded", "path": "/private"})
        self.assertEqual(self.broker_auth[0], None)
        self.assertIn("Basic " + base64.b64encode(b"trader:pw").decode(), self.broker_auth)


if __name__ == "__main__":
    unittest.main()
