"""The pop-up rule in the real program: the broker's own page and a cross-site frame inside it ask
for windows without any user action (window.open of trusted paths, of a foreign address, of
mailto: and tel:, scripted clicks on links with a new-window target, and a flood of sixty): no
window opens, the default handler gets nothing, and the line about it comes at most once a second.
The same requests made by a real click still open windows and reach the default handler. At most
20 secondary windows are open at once."""

import os
import subprocess
import time
import unittest

import harness
from harness import REPORT_JS, Broker, Desktop, Shell, wait_until

# The requests a page makes, by name; `who` tells the addresses of the page and of the frame apart.
ACTIONS = """
<a id="blank-trusted" href="TRUSTED/desk?from=WHO-blank" target="_blank">trusted</a>
<a id="blank-foreign" href="FOREIGN/elsewhere?from=WHO-blank" target="_blank">foreign</a>
<script>
const who = 'WHO';
const actions = {
  'open-trusted': () => window.open('TRUSTED/desk?from=' + who),
  'open-foreign': () => window.open('FOREIGN/elsewhere?from=' + who),
  'open-mailto': () => window.open('mailto:desk@broker.example?subject=' + who),
  'open-tel': () => window.open('tel:+100200300'),
  'blank-trusted': () => document.getElementById('blank-trusted').click(),
  'blank-foreign': () => document.getElementById('blank-foreign').click(),
};
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
// The test arms one request at a time (through /next, polled, bounded); a real click makes it.
let armed = null;
document.addEventListener('click', () => {
  if (!armed) return;
  const name = armed;
  armed = null;
  actions[name]();
  report({kind: 'clicked', who, action: name});
});
(async () => {
  // Every request without any user action, three times over; the page adds a flood of sixty.
  for (let round = 0; round < 3; round++)
    for (const name of Object.keys(actions)) { actions[name](); await sleep(50); }
  if (who === 'main')
    for (let i = 0; i < 60; i++) { window.open('/desk?flood=' + i); await sleep(30); }
  await report({kind: 'unasked-done', who});
  for (let i = 0; i < 1200; i++) {
    const step = await (await fetch('/next?who=' + who)).text();
    if (step) { armed = step; report({kind: 'armed', who, action: step}); }
    await sleep(100);
  }
})();
</script>
"""

STYLE = "<style>html, body { margin: 0; height: 100%; background: BG; color: #fff; font: 24px sans-serif; }</style>"

# The broker's page: its own area on top, the cross-site frame below it.
TERMINAL = (REPORT_JS + "<title>Terminal</title>" + STYLE.replace("BG", "#1d3b5a")
            + "<p>terminal</p><iframe src='FOREIGN/frame' style='position: absolute; left: 0; top: "
            "400px; width: 100%; height: 400px; border: 0'></iframe>" + ACTIONS.replace("WHO", "main"))
FRAME = REPORT_JS + STYLE.replace("BG", "#5a1d3b") + "<p>frame</p>" + ACTIONS.replace("WHO", "frame")
DESK = REPORT_JS + "<title>Desk</title><script>report({kind: 'loaded', path: location.pathname + location.search});</script>"
# Every click opens the next desk.
MANY = REPORT_JS + "<title>Terminal</title>" + STYLE.replace("BG", "#1d3b5a") + """<p>many</p><script>
let n = 0;
document.addEventListener('click', () => { window.open('/desk?n=' + n); report({kind: 'clicked', n: n++}); });
</script>"""

# A click asks for sixty trusted windows, a key press hands sixty foreign addresses over.
FLOOD = REPORT_JS + "<title>Terminal</title>" + STYLE.replace("BG", "#1d3b5a") + """<p>flood</p><script>
let n = 0;
document.addEventListener('click', () => {
  const c = n++;
  for (let i = 0; i < 60; i++) window.open('/desk?c=' + c + '&i=' + i);
  report({kind: 'flooded', how: 'click', n: c});
});
document.addEventListener('keydown', () => {
  const k = n++;
  for (let i = 0; i < 60; i++) window.open('FOREIGN/elsewhere?k=' + k + '&i=' + i);
  report({kind: 'flooded', how: 'key', n: k});
});
</script>"""

NO_CLICK = "a window was asked for without a click: "
AGAIN = "a window was asked for again by the same click or key: "


class PopupTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.opened = harness.install_recording_browser(self.desktop, ("http", "https", "mailto", "tel"))
        self.foreign = Broker({"/elsewhere": "<title>Elsewhere</title>"})
        self.addCleanup(self.foreign.close)
        self.broker = Broker({"/desk": DESK, "/many": MANY})
        self.addCleanup(self.broker.close)

        def fill(text):
            return text.replace("TRUSTED", self.broker.origin).replace("FOREIGN", self.foreign.origin)
        self.broker.pages["/"] = fill(TERMINAL)
        self.broker.pages["/flood"] = fill(FLOOD)
        self.foreign.pages["/frame"] = fill(FRAME)
        # /next?who=W answers, once, the request the test has armed for that document.
        self.steps = {}
        for broker in (self.broker, self.foreign):
            broker.pages["/next"] = lambda address: (
                self.steps.pop(address.split("who=", 1)[1], ""), {"Content-Type": "text/plain"})

    def start(self, path):
        shell = Shell(self.desktop, server=self.broker.url(path))
        self.addCleanup(shell.stop)
        self.started = time.monotonic()
        self.main = harness.window_id(self.desktop, "^Terminal — Kestia Lumetra$")
        wait_until(lambda: "MAXIMIZED" in subprocess.run(
            ["xprop", "-id", self.main, "_NET_WM_STATE"], env=self.desktop.env, capture_output=True,
            text=True).stdout, 10, what="maximised")
        return shell

    def click_main(self, y):
        """A real click in the main window, `y` pixels below the top of its page."""
        self.desktop.xdotool("windowactivate", "--sync", self.main, check=False)
        time.sleep(0.3)
        geometry = harness.window_geometry(self.desktop, self.main)
        self.desktop.xdotool("mousemove", str(geometry["X"] + 300), str(geometry["Y"] + y))
        time.sleep(0.1)
        self.desktop.xdotool("click", "1")

    def click_armed(self, who, action):
        broker = self.broker if who == "main" else self.foreign
        self.steps[who] = action
        broker.next_report(match=lambda r: r.get("kind") == "armed" and r.get("action") == action)
        self.click_main(150 if who == "main" else 600)
        broker.next_report(match=lambda r: r.get("kind") == "clicked" and r.get("action") == action)

    def desk_loaded(self, query):
        return self.broker.next_report(
            match=lambda r: r.get("kind") == "loaded" and r.get("path") == "/desk?" + query)

    def visible_desks(self):
        return self.desktop.xdotool("search", "--onlyvisible", "--name", "^Desk",
                                    check=False).stdout.split()

    def test_without_a_click_nothing_opens_and_with_one_everything_does(self):
        shell = self.start("/")
        try:
            self.broker.next_report(match=lambda r: r == {"kind": "unasked-done", "who": "main"})
            self.foreign.next_report(match=lambda r: r == {"kind": "unasked-done", "who": "frame"})
        except AssertionError:
            self.fail(f"the pages did not finish asking; by then {len(self.visible_desks())} window(s) "
                      f"had opened and the default handler had {len(harness.opened_addresses(self.opened))} "
                      "address(es)")
        time.sleep(1.5)
        elapsed = time.monotonic() - self.started
        lines = shell.stderr_lines()
        unasked = [l for l in lines if l.startswith(NO_CLICK)]
        print(f"\n{3 * 6 * 2 + 60} requests without a click in {elapsed:.1f} s: {len(unasked)} line(s)")
        # No window, no hand-off, no request for what was asked; one line a second at most.
        self.assertEqual(harness.opened_addresses(self.opened), [])
        self.assertEqual(self.visible_desks(), [])
        self.assertEqual([p for p in self.broker.requests if p.startswith("/desk")], [])
        self.assertEqual([p for p in self.foreign.requests if p.startswith("/elsewhere")], [])
        self.assertEqual([l for l in lines if l.startswith("a window was asked for: ")], [])
        self.assertGreaterEqual(len(unasked), 1)
        self.assertLessEqual(len(unasked), int(elapsed) + 1, unasked)
        asked = {self.broker.url(f"/desk?{q}") for q in ("from=main", "from=frame", "from=main-blank",
                                                         "from=frame-blank")}
        asked |= {self.broker.url(f"/desk?flood={i}") for i in range(60)}
        asked |= {self.foreign.url(f"/elsewhere?from={q}") for q in ("main", "frame", "main-blank", "frame-blank")}
        asked |= {"mailto:desk@broker.example?subject=main", "mailto:desk@broker.example?subject=frame",
                  "tel:+100200300"}
        for line in unasked:
            self.assertIn(line[len(NO_CLICK):], asked)

        # The same requests, each made by a real click, go as they always went.
        self.click_armed("main", "open-trusted")
        self.desk_loaded("from=main")
        self.click_armed("frame", "open-trusted")
        self.desk_loaded("from=frame")
        self.click_armed("main", "blank-trusted")
        self.desk_loaded("from=main-blank")
        expected = []
        for who, action, address in (
                ("frame", "open-foreign", self.foreign.url("/elsewhere?from=frame")),
                ("frame", "open-mailto", "mailto:desk@broker.example?subject=frame"),
                ("main", "open-tel", "tel:+100200300"),
                ("main", "blank-foreign", self.foreign.url("/elsewhere?from=main-blank"))):
            self.click_armed(who, action)
            expected.append(address)
            wait_until(lambda: harness.opened_addresses(self.opened) == expected, 10,
                       what=f"the default handler to get {address}")
        self.assertEqual(len(self.visible_desks()), 3)
        self.assertEqual([p for p in self.foreign.requests if p.startswith("/elsewhere")], [])
        self.assertEqual(len([l for l in shell.stderr_lines() if l.startswith("a window was asked for: ")]), 7)

    def test_one_click_or_key_press_opens_one_window_however_often_its_handler_asks(self):
        shell = self.start("/flood")
        self.click_main(300)
        self.broker.next_report(match=lambda r: r == {"kind": "flooded", "how": "click", "n": 0})
        self.desk_loaded("c=0&i=0")
        time.sleep(1.5)
        self.assertEqual(len(self.visible_desks()), 1)
        self.assertEqual([p for p in self.broker.requests if p.startswith("/desk")], ["/desk?c=0&i=0"])
        again = [l for l in shell.stderr_lines() if l.startswith(AGAIN)]
        self.assertGreaterEqual(len(again), 1)
        self.assertLessEqual(len(again), 3, again)
        # The next click is good for a window of its own.
        self.click_main(300)
        self.desk_loaded("c=1&i=0")
        # A key press whose handler hands sixty addresses over: the default handler gets one.
        self.desktop.xdotool("windowactivate", "--sync", self.main, check=False)
        time.sleep(0.3)
        self.desktop.xdotool("key", "k")
        self.broker.next_report(match=lambda r: r.get("kind") == "flooded" and r.get("how") == "key")
        first = [self.foreign.url("/elsewhere?k=2&i=0")]
        wait_until(lambda: harness.opened_addresses(self.opened) == first, 10,
                   what="the default handler to get one address")
        time.sleep(1.5)
        self.assertEqual(harness.opened_addresses(self.opened), first)
        self.assertEqual(len(self.visible_desks()), 2)
        self.assertEqual([p for p in self.broker.requests if p.startswith("/desk")],
                         ["/desk?c=0&i=0", "/desk?c=1&i=0"])
        self.assertEqual(len([l for l in shell.stderr_lines() if l.startswith("a window was asked for: ")]), 3)

    def test_at_most_twenty_secondary_windows_at_once(self):
        shell = self.start("/many")
        for n in range(20):
            self.click_main(300)
            self.desk_loaded(f"n={n}")
        wait_until(lambda: len(self.visible_desks()) == 20, 20, what="twenty secondary windows")
        self.click_main(300)
        self.broker.next_report(match=lambda r: r == {"kind": "clicked", "n": 20})
        shell.wait_line(lambda l: l == "a second window could not be opened: "
                                       "20 secondary windows are open already")
        time.sleep(1.5)
        self.assertEqual(len(self.visible_desks()), 20)
        self.assertNotIn("/desk?n=20", self.broker.requests)
        # One closes: the next click opens again.
        subprocess.run(["wmctrl", "-i", "-c", hex(int(self.visible_desks()[0]))], env=self.desktop.env,
                       check=True)
        wait_until(lambda: len(self.visible_desks()) == 19, 10, what="a window to close")
        self.click_main(300)
        self.desk_loaded("n=21")
        wait_until(lambda: len(self.visible_desks()) == 20, 10, what="twenty windows again")


if __name__ == "__main__":
    unittest.main()
