#!/usr/bin/env python3
"""The demo broker: serves the demo terminal on 127.0.0.1 and notes when the page has loaded.

    python3 server.py [--port N] [--loaded-file PATH]
"""
import argparse
import http.server
import os
import sys

SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "site")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=8765)
    parser.add_argument("--loaded-file", default="")
    options = parser.parse_args()

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=SITE, **kwargs)

        def log_message(self, *args):
            pass

        def end_headers(self):
            self.send_header("Cache-Control", "no-store")
            super().end_headers()

        def do_POST(self):
            # The demo page says when it has loaded, so the run command knows when to look.
            length = int(self.headers.get("Content-Length", "0"))
            self.rfile.read(length)
            if self.path == "/loaded" and options.loaded_file:
                with open(options.loaded_file, "w") as marker:
                    marker.write("loaded\n")
            self.send_response(204)
            self.end_headers()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", options.port), Handler)
    print(f"demo broker on http://127.0.0.1:{server.server_address[1]}/", file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
