"""The self-update in the real shell: a broker on https://127.0.0.1 (its test authority trusted
through the system bundle in this test's own mount namespace: run under
tests/support/with-test-ca.sh), the test link of the program that carries the test update key,
the update window found by its title, keys through xdotool, and a stand-in for `pkexec` first on
PATH that records what it is given. The real `pkexec` is never run."""

import base64
import http.server
import json
import os
import queue
import shutil
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import REPORT_JS, Desktop, Shell, wait_until

SHELL = os.environ.get("KL_TESTKEY_SHELL", "")
TLS = os.environ.get("KL_TEST_TLS", "")
KEY = os.environ.get("KL_TEST_KEY", "")  # the secret half of the program's update key
OUT = os.environ.get("KL_E2E_OUT", tempfile.gettempdir())

# The broker's page: it calls check_for_update whenever the test says so, and reports.
BROKER_PAGE = REPORT_JS + """
<title>Broker terminal</title>
<script>
(async () => {
  report({kind: 'loaded'});
  for (;;) {
    const order = await (await fetch('/order')).text();
    if (order === 'check') report({kind: 'checked', result: await call('check_for_update', {})});
  }
})();
</script>
"""

UPDATE_TITLE = "Kestia Lumetra.*Update$"


class HttpsBroker:
    """The broker's https server: pages and files by path, the manifest's replies in order, a
    queue of orders for the page, and the requests seen. With secure=False it speaks plain http."""

    def __init__(self, secure=True):
        self.routes = {"/": ("text/html; charset=utf-8", BROKER_PAGE.encode(), None)}
        self.manifests = queue.Queue()  # (status, body, delay) for each manifest request
        self.orders = queue.Queue()
        self.reports = queue.Queue()
        self.seen = []
        broker = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, status, content_type, body, pieces=None):
                self.send_response(status)
                if content_type:
                    self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                if status == 204:
                    return
                if pieces is None:
                    self.wfile.write(body)
                    return
                size, pause = pieces
                for start in range(0, len(body), size):
                    self.wfile.write(body[start:start + size])
                    self.wfile.flush()
                    time.sleep(pause)

            def do_GET(self):
                broker.seen.append((self.path, dict(self.headers.items())))
                if self.path == "/order":
                    try:
                        order = broker.orders.get(timeout=20)
                    except queue.Empty:
                        order = "none"
                    return self.reply(200, "text/plain", order.encode())
                if self.path == "/desktop/latest.json":
                    try:
                        status, body, delay = broker.manifests.get_nowait()
                    except queue.Empty:
                        status, body, delay = 204, b"", 0
                    time.sleep(delay)
                    return self.reply(status, "application/json", body)
                route = broker.routes.get(self.path)
                if route is None:
                    return self.reply(404, "text/plain", b"not here")
                content_type, body, pieces = route
                self.reply(200, content_type, body, pieces)

            def do_POST(self):
                data = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                broker.reports.put(json.loads(data))
                self.send_response(204)
                self.end_headers()

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # a page that went away with its shell leaves its long poll unanswered

        self.server = Server(("127.0.0.1", 0), Handler)
        if secure:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(TLS, "server.pem"),
                                    os.path.join(TLS, "server.key"))
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        scheme = "https" if secure else "http"
        self.origin = f"{scheme}://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def next_report(self, kind, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {kind} report from the page in time")
            try:
                report = self.reports.get(timeout=left)
            except queue.Empty:
                raise AssertionError(f"no {kind} report from the page in time")
            if report.get("kind") == kind:
                return report

    def manifest_requests(self):
        return [path for path, _ in self.seen if path == "/desktop/latest.json"]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def make_deb(folder, size, version="0.1.21"):
    """A real Debian package whose content does not compress, so its download takes a while."""
    root = os.path.join(folder, "root")
    os.makedirs(os.path.join(root, "DEBIAN"))
    os.makedirs(os.path.join(root, "usr", "share", "kl-update-test"))
    with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
        f.write(f"Package: kl-update-test\nVersion: {version}\nArchitecture: all\n"
                "Maintainer: Test <test@example.invalid>\nDescription: update test package\n")
    with open(os.path.join(root, "usr", "share", "kl-update-test", "payload"), "wb") as f:
        f.write(os.urandom(size))
    deb = os.path.join(folder, "package.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", root, deb], check=True,
                   stdout=subprocess.DEVNULL)
    with open(deb, "rb") as f:
        return f.read()


def sign(data, key, folder):
    """The manifest's signature: base64 of the minisign signature file (prehashed)."""
    message = os.path.join(folder, "signed")
    with open(message, "wb") as f:
        f.write(data)
    subprocess.run(["minisign", "-S", "-s", key, "-m", message, "-x", message + ".minisig"],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    with open(message + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


def manifest(origin, signature, version="0.1.21"):
    return json.dumps({
        "version": version,
        "notes": "- Faster charts\n- Fixed the order ticket\nThanks for trading with us.",
        "pub_date": "2026-03-05T10:00:00+01:00",
        "platforms": {"linux-x86_64": {"url": origin + "/pkg", "signature": signature}},
    }).encode()


@unittest.skipUnless(SHELL and KEY and TLS, "needs the test-key link, its key and with-test-ca.sh")
class UpdateTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kl-e2e-update-")
        self.desktop = Desktop()
        self.broker = HttpsBroker()
        # The installed program: a copy of the test link, replaced by the stand-in installer as a
        # real installation replaces /usr/bin/kestia-lumetra.
        self.program = os.path.join(self.work, "bin", "kestia-lumetra")
        os.makedirs(os.path.dirname(self.program))
        shutil.copy(SHELL, self.program)
        self.installer_log = os.path.join(self.work, "pkexec-args.json")
        self.installed = os.path.join(self.work, "pkexec-got.deb")
        self.started = os.path.join(self.work, "started.txt")
        stand_in = os.path.join(self.work, "stand-in")
        os.makedirs(stand_in)
        with open(os.path.join(stand_in, "pkexec"), "w") as f:
            f.write(f"""#!/bin/sh
# Stand-in for pkexec: records its arguments, keeps the package it was given, and "installs"
# a new program in place of the old one.
/usr/bin/python3 - "{self.installer_log}" "$@" <<'EOF'
import json, sys
json.dump(sys.argv[2:], open(sys.argv[1], "w"))
EOF
cp "$3" "{self.installed}"
cat >"{self.program}.new" <<'EOF'
#!/bin/sh
printf '%s\\n' "$@" >"{self.started}"
EOF
chmod +x "{self.program}.new"
mv "{self.program}.new" "{self.program}"
exit "${{KL_STAND_IN_STATUS:-0}}"
""")
        os.chmod(os.path.join(stand_in, "pkexec"), 0o755)
        self.env = {
            "PATH": stand_in + os.pathsep + os.environ.get("PATH", ""),
            "TMPDIR": self.work,
        }
        self.arguments = ["--from-test", "two words", ""]
        self.shell = None

    def tearDown(self):
        if self.shell:
            self.shell.stop()
        self.broker.close()
        self.desktop.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def start_shell(self):
        self.shell = Shell(self.desktop, server=self.broker.origin + "/", extra_env=self.env,
                           argv=[self.program, *self.arguments])
        self.broker.next_report("loaded")
        # The start-up check has asked (and heard 204) before the page asks by hand.
        wait_until(lambda: self.broker.manifest_requests(), 20, what="the start-up check")
        self.shell.wait_line(lambda l: l == "update check: this is the newest version the broker "
                             "has published")

    def ask_by_hand(self):
        self.broker.orders.put("check")
        checked = self.broker.next_report("checked")
        self.assertEqual(checked["result"], {"ok": True, "value": None})
        try:
            return harness.window_id(self.desktop, UPDATE_TITLE)
        except AssertionError:
            print("\n".join(self.shell.stderr_lines()))
            print(self.desktop.xdotool("search", "--name", ".", check=False).stdout)
            raise

    def shot(self, wid, name):
        os.makedirs(OUT, exist_ok=True)
        subprocess.run(["import", "-window", wid, os.path.join(OUT, f"update-{name}.png")],
                       env=self.desktop.env, check=True)

    def press(self, wid, key):
        self.desktop.xdotool("windowactivate", "--sync", wid, check=False)
        self.desktop.xdotool("key", key)

    def test_an_offered_update_is_downloaded_verified_installed_and_the_program_starts_again(self):
        package = make_deb(self.work, 3 * 1024 * 1024)
        self.broker.routes["/pkg"] = ("application/vnd.debian.binary-package", package,
                                      (128 * 1024, 0.08))
        # What an earlier attempt left: removed at this start.
        left = os.path.join(self.work, "Kestia Lumetra-0.1.19-updater-Ab3dE9")
        os.makedirs(left)
        with open(os.path.join(left, "Kestia Lumetra-0.1.19-installer.deb"), "wb") as f:
            f.write(b"\0" * 1024 * 1024)
        self.start_shell()
        wait_until(lambda: not os.path.exists(left), 20, what="the earlier attempt's folder to go")
        origin = self.broker.origin
        # The manual check's reply comes late enough to see the window checking.
        self.broker.manifests.put((200, manifest(origin, sign(package, KEY, self.work)), 2.5))
        wid = self.ask_by_hand()
        self.shell.wait_line(lambda l: l == f"update check: asked for by hand, from {origin}/")
        self.shell.wait_line(lambda l: l == "update: the window opened (checking, 0.1.20)")
        time.sleep(0.8)
        self.shot(wid, "checking")
        # The page has sized its window to the checking state's sheet, well below 470.
        geometry = harness.window_geometry(self.desktop, wid)
        self.assertEqual(geometry["WIDTH"], 520)
        self.assertLess(geometry["HEIGHT"], 300)
        self.shell.wait_line(lambda l: l == "update check: version 0.1.21 is available")
        time.sleep(1.0)
        self.shot(wid, "offer")

        self.press(wid, "Return")  # "Update now" holds the focus
        self.shell.wait_line(lambda l: l == "update: installing version 0.1.21")
        time.sleep(1.2)
        self.shot(wid, "working")

        status = self.shell.wait_exit(timeout=60)
        self.assertEqual(status, 0)
        lines = self.shell.stderr_lines()
        self.assertIn("update: the installer has started; the terminal closes", lines)
        self.assertFalse([l for l in lines if l.startswith("update: ") and "installing" not in l
                          and "opened" not in l and "installer has started" not in l], lines)

        # The package installer got the downloaded file through polkit, byte for byte.
        args = wait_until(lambda: os.path.exists(self.installer_log) and
                          json.load(open(self.installer_log)), 30, what="the stand-in's record")
        self.assertEqual(args[:2], ["apt-get", "install"])
        self.assertEqual(len(args), 3)
        self.assertTrue(os.path.basename(os.path.dirname(args[2])).startswith(
            "Kestia Lumetra-0.1.21-updater-"))
        self.assertEqual(os.path.basename(args[2]), "Kestia Lumetra-0.1.21-installer.deb")
        with open(self.installed, "rb") as f:
            self.assertEqual(f.read(), package)
        # Then the new program started with the shell's own arguments.
        started = wait_until(lambda: os.path.exists(self.started) and open(self.started).read(),
                             30, what="the new program")
        self.assertEqual(started.split("\n")[:-1], self.arguments)
        # The package and its folder went once the installer was done with them.
        self.assertFalse([n for n in os.listdir(self.work) if "-updater-" in n])
        # The download asked for bytes, with the update component's User-Agent.
        downloads = [headers for path, headers in self.broker.seen if path == "/pkg"]
        self.assertEqual(len(downloads), 1)
        self.assertEqual(downloads[0]["Accept"], "application/octet-stream")
        self.assertEqual(downloads[0]["User-Agent"], "kestia-lumetra-updater/0.1.20")

    def test_a_package_signed_with_another_key_is_refused_and_the_shell_runs_on(self):
        package = make_deb(self.work, 256 * 1024)
        self.broker.routes["/pkg"] = ("application/vnd.debian.binary-package", package, None)
        other = os.path.join(self.work, "other")
        os.makedirs(other)
        subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(other, "pub"), "-s",
                        os.path.join(other, "key")], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL)
        self.start_shell()
        self.broker.manifests.put((200, manifest(self.broker.origin,
                                                 sign(package, os.path.join(other, "key"), other)),
                                   0))
        wid = self.ask_by_hand()
        self.shell.wait_line(lambda l: l == "update check: version 0.1.21 is available")
        time.sleep(1.0)
        self.press(wid, "Return")
        failure = self.shell.wait_line(lambda l: l.startswith("update: the signature does not match"))
        self.assertIn("key", failure)
        time.sleep(1.0)
        self.shot(wid, "failed")
        self.assertIsNone(self.shell.proc.poll())
        self.assertFalse(os.path.exists(self.installer_log))
        self.assertFalse([n for n in os.listdir(self.work) if "-updater-" in n])
        # The page shows the failed state: its focused button is "Try again", which installs anew.
        self.press(wid, "Return")
        wait_until(lambda: self.shell.stderr_lines().count("update: installing version 0.1.21") == 2,
                   20, what="a second attempt")
        self.assertIsNone(self.shell.proc.poll())

    def test_an_earlier_signed_package_offered_as_newer_never_reaches_the_installer(self):
        """A validly signed package of 0.1.19 under a manifest that claims 9.9.9: announced and
        verified, then refused by its own version before the package installer is started."""
        package = make_deb(self.work, 256 * 1024, version="0.1.19")
        self.broker.routes["/pkg"] = ("application/vnd.debian.binary-package", package, None)
        self.start_shell()
        self.broker.manifests.put((200, manifest(self.broker.origin,
                                                 sign(package, KEY, self.work), "9.9.9"), 0))
        wid = self.ask_by_hand()
        self.shell.wait_line(lambda l: l == "update check: version 9.9.9 is available")
        time.sleep(1.0)
        self.press(wid, "Return")
        self.shell.wait_line(lambda l: l == "update: the package carries version 0.1.19, not "
                             "version 9.9.9 as offered")
        time.sleep(1.0)
        self.shot(wid, "earlier-package")
        self.assertIsNone(self.shell.proc.poll())
        self.assertFalse(os.path.exists(self.installer_log))
        self.assertFalse([n for n in os.listdir(self.work) if "-updater-" in n])
        self.assertEqual(len([p for p, _ in self.broker.seen if p == "/pkg"]), 1)

    def test_a_package_offered_from_elsewhere_is_not_fetched_and_stays_on_offer(self):
        """A correctly signed package whose manifest gives an http address, then one on another
        https origin: neither server is asked anything, and "Try again" offers the same update."""
        package = make_deb(self.work, 64 * 1024)
        signature = sign(package, KEY, self.work)
        plain = HttpsBroker(secure=False)
        other = HttpsBroker()
        try:
            for server in (plain, other):
                server.routes["/pkg"] = ("application/vnd.debian.binary-package", package, None)
            self.start_shell()
            cases = [
                (plain, "update: the download address must use https: "),
                (other, "update: the download address is on none of the broker's servers: "),
            ]
            for server, failure in cases:
                with self.subTest(server.origin):
                    self.broker.manifests.put((200, manifest(server.origin, signature), 0))
                    found = self.shell.stderr_lines().count(
                        "update check: version 0.1.21 is available")
                    wid = self.ask_by_hand()
                    wait_until(lambda: self.shell.stderr_lines().count(
                        "update check: version 0.1.21 is available") == found + 1, 20,
                        what="the offer")
                    time.sleep(1.0)
                    expected = failure + server.origin + "/pkg"
                    for attempt in (1, 2):  # "Update now", then "Try again"
                        self.press(wid, "Return")
                        wait_until(lambda: self.shell.stderr_lines().count(expected) == attempt,
                                   20, what=f"refusal {attempt}")
                    self.shot(wid, "elsewhere")
                    self.press(wid, "Escape")
                    wait_until(lambda: not self.desktop.xdotool(
                        "search", "--onlyvisible", "--name", UPDATE_TITLE,
                        check=False).stdout.strip(), 20, what="the update window to close")
                    self.assertEqual(server.seen, [])
            lines = self.shell.stderr_lines()
            self.assertEqual(lines.count("update: installing version 0.1.21"), 4)
            self.assertIsNone(self.shell.proc.poll())
            self.assertEqual([p for p, _ in self.broker.seen if p == "/pkg"], [])
            self.assertFalse(os.path.exists(self.installer_log))
            self.assertFalse([n for n in os.listdir(self.work) if "-updater-" in n])
        finally:
            plain.close()
            other.close()

    def test_current_and_unreachable_states(self):
        self.start_shell()
        self.broker.manifests.put((204, b"", 0))
        wid = self.ask_by_hand()
        newest = "update check: this is the newest version the broker has published"
        wait_until(lambda: self.shell.stderr_lines().count(newest) == 2, 20,
                   what="the manual check's answer")
        time.sleep(1.0)
        self.shot(wid, "current")
        self.press(wid, "Escape")
        wait_until(lambda: not self.desktop.xdotool("search", "--onlyvisible", "--name",
                                                     UPDATE_TITLE, check=False).stdout.strip(),
                   20, what="the update window to close")
        self.broker.manifests.put((404, b"{}", 0))
        wid = self.ask_by_hand()
        self.shell.wait_line(lambda l: l == "update check: Could not fetch a valid release JSON "
                             "from the remote")
        time.sleep(1.0)
        self.shot(wid, "unreachable")
        self.assertIsNone(self.shell.proc.poll())


if __name__ == "__main__":
    unittest.main()
