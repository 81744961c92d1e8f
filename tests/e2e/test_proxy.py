"""Behind a proxy: the shell runs in a network namespace of the test's own where the broker cannot be
reached directly, only through an HTTP proxy whose listening socket is the one thing inside. With
the proxy set in the environment the terminal opens; without it, the unreachable page shows."""

import ctypes
import os
import select
import socket
import subprocess
import threading
import time
import unittest

import harness
from harness import REPORT_JS, Broker, Desktop, Shell

TERMINAL = REPORT_JS + "<title>Terminal</title><script>report({kind: 'loaded', server: window.__SERVER__});</script>"
CLONE_NEWNET = 0x40000000


def in_new_network_namespace(work):
    """Runs `work()` on a thread that has a network namespace of its own with only loopback up;
    sockets it makes and processes it starts live there. Returns what `work` returned."""
    result = {}

    def run():
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            if libc.unshare(CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
            subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
            result["value"] = work()
        except BaseException as error:  # handed to the caller's thread
            result["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


class ConnectProxy:
    """An HTTP proxy: CONNECT tunnels, and requests in absolute form forwarded one per connection.
    It listens on a socket it is given and reaches servers from the namespace it runs in."""

    def __init__(self, listener, tunnel_delay=0.0):
        self.listener = listener
        self.requests = []
        self.request_times = []  # time.monotonic() as each request's head was read
        self.tunnel_delay = tunnel_delay  # seconds before a tunnel is said to be established
        self.stopped = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def address(self):
        host, port = self.listener.getsockname()
        return f"http://{host}:{port}"

    def _serve(self):
        self.listener.settimeout(0.2)
        while not self.stopped:
            try:
                client, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self._handle, args=(client,), daemon=True).start()

    def _handle(self, client):
        try:
            client.settimeout(10)
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 65536:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            head, _, rest = head.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, target, version = lines[0].split(" ", 2)
            self.request_times.append(time.monotonic())
            self.requests.append(f"{method} {target}")
            if method == "CONNECT":
                host, port = target.rsplit(":", 1)
                try:
                    upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=3)
                except OSError:
                    client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                    return
                time.sleep(self.tunnel_delay)
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                if rest:
                    upstream.sendall(rest)
            else:
                # http://host:port/path → /path, to the host, closed after one answer.
                without_scheme = target.split("://", 1)[1]
                authority, _, path = without_scheme.partition("/")
                host, _, port = authority.rpartition(":")
                upstream = socket.create_connection((host.strip("[]"), int(port or 80)), timeout=3)
                kept = [l for l in lines[1:] if not l.lower().startswith(("connection:", "proxy-connection:",
                                                                          "keep-alive:"))]
                upstream.sendall(f"{method} /{path} {version}\r\n".encode("latin-1") +
                                 "\r\n".join(kept + ["Connection: close"]).encode("latin-1") +
                                 b"\r\n\r\n" + rest)
            self._pipe(client, upstream)
        except OSError:
            pass
        finally:
            client.close()

    def _pipe(self, a, b):
        a.settimeout(None)
        b.settimeout(None)
        try:
            while not self.stopped:
                ready, _, _ = select.select([a, b], [], [], 0.5)
                for sock in ready:
                    data = sock.recv(65536)
                    if not data:
                        return
                    (b if sock is a else a).sendall(data)
        finally:
            b.close()

    def close(self):
        self.stopped = True
        self.thread.join(timeout=5)
        self.listener.close()


class ProxyTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.broker = Broker({"/": TERMINAL})  # in the test's own namespace: the machine's loopback
        self.addCleanup(self.broker.close)
        self.server = self.broker.url("/")

    def start_inside(self, extra_env):
        """A proxy listening inside a new network namespace and the shell started there."""
        def work():
            direct = socket.socket()
            direct.settimeout(3)
            reached = direct.connect_ex(("127.0.0.1", self.broker.port))
            direct.close()
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(16)
            env = dict(extra_env)
            for name, value in list(env.items()):
                env[name] = value.replace("PROXY", "http://127.0.0.1:%d" % listener.getsockname()[1])
            shell = Shell(self.desktop, server=self.server, extra_env=env)
            return reached, listener, shell
        reached, listener, shell = in_new_network_namespace(work)
        proxy = ConnectProxy(listener)
        self.addCleanup(proxy.close)
        self.addCleanup(shell.stop)
        # From inside, the broker's address is nobody's: the direct path fails.
        self.assertNotEqual(reached, 0)
        return proxy, shell

    def test_the_terminal_opens_through_the_proxy(self):
        proxy, shell = self.start_inside({"http_proxy": "PROXY", "https_proxy": "PROXY", "no_proxy": ""})
        shell.wait_line(lambda l: l == f"opens {self.server} of 1 trusted", timeout=15)
        report = self.broker.next_report(timeout=30, match=lambda r: r.get("kind") == "loaded")
        self.assertEqual(report["server"], self.server)
        harness.window_id(self.desktop, "^Terminal — Kestia Lumetra$")
        # The check went as a tunnel; the page came through the same proxy.
        self.assertEqual(proxy.requests[0], f"CONNECT 127.0.0.1:{self.broker.port}")
        self.assertTrue(any(r.startswith("GET http://127.0.0.1:%d/" % self.broker.port) or
                            r.startswith("CONNECT") for r in proxy.requests[1:]), proxy.requests)

    def test_without_the_proxy_setting_the_unreachable_page_shows(self):
        proxy, shell = self.start_inside({"http_proxy": "", "https_proxy": "", "no_proxy": ""})
        launched = time.monotonic()
        shell.wait_line(lambda l: l == f"opens {self.server} of 1 trusted", timeout=15)
        harness.window_id(self.desktop, "^Kestia Lumetra$")
        time.sleep(2)
        self.assertEqual(proxy.requests, [])
        self.assertTrue(self.broker.reports.empty())
        self.assertEqual(self.broker.requests, [])
        self.assertLess(time.monotonic() - launched, 30)


if __name__ == "__main__":
    unittest.main()
