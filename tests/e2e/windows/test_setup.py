"""The Windows setup program (packaging/windows/setup.nsi) under Wine, in a fresh prefix of its own.

The setups under test are made here with makensis from the build's own inputs (BUILD/setup/
inputs.json), with a stand-in (setup_stand_in.exe, which records how it was run) in the program's
place and the runtime bootstrapper's address on a loopback https server of the test authority;
the build's release setup, with Microsoft's address in it, runs only in a network namespace of
its own with nothing but loopback. Run inside tests/support/with-test-ca.sh (KL_TEST_TLS).

Usage: test_setup.py BUILD OUT [unittest arguments]
"""

import base64
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
OUT = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else ""
PREFIX = os.path.join(OUT, "prefix")
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
WINESERVER = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
USER = os.environ.get("USER", "root")
USER_FOLDER = os.path.join(PREFIX, "drive_c", "users", USER)
INSTALLED = os.path.join(USER_FOLDER, "AppData", "Local", "Programs", "Kestia Lumetra")
INSTALLED_WINDOWS = "C:\\users\\%s\\AppData\\Local\\Programs\\Kestia Lumetra" % USER
SHORTCUT = os.path.join(USER_FOLDER, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu",
                        "Programs", "Kestia Lumetra.lnk")
DATA = os.path.join(USER_FOLDER, "AppData", "Roaming", "com.platform.terminal")
PROFILE = os.path.join(USER_FOLDER, "AppData", "Local", "com.platform.terminal")
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.platform.terminal"
RUNTIME = r"Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
RUNTIME_KEYS = {"user": "HKCU\\Software\\" + RUNTIME,
                "machine": "HKLM\\SOFTWARE\\WOW6432Node\\" + RUNTIME}
FILES = ["kestia-lumetra.exe", "WebView2Loader.dll", "kestia-lumetra.ico", "installed-by-setup",
         "uninstall.exe"]


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Wine:
    """A fresh prefix without a display (Wine's null graphics driver), its processes ended with it."""

    def __init__(self):
        self.env = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all",
                        # No desktop menu entries made on the host for the Start menu's shortcut.
                        WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d")
        self.env.pop("DISPLAY", None)
        with open(os.path.join(OUT, "wineboot.log"), "w") as log:
            subprocess.run(["wineboot", "-i"], env=self.env, stdout=log, stderr=log, check=True)
            self.reg("add", r"HKCU\Software\Wine\Drivers", "/v", "Graphics", "/d", "null", "/f")
        self.end()
        self.keep()

    def reg(self, *args):
        return subprocess.run(["wine", "reg", *args], env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=60)

    def value(self, key, name):
        """A registry value's data as `reg query` prints it, or None."""
        listed = self.reg("query", key, "/v", name)
        if listed.returncode != 0:
            return None
        for line in listed.stdout.decode("utf-8", "replace").splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) >= 2 and parts[0] == name:
                return parts[2] if len(parts) == 3 else ""
        return None

    def run(self, *args, env=None, timeout=180):
        """Runs a program to its end. Its output goes to files: a program it starts (the setup,
        the program the setup starts) keeps them open after it has ended."""
        with open(os.path.join(OUT, "wine.out"), "ab") as out, \
                open(os.path.join(OUT, "wine.err"), "w+b") as err:
            done = subprocess.run(["wine", *args], env=dict(self.env, **(env or {})), stdout=out,
                                  stderr=err, timeout=timeout)
            err.seek(0)
            done.stderr = err.read().decode("utf-8", "replace")
        return done

    def start(self, *args, env=None):
        return subprocess.Popen(["wine", *args], env=dict(self.env, **(env or {})),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def keep(self):
        """Wine's server stays between programs: each program then starts in about a second
        instead of five."""
        subprocess.run([WINESERVER, "-p"], env=self.env, check=True)

    def end(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, stderr=subprocess.DEVNULL)
        subprocess.run([WINESERVER, "-w"], env=self.env, stderr=subprocess.DEVNULL, timeout=60)


class Server:
    """tests/support/https_server.py over https with the test authority's certificate."""

    def __init__(self):
        tls = os.environ["KL_TEST_TLS"]
        self.routes = os.path.join(OUT, "routes.json")
        self.log = os.path.join(OUT, "requests.jsonl")
        self.set_routes({})
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE, "tests", "support", "https_server.py"),
             "--routes", self.routes, "--log", self.log, "--cert", os.path.join(tls, "server.pem"),
             "--key", os.path.join(tls, "server.key")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.port = int(self.process.stdout.readline())
        # Wine's name check matches only DNS names of a certificate: localhost, not 127.0.0.1.
        self.origin = "https://localhost:%d" % self.port

    def set_routes(self, routes):
        with open(self.routes, "w") as f:
            json.dump(routes, f)
        open(os.path.join(OUT, "requests.jsonl"), "w").close()

    def requests(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def stand_in(version):
    """The stand-in program with its version appended (read back by the program itself)."""
    path = os.path.join(OUT, "programs", version, "kestia-lumetra.exe")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(read(os.path.join(BUILD, "setup_stand_in.exe")) + b"KL-STAND-IN-VERSION:" +
                version.encode())
    return path


def make_setup(name, **defines):
    """A setup made from the build's inputs with some of them replaced."""
    with open(os.path.join(BUILD, "setup", "inputs.json")) as f:
        inputs = json.load(f)
    values = dict(inputs["defines"], **defines)
    values["OUTPUT"] = os.path.join(OUT, "setups", name + ".exe")
    os.makedirs(os.path.dirname(values["OUTPUT"]), exist_ok=True)
    subprocess.run([inputs["makensis"], "-V2", "-NOCD"] +
                   ["-D%s=%s" % (k, v) for k, v in values.items()] + [inputs["script"]],
                   check=True, stdout=subprocess.DEVNULL, timeout=300)
    return values["OUTPUT"]


def shipped_version():
    with open(os.path.join(SOURCE, "config.json")) as f:
        return json.load(f)["version"]


def release_setup():
    with open(os.path.join(BUILD, "setup", "inputs.json")) as f:
        return json.load(f)["defines"]["OUTPUT"]


def version_resource(setup):
    """The setup's ProductVersion as its version resource has it: the key in UTF-16, padding,
    then the value up to its terminating zero."""
    data = read(setup)
    key = "ProductVersion\0".encode("utf-16-le")
    at = data.find(key)
    if at < 0:
        return None
    at += len(key)
    while data[at:at + 2] == b"\0\0":
        at += 2
    end = at
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[at:end].decode("utf-16-le")


class Installs(unittest.TestCase):
    """What the tests of both kinds share: the prefix as a fresh one before each test, and
    installs, uninstalls and records."""

    @classmethod
    def setUpClass(cls):
        cls.wine = Wine()
        cls.server = Server()
        cls.programs = {v: stand_in(v) for v in ("0.1.20", "0.1.21", "bootstrapper")}

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.wine.end()

    def setUp(self):
        self.started = []
        self.record = os.path.join(OUT, "records", self.id().rsplit(".", 1)[-1] + ".jsonl")
        os.makedirs(os.path.dirname(self.record), exist_ok=True)
        open(self.record, "w").close()
        self.release = os.path.join(OUT, "records", self.id().rsplit(".", 1)[-1] + ".release")
        if os.path.exists(self.release):
            os.remove(self.release)
        # Nothing of an earlier test: no installed copy, entry, shortcut, data or runtime.
        for folder in (INSTALLED, DATA, PROFILE):
            shutil.rmtree(folder, ignore_errors=True)
        if os.path.exists(SHORTCUT):
            os.remove(SHORTCUT)
        self.wine.reg("delete", UNINSTALL_KEY, "/f")
        for key in RUNTIME_KEYS.values():
            self.wine.reg("delete", key, "/f")
        # The runtime counts as installed unless a test says otherwise: only those download.
        self.set_runtime("user", "120.0.2210.144")
        self.server.set_routes({})

    def tearDown(self):
        open(self.release, "w").close()
        for process in self.started:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    # ---- helpers ----

    def env(self, **extra):
        return dict({"KL_RECORD_FILE": windows_path(self.record),
                     "KL_STAND_IN_UNTIL": windows_path(self.release)}, **extra)

    def set_runtime(self, where, version):
        self.wine.reg("add", RUNTIME_KEYS[where], "/v", "pv", "/d", version, "/f")

    def records(self):
        with open(self.record, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def wait_record(self, predicate, what, timeout=60):
        return wait_until(lambda: next((r for r in self.records() if predicate(r)), None),
                          timeout, what)

    def install(self, setup, *switches, expect=0, env=None):
        done = self.wine.run(setup, *(switches or ("/S",)), env=self.env(**(env or {})))
        self.assertEqual(done.returncode, expect, "%s %s" % (os.path.basename(setup), switches))
        return done

    def start(self, *args, env=None):
        process = self.wine.start(*args, env=self.env(**(env or {})))
        self.started.append(process)
        return process

    def assert_installed(self, version, program=None, loader=None):
        self.assertEqual(read(os.path.join(INSTALLED, "kestia-lumetra.exe")),
                         read(program or self.programs[version]))
        with open(os.path.join(BUILD, "setup", "inputs.json")) as f:
            loader = loader or json.load(f)["defines"]["LOADER"]
        self.assertEqual(read(os.path.join(INSTALLED, "WebView2Loader.dll")), read(loader))
        self.assertEqual(sorted(os.listdir(INSTALLED)), sorted(FILES))
        self.assertEqual(self.wine.value(UNINSTALL_KEY, "DisplayVersion"), version)
        self.assertTrue(os.path.isfile(SHORTCUT))

    def uninstall(self, *switches):
        """The uninstaller runs from a copy of itself in the temporary folder, and its first
        process ends at once: done when its entry is gone."""
        done = self.wine.run(INSTALLED_WINDOWS + "\\uninstall.exe", "/S", *switches,
                             env=self.env())
        self.assertEqual(done.returncode, 0)
        wait_until(lambda: self.wine.value(UNINSTALL_KEY, "DisplayName") is None, 60,
                   "the uninstall entry to go")
        wait_until(lambda: not os.path.exists(INSTALLED), 30, "the installed folder to go")


class SetupProgram(Installs):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        url = cls.server.origin + "/bootstrapper"
        cls.setup_a = make_setup("a", VERSION="0.1.20", VERSION_QUAD="0.1.20.0",
                                 PROGRAM=cls.programs["0.1.20"], BOOTSTRAPPER_URL=url)
        cls.setup_b = make_setup("b", VERSION="0.1.21", VERSION_QUAD="0.1.21.0",
                                 PROGRAM=cls.programs["0.1.21"], BOOTSTRAPPER_URL=url)
        # Waits two seconds for a running copy instead of a minute.
        cls.setup_b_impatient = make_setup("b-impatient", VERSION="0.1.21",
                                           VERSION_QUAD="0.1.21.0", WAIT_TRIES="8",
                                           PROGRAM=cls.programs["0.1.21"], BOOTSTRAPPER_URL=url)

    def test_a_silent_install_and_its_uninstall(self):
        self.assertEqual(version_resource(self.setup_a), "0.1.20")
        self.assertEqual(version_resource(release_setup()), shipped_version())
        self.install(self.setup_a)
        self.assert_installed("0.1.20")
        self.assertTrue(read(os.path.join(INSTALLED, "installed-by-setup")).startswith(
            b"Kestia Lumetra 0.1.20"))
        for name, value in [("DisplayName", "Kestia Lumetra"), ("Publisher", "Kestia"),
                            ("InstallLocation", INSTALLED_WINDOWS),
                            ("UninstallString", '"%s\\uninstall.exe"' % INSTALLED_WINDOWS),
                            ("QuietUninstallString", '"%s\\uninstall.exe" /S' % INSTALLED_WINDOWS),
                            ("DisplayIcon", INSTALLED_WINDOWS + "\\kestia-lumetra.ico")]:
            self.assertEqual(self.wine.value(UNINSTALL_KEY, name), value, name)
        # The Start menu's entry starts the installed program.
        shortcut = "C:\\users\\%s\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\" \
                   "Kestia Lumetra.lnk" % USER
        open(self.release, "w").close()
        self.assertEqual(self.wine.run("start", "/wait", shortcut, env=self.env()).returncode, 0)
        started = self.wait_record(lambda r: True, "the program started from the Start menu")
        self.assertEqual((started["version"], started["program"].lower()),
                         ("0.1.20", (INSTALLED_WINDOWS + "\\kestia-lumetra.exe").lower()))

        # The user's data stays unless asked for.
        os.makedirs(DATA)
        with open(os.path.join(DATA, "server.url"), "w") as f:
            f.write("https://broker.example/")
        os.makedirs(PROFILE)
        self.uninstall()
        self.assertFalse(os.path.exists(SHORTCUT))
        self.assertTrue(os.path.isfile(os.path.join(DATA, "server.url")))
        self.assertTrue(os.path.isdir(PROFILE))
        # Asked for, it goes too; a file the user put in the program's folder stays, with it.
        self.install(self.setup_a)
        with open(os.path.join(INSTALLED, "notes.txt"), "w") as f:
            f.write("mine")
        done = self.wine.run(INSTALLED_WINDOWS + "\\uninstall.exe", "/S", "/REMOVEDATA",
                             env=self.env())
        self.assertEqual(done.returncode, 0)
        wait_until(lambda: not os.path.exists(DATA), 60, "the data folder to go")
        self.assertFalse(os.path.exists(PROFILE))
        self.assertEqual(os.listdir(INSTALLED), ["notes.txt"])
        self.assertIsNone(self.wine.value(UNINSTALL_KEY, "DisplayName"))

    def test_an_update_waits_for_the_running_copy_then_starts_the_new_one_with_its_arguments(self):
        self.install(self.setup_a)
        running = self.start(INSTALLED_WINDOWS + "\\kestia-lumetra.exe")
        self.wait_record(lambda r: r["version"] == "0.1.20", "the installed copy running")
        # The updater's own path: the setup written into a temporary folder and started with
        # "/P /UPDATE /R /ARGS" and the program's arguments, quoted for the system's reader.
        arguments = ["--server", "https://broker.example/a b", 'say "hi"', "back\\slash\\", "",
                     "/S", "x /D=C:\\elsewhere", "trailing\\\\"]
        updater = self.wine.run(os.path.join(BUILD, "start_written_installer.exe"), *arguments,
                                env=self.env(KL_INSTALLER_SOURCE=windows_path(self.setup_b),
                                             KL_INSTALLER_FORM="setup"))
        self.assertEqual(updater.returncode, 0, updater.stderr)
        time.sleep(4)
        # Still running: the setup waits and has replaced nothing.
        self.assertIsNone(running.poll())
        self.assertEqual(read(os.path.join(INSTALLED, "kestia-lumetra.exe")),
                         read(self.programs["0.1.20"]))
        open(self.release, "w").close()
        started = self.wait_record(lambda r: r["version"] == "0.1.21", "the new version started")
        self.assertEqual(started["arguments"], arguments)
        self.assertEqual(started["program"].lower(),
                         (INSTALLED_WINDOWS + "\\kestia-lumetra.exe").lower())
        self.assert_installed("0.1.21")

    def test_arguments_longer_than_the_setup_can_hold_are_left_out_not_cut(self):
        self.install(self.setup_a)
        arguments = ["--note", "x" * 1100]
        updater = self.wine.run(os.path.join(BUILD, "start_written_installer.exe"), *arguments,
                                env=self.env(KL_INSTALLER_SOURCE=windows_path(self.setup_b),
                                             KL_INSTALLER_FORM="setup"))
        self.assertEqual(updater.returncode, 0, updater.stderr)
        open(self.release, "w").close()
        started = self.wait_record(lambda r: r["version"] == "0.1.21", "the new version started")
        self.assertEqual(started["arguments"], [])
        self.assert_installed("0.1.21")

    def test_a_copy_that_keeps_running_is_left_as_it_is(self):
        self.install(self.setup_a)
        running = self.start(INSTALLED_WINDOWS + "\\kestia-lumetra.exe")
        self.wait_record(lambda r: r["version"] == "0.1.20", "the installed copy running")
        self.install(self.setup_b_impatient, "/S", "/UPDATE", expect=2)
        self.assertIsNone(running.poll())
        self.assert_installed("0.1.20")

    def test_a_setup_that_fails_halfway_leaves_the_installed_copy_startable(self):
        self.install(self.setup_a)
        # Another program holds the installed loader open, so it cannot be moved aside: the
        # program is swapped in first, and has to be put back.
        holder = self.start(self.programs["bootstrapper"], env={
            "KL_STAND_IN_HOLD": INSTALLED_WINDOWS + "\\WebView2Loader.dll"})
        self.wait_record(lambda r: r["version"] == "bootstrapper", "the holder")
        self.install(self.setup_b, "/S", "/UPDATE", expect=2)
        self.assertIsNone(holder.poll())
        self.assert_installed("0.1.20")
        open(self.release, "w").close()
        holder.wait(timeout=30)
        self.assertEqual(self.wine.run(INSTALLED_WINDOWS + "\\kestia-lumetra.exe",
                                       env=self.env()).returncode, 0)
        self.assertEqual([r["version"] for r in self.records()], ["bootstrapper", "0.1.20"])
        # Nothing of the failed run is in the way of the next.
        self.install(self.setup_b, "/S", "/UPDATE")
        self.assert_installed("0.1.21")

    def test_where_the_runtime_is_missing_its_bootstrapper_is_fetched_and_run_silently(self):
        self.server.set_routes({"/bootstrapper": {"body_file": self.programs["bootstrapper"]}})
        cases = [("missing", {}, True), ("0.0.0.0 for the user", {"user": "0.0.0.0"}, True),
                 ("for the user", {"user": "120.0.2210.144"}, False),
                 ("for the machine", {"machine": "120.0.2210.144"}, False)]
        for name, keys, fetched in cases:
            with self.subTest(name):
                for where in RUNTIME_KEYS:
                    self.wine.reg("delete", RUNTIME_KEYS[where], "/f")
                for where, version in keys.items():
                    self.set_runtime(where, version)
                self.server.set_routes({"/bootstrapper": {"body_file": self.programs["bootstrapper"]}})
                open(self.record, "w").close()
                self.install(self.setup_a)
                self.assert_installed("0.1.20")
                paths = [r["path"] for r in self.server.requests()]
                runs = [r for r in self.records() if r["version"] == "bootstrapper"]
                if fetched:
                    self.assertEqual(paths, ["/bootstrapper"])
                    self.assertEqual(len(runs), 1)
                    self.assertEqual(runs[0]["arguments"], ["/silent", "/install"])
                else:
                    self.assertEqual(paths, [])
                    self.assertEqual(runs, [])

    def test_a_bootstrapper_that_cannot_be_fetched_leaves_the_install_complete(self):
        self.wine.reg("delete", RUNTIME_KEYS["user"], "/f")
        page = os.path.join(OUT, "page.html")
        with open(page, "w") as f:
            f.write("<!doctype html><p>sign in to the network first")
        for name, route in [("not found", {"status": 404}),
                            ("a page in its place", {"body_file": page}),
                            ("redirected to http", {"status": 302, "headers": {
                                "Location": "http://localhost:%d/x" % self.server.port}})]:
            with self.subTest(name):
                self.server.set_routes({"/bootstrapper": route})
                self.install(self.setup_a)
                self.assert_installed("0.1.20")
                self.assertEqual([r["path"] for r in self.server.requests()], ["/bootstrapper"])
                self.assertEqual(self.records(), [])

    def test_the_release_setup_installs_without_a_network(self):
        """The build's own setup, with Microsoft's address, in a network namespace with loopback
        only, Wine's server started inside it: the download fails and the install completes."""
        self.wine.reg("delete", RUNTIME_KEYS["user"], "/f")
        self.wine.end()
        done = subprocess.run(
            ["unshare", "-n", "sh", "-c",
             'ip link set lo up && wine "$1" /S; status=$?; wineserver -k; exit $status',
             "sh", release_setup()],
            env=self.wine.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
        self.wine.keep()
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(BUILD, "setup", "inputs.json")) as f:
            program = json.load(f)["defines"]["PROGRAM"]
        self.assertEqual(read(os.path.join(INSTALLED, "kestia-lumetra.exe")), read(program))
        self.assertEqual(self.wine.value(UNINSTALL_KEY, "DisplayVersion"), shipped_version())


def sign(file, key, name):
    """The base64 of the minisign signature of `file` made with the secret key `key`."""
    signature = os.path.join(OUT, "signatures", name + ".minisig")
    os.makedirs(os.path.dirname(signature), exist_ok=True)
    subprocess.run(["minisign", "-S", "-s", key, "-m", file, "-x", signature], check=True,
                   stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=60)
    return base64.b64encode(read(signature)).decode()


class UpdateLoop(Installs):
    """The whole update loop with the shipped program: its copies A and B (the update key made for
    this build, versions 0.1.20 and 0.1.21) installed by setups that carry the test loader in place
    of WebView2Loader.dll, the broker on the loopback https server."""

    @classmethod
    def setUpClass(cls):
        loader = os.environ.get("KL_TEST_LOADER") or os.path.join(BUILD, "test-loader",
                                                                  "WebView2Loader.dll")
        if not os.path.isfile(loader):
            raise unittest.SkipTest("no test loader (test-loader/WebView2Loader.dll) in this build")
        super().setUpClass()
        cls.loader = loader
        url = cls.server.origin + "/bootstrapper"
        cls.program_a = os.path.join(BUILD, "kestia-lumetra-testkey.exe")
        cls.program_b = os.path.join(BUILD, "kestia-lumetra-testkey-next.exe")
        cls.setup_a = make_setup("loop-a", VERSION="0.1.20", VERSION_QUAD="0.1.20.0",
                                 PROGRAM=cls.program_a, LOADER=loader, BOOTSTRAPPER_URL=url)
        cls.setup_b = make_setup("loop-b", VERSION="0.1.21", VERSION_QUAD="0.1.21.0",
                                 PROGRAM=cls.program_b, LOADER=loader, BOOTSTRAPPER_URL=url)
        key = os.path.join(BUILD, "setup-test", "key", "update.key")
        cls.signature = sign(cls.setup_b, key, "b")
        other = os.path.join(OUT, "other-key")
        os.makedirs(other, exist_ok=True)
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", os.path.join(other, "update.pub"), "-s",
                        os.path.join(other, "update.key")], check=True, stdout=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL, timeout=60)
        cls.other_signature = sign(cls.setup_b, os.path.join(other, "update.key"), "b-other")

    def offer(self, signature):
        """The broker's manifest offers B under both Windows keys, each at its own address."""
        origin = self.server.origin
        manifest = {"version": "0.1.21", "notes": "- Faster charts",
                    "pub_date": "2026-03-05T10:00:00+01:00",
                    "platforms": {
                        "windows-x86_64-nsis": {"url": origin + "/desktop/setup-0.1.21.exe",
                                                "signature": signature},
                        "windows-x86_64": {"url": origin + "/desktop/portable-0.1.21.exe",
                                           "signature": signature}}}
        self.server.set_routes({
            "/": {"body": "<!doctype html><title>Broker</title>",
                  "headers": {"Content-Type": "text/html"}},
            "/desktop/latest.json": {"body": json.dumps(manifest),
                                     "headers": {"Content-Type": "application/json"}},
            "/desktop/setup-0.1.21.exe": {"body_file": self.setup_b},
            "/desktop/portable-0.1.21.exe": {"body_file": self.setup_b}})

    def launch(self, name, *args):
        """The installed program, on the broker, its engine's records in a folder of its own."""
        folder = os.path.join(OUT, "runs", self.id().rsplit(".", 1)[-1], name)
        os.makedirs(folder)
        open(os.path.join(folder, "commands.jsonl"), "w").close()
        stderr = open(os.path.join(folder, "stderr.txt"), "wb")
        process = subprocess.Popen(
            ["wine", INSTALLED_WINDOWS + "\\kestia-lumetra.exe", *args],
            env=dict(self.wine.env, PLATFORM_SERVER=self.server.origin + "/",
                     KL_TEST_ENGINE_FOLDER=windows_path(folder)),
            stdout=subprocess.DEVNULL, stderr=stderr)
        stderr.close()
        self.started.append(process)
        process.folder = folder
        return process

    def stderr(self, process):
        with open(os.path.join(process.folder, "stderr.txt"), encoding="utf-8",
                  errors="replace") as f:
            return f.read()

    def wait_line(self, process, line, timeout=90):
        return wait_until(lambda: line in self.stderr(process).splitlines(), timeout, repr(line))

    def calls(self, process):
        try:
            with open(os.path.join(process.folder, "calls.jsonl"), encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def command(self, process, **fields):
        """Hands the test loader a command and returns its result."""
        self.next_id = getattr(self, "next_id", 0) + 1
        ident = self.next_id
        with open(os.path.join(process.folder, "commands.jsonl"), "a") as f:
            f.write(json.dumps(dict(fields, id=ident)) + "\n")
        return wait_until(lambda: next((c for c in self.calls(process)
                                        if c.get("event") == "command" and c.get("id") == ident),
                                       None), 30, "the result of " + fields["do"])

    def install_from_the_update_window(self, process):
        self.wait_line(process, "update check: version 0.1.21 is available")
        wait_until(lambda: any(line.startswith("update: the window opened (offer")
                               for line in self.stderr(process).splitlines()), 30,
                   "the update window")
        wait_until(lambda: any("Update" in (c.get("parent_title") or "") and
                               c.get("call") == "CreateCoreWebView2Controller"
                               for c in self.calls(process)), 30, "the update window's view")
        # The update page's "Update now": its bridge call from the update window's own page,
        # once the view is there.
        def sent():
            result = self.command(process, do="message", window="Update",
                                  address="kestia://localhost/update.html",
                                  text='1\n"install_update"\n{}')
            return "error" not in result and not result.get("dropped")
        wait_until(sent, 30, "the update window's view to take the call")
        self.wait_line(process, "update: installing version 0.1.21")

    def checked_with(self, version):
        """The manifest requests the broker received from a copy of this version."""
        agent = "kestia-lumetra-updater/" + version
        return [r for r in self.server.requests() if r["path"] == "/desktop/latest.json"
                and ["User-Agent", agent] in r["headers"]]

    def kill(self, process):
        if process.poll() is None:
            process.kill()
            process.wait(timeout=30)

    def test_installed_updated_refused_kept_and_removed(self):
        self.install(self.setup_a)
        self.assert_installed("0.1.20", self.program_a, self.loader)
        # Started from the Start menu entry's target.
        self.assertIn((INSTALLED_WINDOWS + "\\kestia-lumetra.exe").encode("utf-16-le").lower(),
                      read(SHORTCUT).lower() + read(SHORTCUT).decode("latin-1").encode(
                          "utf-16-le").lower())
        self.offer(self.signature)
        a = self.launch("a", "--from", "the start menu")
        self.install_from_the_update_window(a)
        # A downloads the setup of B (the setup's key, not the other), verifies it, starts it and
        # exits; the setup waits for it, installs over it and starts B, which asks the broker.
        self.assertEqual(a.wait(timeout=120), 0)
        self.assertIn("update: the installer has started; the terminal closes",
                      self.stderr(a).splitlines())
        downloads = [r["path"] for r in self.server.requests() if r["path"].endswith(".exe")]
        self.assertEqual(downloads, ["/desktop/setup-0.1.21.exe"])
        wait_until(lambda: self.checked_with("0.1.21"), 120, "B's update check")
        self.assert_installed("0.1.21", self.program_b, self.loader)
        self.assertTrue(os.path.isfile(os.path.join(INSTALLED, "installed-by-setup")))

        # Back to A (B ends when the setup of A asks it to: it waits for it).
        self.wine.run("taskkill", "/f", "/im", "kestia-lumetra.exe")
        self.install(self.setup_a)
        self.assert_installed("0.1.20", self.program_a, self.loader)

        with self.subTest("a setup signed with another key is refused and A keeps running"):
            self.offer(self.other_signature)
            a = self.launch("a-other-key")
            self.install_from_the_update_window(a)
            wait_until(lambda: any(line.startswith("update: the signature does not match: it was "
                                                   "made with the key ")
                                   for line in self.stderr(a).splitlines()), 90,
                       "the signature refused")
            time.sleep(2)
            self.assertIsNone(a.poll())
            self.assert_installed("0.1.20", self.program_a, self.loader)
            self.kill(a)

        with self.subTest("a setup that fails halfway leaves A startable"):
            self.offer(self.signature)
            holder = self.start(self.programs["bootstrapper"], env={
                "KL_STAND_IN_HOLD": INSTALLED_WINDOWS + "\\WebView2Loader.dll"})
            self.wait_record(lambda r: r["version"] == "bootstrapper", "the holder")
            a = self.launch("a-halfway")
            self.install_from_the_update_window(a)
            before = len(self.checked_with("0.1.20"))
            self.assertEqual(a.wait(timeout=120), 0)
            # The setup puts A back and, asked to start the program, starts A again, which asks
            # the broker once more.
            wait_until(lambda: len(self.checked_with("0.1.20")) > before, 120,
                       "A started again by the failed setup")
            self.assertFalse(os.path.exists(os.path.join(INSTALLED, ".setup-new")))
            self.assert_installed("0.1.20", self.program_a, self.loader)
            self.assertTrue(os.path.isfile(os.path.join(INSTALLED, "installed-by-setup")))
            self.wine.run("taskkill", "/f", "/im", "kestia-lumetra.exe")
            open(self.release, "w").close()
            holder.wait(timeout=30)
            # And A starts from its own folder as ever.
            before = len(self.checked_with("0.1.20"))
            a = self.launch("a-again")
            wait_until(lambda: len(self.checked_with("0.1.20")) > before, 120, "A's update check")
            self.assertIsNone(a.poll())
            self.kill(a)

        with self.subTest("the uninstaller removes the program and its entry, not the data"):
            self.assertTrue(os.path.isdir(DATA))
            self.uninstall()
            self.assertFalse(os.path.exists(SHORTCUT))
            self.assertTrue(os.path.isdir(DATA))


if __name__ == "__main__":
    if not BUILD or not OUT:
        sys.exit(__doc__)
    if not os.environ.get("KL_TEST_TLS"):
        sys.exit("run inside tests/support/with-test-ca.sh")
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    unittest.main(argv=[sys.argv[0]] + sys.argv[2 + 1:], verbosity=2)
