"""What a browser keeps for a page across runs and what it tells the page about the user: cookies
that outlive the run stay signed in after a normal quit and after the process is killed, a session
cookie does not, the cookie store is the user's alone; the page's languages follow the locale, so
that Intl works under a locale such as C.UTF-8; a file where the data folder should be still gives
a working window."""

import email.utils
import os
import stat
import subprocess
import time
import unittest

import harness
from harness import REPORT_JS, Broker, Desktop, Shell

SIGN_IN_COOKIES = [
    "max_age=1; Max-Age=86400; Path=/",
    "expires=1; Expires={expires}; Path=/",
    "http_only=1; Max-Age=86400; Path=/; HttpOnly",
    "session=1; Path=/",
]

TERMINAL = REPORT_JS + """<title>Terminal</title><script>
if (location.search === '?script') document.cookie = 'from_script=1; max-age=86400; path=/';
if (location.search === '?later') document.cookie = 'before_kill=1; max-age=86400; path=/';
report({kind: 'loaded', search: location.search, cookie: document.cookie});
</script>"""

LANGUAGES = REPORT_JS + """<title>Languages</title><script>
const out = {kind: 'languages', language: navigator.language, languages: [...navigator.languages]};
try {
  out.number = new Intl.NumberFormat().format(1234.5);
  out.number_locale = new Intl.NumberFormat().resolvedOptions().locale;
  out.date_locale = new Intl.DateTimeFormat().resolvedOptions().locale;
  out.page_language_number = new Intl.NumberFormat(navigator.language).format(1234.5);
} catch (e) {
  out.error = String(e);
}
report(out);
</script>"""


def cookie_names(header):
    return sorted(part.split("=", 1)[0].strip() for part in (header or "").split(";") if "=" in part)


class CookieTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        cls.broker = Broker({"/": TERMINAL})
        cls.cookies_seen = []  # the Cookie header of each request for the page, in order
        handler = cls.broker.server.RequestHandlerClass
        original = handler.do_GET
        expires = email.utils.formatdate(time.time() + 86400, usegmt=True)

        def do_GET(self):
            if self.path.startswith("/?") or self.path == "/":
                cls.cookies_seen.append(self.headers.get("Cookie"))
                if self.path == "/?set":
                    # The server's own cookies come with the page: set them in the headers.
                    original_end = self.end_headers

                    def end_headers():
                        for cookie in SIGN_IN_COOKIES:
                            self.send_header("Set-Cookie", cookie.format(expires=expires))
                        original_end()
                    self.end_headers = end_headers
            return original(self)
        handler.do_GET = do_GET

    @classmethod
    def tearDownClass(cls):
        cls.broker.close()
        cls.desktop.close()

    def run_shell(self, search):
        self.broker.reports.queue.clear()
        shell = Shell(self.desktop, server=self.broker.url("/" + search))
        self.addCleanup(shell.stop)
        report = self.broker.next_report(match=lambda r: r.get("kind") == "loaded")
        return shell, report

    def quit_normally(self, shell):
        wid = harness.window_id(self.desktop, "^Terminal — Kestia Lumetra$")
        subprocess.run(["wmctrl", "-i", "-c", wid], env=self.desktop.env, check=True)
        self.assertEqual(shell.wait_exit(timeout=20), 0)

    def test_cookies_outlive_a_quit_and_a_kill_and_a_session_cookie_does_not(self):
        shell, _ = self.run_shell("?set")
        self.quit_normally(shell)
        shell, report = self.run_shell("?script")
        # The first request of the second run is signed in with every lasting cookie of the first.
        self.assertEqual(cookie_names(self.cookies_seen[-1]), ["expires", "http_only", "max_age"])
        self.assertEqual(cookie_names(report["cookie"]), ["expires", "from_script", "max_age"])
        self.quit_normally(shell)
        shell, _ = self.run_shell("?later")
        self.assertEqual(cookie_names(self.cookies_seen[-1]),
                         ["expires", "from_script", "http_only", "max_age"])
        # Killed (SIGTERM) right after a cookie came: it is kept all the same.
        time.sleep(0.5)
        shell.stop()
        self.assertNotEqual(shell.proc.returncode, 0)
        shell, _ = self.run_shell("")
        self.assertEqual(cookie_names(self.cookies_seen[-1]),
                         ["before_kill", "expires", "from_script", "http_only", "max_age"])
        self.quit_normally(shell)

        store = os.path.join(self.desktop.env["XDG_DATA_HOME"], "com.platform.terminal", "cookies.sqlite")
        mode = stat.S_IMODE(os.stat(store).st_mode)
        self.assertEqual(mode & 0o077, 0, oct(mode))
        # Nothing of the store in the clear for anybody else, the journal included.
        folder = os.path.dirname(store)
        for name in os.listdir(folder):
            if name.startswith("cookies.sqlite"):
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, name)).st_mode) & 0o077, 0, name)


class LanguageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(window_manager=False)
        cls.broker = Broker({"/": LANGUAGES})
        cls.accept_language = []
        handler = cls.broker.server.RequestHandlerClass
        original = handler.do_GET

        def do_GET(self):
            if self.path == "/":
                cls.accept_language.append(self.headers.get("Accept-Language"))
            return original(self)
        handler.do_GET = do_GET

    @classmethod
    def tearDownClass(cls):
        cls.broker.close()
        cls.desktop.close()

    def languages_under(self, variables):
        env = {name: "" for name in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG")}
        env.update(variables)
        self.broker.reports.queue.clear()
        shell = Shell(self.desktop, server=self.broker.url("/"), extra_env=env)
        try:
            return self.broker.next_report(match=lambda r: r.get("kind") == "languages")
        finally:
            shell.stop()

    def test_the_page_speaks_the_users_locale_and_intl_works(self):
        cases = [
            ({"LANG": "C.UTF-8"}, "en-US", ["en-US"], "1,234.5"),
            ({"LANG": "de_DE.UTF-8"}, "de-DE", ["de-DE"], "1.234,5"),
            ({"LANGUAGE": "fr:de", "LANG": "C.UTF-8"}, "fr", ["fr", "de"], "1\u202f234,5"),
            # Thousands of entries: the first eight distinct tags, a header of a few dozen bytes.
            ({"LANGUAGE": ":".join(["fr", "de"] + [chr(97 + i % 26) + chr(97 + i // 26 % 26) + "_DE"
                                                   for i in range(3000)]), "LANG": "C.UTF-8"},
             "fr", ["fr", "de", "aa-DE", "ba-DE", "ca-DE", "da-DE", "ea-DE", "fa-DE"], "1\u202f234,5"),
        ]
        for variables, language, languages, number in cases:
            with self.subTest(variables=variables):
                report = self.languages_under(variables)
                self.assertNotIn("error", report)
                self.assertEqual(report["language"], language)
                # The engine shows a page the first language alone (as every browser built on it
                # does); the server is told all of them, in order.
                self.assertEqual(report["languages"], languages[:1])
                told = [part.split(";")[0].strip() for part in self.accept_language[-1].split(",")]
                self.assertEqual(told, languages)
                self.assertEqual(report["number"], number)
                self.assertEqual(report["page_language_number"], number)
                self.assertEqual(report["number_locale"], language)
                self.assertEqual(report["date_locale"], language)


class PrivateFoldersTest(unittest.TestCase):
    def test_what_the_shell_and_the_engine_keep_is_the_users_alone(self):
        """Folders an earlier copy (or the umask) left open to every user are closed at start, and
        the files the shell writes there are the user's alone."""
        desktop = Desktop()
        self.addCleanup(desktop.close)
        broker = Broker({"/": TERMINAL})
        self.addCleanup(broker.close)
        data = os.path.join(desktop.env["XDG_DATA_HOME"], "com.platform.terminal")
        cache = os.path.join(desktop.env["XDG_CACHE_HOME"], "com.platform.terminal")
        for folder in (data, cache):
            os.makedirs(folder)
            os.chmod(folder, 0o755)
        shell = Shell(desktop, server=broker.url("/?script"))
        self.addCleanup(shell.stop)
        broker.next_report(match=lambda r: r.get("kind") == "loaded")
        # The page finished loading in the main window: its server is remembered.
        remembered = os.path.join(data, "access.url")
        harness.wait_until(lambda: os.path.exists(remembered), 10, what="access.url")
        wid = harness.window_id(desktop, "^Terminal — Kestia Lumetra$")
        subprocess.run(["wmctrl", "-i", "-c", wid], env=desktop.env, check=True)
        self.assertEqual(shell.wait_exit(timeout=20), 0)

        def mode(path):
            return oct(stat.S_IMODE(os.stat(path).st_mode))
        self.assertEqual([mode(data), mode(cache)], ["0o700", "0o700"])
        for name in ("access.url", ".window-state.json"):
            self.assertEqual(mode(os.path.join(data, name)), "0o600", name)
        # Whatever the engine wrote into them (local storage, its cache) is behind the folders.
        self.assertTrue(os.listdir(cache), "the engine kept nothing in its cache folder")


class UnusableDataFolderTest(unittest.TestCase):
    def test_a_file_at_the_data_folder_still_gives_the_terminal(self):
        desktop = Desktop(window_manager=False)
        self.addCleanup(desktop.close)
        broker = Broker({"/": TERMINAL})
        self.addCleanup(broker.close)
        data = os.path.join(desktop.env["XDG_DATA_HOME"], "com.platform.terminal")
        os.makedirs(os.path.dirname(data), exist_ok=True)
        with open(data, "w") as f:
            f.write("not a folder")
        shell = Shell(desktop, server=broker.url("/?script"))
        self.addCleanup(shell.stop)
        report = broker.next_report(match=lambda r: r.get("kind") == "loaded")
        self.assertEqual(report["cookie"], "from_script=1")
        lines = [l for l in shell.stderr_lines() if l.startswith("the web profile is kept for this run only: ")]
        self.assertEqual(len(lines), 1, shell.stderr_lines())
        self.assertIn(data, lines[0])
        self.assertIsNone(shell.proc.poll())


if __name__ == "__main__":
    unittest.main()
