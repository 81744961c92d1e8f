"""A small web server for the self-update's tests, over https (or plain http with --plain).

Each request is answered by the route for its path in the routes file, read again for every
request, so a test changes the server's behaviour by rewriting that file. A route:

  status      the status code (200)
  reason      the reason phrase (the registered one)
  headers     extra headers, {"name": "value"}
  body        text, or body_file: a file's bytes
  length      "announce" (default): Content-Length of the body; "omit": none, the connection
              closes after the body; or a text sent as it is
  pieces      send the body in pieces of this many bytes, flushing each (default: all at once)
  repeat      send the body this many times over (a long or, for the client, endless body); a
              client that stops reading ends it
  hang        accept and read the request, then send nothing for this many seconds
  stall_after send this many bytes of the body, then nothing for stall_seconds, then close

Every request is appended to the log file as one JSON line: method, path, headers in order.
The port is printed on standard output once the server listens.
"""

import argparse
import http.server
import json
import socket
import ssl
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--plain", action="store_true")
    args = parser.parse_args()
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def do_GET(self):
            with log_lock, open(args.log, "a") as log:
                log.write(json.dumps({"method": "GET", "path": self.path,
                                      "headers": [[k, v] for k, v in self.headers.items()]}) + "\n")
            try:
                with open(args.routes) as f:
                    routes = json.load(f)
            except (OSError, ValueError):
                routes = {}
            route = routes.get(self.path.split("?")[0])
            if route is None:
                route = {"status": 404, "body": "not here"}
            if "hang" in route:
                time.sleep(float(route["hang"]))
                self.close_connection = True
                return
            body = route.get("body", "").encode()
            if "body_file" in route:
                with open(route["body_file"], "rb") as f:
                    body = f.read()
            status = int(route.get("status", 200))
            if "reason" in route:
                self.send_response_only(status, route["reason"])
                self.send_header("Date", self.date_time_string())
            else:
                self.send_response(status)
            for name, value in route.get("headers", {}).items():
                self.send_header(name, value)
            repeat = int(route.get("repeat", 1))
            length = route.get("length", "announce")
            if length == "announce":
                self.send_header("Content-Length", str(len(body) * repeat))
            elif length == "omit":
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", length)
            self.end_headers()
            if status == 204 or status == 304:
                return
            if "stall_after" in route:
                cut = int(route["stall_after"])
                self.wfile.write(body[:cut])
                self.wfile.flush()
                time.sleep(float(route.get("stall_seconds", 30)))
                self.close_connection = True
                return
            piece = int(route.get("pieces", 0)) or len(body) or 1
            try:
                for _ in range(repeat):
                    for start in range(0, len(body), piece):
                        self.wfile.write(body[start:start + piece])
                        self.wfile.flush()
            except (ConnectionError, ssl.SSLError):
                self.close_connection = True  # the client stopped reading

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True
        address_family = socket.AF_INET

    server = Server(("127.0.0.1", 0), Handler)
    if not args.plain:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
