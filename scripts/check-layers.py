#!/usr/bin/env python3
"""Keeps the layers of src/: a file includes only headers of its own layer and of the layers below
it, and only a backend includes a header of a system or toolkit.

Layers, bottom up, and what each sees besides itself:
  base       src/core/                        nothing
  platform   src/platform/*.h, *.cpp          base
  backends   src/platform/<backend>/          base, platform (each backend only its own folder)
  decisions  src/server/, services/, update/  base, platform (none of the three sees the others)
  shell      src/shell/                       base, platform, decisions
  program    src/main.cpp                     base, platform, decisions, shell
No file outside a backend includes a backend's header. Outside the backends an angle include is a
C++ standard header or one of the portable libraries below.

Usage: check-layers.py [SOURCE_DIR]. Prints each include that breaks a rule and exits with 1;
exits with 0 when there is none.
"""
import pathlib
import re
import sys

PORTABLE_LIBRARIES = {"nlohmann/json.hpp", "sodium.h"}
DECISIONS = ("server", "services", "update")
SEES = {
    "base": set(),
    "platform": {"base"},
    "server": {"base", "platform"},
    "services": {"base", "platform"},
    "update": {"base", "platform"},
    "shell": {"base", "platform", *DECISIONS},
    "program": {"base", "platform", *DECISIONS, "shell"},
}
NAMES = {
    "base": "the base (src/core/)",
    "platform": "the platform interfaces (src/platform/)",
    "server": "the decisions (src/server/)",
    "services": "the decisions (src/services/)",
    "update": "the decisions (src/update/)",
    "shell": "the shell (src/shell/)",
    "program": "the program (src/main.cpp)",
}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_of(relative):
    """The layer of a path under src/, or None for one that is not in any."""
    parts = pathlib.PurePosixPath(relative).parts
    if parts == ("main.cpp",):
        return "program"
    if not parts:
        return None
    if parts[0] == "core":
        return "base"
    if parts[0] == "platform":
        return "platform" if len(parts) == 2 else "backend:" + parts[1]
    if parts[0] in DECISIONS or parts[0] == "shell":
        return parts[0]
    return None


def name_of(layer):
    if layer.startswith("backend:"):
        return "the backend src/platform/%s/" % layer.split(":", 1)[1]
    return NAMES[layer]


def breaks(layer, kind, header):
    """Why `header` may not be included from `layer`, or None when it may."""
    if kind == "<":
        if layer.startswith("backend:"):
            return None
        if ("/" not in header and not header.endswith(".h")) or header in PORTABLE_LIBRARIES:
            return None
        return "a system or library header, which only a backend includes"
    target = layer_of(header)
    if target is None:
        return "not named by its path under src/"
    if target == layer:
        return None
    if target.startswith("backend:"):
        return "a header of %s, which only that backend includes" % name_of(target)
    if layer.startswith("backend:"):
        seen = target in ("base", "platform")
    else:
        seen = target in SEES[layer]
    return None if seen else "%s does not see %s" % (name_of(layer), name_of(target))


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[1])
    source = root / "src"
    found = []
    for path in sorted(source.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".c") or not path.is_file():
            continue
        relative = path.relative_to(source).as_posix()
        layer = layer_of(relative)
        if layer is None:
            found.append("src/%s: a source outside every layer" % relative)
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            kind, header = match.groups()
            reason = breaks(layer, kind, header)
            if reason:
                shown = "<%s>" % header if kind == "<" else '"%s"' % header
                found.append("src/%s:%d: %s: %s" % (relative, number, shown, reason))
    for line in found:
        print(line)
    if found:
        print("%d include(s) break the layers (see CONTRIBUTING.md, \"Where a behaviour goes\")"
              % len(found))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
