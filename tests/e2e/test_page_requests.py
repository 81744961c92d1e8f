"""What a page asks of the system through the web platform, in the real shell: the standard
Notification API from the broker's page reaches the desktop's notices as show_notice does, under
the same limits, and a frame of another origin gets no notice; location, the microphone and camera
and reading the clipboard are refused, each with one line; spell-checking runs in the page's
languages with the system's dictionaries."""

import os
import subprocess
import tempfile
import time
import unittest

import harness
from harness import REPORT_JS, Broker, Desktop, Shell, wait_until

OUT = os.environ.get("KL_E2E_OUT", tempfile.gettempdir())

# Each step reports what it saw; the page runs them in order.
PAGE = REPORT_JS + """
<title>Requests</title>
<button id="ask" style="display:block;width:600px;height:200px;font-size:40px">Ask</button>
<iframe id="frame" src="FRAME"></iframe>
<script>
const settle = (promise, ms = 3000) => Promise.race([
  promise.then((value) => ({ok: true, value: String(value)}), (e) => ({ok: false, error: e.name})),
  new Promise((done) => setTimeout(() => done({ok: false, error: 'no answer'}), ms))]);
const where = () => new Promise((done) => navigator.geolocation.getCurrentPosition(
  () => done('a position'), (e) => done('error ' + e.code)));
(async () => {
  const seen = {};
  seen.permission = Notification.permission;
  seen.request = await settle(Notification.requestPermission());
  seen.query = await settle(navigator.permissions.query({name: 'notifications'}).then((s) => s.state));
  seen.query_location = await settle(navigator.permissions.query({name: 'geolocation'}).then((s) => s.state));
  new Notification('Order 12\\nfilled', {body: 'Sold 3 at 101.5\\r\\nin full\\u0007'});
  new Notification(' \\t ', {body: 'no title'});
  seen.location = await settle(where());
  seen.location_again = await settle(where());
  seen.media = await settle(navigator.mediaDevices ? navigator.mediaDevices.getUserMedia({audio: true})
                                                   : Promise.reject({name: 'no mediaDevices'}));
  report({kind: 'seen', seen});
})();
// What the engine asks for only on the user's click.
document.getElementById('ask').addEventListener('click', async () => {
  const clicked = {};
  clicked.request = await settle(Notification.requestPermission());
  clicked.clipboard = await settle(navigator.clipboard.readText());
  report({kind: 'clicked', clicked});
});
</script>
"""

FRAME = REPORT_JS + """
<script>
(async () => {
  const seen = {permission: Notification.permission};
  seen.request = await Notification.requestPermission().then(String, (e) => e.name);
  new Notification('From the frame', {body: 'never shown'});
  report({kind: 'frame', seen});
})();
</script>
"""

SPELLING = REPORT_JS + """
<title>Spelling</title>
<body style="background:#ffffff;margin:0">
<textarea id="box" spellcheck="true" lang="LANG"
          style="width:1500px;height:300px;font-size:40px;border:0;outline:0"></textarea>
<script>
document.getElementById('box').addEventListener('input', (e) =>
  report({kind: 'typed', value: e.target.value}));
report({kind: 'loaded', language: navigator.language});
</script>
</body>
"""


def red_marks(path):
    """Pixels of the misspelling underline (red) in the text box at the top of the screenshot."""
    raw = subprocess.run(["convert", path, "-crop", "1500x300+0+0", "+repage", "-depth", "8",
                          "rgb:-"], capture_output=True, check=True).stdout
    return sum(1 for i in range(0, len(raw) - 2, 3)
               if raw[i] > 150 and raw[i + 1] < 110 and raw[i + 2] < 110)


class PageRequestsTest(unittest.TestCase):
    def test_notices_through_the_web_standard_and_the_rest_refused(self):
        desktop = Desktop(notifications=True)
        self.addCleanup(desktop.close)
        other = Broker({"/frame": FRAME})  # another origin: another port
        self.addCleanup(other.close)
        broker = Broker({"/": PAGE.replace("FRAME", other.url("/frame"))})
        self.addCleanup(broker.close)
        shell = Shell(desktop, server=broker.url("/"))
        self.addCleanup(shell.stop)
        seen = broker.next_report(timeout=60, match=lambda r: r.get("kind") == "seen")["seen"]
        # The broker's page holds the permission from the start, and says so when asked.
        self.assertEqual(seen["permission"], "granted")
        self.assertEqual(seen["query"], {"ok": True, "value": "granted"})
        self.assertNotEqual(seen["query_location"], {"ok": True, "value": "granted"})
        self.assertEqual(seen["location"], {"ok": True, "value": "error 1"})  # PERMISSION_DENIED
        self.assertEqual(seen["location_again"], {"ok": True, "value": "error 1"})
        # No microphone here: refused either way.
        self.assertEqual(seen["media"]["ok"], False, seen["media"])
        frame = other.next_report(timeout=20, match=lambda r: r.get("kind") == "frame")["seen"]
        self.assertNotEqual(frame["permission"], "granted")
        self.assertEqual(frame["request"], "denied")
        # On a click, as the engine wants it: asked again, the permission is the one held; reading
        # the clipboard is refused.
        wid = harness.window_id(desktop, "^Requests — Kestia Lumetra$")
        desktop.xdotool("windowactivate", "--sync", wid, check=False)
        desktop.xdotool("mousemove", "--window", wid, "200", "80", "click", "1")
        clicked = broker.next_report(timeout=20, match=lambda r: r.get("kind") == "clicked")
        self.assertEqual(clicked["clicked"]["request"], {"ok": True, "value": "granted"})
        self.assertEqual(clicked["clicked"]["clipboard"]["ok"], False, clicked)

        # The page's notice, cleaned as show_notice cleans one: the title on one line, the body
        # with single line feeds and no control characters.
        calls = wait_until(lambda: (lambda out: out if "Order 12filled" in out else None)(
            desktop.notifications()), 10, what="the page's notice at the daemon")
        self.assertIn("<'Order 12filled'>, <'Sold 3 at 101.5\\nin full'>", calls)
        self.assertIn("<{'desktop-entry': <'com.platform.terminal'>}>", calls)
        time.sleep(1)
        calls = desktop.notifications()
        self.assertNotIn("never shown", calls)
        self.assertNotIn("no title", calls)
        shell.stop()
        lines = shell.stderr_lines()
        self.assertIn("a page's notice in main was not shown: a notice needs a title", lines)
        self.assertEqual(lines.count("a page in main asked for the location: refused"), 1, lines)

    def spelling_marks(self, language, text):
        desktop = Desktop()
        self.addCleanup(desktop.close)
        broker = Broker({"/": SPELLING.replace("LANG", language)})
        self.addCleanup(broker.close)
        # The page's languages follow the locale's (LANGUAGE first, which needs no locale built).
        shell = Shell(desktop, server=broker.url("/"),
                      extra_env={"LANGUAGE": language.replace("-", "_")})
        self.addCleanup(shell.stop)
        loaded = broker.next_report(timeout=60, match=lambda r: r.get("kind") == "loaded")
        self.assertEqual(loaded["language"], language)
        wid = harness.window_id(desktop, "^Spelling — Kestia Lumetra$")
        desktop.xdotool("windowactivate", "--sync", wid, check=False)
        desktop.xdotool("mousemove", "--window", wid, "200", "100", "click", "1")
        desktop.xdotool("type", "--delay", "30", text + " ")
        broker.next_report(match=lambda r: r.get("kind") == "typed" and r["value"] == text + " ")
        time.sleep(1)
        shot = os.path.join(OUT, f"spelling-{language}.png")
        desktop.screenshot(shot)
        return red_marks(shot)

    def test_spelling_in_the_pages_language(self):
        # Misspelt words are marked; words of the page's language are not.
        self.assertGreater(self.spelling_marks("en-US", "teh ordr was fillled"), 0)
        self.assertEqual(self.spelling_marks("en-US", "the order was filled"), 0)
        self.assertEqual(self.spelling_marks("de-DE", "die Bestellung ist ausgeführt"), 0)
        self.assertGreater(self.spelling_marks("de-DE", "die Bestelung ist ausgefürt"), 0)


if __name__ == "__main__":
    unittest.main()
