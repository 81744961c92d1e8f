#!/usr/bin/env python3
"""Writes the URL conformance inputs, one file each, as seeds for url_fuzz.

Usage: python3 fuzz/url_seeds.py OUT_DIR
"""
import hashlib
import json
import pathlib
import sys

DATA = pathlib.Path(__file__).resolve().parent.parent / "tests" / "unit" / "data" / "url"


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    inputs = set()
    for case in json.loads((DATA / "urltestdata.json").read_text(encoding="utf-8")):
        if isinstance(case, dict):
            inputs.add(case["input"])
            if case.get("base"):
                inputs.add(case["base"])
    for case in json.loads((DATA / "toascii.json").read_text(encoding="utf-8")):
        if isinstance(case, dict):
            inputs.add("https://" + case["input"] + "/x")
    for text in sorted(inputs):
        # Lone surrogates stay as their (ill-formed) UTF-8 bytes: the parser must cope with them.
        data = text.encode("utf-8", "surrogatepass")
        (out / hashlib.sha1(data).hexdigest()).write_bytes(data)
    print(f"{len(inputs)} seeds in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
