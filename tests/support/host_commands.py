"""Runs shell commands on the host for test programs under Wine.

The tests check the shell against independent tools (the minisign command, dpkg-deb, Python's
zipfile), which are Linux programs. Wine starts a Linux program from a Windows one, but gives it
no process handle to wait on and no exit status, so a test under Wine asks this server instead:
one connection per command, on 127.0.0.1 only.

  request  one line of JSON: {"token": the run's token, "command": a shell command}
  reply    one line of JSON: {"status": the exit status (-1 when it ran out of time),
                              "output": its standard output and error, at most 4000 characters}

Commands run with `sh -c`, standard input empty, for at most 60 seconds each. The token (the
first argument) is given to the test programs in KL_HOST_COMMANDS_TOKEN; a request without it is
closed unanswered. The port is printed on standard output once the server listens.
"""

import json
import socketserver
import subprocess
import sys


def main():
    token = sys.argv[1]

    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            try:
                request = json.loads(self.rfile.readline(1 << 20))
            except ValueError:
                return
            if not isinstance(request, dict) or request.get("token") != token:
                return
            try:
                ran = subprocess.run(["sh", "-c", str(request.get("command", ""))],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, timeout=60)
                reply = {"status": ran.returncode,
                         "output": ran.stdout.decode(errors="replace")[-4000:]}
            except subprocess.TimeoutExpired:
                reply = {"status": -1, "output": "ran out of time (60 s)"}
            self.wfile.write((json.dumps(reply) + "\n").encode())

    class Server(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
