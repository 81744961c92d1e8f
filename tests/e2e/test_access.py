"""Trusted servers end to end, with the test program that carries a key made for the tests: a
signed list handed over by the page makes two more servers on 127.0.0.1 trusted, survives a
restart, and is ignored once damaged; access_points from the second server's page; the trader's
last server opens first at the next start although another answers faster; lists replaced one
after another leave the compiled rules of the last alone in the cache."""

import base64
import json
import os
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import REPORT_JS, Broker, Desktop, Shell, wait_until

TESTKEY_SHELL = os.environ.get("KL_TESTKEY_SHELL", "")
TEST_KEY = os.environ.get("KL_TEST_KEY", "")  # the secret half of the program's update key

# The configured server's page hands over the list it is given, then reports, then opens the
# next page when it is asked to. Every page reports what access_points answers it.
TERMINAL = REPORT_JS + """
<title>Terminal</title>
<script>
(async () => {
  const hand = HAND;
  if (hand) {
    const kept = await call('remember_access_points', hand);
    await report({kind: 'remembered', result: kept});
  }
  await report({kind: 'points', origin: location.origin, result: await call('access_points')});
  // The test says where to go next, when it is ready for it (bounded: about 20 s).
  for (let i = 0; i < 200; i++) {
    const next = await (await fetch('/next')).text();
    if (next) { location.href = next; return; }
    await new Promise((done) => setTimeout(done, 100));
  }
})();
</script>
"""


# Hands a list over and, in the same moment, goes to a server of that list (not waiting for the
# answer); after the last hop it reports where it arrived.
HOP = REPORT_JS + """<title>Hop</title><script>
const hop = Number(new URLSearchParams(location.search).get('hop') || 0);
if (hop < HOPS) {
  call('remember_access_points', HAND);
  location.href = NEXT + '?hop=' + (hop + 1);
} else {
  report({kind: 'arrived', origin: location.origin, hop});
}
</script>"""


def sign(text):
    """The signature text as the page hands it over: base64 of the minisign signature file."""
    with tempfile.TemporaryDirectory() as folder:
        message = os.path.join(folder, "list.json")
        with open(message, "wb") as f:
            f.write(text.encode())
        subprocess.run(["minisign", "-S", "-s", TEST_KEY, "-m", message, "-x", message + ".minisig"],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        with open(message + ".minisig", "rb") as f:
            return base64.b64encode(f.read()).decode()


def listen_drops():
    """The system's count of connection attempts dropped because a listening queue was full."""
    with open("/proc/net/netstat") as f:
        lines = f.read().split("\n")
    for names, values in zip(lines, lines[1:]):
        if names.startswith("TcpExt:") and values.startswith("TcpExt:"):
            table = dict(zip(names.split()[1:], values.split()[1:]))
            return int(table["ListenDrops"])
    return 0


class SlowAnswer:
    """Holds a broker's listening socket with its queue full, so that a connection attempt is
    dropped and the client tries again about a second later; lets the queue free after the first
    dropped attempt, then serves the broker again."""

    def __init__(self, broker):
        self.broker = broker
        broker.server.shutdown()  # the socket stays open and listening, but nothing accepts
        self.sock = broker.server.socket
        self.sock.listen(0)
        self.filler = socket.create_connection(("127.0.0.1", broker.port))
        self.dropped = threading.Event()
        self.thread = threading.Thread(target=self._free_after_first_drop, daemon=True)
        self.before = listen_drops()
        self.thread.start()

    def _free_after_first_drop(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and listen_drops() == self.before:
            time.sleep(0.005)
        if listen_drops() != self.before:
            self.dropped.set()
        held, _ = self.sock.accept()
        held.close()
        self.filler.close()
        self.sock.listen(16)
        self.broker.thread = threading.Thread(target=self.broker.server.serve_forever, daemon=True)
        self.broker.thread.start()


@unittest.skipUnless(TESTKEY_SHELL and TEST_KEY, "the test program with the test key is not built")
class AccessTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.data = os.path.join(self.desktop.env["XDG_DATA_HOME"], "com.platform.terminal")
        self.a, self.b, self.c = (Broker({"/": "", "/next": ""}) for _ in range(3))
        for broker in (self.a, self.b, self.c):
            self.addCleanup(broker.close)

    def page(self, broker, hand=None, next_address=""):
        broker.pages["/"] = TERMINAL.replace("HAND", json.dumps(hand))
        broker.pages["/next"] = (next_address, {"Content-Type": "text/plain", "Access-Control-Allow-Origin": "*"})

    def start(self):
        shell = Shell(self.desktop, server=self.a.url("/"), argv=[TESTKEY_SHELL])
        self.addCleanup(shell.stop)
        return shell

    def points(self, broker):
        report = broker.next_report(match=lambda r: r.get("kind") == "points")
        self.assertTrue(report["result"]["ok"], report)
        return report["result"]["value"]["points"]

    def test_signed_list_trusted_kept_remembered_and_ignored_once_damaged(self):
        listed = json.dumps({"points": [
            {"name": "Second", "url": self.b.url("/"), "region": "EU"},
            {"name": "Third", "url": self.c.url("/")}]}, indent=1)
        signature = sign(listed)
        # The configured server's page hands the list over, then the main window goes to the
        # second server, whose page may call commands now.
        self.page(self.a, hand={"list": listed, "signature": signature})
        self.page(self.b)
        self.b.pages["/desk"] = self.b.pages["/"]
        shell = self.start()
        self.assertEqual(self.a.next_report(match=lambda r: r.get("kind") == "remembered")["result"],
                         {"ok": True, "value": 3})
        shell.wait_line(lambda l: l == "access servers: 3 trusted")
        with open(os.path.join(self.data, "access-points.json")) as f:
            self.assertEqual(f.read(), listed)
        with open(os.path.join(self.data, "access-points.json.sig")) as f:
            self.assertEqual(f.read(), signature)

        # The third server stops; then the main window opens the second server's page, which
        # measures.
        self.c.close()
        self.page(self.a, next_address=self.b.url("/desk"))
        points = self.points(self.b)
        self.assertEqual([(p["name"], p["url"], p["region"], p["here"]) for p in points], [
            ("127.0.0.1", self.a.origin, None, False),
            ("Second", self.b.origin, "EU", True),
            ("Third", self.c.origin, None, False)])
        self.assertEqual([list(p) for p in points], [["name", "url", "region", "latency_ms", "here"]] * 3)
        self.assertIsInstance(points[0]["latency_ms"], int)
        self.assertIsInstance(points[1]["latency_ms"], int)
        self.assertIsNone(points[2]["latency_ms"])
        # The main window's page on the second server made it the remembered one.
        wait_until(lambda: os.path.exists(os.path.join(self.data, "access.url")), 10, what="access.url")
        with open(os.path.join(self.data, "access.url")) as f:
            self.assertEqual(f.read(), self.b.url("/"))
        shell.stop()

        # The next start: the list verifies again, and the remembered second server opens first,
        # although the configured one answers about a second sooner.
        self.page(self.a)
        self.page(self.b)
        slow = SlowAnswer(self.b)
        shell = self.start()
        line = shell.wait_line(lambda l: l.startswith("opens "), timeout=30)
        self.assertTrue(slow.dropped.is_set(), "the second server's first connection was not held back")
        self.assertEqual(line, f"opens {self.b.url('/')} of 3 trusted")
        self.assertEqual([p["here"] for p in self.points(self.b)], [False, True, False])
        self.assertFalse(any("not used" in l for l in shell.stderr_lines()), shell.stderr_lines())
        shell.stop()

        # A damaged list is not used at the next start: the configured server alone is trusted,
        # and its page still works.
        with open(os.path.join(self.data, "access-points.json"), "a") as f:
            f.write(" ")
        while not self.a.reports.empty():  # what the first run's page reported
            self.a.reports.get()
        shell = self.start()
        line = shell.wait_line(lambda l: l.startswith("the access points kept here are not used: "))
        self.assertTrue(line.startswith("the access points kept here are not used: the signature does not match: "),
                        line)
        shell.wait_line(lambda l: l == f"opens {self.a.url('/')} of 1 trusted")
        self.assertEqual([(p["url"], p["here"]) for p in self.points(self.a)], [(self.a.origin, True)])
        # The files are left as they were.
        with open(os.path.join(self.data, "access-points.json")) as f:
            self.assertEqual(f.read(), listed + " ")

    def test_a_server_of_a_list_opens_when_the_page_goes_there_as_it_hands_the_list_over(self):
        # Each hop replaces the list, so the engine compiles new origin rules while the main
        # window is already on its way to a server of the new list: the first server's page
        # hands over [second] and goes there, the second's hands over [third] and goes there, the
        # third's [second], and so on. Every hop must arrive.
        hops = 24
        only = {broker: json.dumps({"points": [{"name": "Next", "url": broker.url("/")}]})
                for broker in (self.b, self.c)}
        for here, there in ((self.a, self.b), (self.b, self.c), (self.c, self.b)):
            hand = {"list": only[there], "signature": sign(only[there])}
            here.pages["/"] = (HOP.replace("HOPS", str(hops)).replace("HAND", json.dumps(hand))
                               .replace("NEXT", json.dumps(there.url("/"))))
        shell = self.start()
        arrived = self.c.next_report(timeout=30, match=lambda r: r.get("kind") == "arrived")
        self.assertEqual(arrived, {"kind": "arrived", "origin": self.c.origin, "hop": hops})
        again = [l for l in shell.stderr_lines() if "loads again with the new list" in l]
        print(f"\n{len(again)} of {hops} hops were stopped by the rules being replaced and loaded again")
        # The compiled rules of every replaced list leave the cache; the engine has nothing to say
        # about how they were removed.
        rules = os.path.join(self.desktop.env["XDG_CACHE_HOME"], "com.platform.terminal", "content-rules")
        try:
            wait_until(lambda: len(os.listdir(rules)) == 1, 10, what="one compiled list")
        except AssertionError:
            self.fail(f"the cache holds {sorted(os.listdir(rules))}")
        self.assertEqual([l for l in shell.stderr_lines() if "CRITICAL" in l], [])

    def test_a_list_signed_with_another_key_is_refused_and_nothing_is_kept(self):
        listed = json.dumps({"points": [{"name": "Second", "url": self.b.url("/")}]})
        with tempfile.TemporaryDirectory() as folder:
            other = os.path.join(folder, "other.key")
            subprocess.run(["minisign", "-G", "-W", "-p", other + ".pub", "-s", other], check=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            message = os.path.join(folder, "list.json")
            with open(message, "w") as f:
                f.write(listed)
            subprocess.run(["minisign", "-S", "-s", other, "-m", message], check=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            with open(message + ".minisig", "rb") as f:
                signature = base64.b64encode(f.read()).decode()
        self.page(self.a, hand={"list": listed, "signature": signature})
        shell = self.start()
        result = self.a.next_report(match=lambda r: r.get("kind") == "remembered")["result"]
        self.assertFalse(result["ok"])
        self.assertTrue(result["error"].startswith("the signature does not match: "), result)
        self.assertEqual(len(self.points(self.a)), 1)
        self.assertFalse(os.path.exists(os.path.join(self.data, "access-points.json")))
        self.assertFalse(any(l.startswith("access servers:") for l in shell.stderr_lines()))

    def test_a_list_too_large_or_a_kept_file_that_is_no_file_is_not_read(self):
        # A list signed as it is, but longer than any list of 32 points needs: refused on its
        # size, and nothing is kept.
        listed = json.dumps({"points": [{"name": "Second", "url": self.b.url("/")}]}) + " " * (1 << 20)
        self.page(self.a, hand={"list": listed, "signature": sign(listed)})
        shell = self.start()
        result = self.a.next_report(timeout=30, match=lambda r: r.get("kind") == "remembered")["result"]
        self.assertEqual(result, {"ok": False, "error": "the list is larger than 65536 bytes"})
        self.assertFalse(os.path.exists(os.path.join(self.data, "access-points.json")))
        shell.stop()

        # A FIFO where the kept list should be, nobody writing it: the shell starts all the same,
        # says why the kept list is not used, and trusts the configured server alone.
        small = json.dumps({"points": [{"name": "Second", "url": self.b.url("/")}]})
        os.makedirs(self.data, exist_ok=True)
        os.mkfifo(os.path.join(self.data, "access-points.json"))
        with open(os.path.join(self.data, "access-points.json.sig"), "w") as f:
            f.write(sign(small))
        self.page(self.a)
        while not self.a.reports.empty():  # what the first run's page reported
            self.a.reports.get()
        shell = self.start()
        shell.wait_line(lambda l: l == "the access points kept here are not used: "
                                       "access-points.json is not a regular file", timeout=30)
        self.assertEqual([p["url"] for p in self.points(self.a)], [self.a.origin])


if __name__ == "__main__":
    unittest.main()
