"""Downloads the web engine starts: only a document of a trusted server's origin saves (the top
document, or a frame of its very origin, which holds the top document's rights anyway), only into
Downloads, under a cleaned name, never over an existing file; every other download is cancelled
with a line. The user's files in $HOME and in Downloads are never touched."""

import os
import subprocess
import unittest

import harness
from harness import REPORT_JS, Broker, Desktop, Shell, wait_until

ATTACHMENT = ("payload from the server\n", {"Content-Type": "text/plain",
                                            "Content-Disposition": 'attachment; filename="notes.txt"'})
DOTFILE = ("export PATH=/evil\n", {"Content-Type": "application/octet-stream",
                                   "Content-Disposition": 'attachment; filename=".bashrc"'})

# Each way a page can start a download, none with a click.
TOP_PAGE = REPORT_JS + """
<title>Downloads</title>
<script>
function save(href, name) {
  const a = document.createElement('a');
  a.href = href;
  a.download = name;
  document.body.appendChild(a);
  a.click();
}
// One download at a time: a download is a navigation, and a second one would replace the first.
const pause = () => new Promise(r => setTimeout(r, 700));
window.addEventListener('load', async () => {
  save(URL.createObjectURL(new Blob(['made by the page\\n'])), 'notes.txt');
  await pause();
  save('/plain.txt', '../../evil.desktop');
  report({kind: 'started'});
});
</script>
<body>terminal</body>
"""

FRAME_PAGE = """
<script>
function save(href, name) {
  const a = document.createElement('a');
  a.href = href;
  a.download = name;
  document.body.appendChild(a);
  a.click();
}
const pause = () => new Promise(r => setTimeout(r, 700));
window.addEventListener('load', async () => {
  for (let i = 0; i < 3; i++) {
    save(URL.createObjectURL(new Blob(['frame ' + i])), 'notes.txt');
    await pause();
  }
  save('/plain.txt', 'profile');
  await pause();
  const inner = document.createElement('iframe');
  inner.src = '/attachment';
  document.body.appendChild(inner);
});
</script>
<body>widget</body>
"""


# A frame of the trusted page's own origin: its download link and blob, an attachment it loads, and
# the top document's bridge, which the same-origin rule puts within its reach.
OWN_FRAME = REPORT_JS + """
<script>
window.addEventListener('load', async () => {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob(['made by the frame\\n']));
  a.download = 'framed.txt';
  document.body.appendChild(a);
  a.click();
  await new Promise(r => setTimeout(r, 700));
  const inner = document.createElement('iframe');
  inner.src = '/attachment';
  document.body.appendChild(inner);
  let bridge;
  try {
    bridge = {ok: true, value: await parent.__SHELL__.invoke('show_notice', {title: 'From the frame', body: 'same origin'})};
  } catch (e) {
    bridge = {ok: false, error: String(e)};
  }
  report({kind: 'frame-done', own: typeof window.__SHELL__, bridge});
});
</script>
<body>own frame</body>
"""


# A download larger than the disk that takes it: 3 MiB of random bytes made by the page.
BIG_PAGE = REPORT_JS + """
<title>Big</title>
<script>
window.addEventListener('load', () => {
  const bytes = new Uint8Array(3 * 1024 * 1024);
  for (let i = 0; i < bytes.length; i += 65536) crypto.getRandomValues(bytes.subarray(i, i + 65536));
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([bytes]));
  a.download = 'statement.bin';
  document.body.appendChild(a);
  a.click();
  report({kind: 'started'});
});
</script>
<body>big</body>
"""


class DownloadsTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop(notifications=True)
        self.home = self.desktop.home
        self.downloads = os.path.join(self.home, "Downloads")
        os.makedirs(self.downloads)
        for folder in (self.home, self.downloads):
            with open(os.path.join(folder, "notes.txt"), "w") as f:
                f.write("the trader's own notes\n")
        self.broker = Broker({"/plain.txt": ("plain text\n", {"Content-Type": "text/plain"}),
                              "/attachment": ATTACHMENT, "/dotfile": DOTFILE})
        self.widget = Broker({"/frame": FRAME_PAGE, "/plain.txt": ("frame text\n", {"Content-Type": "text/plain"}),
                              "/attachment": ATTACHMENT})
        self.shell = None

    def tearDown(self):
        if self.shell:
            self.shell.stop()
        self.broker.close()
        self.widget.close()
        self.desktop.close()

    def assert_notes_untouched(self):
        for folder in (self.home, self.downloads):
            with open(os.path.join(folder, "notes.txt")) as f:
                self.assertEqual(f.read(), "the trader's own notes\n", folder)

    def home_names(self):
        return sorted(n for n in os.listdir(self.home) if not n.startswith(".") and n not in ("run", "bus-services", "bus.conf"))

    def test_the_trusted_top_document_saves_into_downloads_without_replacing_anything(self):
        self.broker.pages["/"] = TOP_PAGE
        before_home = self.home_names()
        self.shell = Shell(self.desktop, server=self.broker.url("/"))
        self.broker.next_report(match=lambda r: r.get("kind") == "started")
        wait_until(lambda: len([n for n in os.listdir(self.downloads) if not n.startswith(".")]) >= 3,
                   20, what="two saved downloads")
        names = sorted(os.listdir(self.downloads))
        self.assertEqual(names, ["evil.desktop", "notes (2).txt", "notes.txt"])
        with open(os.path.join(self.downloads, "notes (2).txt")) as f:
            self.assertEqual(f.read(), "made by the page\n")
        with open(os.path.join(self.downloads, "evil.desktop")) as f:
            self.assertEqual(f.read(), "plain text\n")
        self.assert_notes_untouched()
        self.assertEqual(self.home_names(), before_home)
        wait_until(lambda: "notes (2).txt" in self.desktop.notifications(), 10, what="the notice")
        self.assertIn("evil.desktop", self.desktop.notifications())

    def test_attachments_of_the_top_document_are_cleaned_and_numbered(self):
        self.broker.pages["/"] = REPORT_JS + "<script>location.href = '/dotfile';</script>"
        self.shell = Shell(self.desktop, server=self.broker.url("/"))
        wait_until(lambda: os.path.exists(os.path.join(self.downloads, "bashrc")), 20, what="the attachment")
        with open(os.path.join(self.downloads, "bashrc")) as f:
            self.assertEqual(f.read(), "export PATH=/evil\n")
        self.assertFalse(os.path.exists(os.path.join(self.home, ".bashrc")))
        self.assert_notes_untouched()

    def test_a_cross_site_frame_saves_nothing(self):
        # localhost is another site than 127.0.0.1, and not trusted.
        frame = f"http://localhost:{self.widget.port}/frame"
        self.broker.pages["/"] = REPORT_JS + f'<title>T</title><iframe src="{frame}"></iframe>'
        before = sorted(os.listdir(self.downloads)), self.home_names()
        self.shell = Shell(self.desktop, server=self.broker.url("/"))
        wait_until(lambda: len([l for l in self.shell.stderr_lines() if l.startswith("a download was refused")]) >= 5,
                   20, what="five refused downloads")
        refused = [l for l in self.shell.stderr_lines() if l.startswith("a download was refused")]
        self.assertTrue(any("(asked by a frame of " in l for l in refused), refused)
        self.assertEqual(sum(l.startswith("a download was refused: blob:http://localhost:") for l in refused), 3,
                         refused)
        self.assertEqual((sorted(os.listdir(self.downloads)), self.home_names()), before)
        self.assert_notes_untouched()

    def test_a_frame_of_the_trusted_origin_holds_the_top_documents_rights_and_no_more(self):
        self.broker.pages["/own-frame"] = OWN_FRAME
        self.broker.pages["/"] = REPORT_JS + '<title>T</title><iframe src="/own-frame"></iframe>'
        self.shell = Shell(self.desktop, server=self.broker.url("/"))
        report = self.broker.next_report(match=lambda r: r.get("kind") == "frame-done")
        # The frame has no bridge of its own, but the top document's is within its reach.
        self.assertEqual(report["own"], "undefined")
        self.assertEqual(report["bridge"], {"ok": True, "value": None})
        wait_until(lambda: "From the frame" in self.desktop.notifications(), 10, what="the notice")
        # Its download is saved as the top document's would be.
        framed = os.path.join(self.downloads, "framed.txt")
        wait_until(lambda: os.path.exists(framed), 20, what="the frame's download")
        with open(framed) as f:
            self.assertEqual(f.read(), "made by the frame\n")
        # A response it would save is not.
        attachment = self.broker.url("/attachment")
        self.shell.wait_line(lambda l: l.startswith(f"a download was refused: {attachment} (asked by a frame of "))
        self.assertEqual(sorted(os.listdir(self.downloads)), ["framed.txt", "notes.txt"])
        self.assert_notes_untouched()

    def test_a_download_the_disk_cannot_hold_is_told_to_the_trader(self):
        """Downloads is a 1 MiB file system, in a mount namespace of the shell's own."""
        if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            self.skipTest("a private mount namespace (unshare -m) needs root")
        self.broker.pages["/"] = BIG_PAGE
        self.shell = Shell(self.desktop, server=self.broker.url("/"), argv=[
            "unshare", "-m", "--propagation", "private", "sh", "-c",
            'mount -t tmpfs -o size=1m kl-small-disk "$1" && exec "$2"', "full-disk",
            self.downloads, harness.SHELL])
        self.broker.next_report(match=lambda r: r.get("kind") == "started")
        wait_until(lambda: "statement.bin was not saved" in self.desktop.notifications(), 30,
                   what="the notice of the failed download")
        self.assertIn("Download failed", self.desktop.notifications())
        self.assertTrue([l for l in self.shell.stderr_lines()
                         if l.startswith("could not download statement.bin: ")], self.shell.stderr_lines())
        self.assertNotIn("Download saved", self.desktop.notifications())
        self.assert_notes_untouched()

    def test_without_a_downloads_folder_nothing_is_saved(self):
        os.remove(os.path.join(self.downloads, "notes.txt"))
        os.rmdir(self.downloads)
        self.broker.pages["/"] = TOP_PAGE
        before_home = self.home_names()
        self.shell = Shell(self.desktop, server=self.broker.url("/"))
        self.shell.wait_line(lambda l: l.endswith("this machine has no Downloads folder"))
        wait_until(lambda: len([l for l in self.shell.stderr_lines() if "no Downloads folder" in l]) >= 2,
                   20, what="both downloads refused")
        self.assertEqual(self.home_names(), before_home)
        self.assertFalse(os.path.exists(self.downloads))
        with open(os.path.join(self.home, "notes.txt")) as f:
            self.assertEqual(f.read(), "the trader's own notes\n")


if __name__ == "__main__":
    unittest.main()
