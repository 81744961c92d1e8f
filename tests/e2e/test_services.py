"""The page services from a broker page in the real shell: statement exports into the user's
folders, saved credentials in a real Secret Service (and without one, and behind an unlock prompt
that stays up), and notices to a notification daemon."""

import json
import os
import subprocess
import time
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
        # The policy before anything of the statement.
        self.assertTrue(html.startswith(b'<meta http-equiv="Content-Security-Policy"'), html[:80])
        self.assertEqual(html[151:173], b'<HTML><HEAD lang="en">')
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


    def test_earlier_statements_folder_that_links_elsewhere_moves_nothing(self):
        ssh = os.path.join(self.home, ".ssh")
        os.makedirs(os.path.join(ssh, "sub"))
        for name, text in (("id_ed25519", "private key"), (os.path.join("sub", "config"), "Host x")):
            with open(os.path.join(ssh, name), "w") as f:
                f.write(text)
        os.makedirs(os.path.join(self.home, "Documents", "Lumetra"))
        os.symlink(ssh, os.path.join(self.home, "Documents", "Lumetra", "Statements"))
        _, r = self.run_page(save_page("{name: 'new.csv', content: ''}"))
        self.assertEqual(r, {"ok": True, "value": os.path.join(self.statements, "new.csv")})
        self.assertEqual(os.listdir(self.statements), ["new.csv"])
        self.assertEqual(sorted(os.listdir(ssh)), ["id_ed25519", "sub"])
        self.assertEqual(os.listdir(os.path.join(ssh, "sub")), ["config"])
        with open(os.path.join(ssh, "id_ed25519")) as f:
            self.assertEqual(f.read(), "private key")

    def test_refused_name_quotes_del_and_c1_controls(self):
        _, r = self.run_page(save_page("{name: 'a\\u007f\\u0085\\u00a0.pdf', content: ''}"))
        self.assertEqual(r, {"ok": False,
                             "error": '"a\\u007f\\u0085\u00a0.pdf" is not a statement export\'s name'})


NOTICE = REPORT_JS + """
<title>Notices</title>
<script>
call('show_notice', {title: '<b>Fill</b> & co', body: '<b>10</b> at 1 < 2 &amp; done'})
  .then(r => report({kind: 'notice', r}));
</script>
"""


class NoticesTest(unittest.TestCase):
    def test_body_shows_as_sent_and_the_notice_names_the_application(self):
        desktop = Desktop(notifications=True)
        self.addCleanup(desktop.close)
        broker = Broker({"/": NOTICE})
        self.addCleanup(broker.close)
        shell = Shell(desktop, server=broker.url("/"))
        self.addCleanup(shell.stop)
        r = broker.next_report(timeout=60, match=lambda x: x.get("kind") == "notice")["r"]
        self.assertEqual(r, {"ok": True, "value": None})
        calls = harness.wait_until(lambda: (lambda out: out if "Kestia Lumetra" in out else None)(
            desktop.notifications()), 10, what="the notice at the daemon")
        self.assertIn("<'<b>Fill</b> & co'>, <'&lt;b&gt;10&lt;/b&gt; at 1 &lt; 2 &amp;amp; done'>", calls)
        self.assertIn("<{'desktop-entry': <'com.platform.terminal'>}>", calls)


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


PROMPTED = REPORT_JS + """
<title>Prompted</title>
<script>
document.addEventListener('keydown', e => report({kind: 'key', key: e.key}));
(async () => {
  const pending = call('load_credentials', {});
  report({kind: 'asked'});
  // The window thread keeps answering other calls while the store waits for the user.
  for (let i = 0; i < 5; i++) {
    const r = await call('is_fullscreen', {});
    report({kind: 'tick', i, r});
    await new Promise(done => setTimeout(done, 300));
  }
  report({kind: 'loaded', r: await pending});
})();
</script>
"""


class LockedKeyringTest(unittest.TestCase):
    """A locked keyring whose unlock prompt stays up (a prompter that shows it and never answers)."""

    def test_window_keeps_answering_while_the_unlock_prompt_is_up(self):
        desktop = Desktop(keyring=True)
        self.addCleanup(desktop.close)
        gdbus = lambda *args: subprocess.run(["gdbus", "call", "--session", *args], env=desktop.env,
                                             capture_output=True, text=True, check=True).stdout
        gdbus("--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets", "--method",
              "org.freedesktop.Secret.Service.Lock", "['/org/freedesktop/secrets/collection/login']")
        prompter = desktop._spawn(["/usr/bin/python3", "-m", "dbusmock", "--session",
                                   "org.gnome.keyring.SystemPrompter", "/org/gnome/keyring/Prompter",
                                   "org.gnome.keyring.internal.Prompter"])
        subprocess.run(["gdbus", "wait", "--session", "--timeout", "10", "org.gnome.keyring.SystemPrompter"],
                       env=desktop.env, check=True)
        prompter_call = ["--dest", "org.gnome.keyring.SystemPrompter", "--object-path",
                         "/org/gnome/keyring/Prompter", "--method"]
        gdbus(*prompter_call, "org.freedesktop.DBus.Mock.AddMethods", "org.gnome.keyring.internal.Prompter",
              "[('BeginPrompting', 'o', '', ''), ('PerformPrompt', 'ossa{sv}s', '', ''), "
              "('StopPrompting', 'o', '', '')]")

        broker = Broker({"/": PROMPTED})
        self.addCleanup(broker.close)
        shell = Shell(desktop, server=broker.url("/"))
        self.addCleanup(shell.stop)
        kinds = lambda kind: (lambda x: x.get("kind") == kind)
        broker.next_report(timeout=60, match=kinds("asked"))
        harness.wait_until(lambda: "BeginPrompting" in gdbus(*prompter_call, "org.freedesktop.DBus.Mock.GetCalls"),
                           20, what="the unlock prompt")
        for i in range(5):
            tick = broker.next_report(timeout=20, match=kinds("tick"))
            self.assertEqual(tick, {"kind": "tick", "i": i, "r": {"ok": True, "value": False}})
        # Keys reach the page through the window thread too.
        wid = harness.window_id(desktop, "^Prompted — Kestia Lumetra$")
        desktop.xdotool("windowactivate", "--sync", wid, check=False)
        geometry = harness.window_geometry(desktop, wid)
        desktop.xdotool("mousemove", str(geometry["X"] + geometry["WIDTH"] // 2),
                        str(geometry["Y"] + geometry["HEIGHT"] // 2))
        desktop.xdotool("key", "--clearmodifiers", "k")
        self.assertEqual(broker.next_report(timeout=20, match=kinds("key")), {"kind": "key", "key": "k"})
        # The prompt is still up: the command has not answered.
        self.assertTrue(broker.reports.empty())
        self.assertIsNone(prompter.poll())

        # The prompt goes away unanswered: the page hears the locked keyring, as it always has.
        prompter.terminate()
        prompter.wait(timeout=10)
        loaded = broker.next_report(timeout=30, match=kinds("loaded"))
        self.assertEqual(loaded["r"], {"ok": False, "error":
                                       "Couldn't access platform secure storage: the default keyring is locked"})


if __name__ == "__main__":
    unittest.main()
