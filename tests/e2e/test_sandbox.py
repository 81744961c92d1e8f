"""Web content in the engine's sandbox: the web process runs inside bubblewrap, where the trader's
home folder does not exist, a page cannot read a file of $HOME by any way the engine offers, and the
shell still starts, with one line, where no sandbox can be made."""

import json
import os
import unittest

import harness
from harness import REPORT_JS, Broker, Desktop, Shell

SECRET = "kl-secret-7c1e9a: the trader's private notes"

# Every way a page might reach a local file; each reports what it got.
PAGE = REPORT_JS + """
<title>Terminal</title>
<script>
const target = 'file://SECRET_PATH';
const attempts = {};
const settle = (name, value) => { attempts[name] = String(value).slice(0, 200); };
const timeout = (ms) => new Promise((resolve) => setTimeout(() => resolve('no answer'), ms));
async function tryAll() {
  await Promise.race([fetch(target).then((r) => r.text()).then((t) => settle('fetch', t),
                                                                (e) => settle('fetch', 'refused: ' + e)),
                      timeout(3000).then((v) => settle('fetch', v))]);
  await new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    try {
      xhr.open('GET', target);
      xhr.onload = () => { settle('xhr', xhr.responseText); resolve(); };
      xhr.onerror = () => { settle('xhr', 'refused'); resolve(); };
      xhr.send();
    } catch (e) { settle('xhr', 'refused: ' + e); resolve(); }
    setTimeout(resolve, 3000);
  });
  await new Promise((resolve) => {
    const frame = document.createElement('iframe');
    frame.src = target;
    frame.onload = () => {
      try { settle('iframe', frame.contentDocument ? frame.contentDocument.body.innerText : 'no document'); }
      catch (e) { settle('iframe', 'refused: ' + e); }
      resolve();
    };
    document.body.appendChild(frame);
    setTimeout(() => { if (!('iframe' in attempts)) settle('iframe', 'no load'); resolve(); }, 3000);
  });
  await new Promise((resolve) => {
    const script = document.createElement('script');
    script.src = target;
    script.onload = () => { settle('script', 'loaded'); resolve(); };
    script.onerror = () => { settle('script', 'refused'); resolve(); };
    document.body.appendChild(script);
    setTimeout(resolve, 3000);
  });
  await new Promise((resolve) => {
    const image = new Image();
    image.onload = () => { settle('image', 'loaded'); resolve(); };
    image.onerror = () => { settle('image', 'refused'); resolve(); };
    image.src = target;
    setTimeout(resolve, 3000);
  });
  settle('open', window.open(target));
  report({kind: 'attempts', attempts});
}
report({kind: 'loaded'});
window.addEventListener('load', tryAll);
</script>
"""


def web_processes(shell_pid):
    """(pid, the command lines of its ancestors up to the shell) for each web process."""
    parents = harness.descendants(shell_pid)
    found = []
    for pid in harness.web_processes(shell_pid, parents):
        chain, parent = [], parents[pid]
        while parent != shell_pid:
            chain.append(harness.command_line(parent))
            parent = parents[parent]
        found.append((pid, chain))
    return found


class SandboxTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.secret = os.path.join(self.desktop.home, "Documents", "notes.txt")
        os.makedirs(os.path.dirname(self.secret))
        with open(self.secret, "w") as f:
            f.write(SECRET)
        self.broker = Broker({"/": PAGE.replace("SECRET_PATH", self.secret)})
        self.addCleanup(self.broker.close)

    def test_web_process_in_bubblewrap_and_no_page_reads_home(self):
        shell = Shell(self.desktop, server=self.broker.url("/"))
        self.addCleanup(shell.stop)
        self.broker.next_report(timeout=30, match=lambda r: r.get("kind") == "loaded")
        harness.window_id(self.desktop, "^Terminal — Kestia Lumetra$")

        processes = web_processes(shell.proc.pid)
        self.assertTrue(processes, "no web process under the shell")
        shell_pid_namespace = os.readlink(f"/proc/{shell.proc.pid}/ns/pid")
        for pid, chain in processes:
            self.assertTrue(chain and all(c[0] == "/usr/bin/bwrap" for c in chain), (pid, chain))
            self.assertNotEqual(os.readlink(f"/proc/{pid}/ns/pid"), shell_pid_namespace)
            # The file system as the web process sees it: the trader's file is not there.
            self.assertTrue(os.path.exists(f"/proc/{shell.proc.pid}/root{self.secret}"))
            self.assertFalse(os.path.exists(f"/proc/{pid}/root{self.secret}"), pid)
            self.assertFalse(os.path.exists(f"/proc/{pid}/root{self.desktop.home}/Documents"), pid)
        self.assertFalse(any("without the engine's sandbox" in l for l in shell.stderr_lines()),
                         shell.stderr_lines())

        attempts = self.broker.next_report(timeout=40, match=lambda r: r.get("kind") == "attempts")["attempts"]
        self.assertEqual(sorted(attempts), ["fetch", "iframe", "image", "open", "script", "xhr"])
        self.assertNotIn(SECRET, json.dumps(attempts))
        # The engine never settles a fetch of a file: address from a web page: nothing comes.
        self.assertTrue(attempts["fetch"] == "no answer" or attempts["fetch"].startswith("refused"),
                        attempts)
        self.assertIn(attempts["iframe"], ("no load", "no document"), attempts)
        self.assertEqual(attempts["xhr"][:7], "refused", attempts)
        self.assertEqual(attempts["script"], "refused", attempts)
        self.assertEqual(attempts["image"], "refused", attempts)
        self.assertEqual(attempts["open"], "null", attempts)
        self.assertNotIn(SECRET, "".join(self.broker.requests))

    def test_the_shell_starts_where_no_sandbox_can_be_made(self):
        # bubblewrap that cannot make anything, seen by the shell alone (a mount namespace of its own).
        argv = ["unshare", "-m", "sh", "-c", 'mount --bind /bin/false /usr/bin/bwrap && exec "$0"',
                harness.SHELL]
        shell = Shell(self.desktop, server=self.broker.url("/"), argv=argv)
        self.addCleanup(shell.stop)
        self.broker.next_report(timeout=30, match=lambda r: r.get("kind") == "loaded")
        harness.window_id(self.desktop, "^Terminal — Kestia Lumetra$")
        lines = [l for l in shell.stderr_lines() if "sandbox" in l]
        self.assertEqual(lines, ["web content runs without the engine's sandbox: "
                                 "bubblewrap cannot make a sandbox here"])
        # The process that `unshare` became is the shell itself (exec), so its children are the engine's.
        processes = web_processes(shell.proc.pid)
        self.assertTrue(processes)
        self.assertTrue(all(chain == [] for _, chain in processes), processes)


if __name__ == "__main__":
    unittest.main()
