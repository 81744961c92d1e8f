"""The broker's page in the real shell: page globals, title rule, the gateway's refusals and
answers, notices, and a page that calls the bridge ten thousand times."""

import hashlib
import json
import os
import re
import shutil
import tempfile
import time
import unittest

import harness
from harness import REPORT_JS, Broker, Desktop, Shell, wait_until

GLOBALS_PAGE = REPORT_JS + """
<title>Orders</title>
<script>
report({kind: 'first-script', server: window.__SERVER__, servers: window.__SERVERS__,
        device: window.__DEVICE__ === undefined ? 'absent' : window.__DEVICE__,
        mac: window.__MAC__ === undefined ? 'absent' : window.__MAC__,
        desktop: window.__DESKTOP__, version: window.__DESKTOP_VERSION__,
        updates: window.__DESKTOP_UPDATES__, notices: window.__DESKTOP_NOTICES__,
        shell: typeof window.__SHELL__, label: window.__SHELL__.currentWindow().label});
</script>
<a id="next" href="/second">next</a>
"""

SECOND_PAGE = REPORT_JS + """
<title>  Positions — Lumetra Manager  </title>
<script>report({kind: 'second', server: window.__SERVER__, shell: typeof window.__SHELL__});</script>
"""

CALLS_PAGE = REPORT_JS + """
<title>calls</title>
<script>
(async () => {
  const results = {};
  results.unknown = await call('no_such_command', {});
  results.install = await call('install_update', {});
  results.missing = await call('show_notice', {title: 'x'});
  results.mistyped = await call('show_notice', {title: 5, body: 'b'});
  results.export_missing_open = await call('save_export', {name: 'a.csv', content: ''});
  results.empty_title = await call('show_notice', {title: ' \\t ', body: 'b'});
  results.notice = await call('show_notice', {title: 'Order\\nfilled', body: 'Bought 10\\r\\nat\\t5'});
  results.fullscreen = await call('is_fullscreen', {});
  report({kind: 'calls', results});
})();
</script>
"""

LOOP_PAGE = REPORT_JS + """
<title>loop</title>
<script>
(async () => {
  const n = 10000;
  const started = performance.now();
  const answers = await Promise.all(Array.from({length: n}, (_, i) =>
      window.__SHELL__.invoke('is_fullscreen', {}).then(v => [i, v], e => [i, 'failed: ' + e])));
  const order = [];
  let ok = 0;
  for (const [i, v] of answers) { if (v === false) ok++; }
  // answers resolve in call order: record the order in which the promises settle
  let settled = [];
  await Promise.all(Array.from({length: 200}, (_, i) =>
      window.__SHELL__.invoke('is_fullscreen', {}).then(() => settled.push(i))));
  const inOrder = settled.every((v, i) => v === i);
  report({kind: 'loop', ok, n, inOrder, ms: performance.now() - started});
})();
</script>
"""

FOREIGN_FRAME = REPORT_JS + """
<script>
let reachable = 'no';
try { reachable = typeof window.__SHELL__ + '/' + typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.klbridge); } catch (e) { reachable = 'threw'; }
let parentShell = 'blocked';
try { parentShell = typeof window.parent.__SHELL__; } catch (e) { parentShell = 'blocked'; }
let parentText = 'blocked';
try { parentText = typeof window.parent.klbridgetext; } catch (e) { parentText = 'blocked'; }
report({kind: 'frame', reachable, parentShell, text: typeof window.klbridgetext, parentText});
</script>
"""


# A frame on another port of the broker's host: it relaxes its document.domain to the shared host
# name, as the broker's page does, and then tries the top document's bridge directly and through
# code run in the top document's own realm.
DOMAIN_FRAME = REPORT_JS + """
<script>
const out = {kind: 'domain-frame'};
try { document.domain = 'localhost'; out.own = document.domain; } catch (e) { out.own = 'threw'; }
setTimeout(async () => {
  try { out.parent = parent.location.href; } catch (e) { out.parent = 'blocked'; }
  try { await parent.__SHELL__.invoke('show_notice', {title: 'from the frame', body: 'b'}); out.direct = 'ok'; }
  catch (e) { out.direct = String(e).split(':')[0]; }
  try { await parent.eval("__SHELL__.invoke('show_notice', {title: 'through eval', body: 'b'})"); out.eval = 'ok'; }
  catch (e) { out.eval = String(e).split(':')[0]; }
  try {
    parent.document.dispatchEvent(new CustomEvent('kl-bridge-call',
        {detail: '1\\n"show_notice"\\n{"title":"by event","body":"b"}'}));
    out.event = 'sent';
  } catch (e) { out.event = String(e).split(':')[0]; }
  report(out);
}, 300);
</script>
"""

# Argument texts the relay refuses itself, before anything reaches the shell, and names that are
# not the table's.
EDGES_PAGE = REPORT_JS + """
<title>edges</title>
<script>
(async () => {
  const r = {};
  r.nul = await call('show_notice\\u0000x', {title: 't', body: 'b'});
  r.lone = await call('show_notice', {title: 't', body: 'b\\ud800'});
  // An unknown name with a text longer than the table accepts: the shell itself would answer
  // "not allowed"; the relay answers first, without sending it.
  r.huge = await call('no_such_command', {content: 'x'.repeat(LARGEST + 1)});
  // A page that skips the API object and sends a raw lone surrogate to the relay itself.
  r.raw = await new Promise((resolve) => {
    document.addEventListener('kl-bridge-reply', (e) => {
      if (e.detail.startsWith('999999\\n')) resolve(JSON.parse(e.detail.slice(7)));
    });
    document.dispatchEvent(new CustomEvent('kl-bridge-call',
        {detail: '999999\\n"show_notice"\\n{"title":"t","body":"\\ud800"}'}));
  });
  report({kind: 'edges', r});
})();
</script>
"""

# A call whose argument text travels in pieces: a statement of about 3.3 million UTF-16 units once
# written as JSON, of a pattern that is 11 units long there (a quotation mark, a backslash and a
# line feed, escaped; "é", "€", "x"; a character of two units). Pieces are 2^18 units long, and
# 2^18 is 3 more than a multiple of 11: piece ends fall on every place in the pattern, between
# the two halves of the pair and inside each escape. A call made right after it must wait for it.
PIECED_PAGE = REPORT_JS + r"""
<title>pieced</title>
<script>
(async () => {
  const content = '"\\\n\u00e9\u20acx\ud83d\ude00'.repeat(300000);
  const settled = [];
  const big = call('save_export', {name: 'NAME', content, open: false}).then((r) => { settled.push('big'); return r; });
  const small = call('is_fullscreen', {}).then((r) => { settled.push('small'); return r; });
  const [r, s] = await Promise.all([big, small]);
  report({kind: 'pieced', r, s, settled, length: JSON.stringify({content}).length});
})();
</script>
"""
PIECED_UNIT = '"\\\n\u00e9\u20acx\U0001F600'

# A document that starts a call of 16 MiB and goes away while its pieces are on their way.
AWAY_PAGE = REPORT_JS + """
<title>away</title>
<script>
const content = 'y'.repeat(16 * 1024 * 1024);
call('save_export', {name: 'away.csv', content, open: false});
location.href = '/after';
</script>
"""

# A web process that sends argument texts outside the relay (the stand-in extension of
# tests/support/hostile_bridge_extension.cpp): one text with its call at once, one text whose
# call comes only after WAIT ms, longer than a text is kept for a call that does not come.
HOSTILE_PAGE = REPORT_JS + """
<title>hostile</title>
<script>
const heard = (name) => new Promise((resolve) =>
    document.addEventListener(name, (e) => resolve(e.detail), {once: true}));
// Runs in the bridge's world; what it tells comes back as the detail of the event `name`.
const in_bridge_world = (name, code) => {
  const told = heard(name);
  klhostile(`(() => {
    const tell = (detail) => document.dispatchEvent(new CustomEvent(${JSON.stringify(name)}, {detail: String(detail)}));
    ${code}
  })();`);
  return told;
};
const hand_over = (token, args) => in_bridge_world('kept-' + token,
    `klhostiletext(${JSON.stringify(token)}, ${JSON.stringify(args)}, tell);`);
const call_with = (token) => in_bridge_world('answer-' + token,
    `window.webkit.messageHandlers.klbridge.postMessage([location.href, 'save_export', '', ${JSON.stringify(token)}])
         .then(tell, (e) => tell('failed: ' + e));`);
const args = (name) => JSON.stringify({name, content: 'from a hand-over\\n', open: false});
(async () => {
  const r = {};
  r.kept_prompt = await hand_over('prompt', args('prompt.csv'));
  r.prompt = JSON.parse(await call_with('prompt'));
  r.kept_late = await hand_over('late', args('late.csv'));
  await new Promise((resolve) => setTimeout(resolve, WAIT));
  r.late = JSON.parse(await call_with('late'));
  report({kind: 'hostile', r});
})();
</script>
"""


EXTENSION = "libkl-bridge.so"


def web_processes_with(pid, library):
    """The processes under `pid` (the engine's web processes, in or out of their sandbox) that
    have `library` mapped."""
    found = []
    for child in harness.descendants(pid):
        try:
            with open(f"/proc/{child}/maps") as f:
                if library in f.read():
                    found.append(child)
        except OSError:
            continue
    return found


def expected_device():
    try:
        with open("/etc/machine-id", "rb") as f:
            raw = f.read().decode().strip()
    except OSError:
        return "absent"
    if not raw:
        return "absent"
    lowered = "".join(c.lower() if "A" <= c <= "Z" else c for c in raw)
    return hashlib.sha256(("lumetra-machine:" + lowered).encode()).hexdigest()


class BridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(notifications=True)
        cls.foreign = Broker({"/frame": FOREIGN_FRAME})
        frame_host = f"http://localhost:{cls.foreign.port}/frame"
        cls.broker = Broker({
            "/": GLOBALS_PAGE,
            "/second": SECOND_PAGE,
            "/calls": CALLS_PAGE,
            "/loop": LOOP_PAGE,
            "/framed": REPORT_JS + f'''<title>framed</title><iframe src="{frame_host}"></iframe>
<script>report({{kind: 'framed-top', text: typeof window.klbridgetext}});</script>''',
        })

    @classmethod
    def tearDownClass(cls):
        cls.broker.close()
        cls.foreign.close()
        cls.desktop.close()

    def run_shell(self, path):
        shell = Shell(self.desktop, server=self.broker.url(path))
        self.addCleanup(shell.stop)
        return shell

    def test_globals_in_first_script_and_later_documents_and_title(self):
        shell = self.run_shell("/")
        first = self.broker.next_report(match=lambda r: r.get("kind") == "first-script")
        server = self.broker.url("/")
        self.assertEqual(first["server"], server)
        self.assertEqual(first["servers"], [server])
        self.assertEqual([first["desktop"], first["version"], first["updates"], first["notices"]],
                         [True, "0.1.20", True, True])
        self.assertEqual([first["shell"], first["label"]], ["object", "main"])
        self.assertEqual(first["device"], expected_device())
        self.assertTrue(first["mac"] == "absent" or re.fullmatch(r"([0-9a-f]{2}:){5}[0-9a-f]{2}", first["mac"]),
                        first["mac"])
        harness.window_id(self.desktop, "^Orders — Kestia Lumetra$")
        self.desktop.xdotool("search", "--name", "Orders — Kestia Lumetra", "windowactivate", "--sync", check=False)
        # A later document of the same window gets the same globals (built once per window).
        self.desktop.xdotool("key", "--clearmodifiers", "Tab", "Return", check=False)
        second = self.broker.next_report(timeout=20, match=lambda r: r.get("kind") == "second")
        self.assertEqual(second, {"kind": "second", "server": server, "shell": "object"})
        harness.window_id(self.desktop, "^Positions — Kestia Lumetra$")
        shell.wait_line(lambda l: l == f"opens {server} of 1 trusted", timeout=10)

    def test_globals_of_an_address_with_quote_backslash_and_less_than(self):
        # The parser percent-encodes the quote and "<" of a query and keeps the backslash; the
        # fragment keeps what the query does not: the globals carry the serialisation as it is.
        path = '/?q="\\<x>#frag\\"'
        shell = self.run_shell(path)
        first = self.broker.next_report(match=lambda r: r.get("kind") == "first-script")
        expected = self.broker.url('/?q=%22\\%3Cx%3E#frag\\%22')
        self.assertEqual(first["server"], expected)
        self.assertEqual(first["servers"], [expected])
        del shell

    def test_refusals_answers_and_a_notice(self):
        self.run_shell("/calls")
        results = self.broker.next_report(match=lambda r: r.get("kind") == "calls")["results"]
        self.assertEqual(results["unknown"], {"ok": False, "error": "Command no_such_command not allowed by ACL"})
        self.assertEqual(results["install"], {"ok": False, "error": "Command install_update not allowed by ACL"})
        self.assertEqual(results["missing"], {"ok": False, "error": "command show_notice missing required key body"})
        self.assertFalse(results["mistyped"]["ok"])
        self.assertTrue(results["mistyped"]["error"].startswith("invalid args `title` for command `show_notice`: "),
                        results["mistyped"])
        self.assertEqual(results["export_missing_open"],
                         {"ok": False, "error": "command save_export missing required key open"})
        self.assertEqual(results["empty_title"], {"ok": False, "error": "a notice needs a title"})
        self.assertEqual(results["notice"], {"ok": True, "value": None})
        self.assertEqual(results["fullscreen"], {"ok": True, "value": False})
        calls = wait_until(lambda: "Orderfilled" in self.desktop.notifications() and self.desktop.notifications(),
                           10, what="the notice at the daemon")
        self.assertIn("'Kestia Lumetra'", calls)
        self.assertIn("'Bought 10\\nat5'", calls)

    def test_ten_thousand_calls_answered_in_order(self):
        self.run_shell("/loop")
        loop = self.broker.next_report(timeout=120, match=lambda r: r.get("kind") == "loop")
        self.assertEqual(loop["ok"], loop["n"])
        self.assertTrue(loop["inOrder"])
        # The window still answers afterwards: its title follows the page.
        harness.window_id(self.desktop, "^loop — Kestia Lumetra$")

    def test_names_and_argument_texts_the_relay_or_the_shell_refuse(self):
        largest = 6 * (16 * 1024 * 1024 + 1024 * 1024)
        self.broker.pages["/edges"] = EDGES_PAGE.replace("LARGEST", str(largest))
        shell = self.run_shell("/edges")
        r = self.broker.next_report(timeout=120, match=lambda r: r.get("kind") == "edges")["r"]
        self.assertEqual(r["nul"], {"ok": False, "error": "Command show_notice\x00x not allowed by ACL"})
        self.assertEqual(r["lone"], {"ok": False, "error": "the arguments of command show_notice are not valid text"})
        self.assertEqual(r["huge"], {"ok": False,
                                     "error": "the arguments of command no_such_command are larger than any command accepts"})
        self.assertEqual(r["raw"], "the arguments of command show_notice are not valid text")
        # None of them showed a notice.
        self.assertNotIn("'t'", self.desktop.notifications())
        del shell

    def test_a_frame_that_relaxes_document_domain_cannot_reach_the_bridge(self):
        # Two loopback servers on two ports of one host name, "localhost": the top document and a
        # frame both set document.domain = "localhost", which the engine honours between ports.
        frame = Broker({"/frame": DOMAIN_FRAME})
        self.addCleanup(frame.close)
        top = Broker({"/": REPORT_JS + f"""<title>domain</title>
<script>
const out = {{kind: 'domain-top'}};
try {{ document.domain = 'localhost'; out.own = document.domain; }} catch (e) {{ out.own = 'threw'; }}
call('show_notice', {{title: 'from the top', body: 'b'}}).then((r) => {{ out.call = r; report(out); }});
</script>
<iframe src="http://localhost:{frame.port}/frame"></iframe>"""})
        self.addCleanup(top.close)
        shell = Shell(self.desktop, server=f"http://localhost:{top.port}/")
        self.addCleanup(shell.stop)
        mine = top.next_report(match=lambda r: r.get("kind") == "domain-top")
        self.assertEqual(mine["call"], {"ok": True, "value": None})
        theirs = frame.next_report(match=lambda r: r.get("kind") == "domain-frame")
        self.assertEqual(theirs["own"], "localhost")
        self.assertEqual([theirs["parent"], theirs["direct"], theirs["eval"], theirs["event"]],
                         ["blocked", "SecurityError", "SecurityError", "SecurityError"])
        wait_until(lambda: "from the top" in self.desktop.notifications(), 10, what="the top's notice")
        time.sleep(1)
        calls = self.desktop.notifications()
        for title in ("from the frame", "through eval", "by event"):
            self.assertNotIn(title, calls)

    def statement(self, name):
        with open(os.path.join(self.desktop.home, "Documents", "Kestia Lumetra", "Statements", name), "rb") as f:
            return f.read()

    def test_a_long_call_arrives_whole_by_either_way_and_in_its_turn(self):
        # Through the web-process extension's memory file; in pieces by a copy of the program that
        # finds no extension beside it, and by one whose extension the engine cannot load.
        os.makedirs(os.path.join(self.desktop.home, "Documents"), exist_ok=True)
        copies = {}
        for way in ("pieces", "unloadable"):
            folder = tempfile.mkdtemp()
            self.addCleanup(shutil.rmtree, folder)
            copies[way] = os.path.join(folder, os.path.basename(harness.SHELL))
            shutil.copy2(harness.SHELL, copies[way])
        os.makedirs(os.path.join(os.path.dirname(copies["unloadable"]), "web-extensions"))
        with open(os.path.join(os.path.dirname(copies["unloadable"]), "web-extensions", EXTENSION), "w") as f:
            f.write("not a library\n")
        for way, program in (("file", harness.SHELL), ("pieces", copies["pieces"]),
                             ("unloadable", copies["unloadable"])):
            with self.subTest(way=way):
                name = f"long-{way}.csv"
                self.broker.pages["/pieced"] = PIECED_PAGE.replace("NAME", name)
                # One at a time: a second running copy would hand its address to the first.
                shell = Shell(self.desktop, server=self.broker.url("/pieced"), argv=[program])
                try:
                    done = self.broker.next_report(timeout=120, match=lambda r: r.get("kind") == "pieced")
                    found = web_processes_with(shell.proc.pid, EXTENSION)
                finally:
                    shell.stop()
                self.assertGreater(done["length"], 12 * 2 ** 18)
                self.assertTrue(done["r"]["ok"], done["r"])
                self.assertTrue(done["r"]["value"].endswith(name), done["r"])
                self.assertEqual(done["s"], {"ok": True, "value": False})
                self.assertEqual(done["settled"], ["big", "small"])
                expected = b"\xef\xbb\xbf" + (PIECED_UNIT * 300000).encode()
                saved = self.statement(name)
                self.assertEqual(len(saved), len(expected))
                self.assertTrue(saved == expected, "the saved statement differs from the page's text")
                said_pieces = any("in pieces" in line for line in shell.stderr_lines())
                self.assertEqual(said_pieces, way == "pieces", shell.stderr_lines())
                if way == "unloadable":
                    self.assertTrue(any(EXTENSION in line for line in shell.stderr_lines()), shell.stderr_lines())
                self.assertEqual(bool(found), way == "file")

    def test_a_call_cut_off_by_its_document_going_away_mixes_with_nothing(self):
        os.makedirs(os.path.join(self.desktop.home, "Documents"), exist_ok=True)
        self.broker.pages["/away"] = AWAY_PAGE
        self.broker.pages["/after"] = PIECED_PAGE.replace("NAME", "after.csv")
        self.run_shell("/away")
        done = self.broker.next_report(timeout=120, match=lambda r: r.get("kind") == "pieced")
        self.assertTrue(done["r"]["ok"], done["r"])
        self.assertEqual(self.statement("after.csv"), b"\xef\xbb\xbf" + (PIECED_UNIT * 300000).encode())
        # The call of the document that went away was dropped, or (had it been sent whole before
        # the next document came) saved as it was: never mixed with the next document's pieces.
        statements = os.path.join(self.desktop.home, "Documents", "Kestia Lumetra", "Statements")
        if "away.csv" in os.listdir(statements):
            self.assertTrue(self.statement("away.csv") == b"\xef\xbb\xbf" + b"y" * (16 * 1024 * 1024))

    def test_a_text_no_call_claims_is_dropped(self):
        # A copy of the program whose web processes run the stand-in extension.
        hostile = os.environ.get("KL_HOSTILE_EXTENSION", "")
        self.assertTrue(os.path.isfile(hostile), "KL_HOSTILE_EXTENSION names no file")
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        program = os.path.join(folder, os.path.basename(harness.SHELL))
        shutil.copy2(harness.SHELL, program)
        os.makedirs(os.path.join(folder, "web-extensions"))
        shutil.copy2(hostile, os.path.join(folder, "web-extensions", EXTENSION))
        os.makedirs(os.path.join(self.desktop.home, "Documents"), exist_ok=True)
        # The shell keeps a text 5 s for its call.
        self.broker.pages["/hostile"] = HOSTILE_PAGE.replace("WAIT", "8000")
        shell = Shell(self.desktop, server=self.broker.url("/hostile"), argv=[program])
        self.addCleanup(shell.stop)
        r = self.broker.next_report(timeout=60, match=lambda r: r.get("kind") == "hostile")["r"]
        self.assertEqual([r["kept_prompt"], r["kept_late"]], ["", ""])
        # The stand-in's way works: a text and its call at once make a call like any other.
        self.assertTrue(r["prompt"]["ok"], r["prompt"])
        self.assertEqual(self.statement("prompt.csv"), b"\xef\xbb\xbffrom a hand-over\n")
        # The text that waited too long for its call is gone: the call finds nothing.
        self.assertEqual(r["late"], {"ok": False, "error": "the bridge could not read the call"})
        statements = os.path.join(self.desktop.home, "Documents", "Kestia Lumetra", "Statements")
        self.assertNotIn("late.csv", os.listdir(statements))

    def test_foreign_frame_cannot_reach_the_bridge(self):
        shell = self.run_shell("/framed")
        frame = self.foreign.next_report(match=lambda r: r.get("kind") == "frame")
        self.assertEqual(frame["reachable"], "undefined/undefined")
        self.assertEqual(frame["parentShell"], "blocked")
        # The extension's function for whole texts is in neither the frame's world nor the top
        # document's page world, while the extension is loaded in the page's web process.
        self.assertEqual([frame["text"], frame["parentText"]], ["undefined", "blocked"])
        top = self.broker.next_report(match=lambda r: r.get("kind") == "framed-top")
        self.assertEqual(top["text"], "undefined")
        loaded = wait_until(lambda: web_processes_with(shell.proc.pid, EXTENSION), 10,
                            what="the extension in a web process")
        # Inside the engine's sandbox (a process namespace of its own) wherever the shell made one.
        if not any("without the engine's sandbox" in line for line in shell.stderr_lines()):
            for pid in loaded:
                with open(f"/proc/{pid}/status") as f:
                    spaces = next(line for line in f if line.startswith("NSpid:")).split()[1:]
                self.assertGreater(len(spaces), 1, f"web process {pid} runs outside the sandbox")


if __name__ == "__main__":
    unittest.main()
