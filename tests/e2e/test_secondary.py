"""Secondary windows in the real program: window.open of a trusted address, made by a real click,
opens "extra-0" titled by the title rule, the next "extra-1", also from a secondary window; a
foreign address opens nothing in the shell and reaches the default handler once; a foreign link
inside a secondary window goes to the default handler and the window stays. A secondary window's top document keeps
to the trusted servers before anything is sent (a link to a server that refuses connections, a
form posted to a foreign server), and its trusted top document may show a script dialog where a
cross-site frame may not."""

import os
import time
import unittest

import harness
from harness import REPORT_JS, Broker, Desktop, Shell, free_port, wait_until

OUT = os.environ.get("KL_E2E_OUT", "")

# Each page reports who it is; the test tells the pages what to do through /next (polled,
# bounded), so every step happens when the test is ready for it. A window is asked for only on a
# real click: the step arms it and the test clicks in the window.
PAGE = REPORT_JS + """
<title>TITLE</title>
<style>body { background: COLOUR; color: #fff; font: 28px sans-serif; }</style>
<p>TITLE</p>
<a id="foreign" href="FOREIGN">foreign</a>
<a id="dead" href="DEAD/x">dead</a>
<form id="post" method="POST" action="OTHER/post"><input name="secret" value="1"></form>
<script>
const me = window.__SHELL__.currentWindow().label;
const doc = Math.random().toString(36).slice(2);
report({kind: 'loaded', label: me, path: location.pathname + location.search, server: window.__SERVER__, doc});
let armed = null;
document.addEventListener('click', () => {
  if (armed === null) return;
  const target = armed;
  armed = null;
  report({kind: 'opened', label: me, result: String(window.open(target))});
});
(async () => {
  for (let i = 0; i < 400; i++) {
    const step = await (await fetch('/next?label=' + me)).text();
    if (step.startsWith('open ')) { armed = step.slice(5); report({kind: 'armed', label: me}); }
    else if (step === 'click') document.getElementById('foreign').click();
    else if (step === 'dead') document.getElementById('dead').click();
    else if (step === 'post') document.getElementById('post').submit();
    else if (step === 'here') report({kind: 'here', label: me, doc});
    else if (step === 'confirm') {
      await report({kind: 'before', label: me});
      const answer = confirm('Cancel all orders?');
      report({kind: 'after', label: me, answer});
    }
    await new Promise((done) => setTimeout(done, 100));
  }
})();
</script>
"""

# A cross-site frame that asks for a confirmation as soon as it loads.
FRAME = REPORT_JS + "<script>report({kind: 'frame-confirm', confirmed: confirm('frame asks')});</script>"


class SecondaryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        cls.opened = harness.install_recording_browser(cls.desktop)
        cls.foreign = Broker({"/elsewhere": "<title>Elsewhere</title>", "/link": "<title>Link</title>",
                              "/frame": FRAME})
        cls.foreign_seen = harness.record_requests(cls.foreign)
        cls.steps = {}

        cls.broker = Broker()
        broker_pages = cls.broker.pages

        def page(title, colour):
            return (PAGE.replace("TITLE", title).replace("COLOUR", colour)
                    .replace("FOREIGN", cls.foreign.url("/link")).replace("OTHER", cls.foreign.origin)
                    .replace("DEAD", f"http://127.0.0.1:{free_port()}"))
        broker_pages["/"] = page("Terminal", "#1d3b5a")
        broker_pages["/desk"] = page("Desk", "#3b5a1d")
        broker_pages["/chart"] = page("12 - Chart", "#5a1d3b")
        broker_pages["/dialogs"] = page("Dialogs", "#3b3b3b") + f"<iframe src='{cls.foreign.url('/frame')}'></iframe>"
        # /next?label=L answers, once, the step the test has set for the window labelled L.
        steps = cls.steps
        broker_pages["/next"] = lambda address: (
            steps.pop(address.split("label=", 1)[1], ""), {"Content-Type": "text/plain"})

    @classmethod
    def tearDownClass(cls):
        cls.broker.close()
        cls.foreign.close()
        cls.desktop.close()

    def setUp(self):
        for broker in (self.broker, self.foreign):
            broker.reports.queue.clear()
            broker.requests.clear()
        self.foreign_seen.clear()
        self.steps.clear()
        if os.path.exists(self.opened):
            os.remove(self.opened)

    def opened_addresses(self):
        return harness.opened_addresses(self.opened)

    def open_by_click(self, label, wid, address):
        """The window labelled `label` (X window `wid`) asks for `address` on a real click."""
        self.steps[label] = "open " + address
        self.broker.next_report(match=lambda r: r.get("kind") == "armed" and r.get("label") == label)
        self.desktop.xdotool("windowactivate", "--sync", wid, check=False)
        time.sleep(0.3)
        geometry = harness.window_geometry(self.desktop, wid)
        self.desktop.xdotool("mousemove", str(geometry["X"] + geometry["WIDTH"] // 2),
                             str(geometry["Y"] + geometry["HEIGHT"] // 2))
        time.sleep(0.1)
        self.desktop.xdotool("click", "1")

    def loaded(self, label):
        return self.broker.next_report(match=lambda r: r.get("kind") == "loaded" and r.get("label") == label)

    def test_trusted_windows_foreign_addresses_and_links(self):
        shell = Shell(self.desktop, server=self.broker.url("/"))
        self.addCleanup(shell.stop)
        self.assertEqual(self.loaded("main")["path"], "/")
        main = harness.window_id(self.desktop, "^Terminal — Kestia Lumetra$")

        # A trusted address: a window of the shell, labelled extra-0, titled by the title rule.
        self.open_by_click("main", main, "/desk?from=main")
        self.assertEqual(self.broker.next_report(match=lambda r: r.get("kind") == "opened")["result"], "null")
        first = self.loaded("extra-0")
        self.assertEqual(first["path"], "/desk?from=main")
        self.assertEqual(first["server"], self.broker.url("/desk?from=main"))
        desk = harness.window_id(self.desktop, "^Desk — Kestia Lumetra$")
        shell.wait_line(lambda l: l == f"a window was asked for: {self.broker.url('/desk?from=main')}")

        # From the secondary window: the next label.
        self.open_by_click("extra-0", desk, self.broker.url("/chart"))
        self.assertEqual(self.loaded("extra-1")["path"], "/chart")
        chart = harness.window_id(self.desktop, "^12 - Chart$")
        self.assertEqual(len({main, desk, chart}), 3)
        time.sleep(1.0)  # let the three windows paint
        if OUT:
            os.makedirs(OUT, exist_ok=True)
            self.desktop.screenshot(os.path.join(OUT, "secondary-windows.png"))

        # A foreign address: nothing in the shell, the default handler once, the line written.
        self.open_by_click("main", main, self.foreign.url("/elsewhere"))
        wait_until(lambda: self.opened_addresses(), 10, what="the default handler")
        shell.wait_line(lambda l: l == f"a window was asked for: {self.foreign.url('/elsewhere')}")
        time.sleep(1.5)
        self.assertEqual(self.opened_addresses(), [self.foreign.url("/elsewhere")])
        self.assertEqual(self.foreign.requests, [])
        windows = self.desktop.xdotool("search", "--onlyvisible", "--name", "Kestia Lumetra|Chart").stdout.split()
        self.assertEqual(sorted(windows), sorted([main, desk, chart]))

        # A foreign link inside a secondary window: the default handler gets it, the window stays.
        self.steps["extra-0"] = "click"
        wait_until(lambda: len(self.opened_addresses()) == 2, 10, what="the default handler")
        self.assertEqual(self.opened_addresses()[1], self.foreign.url("/link"))
        time.sleep(1.0)
        harness.window_id(self.desktop, "^Desk — Kestia Lumetra$")
        loads = []
        while not self.broker.reports.empty():
            report = self.broker.reports.get()
            if report.get("kind") == "loaded":
                loads.append(report)
        self.assertEqual(loads, [])
        self.assertEqual([l for l in shell.stderr_lines() if "second window could not" in l], [])

    def test_the_top_document_keeps_to_trusted_servers_and_may_ask_the_trader(self):
        shell = Shell(self.desktop, server=self.broker.url("/"))
        self.addCleanup(shell.stop)
        self.loaded("main")
        main = harness.window_id(self.desktop, "^Terminal — Kestia Lumetra$")
        self.open_by_click("main", main, "/dialogs")
        first = self.loaded("extra-0")
        wid = harness.window_id(self.desktop, "^Dialogs — Kestia Lumetra$")
        dead = self.broker.pages["/dialogs"].split('id="dead" href="')[1].split('"')[0]

        # A cross-site frame's confirm returns at once, as if dismissed.
        self.assertEqual(self.foreign.next_report(match=lambda r: r.get("kind") == "frame-confirm"),
                         {"kind": "frame-confirm", "confirmed": False})

        # A link to a server that refuses connections, and a form posted to a foreign server: the
        # default handler gets each, nothing reaches the foreign server, the window keeps its page.
        self.steps["extra-0"] = "dead"
        wait_until(lambda: self.opened_addresses() == [dead], 10, what="the default handler")
        # Hand-offs nobody clicked for go out one a second, from every window of the shell.
        time.sleep(1.1)
        self.steps["extra-0"] = "post"
        wait_until(lambda: len(self.opened_addresses()) == 2, 10, what="the default handler")
        self.assertEqual(self.opened_addresses(), [dead, self.foreign.url("/post")])
        self.steps["extra-0"] = "here"
        here = self.broker.next_report(match=lambda r: r.get("kind") == "here")
        self.assertEqual(here, {"kind": "here", "label": "extra-0", "doc": first["doc"]})
        self.assertEqual([r for r in self.foreign_seen if r[1] and r[1].startswith("/post")], [])
        harness.window_id(self.desktop, "^Dialogs — Kestia Lumetra$")

        # The trusted top document's own confirm shows and waits for the trader.
        self.steps["extra-0"] = "confirm"
        self.broker.next_report(match=lambda r: r.get("kind") == "before")
        time.sleep(2.0)
        self.assertEqual([r for r in list(self.broker.reports.queue) if r.get("kind") == "after"], [],
                         "the confirm did not wait for the trader")
        self.desktop.xdotool("windowactivate", "--sync", wid, check=False)
        self.desktop.xdotool("key", "--clearmodifiers", "Return")
        after = self.broker.next_report(match=lambda r: r.get("kind") == "after")
        self.assertEqual(after, {"kind": "after", "label": "extra-0", "answer": True})


if __name__ == "__main__":
    unittest.main()
