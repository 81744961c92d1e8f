#!/usr/bin/env python3
"""The cost of one large call through the page bridge: a 16 MiB CSV statement export from the
broker's page, in the real shell under Xvfb. For each run: the growth of the shell process's peak
memory during the call (VmHWM, reset just before it through /proc/<pid>/clear_refs, less the resident memory before the
first call) against the content's size, and the time its window thread spent on the processor during the call
(/proc/<pid>/task/<pid>/schedstat) against the export work itself (write and flush, measured by
build/exports_bench on the same machine in the same run). Medians, side by side with the targets.

    python3 bench/bridge_cost.py [--shell build/kestia-lumetra] [--runs 5] [--pieces] [--before SHELL]

--pieces also measures, in the same run, a copy of the shell that finds no web-process extension
and so sends long texts in pieces; --before another program (an earlier build).
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402
from harness import REPORT_JS, Broker, Desktop, Shell  # noqa: E402

MIB = 1024 * 1024

# A statement as a broker writes one: dated rows with quoted fields and line breaks, which the
# page's JSON escapes ("\n", "\"") and the shell decodes. Before each call the page says it is
# ready and waits for the bench to take its "before" readings.
PAGE = REPORT_JS + """<title>cost</title><script>
(async () => {
  const row = (i) => '2024-01-' + String(1 + i % 28).padStart(2, '0') + ';"EUR/USD";1.0' +
      String(10000 + i % 90000) + ';' + (i % 5000) + '\\n';
  let csv = '';
  for (let i = 0; csv.length < SIZE - 64; i++) csv += row(i);
  csv = csv.slice(0, SIZE);
  for (let run = 0; run < RUNS; run++) {
    await fetch('/report', {method: 'POST', body: JSON.stringify({kind: 'ready', run})});
    await new Promise((resolve) => setTimeout(resolve, 1500));
    const started = performance.now();
    let answer;
    try { answer = await window.__SHELL__.invoke('save_export', {name: 'big.csv', content: csv, open: false}); }
    catch (e) { answer = 'failed: ' + e; }
    await report({kind: 'done', run, ms: performance.now() - started, answer, size: csv.length});
  }
})();
</script>"""


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for {pid}")


def window_thread_ns(pid):
    # The main thread of the shell is its window thread; schedstat's first field is its time on
    # the processor in nanoseconds.
    with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def export_work_ms(runs):
    bench = os.path.join(ROOT, "build", "exports_bench")
    with tempfile.TemporaryDirectory() as folder:
        out = subprocess.run([bench, str(runs), folder], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if line.strip().lower().startswith("csv"):
            numbers = re.findall(r"([0-9.]+) ms", line)
            if numbers:
                return float(numbers[0]), line.strip()
    raise RuntimeError("exports_bench printed no CSV line:\n" + out)


def measure(shell_binary, runs, size):
    """Peak memory growth / content, window-thread milliseconds and round trips of `runs` calls."""
    harness.SHELL = shell_binary
    desktop = Desktop()
    broker = Broker({"/": PAGE.replace("SIZE", str(size)).replace("RUNS", str(runs))})
    growth, busy, trips = [], [], []
    try:
        for name in ("Documents", "Downloads"):
            os.makedirs(os.path.join(desktop.home, name))
        shell = Shell(desktop, server=broker.url("/"))
        pid = shell.proc.pid
        try:
            for run in range(runs):
                broker.next_report(timeout=120, match=lambda r: r.get("kind") == "ready" and r["run"] == run)
                with open(f"/proc/{pid}/clear_refs", "w") as f:
                    f.write("5")  # the peak starts again from what is resident now
                rss_before = status_kib(pid, "VmRSS")
                if run == 0:
                    baseline = rss_before
                cpu_before = window_thread_ns(pid)
                done = broker.next_report(timeout=120, match=lambda r: r.get("kind") == "done" and r["run"] == run)
                cpu_after = window_thread_ns(pid)
                peak = status_kib(pid, "VmHWM")
                if not str(done["answer"]).endswith(".csv"):
                    raise RuntimeError(f"the export failed: {done['answer']}")
                # Against the memory before the first call: freed blocks the C library keeps are
                # reused by later calls, and count as theirs.
                growth.append((peak - baseline) * 1024 / done["size"])
                busy.append((cpu_after - cpu_before) / 1e6)
                trips.append(done["ms"])
            pieces = any("in pieces" in line for line in shell.stderr_lines())
        except AssertionError:
            print("the shell said:\n" + "\n".join(shell.stderr_lines()), file=sys.stderr)
            raise
        finally:
            shell.stop()
    finally:
        broker.close()
        desktop.close()
    return growth, busy, trips, pieces


def report(title, results, work, line, runs):
    growth, busy, trips, pieces = results
    print(f"{title}: 16 MiB CSV save_export through the bridge, medians of {runs} runs"
          f" ({'no extension found: in pieces' if pieces else 'extension found'})")
    print(f"  round trip from the page's call to its answer   {statistics.median(trips):8.1f} ms")
    print(f"  window thread on the processor during the call {statistics.median(busy):8.1f} ms"
          f"   (all: {', '.join(f'{b:.0f}' for b in busy)})")
    print(f"  export work alone (exports_bench: {line})")
    print(f"  peak memory growth of the shell process        {statistics.median(growth):8.2f}x the content"
          f"   (all: {', '.join(f'{g:.2f}' for g in growth)})")
    print(f"{'':2}{'':48}{'measured':>10} {'target':>8}")
    print(f"  {'peak memory / content':48}{statistics.median(growth):9.2f}x {2.2:7.2f}x")
    print(f"  {'window thread busy / export work':48}{statistics.median(busy) / work:9.2f}x {2.0:7.2f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", default=os.path.join(ROOT, "build", "kestia-lumetra"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--before", metavar="SHELL",
                        help="also measure this program in the same run, e.g. an earlier build")
    parser.add_argument("--pieces", action="store_true",
                        help="also measure a copy of the shell without its web-process extension, "
                             "which sends long texts in pieces")
    args = parser.parse_args()
    size = 16 * MIB
    measured = [("this shell", measure(args.shell, args.runs, size))]
    with tempfile.TemporaryDirectory() as folder:
        if args.pieces:
            # A copy in a folder of its own finds no extension beside it.
            alone = os.path.join(folder, os.path.basename(args.shell))
            shutil.copy2(args.shell, alone)
            measured.append(("without the extension", measure(alone, args.runs, size)))
        if args.before:
            measured.append(("before", measure(args.before, args.runs, size)))
    work, line = export_work_ms(args.runs)
    for title, results in measured:
        report(title, results, work, line, args.runs)


if __name__ == "__main__":
    main()
