#!/usr/bin/env python3
"""The whole round trip of a 16 MiB statement export: from the page's call of save_export to its
answer, in the real shell under Xvfb. Prints the median of several saves of each kind.

    python3 bench/export_roundtrip.py [--shell build/kestia-lumetra] [--runs 5]
"""
import argparse
import os
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402
from harness import REPORT_JS, Broker, Desktop, Shell  # noqa: E402

PAGE = REPORT_JS + """<script>
(async () => {
  const size = 16 * 1024 * 1024;
  const csv = 'x'.repeat(size);
  const html = '<html><head><title>s</title></head><body>' + 'x'.repeat(size - 60) + '</body></html>';
  const zip = 'PK\\x03\\x04' + 'x'.repeat(Math.floor(size * 3 / 4) - 8);
  const xlsx = btoa(zip);
  const kinds = {csv: {name: 'big.csv', content: csv}, html: {name: 'big.html', content: html},
                 workbook: {name: 'big.xlsx', content: xlsx, encoding: 'base64'}};
  const out = {};
  for (const [kind, args] of Object.entries(kinds)) {
    out[kind] = [];
    for (let i = 0; i < RUNS; i++) {
      const started = performance.now();
      await window.__SHELL__.invoke('save_export', Object.assign({open: false}, args));
      out[kind].push(performance.now() - started);
    }
  }
  report({kind: 'roundtrip', out});
})();
</script>"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", default=os.path.join(ROOT, "build", "kestia-lumetra"))
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    harness.SHELL = args.shell
    desktop = Desktop()
    broker = Broker({"/": PAGE.replace("RUNS", str(args.runs))})
    try:
        for name in ("Documents", "Downloads"):
            os.makedirs(os.path.join(desktop.home, name))
        shell = Shell(desktop, server=broker.url("/"))
        try:
            out = broker.next_report(timeout=300, match=lambda r: r.get("kind") == "roundtrip")["out"]
        finally:
            shell.stop()
        print(f"save_export round trip from the page, 16 MiB content, median of {args.runs}:")
        for kind, times in out.items():
            print(f"  {kind:9s} {statistics.median(times):7.1f} ms  (all: {', '.join(f'{t:.0f}' for t in times)})")
    finally:
        broker.close()
        desktop.close()


if __name__ == "__main__":
    main()
