"""The page services from a broker page in the real shell: statement exports into the user's
folders, and saved credentials in a real Secret Service (and without one)."""

import json
import os
import subprocess
import unittest

import harness
from harness import REPORT_JS, Broker, Desktop, Shell

EXPORTS = REPORT_JS + """
<title>Exports</title>
<script>
(async () => {
  const r = {};
  const save = (args) => call('save_export', Object.assign({open: false}, args));
  r.slash = await save({name: 'Statement 2024/01.csv', content: 'a;b\\n'});
  r.bare = await save({name: '.csv', content: ''});
  r.long = await save({name: 'x'.repeat(117) + '.csv', content: ''});
  r.ok120 = await save({name: 'x'.repeat(116) + '.csv', content: ''});
  r.first = await save({name: 'a.csv', content: ''});
  r.second = await save({name: 'a.csv', content: '\\ufeffkept'});
  r.third = await save({name: 'a.csv', content: ''});
  r.html = await save({name: 'Report.html', content: '<HTML><HEAD lang="en"><title>t</title></HEAD><body>x</body></HTML>'});
  r.xlsx = await save({name: 'Report.XLSX', content: btoa('PK\\x03\\x04rest'), encoding: 'base64'});
  r.xlsxCaps = await save({name: 'Report.XLSX', content: btoa('PK\\x03\\x04'), encoding: 'BASE64'});
  r.exact = await save({name: 'big.csv', content: 'x'.repeat(16 * 1024 * 1024)});
  r.over = await save({name: 'report.pdf', content: 'x'.repeat(16 * 1024 * 1024 + 1)});
  report({kind: 'exports', r});
})();
</script>
"""

CREDENTIALS = REPORT_JS + """
<title>Sign-in</title>
<script>
(async () => {
  const r = {};
  r.save = await call('save_credentials', {login: ' 12345 ', password: 'CANARY-pw-7731'});
  r.saveOther = await call('save_credentials', {login: '67890', password: 'second'});
  r.loadLast = await call('load_credentials', {});
  r.loadFirst = await call('load_credentials', {login: '12345'});
  r.forget = await call('forget_credentials', {login: '67890'});
  r.afterForget = await call('load_credentials', {});
  r.stillFirst = await call('load_credentials', {login: '12345'});
  report({kind: 'credentials', r});
})();
</script>
"""


def save_page(args):
    """A broker page that saves one export with these arguments and reports the outcome."""
    return REPORT_JS + f"""<script>call('save_export', Object.assign({{open: false}}, {args}))
        .then(r => report({{kind: 'saved', r}}));</script>"""


class ExportsTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.home = self.desktop.home
        for name in ("Documents", "Downloads"):  # as a desktop account has them
            os.makedirs(os.path.join(self.home, name))
        self.statements = os.path.join(self.home, "Documents", "Kestia Lumetra", "Statements")

    def run_page(self, page, kind="saved", argv=None):
        broker = Broker({"/": page})
        self.addCleanup(broker.close)
        shell = Shell(self.desktop, server=broker.url("/"), argv=argv)
        self.addCleanup(shell.stop)
        return shell, broker.next_report(timeout=120, match=lambda x: x.get("kind") == kind)["r"]

    def test_exports_from_the_page(self):
        _, r = self.run_page(EXPORTS, kind="exports")
        path = lambda name: os.path.join(self.statements, name)
        self.assertEqual(r["slash"], {"ok": True, "value": path("Statement202401.csv")})
        self.assertEqual(r["bare"], {"ok": False, "error": '".csv" is not a statement export\'s name'})
        self.assertFalse(r["long"]["ok"])
        self.assertTrue(r["ok120"]["ok"], r["ok120"])
        self.assertEqual([r["first"]["value"], r["second"]["value"], r["third"]["value"]],
                         [path("a.csv"), path("a (2).csv"), path("a (3).csv")])
        with open(path("a.csv"), "rb") as f:
            self.assertEqual(f.read(), b"\xef\xbb\xbf")
        with open(path("a (2).csv"), "rb") as f:
            self.assertEqual(f.read(), b"\xef\xbb\xbfkept")
        with open(path("Report.html"), "rb") as f:
            html = f.read()
        self.assertTrue(html.startswith(b'<HTML><HEAD lang="en"><meta http-equiv="Content-Security-Policy"'), html[:80])
        self.assertEqual(r["xlsx"], {"ok": True, "value": path("Report.XLSX")})
        self.assertEqual(r["xlsxCaps"], {"ok": False, "error": "Report.XLSX cannot be sent that way"})
        self.assertTrue(r["exact"]["ok"], r["exact"])
        self.assertEqual(os.path.getsize(path("big.csv")), 16 * 1024 * 1024 + 3)
        self.assertEqual(r["over"], {"ok": False, "error": "the export is larger than this application saves"})

    def test_documents_unwritable_falls_back_to_downloads(self):
        with open(os.path.dirname(self.statements), "w") as f:
            f.write("a file where the folder would go\n")
        shell, r = self.run_page(save_page("{name: 'a.csv', content: 'x'}"))
        self.assertEqual(r, {"ok": True, "value": os.path.join(self.home, "Downloads", "a.csv")})
        shell.wait_line(lambda l: l.startswith("could not save a.csv in "), timeout=10)

    def test_full_disk_leaves_no_truncated_file(self):
        os.makedirs(self.statements)
        # The shell runs in a mount namespace of its own where the Statements folder is a 1 MiB
        # disk; its view of the files is read through /proc while it runs.
        if subprocess.run(["unshare", "-m", "true"]).returncode != 0:
            self.skipTest("no mount namespace can be made here")
        wrapper = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                   f'mount -t tmpfs -o size=1m tmpfs "{self.statements}" && exec "{harness.SHELL}"']
        shell, r = self.run_page(save_page("{name: 'big.csv', content: 'x'.repeat(3 * 1024 * 1024)}"),
                                 argv=wrapper)
        self.assertEqual(r, {"ok": True, "value": os.path.join(self.home, "Downloads", "big.csv")})
        self.assertEqual(os.listdir(f"/proc/{shell.proc.pid}/root{self.statements}"), [])
        shell.wait_line(lambda l: l.startswith("could not save big.csv in "), timeout=10)

    def test_earlier_statements_move_in_beside_the_current_ones(self):
        earlier = os.path.join(self.home, "Documents", "Lumetra", "Statements")
        for folder, text in ((earlier, "earlier"), (self.statements, "current")):
            os.makedirs(folder)
            with open(os.path.join(folder, "x.csv"), "w") as f:
                f.write(text)
        _, r = self.run_page(save_page("{name: 'new.csv', content: ''}"))
        self.assertTrue(r["ok"], r)
        self.assertEqual(sorted(os.listdir(self.statements)), ["new.csv", "x (2).csv", "x.csv"])
        with open(os.path.join(self.statements, "x (2).csv")) as f:
            self.assertEqual(f.read(), "earlier")
        self.assertFalse(os.path.exists(os.path.join(self.home, "Documents", "Lumetra")))


class CredentialsTest(unittest.TestCase):
    def run_credentials_page(self, keyring):
        desktop = Desktop(keyring=keyring)
        self.addCleanup(desktop.close)
        broker = Broker({"/": CREDENTIALS})
        self.addCleanup(broker.close)
        shell = Shell(desktop, server=broker.url("/"))
        self.addCleanup(shell.stop)
        report = broker.next_report(timeout=60, match=lambda x: x.get("kind") == "credentials")
        return desktop, shell, report["r"]

    def test_saved_loaded_forgotten_in_the_secret_service(self):
        desktop, shell, r = self.run_credentials_page(keyring=True)
        self.assertEqual(r["save"], {"ok": True, "value": None})
        self.assertEqual(r["loadLast"], {"ok": True, "value": {"login": "67890", "password": "second"}})
        self.assertEqual(r["loadFirst"], {"ok": True, "value": {"login": " 12345 ", "password": "CANARY-pw-7731"}})
        self.assertEqual(r["forget"], {"ok": True, "value": None})
        self.assertEqual(r["afterForget"], {"ok": True, "value": None})
        self.assertEqual(r["stillFirst"]["value"]["password"], "CANARY-pw-7731")
        shell.stop()
        self.assertFalse(any("CANARY" in l for l in shell.stderr_lines()))
        for root, _, files in os.walk(os.path.join(desktop.env["XDG_DATA_HOME"], "com.platform.terminal")):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    self.assertNotIn(b"CANARY", f.read())

    def test_without_a_secret_service_each_command_says_so(self):
        _, _, r = self.run_credentials_page(keyring=False)
        for key in ("save", "loadLast", "forget"):
            self.assertFalse(r[key]["ok"], key)
            self.assertTrue(r[key]["error"].startswith("Couldn't access platform secure storage: "), r[key])


if __name__ == "__main__":
    unittest.main()
