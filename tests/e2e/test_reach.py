"""No server answers: the shell's own unreachable page, the watch that opens the terminal once the
server is up, and connection_lost reports."""

import os
import socket
import time
import unittest

import harness
from harness import REPORT_JS, Broker, Desktop, Shell, wait_until

TERMINAL = REPORT_JS + "<title>Terminal</title><script>report({kind: 'loaded', server: window.__SERVER__});</script>"

LOST = REPORT_JS + """
<title>Lost</title>
<script>
(async () => {
  const first = await call('connection_lost', {});
  const second = await call('connection_lost', {});
  report({kind: 'lost', first, second});
})();
</script>
"""


class CountingBroker(Broker):
    """A broker that also counts bare connections: a reachability check connects and sends
    nothing."""

    def __init__(self, pages, port=None):
        super().__init__(pages, port)
        self.bare = 0
        handler = self.server.RequestHandlerClass
        broker = self
        original = handler.handle_one_request

        def handle_one_request(self):
            original(self)
            if not self.raw_requestline and self.close_connection:
                broker.bare += 1
        handler.handle_one_request = handle_one_request


class UnreachableTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)

    def test_unreachable_page_then_the_watch_opens_the_terminal(self):
        # A server whose connections never complete: a listening socket with a full accept queue
        # drops further connection attempts, on this machine only.
        hung = socket.socket()
        hung.bind(("127.0.0.1", 0))
        hung.listen(0)
        port = hung.getsockname()[1]
        fillers = []
        for _ in range(3):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(("127.0.0.1", port))
            fillers.append(filler)
        server = f"http://127.0.0.1:{port}/"
        launched = time.monotonic()
        shell = Shell(self.desktop, server=server)
        self.addCleanup(shell.stop)
        shell.wait_line(lambda l: l == f"opens {server} of 1 trusted", timeout=10)
        self.assertGreater(time.monotonic() - launched, 3.0, "the check waits for the connection")
        wid = harness.window_id(self.desktop, "^Kestia Lumetra$")
        for sock in fillers + [hung]:
            sock.close()
        time.sleep(1.5)
        shot = os.path.join(os.environ.get("KL_E2E_OUT", self.desktop.home), "unreachable.png")
        os.makedirs(os.path.dirname(shot), exist_ok=True)
        self.desktop.screenshot(shot)
        self.assertGreater(os.path.getsize(shot), 0)

        started = time.monotonic()
        broker = Broker({"/": TERMINAL}, port=port)
        self.addCleanup(broker.close)
        report = broker.next_report(timeout=15, match=lambda r: r.get("kind") == "loaded")
        waited = time.monotonic() - started
        self.assertEqual(report["server"], server)
        self.assertLess(waited, 12, "the watch looks every 5 to 8.4 s")
        harness.window_id(self.desktop, "^Terminal — Kestia Lumetra$")
        self.assertEqual(len(self.desktop.xdotool("search", "--onlyvisible", "--name", "Kestia Lumetra").stdout.split()), 1)
        shell.stop()  # every line it wrote has been read
        self.assertFalse(any(l.startswith("update check: ") for l in shell.stderr_lines()), shell.stderr_lines())
        del wid

    def test_connection_lost_acts_once_in_twenty_seconds(self):
        broker = CountingBroker({"/": LOST})
        self.addCleanup(broker.close)
        shell = Shell(self.desktop, server=broker.url("/"))
        self.addCleanup(shell.stop)
        report = broker.next_report(timeout=20, match=lambda r: r.get("kind") == "lost")
        self.assertEqual(report["first"], {"ok": True, "value": None})
        self.assertEqual(report["second"], {"ok": True, "value": None})
        time.sleep(0.5)
        # One check at start-up and one for the first report; the second report did nothing.
        self.assertEqual(broker.bare, 2)
        shell.stop()
        self.assertFalse(any("does not answer" in l for l in shell.stderr_lines()))


if __name__ == "__main__":
    unittest.main()


class LostWithNothingElseTest(unittest.TestCase):
    def test_only_server_down_answers_nothing_and_the_page_stays(self):
        desktop = Desktop()
        self.addCleanup(desktop.close)
        reports = Broker({})
        self.addCleanup(reports.close)
        page = f"""<title>Lost</title><script>
          window.report = (data) => fetch('{reports.url('/report')}', {{method: 'POST', body: JSON.stringify(data)}});
          // Only once the document has fully loaded does the test take its server down.
          window.addEventListener('load', () => report({{kind: 'loaded'}}));
          window.addEventListener('load', () => setTimeout(async () => {{
            let result;
            try {{ result = {{ok: true, value: await window.__SHELL__.invoke('connection_lost', {{}})}}; }}
            catch (e) {{ result = {{ok: false, error: e}}; }}
            report({{kind: 'lost', result, here: location.href}});
          }}, 2500));
        </script>"""
        broker = Broker({"/": page})
        shell = Shell(desktop, server=broker.url("/"))
        self.addCleanup(shell.stop)
        reports.next_report(match=lambda r: r.get("kind") == "loaded")
        broker.close()
        report = reports.next_report(timeout=20, match=lambda r: r.get("kind") == "lost")
        self.assertEqual(report["result"], {"ok": True, "value": None})
        self.assertEqual(report["here"], broker.url("/"))
        harness.window_id(desktop, "^Lost — Kestia Lumetra$")
        shell.stop()
        self.assertFalse(any("does not answer" in l for l in shell.stderr_lines()))
