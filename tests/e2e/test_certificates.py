"""A broker's server whose certificate cannot be trusted, in the real shell: the unreachable page
saying that the server could not prove who it is, the certificate in one line on standard error,
no way past it, and the terminal opening by itself once the certificate is mended. The test
authority is trusted through the system bundle in the test's own mount namespace (run under
tests/support/with-test-ca.sh); the other certificates are made here with openssl."""

import http.server
import json
import os
import queue
import re
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import REPORT_JS, Desktop, Shell, wait_until

TLS = os.environ.get("KL_TEST_TLS", "")
OUT = os.environ.get("KL_E2E_OUT", tempfile.gettempdir())

TERMINAL = REPORT_JS + "<title>Terminal</title><script>report({kind: 'loaded'});</script>"



def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_certificate(folder, name, names, start, end):
    """A server certificate for `names` (subjectAltName entries) signed by the test authority,
    valid from `start` to `end` (openssl's YYYYMMDDHHMMSSZ): its certificate and key files."""
    key, request = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".csr")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key,
            "-out", request)
    database = os.path.join(folder, name + "-index.txt")
    open(database, "w").close()
    config = os.path.join(folder, name + ".cnf")
    with open(config, "w") as f:
        f.write(f"""[ca]
default_ca = test
[test]
database = {database}
new_certs_dir = {folder}
serial = {os.path.join(folder, name + ".serial")}
default_md = sha256
policy = anything
copy_extensions = none
x509_extensions = server
[anything]
commonName = supplied
[server]
subjectAltName = {names}
""")
    with open(os.path.join(folder, name + ".serial"), "w") as f:
        f.write("1000\n")
    certificate = os.path.join(folder, name + ".pem")
    openssl("ca", "-batch", "-notext", "-config", config, "-cert", os.path.join(TLS, "test-ca.pem"),
            "-keyfile", os.path.join(TLS, "test-ca.key"), "-startdate", start, "-enddate", end,
            "-in", request, "-out", certificate)
    return certificate, key


class Broker:
    """The broker's https server on 127.0.0.1, its certificate replaceable while it runs (a new
    handshake takes the new one); pages report to /report."""

    def __init__(self, certificate, key):
        self.reports = queue.Queue()
        broker = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                body = TERMINAL.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                data = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                broker.reports.put(json.loads(data))
                self.send_response(204)
                self.end_headers()

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # a handshake the shell refused

        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(certificate, key)
        self.server = Server(("127.0.0.1", 0), Handler)
        self.server.socket = self.context.wrap_socket(self.server.socket, server_side=True,
                                                      do_handshake_on_connect=False)
        self.origin = f"https://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def mend(self, certificate, key):
        self.context.load_cert_chain(certificate, key)

    def next_report(self, timeout):
        try:
            return self.reports.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no report from the page in time")

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@unittest.skipUnless(TLS, "needs with-test-ca.sh")
class CertificateTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.folder = tempfile.mkdtemp(prefix="kl-e2e-certificates-")
        self.trusted = (os.path.join(TLS, "server.pem"), os.path.join(TLS, "server.key"))

    def start(self, certificate):
        broker = Broker(*certificate)
        self.addCleanup(broker.close)
        shell = Shell(self.desktop, server=broker.origin + "/")
        self.addCleanup(shell.stop)
        return broker, shell

    def certificate_lines(self, shell):
        return [l for l in shell.stderr_lines() if "could not prove who it is" in l]

    def test_an_unknown_authority_gets_the_page_saying_so_until_the_certificate_is_mended(self):
        stranger = (os.path.join(TLS, "stranger.pem"), os.path.join(TLS, "stranger.key"))
        broker, shell = self.start(stranger)
        address = broker.origin + "/"
        line = shell.wait_line(lambda l: "could not prove who it is" in l)
        self.assertRegex(line, "^" + re.escape(
            f'{address} could not prove who it is (issued by an unknown authority): its '
            'certificate names "CN=127.0.0.1", issued by "CN=Test authority stranger", valid from ')
            + r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ until \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
            + re.escape("; showing the unreachable page") + "$")
        # The shell's own page, not the engine's error page and not the broker's.
        wid = harness.window_id(self.desktop, "^Kestia Lumetra$")
        shot = os.path.join(OUT, "certificate-unknown-authority.png")
        os.makedirs(OUT, exist_ok=True)
        wait_until(lambda: self.desktop.screenshot(shot) or harness.red_pixels(shot) > 0, 10,
                   what="the shell's page on screen")
        # The watch tries the server again every few seconds; the same certificate is told once
        # and the page stays as it is.
        time.sleep(12)
        self.assertEqual(len(self.certificate_lines(shell)), 1, shell.stderr_lines())
        self.assertTrue(self.reports_empty(broker))

        broker.mend(*self.trusted)
        self.assertEqual(broker.next_report(timeout=15), {"kind": "loaded"})
        harness.window_id(self.desktop, "^Terminal — Kestia Lumetra$")
        del wid

    def reports_empty(self, broker):
        return broker.reports.empty()

    def test_each_problem_is_named(self):
        now = time.gmtime()
        year = now.tm_year
        cases = [
            ("expired", "DNS:localhost,IP:127.0.0.1", f"{year - 2}0101000000Z",
             f"{year - 1}0101000000Z", "expired"),
            ("other-name", "DNS:elsewhere.example", f"{year - 1}0101000000Z",
             f"{year + 1}0101000000Z", "issued for another name"),
        ]
        for name, names, start, end, words in cases:
            with self.subTest(name):
                certificate = make_certificate(self.folder, name, names, start, end)
                broker, shell = self.start(certificate)
                line = shell.wait_line(lambda l: "could not prove who it is" in l)
                self.assertIn(f"{broker.origin}/ could not prove who it is ({words}): its "
                              'certificate names "CN=127.0.0.1", issued by "CN=Test authority test"',
                              line)
                if name == "expired":
                    self.assertIn(f"valid from {year - 2}-01-01T00:00:00Z until "
                                  f"{year - 1}-01-01T00:00:00Z", line)
                shell.stop()
                self.assertTrue(broker.reports.empty())
                broker.close()


if __name__ == "__main__":
    unittest.main()
