"""Downloading and verifying a 64 MiB update package from a local https server: the shell's own
updater (kl-update-download: the same HTTP client, updater and verifier) side by side with the
`curl` command fetching the same file followed by `minisign -V` on it, in interleaved rounds,
printed as ratios with their median and spread:

  time        updater / (curl + minisign -V) of the same round        goal: within 1.10
  memory      updater's peak above its idle memory / package size      goal: within 1.15
  progress    download progress calls vs. duration in tenths + 2       goal: no more

`--before <program>` measures another build of kl-update-download in the same rounds (for a
before-and-after figure on the same machine in the same minutes).

Run under tests/support/with-test-ca.sh (the test authority in the system bundle, in a mount
namespace of its own):
    sh tests/support/with-test-ca.sh python3 bench/update_bench.py build/kl-update-download \\
        --runs 7
"""

import argparse
import base64
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIZE = 64 * 1024 * 1024


def run_timed(argv):
    """Runs a program; answers its wall time, its processor time (user and system) and its own
    peak RSS in KiB."""
    started = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{argv[0]} failed with {os.waitstatus_to_exitcode(status)}")
    return time.monotonic() - started, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def run_updater(tool, url, signature, key):
    proc = subprocess.Popen([tool, url, signature, key], stdout=subprocess.PIPE, text=True)
    out = proc.stdout.read()
    proc.stdout.close()
    _, _, usage = os.wait4(proc.pid, 0)
    result = json.loads(out)
    if not result["ok"]:
        raise RuntimeError("the updater failed: " + result["error"])
    result["cpu"] = usage.ru_utime + usage.ru_stime
    return result


def spread(values, digits=3):
    values = sorted(values)
    return (f"median {statistics.median(values):.{digits}f}, "
            f"{values[0]:.{digits}f} to {values[-1]:.{digits}f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--before", help="another build of kl-update-download, measured beside")
    args = parser.parse_args()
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

        # Warm every path once (page cache, the server's first handshake), then measure.
        subprocess.run(["curl", "-sSf", "-o", f"{work}/warm", url], check=True)
        os.remove(f"{work}/warm")
        run_updater(args.tool, url, signature, key)

        tools = {"updater": args.tool}
        if args.before:
            tools["before"] = args.before
        rounds = []
        for n in range(args.runs):
            row = {}
            fetched = f"{work}/fetched"
            curl_time, curl_cpu, curl_peak = run_timed(["curl", "-sSf", "-o", fetched, url])
            check_time, check_cpu, check_peak = run_timed(
                ["minisign", "-Vq", "-p", f"{work}/key.pub", "-m", fetched, "-x",
                 package + ".minisig"])
            os.remove(fetched)
            row["reference"] = curl_time + check_time
            row["reference_cpu"] = curl_cpu + check_cpu
            row["reference_peak_kib"] = max(curl_peak, check_peak)
            # Alternate which build goes first, so neither always meets the warmer machine.
            order = list(tools.items()) if n % 2 == 0 else list(reversed(tools.items()))
            for name, tool in order:
                result = run_updater(tool, url, signature, key)
                row[name] = result
            rounds.append(row)
            line = f"round {n + 1}: curl + minisign -V {row['reference']:.3f} s"
            for name in tools:
                r = row[name]
                line += (f"; {name} {r['seconds']:.3f} s ({r['seconds'] / row['reference']:.3f}x),"
                         f" {(r['peak_kib'] - r['idle_kib']) * 1024 / SIZE:.3f}x memory")
            print(line, flush=True)

        print(f"package: {SIZE // (1024 * 1024)} MiB over https on 127.0.0.1, {args.runs} rounds")
        print(f"curl + minisign -V: {spread([r['reference'] for r in rounds])} s; processor "
              f"{spread([r['reference_cpu'] for r in rounds])} s; their own peak RSS "
              f"{spread([r['reference_peak_kib'] / 1024 for r in rounds], 1)} MiB")
        for name in tools:
            times = [r[name]["seconds"] for r in rounds]
            ratios = [r[name]["seconds"] / r["reference"] for r in rounds]
            memory = [(r[name]["peak_kib"] - r[name]["idle_kib"]) * 1024 / SIZE for r in rounds]
            over = [r[name]["download_calls"] - (int(r[name]["seconds"] * 10) + 2) for r in rounds]
            time_ok = statistics.median(ratios) <= 1.10
            memory_ok = statistics.median(memory) <= 1.15
            cpu = [r[name]["cpu"] / r["reference_cpu"] for r in rounds]
            print(f"{name}: {spread(times)} s")
            print(f"  processor time ratio:  {spread(cpu)}  (user and system, of the process)")
            print(f"  time ratio:            {spread(ratios)}  (goal <= 1.10: "
                  f"{'met' if time_ok else 'MISSED'})")
            print(f"  memory above idle / package: {spread(memory)}  (goal <= 1.15: "
                  f"{'met' if memory_ok else 'MISSED'})")
            print(f"  progress calls:        {'ok' if max(over) <= 0 else 'OVER'} in every round "
                  f"({max(r[name]['download_calls'] for r in rounds)} at most)")
        return 0
    finally:
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
