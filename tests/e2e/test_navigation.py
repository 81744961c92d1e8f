"""The main window's navigation rule with real loopback servers: foreign addresses are refused
before anything is sent (and handed to the default browser, at most one a second when nobody
asked), foreign frames still load, documents that need no request (about:blank) never stay, and a
trusted server that fails before answering shows the shell's own unreachable page, never the
engine's error page."""

import os
import socket
import time
import unittest

import harness
from harness import REPORT_JS, Broker, Desktop, Shell, wait_until

TERMINAL = REPORT_JS + """
<title>Terminal</title>
<script>
const doc = Math.random().toString(36).slice(2);
report({kind: 'loaded', path: location.pathname, doc});
window.addEventListener('pageshow', (e) => { if (e.persisted) report({kind: 'restored', doc}); });
document.addEventListener('keydown', (e) => {
  if (e.ctrlKey || e.altKey) return;
  if (e.key === 'i') report({kind: 'here', doc, href: location.href});
  if (e.key === 'a') document.getElementById('refusing').click();
  if (e.key === 'p') document.getElementById('post').submit();
  if (e.key === 'g') location.href = 'FOREIGN/get?secret=1';
  if (e.key === 'b') location.href = 'about:blank';
  if (e.key === 'r') location.replace('about:blank');
  if (e.key === 'd') location.href = 'data:text/html,<title>data</title>';
  if (e.key === 't') location.href = '/framed-dead';
  if (e.key === 'l') location.href = '/flood';
  if (e.key === 'e') location.href = '/redirect';
});
</script>
<a id="refusing" href="REFUSING/x">refusing</a>
<form id="post" method="POST" action="FOREIGN/post"><input name="secret" value="1"></form>
<iframe src="FOREIGN/frame"></iframe>
"""

# A cross-site frame that sends the top document to an address of the terminal's own server that
# closes the connection without an answer.
FRAMED_DEAD = "<title>Framed</title><iframe src='FOREIGN/bust'></iframe>"
BUST = "<script>top.location.href = 'TRUSTED/dead';</script>"
# Forty script navigations to a foreign address, none asked for by the user. The page says so a
# moment after the last: a navigation that starts stops the document's own requests under way.
FLOOD = REPORT_JS + """<title>Flood</title><script>
report({kind: 'flood-page'}).then(() => {
  let i = 0;
  const timer = setInterval(() => {
    location.href = 'FOREIGN/flood?' + i;
    if (++i === 40) {
      clearInterval(timer);
      setTimeout(() => report({kind: 'flooded'}), 500);
    }
  }, 15);
});
</script>"""
FRAME = REPORT_JS + "<script>report({kind: 'frame-loaded'});</script>"


def drop_path(broker, path):
    """The server closes the connection of a request for `path` without any answer."""
    handler = broker.server.RequestHandlerClass
    original = handler.do_GET

    def do_GET(self):
        if self.path == path:
            self.close_connection = True
            return
        original(self)
    handler.do_GET = do_GET


def redirect_path(broker, path, target):
    """`path` answers with a redirect to `target`."""
    handler = broker.server.RequestHandlerClass
    original = handler.do_GET

    def do_GET(self):
        if self.path != path:
            return original(self)
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()
    handler.do_GET = do_GET


def refused_port():
    """A port on 127.0.0.1 where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class NavigationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        cls.opened = harness.install_recording_browser(cls.desktop)
        cls.foreign = Broker({"/frame": FRAME, "/bust": None, "/get": "<title>Got</title>"})
        cls.foreign_seen = harness.record_requests(cls.foreign)
        cls.refusing = f"http://127.0.0.1:{refused_port()}"
        cls.broker = Broker({})
        drop_path(cls.broker, "/dead")
        redirect_path(cls.broker, "/redirect", cls.foreign.url("/redirected"))

        def fill(text):
            return (text.replace("FOREIGN", cls.foreign.origin).replace("REFUSING", cls.refusing)
                    .replace("TRUSTED", cls.broker.origin))
        cls.broker.pages.update({"/": fill(TERMINAL), "/framed-dead": fill(FRAMED_DEAD),
                                 "/flood": fill(FLOOD)})
        cls.foreign.pages["/bust"] = fill(BUST)

    @classmethod
    def tearDownClass(cls):
        cls.broker.close()
        cls.foreign.close()
        cls.desktop.close()

    def setUp(self):
        if os.path.exists(self.opened):
            os.remove(self.opened)
        self.foreign.reports.queue.clear()
        self.shell = Shell(self.desktop, server=self.broker.url("/"))
        self.addCleanup(self.shell.stop)
        try:
            self.first = self.broker.next_report(match=lambda r: r.get("kind") == "loaded" and r["path"] == "/")
        except AssertionError:
            self.shell.stop()
            raise AssertionError(f"the page did not load; the shell wrote {self.shell.stderr_lines()}")
        self.wid = harness.window_id(self.desktop, "^Terminal — Kestia Lumetra$")
        self.desktop.xdotool("windowactivate", "--sync", self.wid, check=False)
        geometry = harness.window_geometry(self.desktop, self.wid)
        self.centre = (geometry["X"] + 700, geometry["Y"] + 500)

    def key(self, name):
        self.desktop.xdotool("mousemove", str(self.centre[0]), str(self.centre[1]))
        self.desktop.xdotool("key", "--clearmodifiers", name)

    def opened_addresses(self):
        return harness.opened_addresses(self.opened)

    def still_here(self):
        """The terminal's document answers, and says which document it is."""
        self.key("i")
        return self.broker.next_report(match=lambda r: r.get("kind") == "here")["doc"]

    def foreign_requests(self, path):
        return [r for r in self.foreign_seen if r[1] and r[1].startswith(path)]

    def test_foreign_addresses_are_refused_before_anything_is_sent(self):
        # A foreign iframe of the terminal still loads.
        self.assertEqual(self.foreign.next_report(match=lambda r: r.get("kind") == "frame-loaded"),
                         {"kind": "frame-loaded"})
        # A link to a server that refuses connections: no error page, the browser gets it once.
        self.key("a")
        wait_until(lambda: self.opened_addresses(), 10, what="the default handler")
        # A POST form and a GET script navigation to a foreign server that answers, each by a key
        # press of its own (one press is good for one hand-off: the next waits for the first's).
        self.key("p")
        wait_until(lambda: len(self.opened_addresses()) == 2, 10, what="two hand-offs")
        self.key("g")
        wait_until(lambda: len(self.opened_addresses()) == 3, 10, what="three hand-offs")
        # A redirect of the terminal's own server to a foreign one is stopped the same way.
        self.key("e")
        wait_until(lambda: len(self.opened_addresses()) == 4, 10, what="four hand-offs")
        time.sleep(1.0)
        self.assertEqual(self.opened_addresses(), [self.refusing + "/x", self.foreign.url("/post"),
                                                   self.foreign.url("/get?secret=1"),
                                                   self.foreign.url("/redirected")])
        self.assertEqual(self.foreign_requests("/post"), [])
        self.assertEqual(self.foreign_requests("/get"), [])
        self.assertEqual(self.foreign_requests("/redirected"), [])
        self.assertEqual(self.still_here(), self.first["doc"])
        harness.window_id(self.desktop, "^Terminal — Kestia Lumetra$")
        self.assertFalse([l for l in self.shell.stderr_lines() if "could not be loaded" in l])

    def test_documents_without_a_request_never_stay_on_top(self):
        # A history entry to go back to: the terminal comes back (restored or loaded again).
        self.key("b")
        back = self.broker.next_report(match=lambda r: r.get("kind") in ("restored", "loaded"))
        print(f"\nafter about:blank the terminal came back by: {back['kind']}")
        harness.window_id(self.desktop, "^Terminal — Kestia Lumetra$")
        doc = self.still_here()
        if back["kind"] == "restored":
            self.assertEqual(doc, self.first["doc"], "restored intact from the page cache")
        # Replaced, so there is no entry to go back to: the last trusted address loads again.
        self.key("r")
        again = self.broker.next_report(match=lambda r: r.get("kind") == "loaded")
        self.assertEqual(again["path"], "/")
        harness.window_id(self.desktop, "^Terminal — Kestia Lumetra$")
        # A data: address never becomes the top document either.
        doc = self.still_here()
        self.key("d")
        time.sleep(1.5)
        self.assertEqual(self.still_here(), doc)
        harness.window_id(self.desktop, "^Terminal — Kestia Lumetra$")
        self.assertEqual(self.opened_addresses(), [])

    def test_a_frame_that_sends_the_top_to_a_dead_trusted_address(self):
        self.key("t")
        line = self.shell.wait_line(lambda l: "could not be loaded" in l, timeout=15)
        self.assertTrue(line.startswith(self.broker.url("/dead") + " could not be loaded ("), line)
        self.assertTrue(line.endswith("); showing the unreachable page"), line)
        harness.window_id(self.desktop, "^Kestia Lumetra$")
        time.sleep(1.0)
        shot = os.path.join(os.environ.get("KL_E2E_OUT", self.desktop.home), "dead-trusted-address.png")
        os.makedirs(os.path.dirname(shot), exist_ok=True)
        self.desktop.screenshot(shot)
        # The watch finds the server answering and opens the terminal again.
        back = self.broker.next_report(timeout=20, match=lambda r: r.get("kind") == "loaded" and r["path"] == "/")
        self.assertNotEqual(back["doc"], self.first["doc"])
        harness.window_id(self.desktop, "^Terminal — Kestia Lumetra$")
        self.assertEqual(self.opened_addresses(), [])

    def test_a_flood_of_script_navigations_opens_the_browser_once_a_second(self):
        # A key pressed while the window manager is still settling can be lost; the page says
        # when the flood page is up, and the key is pressed again only if it never came.
        for attempt in range(3):
            self.key("l")
            try:
                self.broker.next_report(timeout=10, match=lambda r: r.get("kind") == "flood-page")
                break
            except AssertionError:
                if attempt == 2:
                    raise AssertionError(f"the flood page never opened; the shell wrote {self.shell.stderr_lines()}")
        try:
            self.broker.next_report(match=lambda r: r.get("kind") == "flooded")
        except AssertionError:
            raise AssertionError(f"no report from the flood; the shell wrote {self.shell.stderr_lines()}")
        time.sleep(2.0)
        opened = self.opened_addresses()
        print(f"\n40 script navigations, {len(opened)} hand-off(s): {opened}")
        self.assertGreaterEqual(len(opened), 1)
        self.assertLessEqual(len(opened), 2)
        self.assertTrue(all(a.startswith(self.foreign.url("/flood?")) for a in opened), opened)
        self.assertEqual(self.foreign_requests("/flood"), [])
        harness.window_id(self.desktop, "^Flood — Kestia Lumetra$")


if __name__ == "__main__":
    unittest.main()
