"""The Debian package as a user's system gets it: the files it installs, its control fields, the
desktop entry and AppStream metainfo under their validators, lintian's verdict, the mark that only
the package carries, and the window class the launcher and the dock group the window by."""

import configparser
import glob
import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

SOURCE = os.environ.get("KL_SOURCE_DIR",
                        os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
PACKAGE_DIR = os.environ.get("KL_PACKAGE_DIR", "")
BUILD_DIR = os.environ.get("KL_BUILD_DIR", "")

APP_ID = "com.platform.terminal"
VERSION = "0.1.20"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
DESKTOP = f"usr/share/applications/{APP_ID}.desktop"
METAINFO = f"usr/share/metainfo/{APP_ID}.metainfo.xml"
MARK = "usr/lib/kestia-lumetra/installed-from-deb"

# Every file of the package and what it must be.
EXPECTED_FILES = {
    "usr/bin/kestia-lumetra": "elf",
    DESKTOP: "desktop",
    METAINFO: "xml",
    f"usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg": "svg",
    **{f"usr/share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png": f"png {n}" for n in ICON_SIZES},
    "usr/share/man/man1/kestia-lumetra.1.gz": "gzip",
    "usr/share/doc/kestia-lumetra/copyright": "text",
    "usr/share/doc/kestia-lumetra/changelog.gz": "gzip",
    MARK: "text",
    "usr/lib/kestia-lumetra/web-extensions/libkl-bridge.so": "elf library",
}


def the_deb():
    debs = glob.glob(os.path.join(PACKAGE_DIR, "*.deb"))
    if len(debs) != 1:
        raise AssertionError(f"expected one package in {PACKAGE_DIR!r}, found {debs}")
    return debs[0]


def png_header(path):
    """(width, height, colour type) from a PNG's IHDR chunk."""
    with open(path, "rb") as f:
        head = f.read(26)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG")
    width, height = struct.unpack(">II", head[16:24])
    return width, height, head[25]


def read_desktop_entry(path):
    parser = configparser.ConfigParser(interpolation=None, strict=True)
    parser.optionxform = str  # keys are case-sensitive
    parser.read(path, encoding="utf-8")
    return parser["Desktop Entry"]


class ExtractedPackage(unittest.TestCase):
    """The package unpacked with dpkg-deb -x into a folder of the test's own."""

    @classmethod
    def setUpClass(cls):
        cls.deb = the_deb()
        cls.root = tempfile.mkdtemp(prefix="kl-deb-root-")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def path(self, relative):
        return os.path.join(self.root, relative)


class FilesTest(ExtractedPackage):
    def test_holds_exactly_the_named_files_each_of_its_kind(self):
        found = set()
        for folder, _, files in os.walk(self.root):
            for name in files:
                found.add(os.path.relpath(os.path.join(folder, name), self.root))
        self.assertEqual(found, set(EXPECTED_FILES))

        for relative, kind in EXPECTED_FILES.items():
            with self.subTest(relative):
                path = self.path(relative)
                mode = os.stat(path).st_mode & 0o7777
                self.assertEqual(mode, 0o755 if kind == "elf" else 0o644)
                with open(path, "rb") as f:
                    data = f.read()
                self.assertGreater(len(data), 0)
                if kind.startswith("elf"):
                    self.assertEqual(data[:4], b"\x7fELF")
                elif kind.startswith("png"):
                    size = int(kind.split()[1])
                    # Square, of the size of its folder, with an alpha channel for the round corners.
                    self.assertEqual(png_header(path), (size, size, 6))
                elif kind == "svg":
                    self.assertEqual(ET.fromstring(data).tag, "{http://www.w3.org/2000/svg}svg")
                elif kind == "xml":
                    ET.fromstring(data)
                elif kind == "gzip":
                    self.assertGreater(len(gzip.decompress(data)), 0)
                else:
                    data.decode("utf-8")

    def test_binary_is_stripped_and_its_libraries_resolve(self):
        binary = self.path("usr/bin/kestia-lumetra")
        sections = subprocess.run(["readelf", "-S", "-W", binary], capture_output=True, text=True,
                                  check=True).stdout
        self.assertNotIn(".debug_info", sections)
        self.assertNotIn(".symtab", sections)
        # Every library it needs resolves on this system (ldd exits 0, nothing "not found").
        ldd = subprocess.run(["ldd", binary], capture_output=True, text=True)
        self.assertEqual(ldd.returncode, 0, ldd.stderr)
        self.assertNotIn("not found", ldd.stdout)


def control_fields(deb):
    text = subprocess.run(["dpkg-deb", "-f", deb], capture_output=True, text=True, check=True).stdout
    fields, key = {}, None
    for line in text.splitlines():
        if line.startswith((" ", "\t")) and key:
            fields[key] += "\n" + line
        else:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def needed_sonames(binary):
    out = subprocess.run(["readelf", "-d", "-W", binary], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def owning_package(soname):
    """The installed package holding the library the dynamic linker finds for this name."""
    cache = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    paths = [m.group(1) for m in re.finditer(rf"^\s+{re.escape(soname)} \(libc6,x86-64[^)]*\) => (\S+)$",
                                              cache, re.M)]
    candidates = []
    for path in paths:
        real = os.path.realpath(path)
        for p in (path, real):
            candidates += [p, p[4:] if p.startswith("/usr/") else "/usr" + p]
    for candidate in candidates:
        result = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if result.returncode == 0:
            return result.stdout.split(":")[0].strip()
    raise AssertionError(f"no package holds {soname} ({paths})")


class ControlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = the_deb()
        cls.fields = control_fields(cls.deb)

    def test_fields(self):
        f = self.fields
        self.assertEqual(os.path.basename(self.deb), f"kestia-lumetra_{VERSION}_amd64.deb")
        self.assertEqual(f["Package"], "kestia-lumetra")
        self.assertEqual(f["Version"], VERSION)
        self.assertEqual(f["Architecture"], "amd64")
        self.assertRegex(f["Maintainer"], r"^[^<>]+ <[^@<> ]+@[^@<> ]+>$")
        self.assertTrue(f.get("Section"))
        self.assertEqual(f.get("Priority"), "optional")
        synopsis, _, extended = f["Description"].partition("\n")
        self.assertTrue(synopsis)
        self.assertIn("trading terminal", extended)
        self.assertGreater(int(f["Installed-Size"]), 0)

    def test_depends_names_the_package_of_every_library_the_program_needs(self):
        depends = {}
        for part in self.fields["Depends"].split(","):
            name, _, constraint = part.strip().partition(" ")
            depends[name] = constraint
        root = tempfile.mkdtemp(prefix="kl-deb-bin-")
        self.addCleanup(shutil.rmtree, root, True)
        subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
        sonames = needed_sonames(os.path.join(root, "usr/bin/kestia-lumetra"))
        self.assertIn("libwebkit2gtk-4.1.so.0", sonames)
        # Loaded at the first HTTP exchange, not linked: named all the same.
        self.assertNotIn("libcurl.so.4", sonames)
        sonames.append("libcurl.so.4")
        for soname in sonames:
            with self.subTest(soname):
                self.assertIn(owning_package(soname), depends)
        # dpkg-shlibdeps writes the lowest versions the symbols need; a hand-written list rarely does.
        self.assertRegex(depends["libc6"], r"^\(>= [0-9][^)]*\)$")


class DesktopEntryTest(ExtractedPackage):
    def test_validator(self):
        result = subprocess.run(["desktop-file-validate", self.path(DESKTOP)], capture_output=True, text=True)
        issues = [line for line in (result.stdout + result.stderr).splitlines() if line.strip()]
        # SingleMainWindow is a key of version 1.5 of the desktop entry format; desktop-file-validate
        # knows it from 0.27 on. Older validators call it an unknown key: that one message alone is
        # set aside, and only for them.
        version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "desktop-file-utils"],
                                 capture_output=True, text=True).stdout
        older = subprocess.run(["dpkg", "--compare-versions", version, "lt", "0.27"]).returncode == 0
        if older:
            issues = [i for i in issues if not i.endswith(
                'error: file contains key "SingleMainWindow" in group "Desktop Entry", '
                'but keys extending the format should start with "X-"')]
        self.assertEqual(issues, [])

    def test_values(self):
        entry = read_desktop_entry(self.path(DESKTOP))
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Name"], "Kestia Lumetra")
        self.assertTrue(entry["Comment"])
        self.assertEqual(entry["Terminal"], "false")
        self.assertEqual(entry["SingleMainWindow"], "true")
        self.assertIn("Finance", entry["Categories"].rstrip(";").split(";"))
        # The launcher starts the installed program by name from PATH.
        program = entry["Exec"].split()[0]
        self.assertEqual(program, "kestia-lumetra")
        self.assertTrue(os.access(self.path(f"usr/bin/{program}"), os.X_OK))
        # The icon resolves in the hicolor theme at a launcher's usual sizes and as a vector.
        self.assertEqual(entry["Icon"], APP_ID)
        for folder in ("48x48", "256x256"):
            self.assertTrue(os.path.isfile(self.path(f"usr/share/icons/hicolor/{folder}/apps/{APP_ID}.png")))
        self.assertTrue(os.path.isfile(self.path(f"usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg")))
        self.assertEqual(entry["StartupWMClass"], APP_ID)


class AppStreamTest(ExtractedPackage):
    def test_validators(self):
        for argv in (["validate", "--no-net", "--strict", "--pedantic", self.path(METAINFO)],
                     ["validate-tree", "--no-net", "--strict", "--pedantic", self.root]):
            with self.subTest(argv[0]):
                result = subprocess.run(["appstreamcli", *argv], capture_output=True, text=True)
                output = result.stdout + result.stderr
                self.assertEqual(result.returncode, 0, output)
                self.assertEqual(re.findall(r"^\s*[EWIP]: .*$", output, re.M), [], output)

    def test_values(self):
        component = ET.parse(self.path(METAINFO)).getroot()
        self.assertEqual(component.get("type"), "desktop-application")
        self.assertEqual(component.findtext("id"), APP_ID)
        self.assertEqual(component.findtext("name"), "Kestia Lumetra")
        self.assertTrue(component.findtext("summary"))
        self.assertEqual(component.findtext("metadata_license"), "CC0-1.0")
        self.assertTrue(component.findtext("project_license"))
        self.assertEqual(component.find("launchable").text, os.path.basename(DESKTOP))
        self.assertEqual(component.find("content_rating").get("type"), "oars-1.1")
        releases = component.findall("releases/release")
        self.assertEqual(releases[0].get("version"), VERSION)
        self.assertRegex(releases[0].get("date") or "", r"^\d{4}-\d{2}-\d{2}$")
        # The screenshot named is the shell's own, kept in the repository, at its real size.
        image = component.find("screenshots/screenshot/image")
        self.assertRegex(image.text, r"^https://[^/]+/.*terminal\.png$")
        width, height, _ = png_header(os.path.join(SOURCE, "packaging/screenshots/terminal.png"))
        self.assertEqual((image.get("width"), image.get("height")), (str(width), str(height)))


class LintianTest(unittest.TestCase):
    def test_no_error(self):
        result = subprocess.run(["lintian", "--fail-on", "error", "--display-info", "--pedantic", the_deb()],
                                capture_output=True, text=True)
        output = result.stdout + result.stderr
        print(output, file=sys.stderr)  # the warnings left stay visible in the test log
        self.assertEqual(re.findall(r"^E: .*$", output, re.M), [])
        self.assertEqual(result.returncode, 0, output)


class InstallWithoutPackageTest(unittest.TestCase):
    def test_cmake_install_leaves_the_mark_out(self):
        prefix = tempfile.mkdtemp(prefix="kl-install-")
        self.addCleanup(shutil.rmtree, prefix, True)
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL)
        self.assertTrue(os.access(os.path.join(prefix, "bin/kestia-lumetra"), os.X_OK))
        self.assertTrue(os.path.isfile(os.path.join(prefix, "share/applications", os.path.basename(DESKTOP))))
        self.assertFalse(os.path.exists(os.path.join(prefix, MARK.removeprefix("usr/"))))
        # The web-process extension comes along, where the program looks for it.
        self.assertTrue(os.path.isfile(os.path.join(prefix, "lib/kestia-lumetra/web-extensions/libkl-bridge.so")))


class WindowClassTest(ExtractedPackage):
    """The packaged program's window carries the class the desktop entry names, so the launcher,
    the dock and the notifications show one application."""

    def test_window_class_matches_the_desktop_entry(self):
        sys.path.insert(0, os.path.join(SOURCE, "tests/e2e"))
        import harness

        broker = harness.Broker({"/": harness.REPORT_JS +
                                 "<title>Desk</title><script>report({kind: 'loaded'});</script>"})
        self.addCleanup(broker.close)
        desktop = harness.Desktop()
        self.addCleanup(desktop.close)
        shell = harness.Shell(desktop, server=broker.url("/"), argv=[self.path("usr/bin/kestia-lumetra")])
        self.addCleanup(shell.stop)
        broker.next_report(timeout=60, match=lambda r: r.get("kind") == "loaded")
        wid = harness.window_id(desktop, "Desk")
        out = subprocess.run(["xprop", "-id", wid, "WM_CLASS"], env=desktop.env, capture_output=True,
                             text=True, check=True).stdout
        instance, window_class = re.findall(r'"([^"]*)"', out)
        entry = read_desktop_entry(self.path(DESKTOP))
        # Shells match StartupWMClass against either part of WM_CLASS; on Wayland the application
        # id (GTK's program name, the instance part here) must be the desktop entry's name.
        self.assertIn(entry["StartupWMClass"], (instance, window_class), out)
        self.assertEqual(instance + ".desktop", os.path.basename(DESKTOP), out)


if __name__ == "__main__":
    unittest.main()
