"""Downloading and verifying a 64 MiB update package from a local https server: the shell's own
updater (kl-update-download: the same HTTP client, updater and verifier) side by side with the
`curl` command fetching the same file followed by `minisign -V` on it. One run each, printed as
ratios:

  time        updater / (curl + minisign -V)                     goal: within 1.10
  memory      updater's peak above its idle memory / package size  goal: within 1.15
  progress    download progress calls vs. duration in tenths + 2   goal: no more

Run under tests/support/with-test-ca.sh (the test authority in the system bundle, in a mount
namespace of its own):
    sh tests/support/with-test-ca.sh python3 bench/update_bench.py build/kl-update-download
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIZE = 64 * 1024 * 1024


def main():
    tool = sys.argv[1]
    tls = os.environ["KL_TEST_TLS"]
    work = tempfile.mkdtemp(prefix="kl-update-bench-")
    server = None
    try:
        package = os.path.join(work, "package.deb")
        with open(package, "wb") as f:
            f.write(os.urandom(SIZE))
        subprocess.run(["minisign", "-G", "-W", "-p", f"{work}/key.pub", "-s", f"{work}/key.sec"],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        subprocess.run(["minisign", "-S", "-s", f"{work}/key.sec", "-m", package],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        signature = base64.b64encode(open(package + ".minisig", "rb").read()).decode()
        key = base64.b64encode(open(f"{work}/key.pub", "rb").read()).decode()
        routes = os.path.join(work, "routes.json")
        with open(routes, "w") as f:
            json.dump({"/pkg": {"body_file": package}}, f)
        server = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE, "tests/support/https_server.py"), "--routes",
             routes, "--log", os.path.join(work, "log"), "--cert", f"{tls}/server.pem", "--key",
             f"{tls}/server.key"], stdout=subprocess.PIPE, text=True)
        url = f"https://127.0.0.1:{server.stdout.readline().strip()}/pkg"

        # Warm both paths once (page cache, the server's first handshake), then measure.
        subprocess.run(["curl", "-sSf", "-o", f"{work}/warm", url], check=True)
        os.remove(f"{work}/warm")

        started = time.monotonic()
        subprocess.run(["curl", "-sSf", "-o", f"{work}/fetched", url], check=True)
        subprocess.run(["minisign", "-Vq", "-p", f"{work}/key.pub", "-m", f"{work}/fetched",
                        "-x", package + ".minisig"], check=True)
        reference = time.monotonic() - started

        out = subprocess.run([tool, url, signature, key], capture_output=True, text=True)
        result = json.loads(out.stdout)
        if not result["ok"]:
            print("the updater failed:", result["error"])
            return 1

        above_idle = (result["peak_kib"] - result["idle_kib"]) * 1024
        allowed_calls = int(result["seconds"] * 10) + 2
        print(f"package: {SIZE // (1024 * 1024)} MiB over https on 127.0.0.1")
        print(f"curl + minisign -V: {reference:.3f} s")
        print(f"updater:            {result['seconds']:.3f} s  ratio {result['seconds'] / reference:.3f}"
              "  (goal <= 1.10)")
        print(f"memory above idle:  {above_idle / 1048576:.1f} MiB  ratio {above_idle / SIZE:.3f}"
              "  (goal <= 1.15)")
        print(f"progress calls:     {result['download_calls']} download + {result['other_calls']}"
              f" verify; allowed {allowed_calls}  {'ok' if result['download_calls'] <= allowed_calls else 'OVER'}")
        return 0
    finally:
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
