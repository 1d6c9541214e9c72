#!/usr/bin/env python3
"""The browser page in headless Chromium, as a user drives it: simulated kits, the Web Serial
path against a stand-in for navigator.serial (standin.js), files, the report, and the page
without Web Serial. Every test also holds the page to its Content-Security-Policy and to its own
origin.

    test_page.py [--page build-web/page] [--cli build/src/bellorin] [unittest options]

Exit status 77 (skipped) where the page is not built or Chromium is missing."""

import csv
import glob
import hashlib
import json
import os
import random
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree


def Skipped(why):
    """77 (skipped), or a failure where ./test.sh has installed and built everything the test
    needs (BELLORIN_WEB_REQUIRED=1): there a missing piece is a fault, not a reason to skip."""
    print(f"skipped: {why}")
    return 1 if os.environ.get("BELLORIN_WEB_REQUIRED") == "1" else 77


try:
    import pagetools
    from pagetools import BatchOver, Click, ChooseFile, Flash, Press, Rows, Text, Until
except ImportError as error:  # selenium
    sys.exit(Skipped(f"{error} (Debian: python3-selenium)"))

PAGE = pagetools.PAGE
CLI = None
DATA = os.path.join(pagetools.SOURCE, "tests", "data")
LINE = {"baudRate": 19200, "dataBits": 8, "stopBits": 1, "parity": "none", "flowControl": "none"}

# Kept by the test's own script, before the page's: what the page's policy refused.
WATCH_POLICY = """
window.policyViolations = [];
document.addEventListener("securitypolicyviolation", (event) =>
    window.policyViolations.push(`${event.violatedDirective}: ${event.blockedURI}`));
"""


def Image(size, seed):
    """Firmware bytes of that size, none of them the erased flash's 0xFF."""
    rng = random.Random(seed)
    return bytes(rng.randrange(255) for _ in range(size))


class TPage(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="bellorin-web-")
        self.addCleanup(self.folder.cleanup)
        self.server = pagetools.TServer(PAGE)
        self.addCleanup(self.server.close)
        self.driver = None

    def Open(self, query="", before=(), host="127.0.0.1", arguments=()):
        """The page in a browser of its own, with a folder of its own for downloads."""
        self.downloads = tempfile.mkdtemp(dir=self.folder.name)
        self.origin = f"http://{host}:{self.server.port}"
        driver = self.driver = pagetools.Browser(self.downloads, arguments,
                                                 (WATCH_POLICY, *before))
        self.addCleanup(driver.quit)
        self.addCleanup(self.CheckPolicy, driver, self.origin)
        driver.get(f"{self.origin}/index.html{query}")
        Until(lambda: driver.execute_script(
            "return document.readyState === 'complete' && "
            "document.getElementById('counts').textContent !== ''"))
        return driver

    def CheckPolicy(self, driver, origin):
        """No request beyond the page's origin, nothing sent to it, nothing its policy refused,
        no failure of its own."""
        self.assertEqual(driver.execute_script("return window.policyViolations"), [])
        console = [entry["message"] for entry in driver.get_log("browser")]
        self.assertEqual([line for line in console if "Content Security Policy" in line], [])
        self.assertEqual(Text(driver, "problem"), "")
        self.assertEqual(Text(driver, "starting"), "")
        for entry in driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.requestWillBeSent":
                url = message["params"]["request"]["url"]
                self.assertTrue(url.startswith((origin + "/", "blob:", "data:")), url)
        self.assertEqual({method for method, _ in self.server.requests}, {"GET"})

    def File(self, name, data):
        path = os.path.join(self.folder.name, name)
        with open(path, "wb") as file:
            file.write(data)
        return path

    def HexFile(self, name, image):
        return self.File(name, pagetools.HexText(image).encode())

    def Choose(self, path):
        ChooseFile(self.driver, path)
        name = os.path.basename(path)
        Until(lambda: name in Text(self.driver, "file-line"))

    def AssertFlash(self, flash, image):
        self.assertEqual(bytes(flash[:len(image)]), image)
        self.assertEqual(set(flash[len(image):]), {0xFF})

    def Report(self):
        """The report as the page saves it: its rows, the header first."""
        Click(self.driver, "report")
        path = Until(lambda: [name for name in glob.glob(os.path.join(self.downloads, "*.csv"))])
        with open(path[0], newline="", encoding="utf-8") as file:
            return list(csv.reader(file))

    def CliReportHeader(self, path):
        report = os.path.join(self.folder.name, "cli.csv")
        subprocess.run([CLI, "--quiet", "--report", report, "--port",
                        os.path.join(self.folder.name, "no-such-port"), path],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        with open(report, newline="", encoding="utf-8") as file:
            return next(csv.reader(file))


class TSimulatedKits(TPage):
    def test_three_kits_at_once(self):
        driver = self.Open("?simulated=mega8,mega32:block,silent")
        image = Image(1500, 1)
        path = self.HexFile("three.hex", image)
        self.Choose(path)
        Flash(driver)
        rows = Rows(driver)
        self.assertEqual([row["state"] for row in rows], ["done", "done", "failed"])
        self.assertEqual([row["chip"] for row in rows],
                         ["Mega8 byte mode", "Mega32 block mode, 128-byte blocks", ""])
        self.assertEqual([row["progress"] for row in rows], ["100%", "100%", "0%"])
        self.AssertFlash(pagetools.SimulatedFlash(driver, 1), image)
        self.AssertFlash(pagetools.SimulatedFlash(driver, 2), image)
        self.assertIn("2 of 3 kits", Text(driver, "outcome"))

        report = self.Report()
        header, body = report[0], report[1:]
        if CLI:
            self.assertEqual(header, self.CliReportHeader(path))
        self.assertEqual(len(body), 3)
        column = {name: header.index(name) for name in ("port", "file", "sha256", "result", "try")}
        with open(path, "rb") as file:
            sha256 = hashlib.sha256(file.read()).hexdigest()
        # a row each try, as it ends
        kits = {row["kit"]: row for row in rows}
        self.assertEqual(sorted(row[column["port"]] for row in body), sorted(kits))
        for row in body:
            shown = kits[row[column["port"]]]
            self.assertEqual(row[column["file"]], "three.hex")
            self.assertEqual(row[column["sha256"]], sha256)
            self.assertTrue(shown["result"].startswith(row[column["result"]]), shown["result"])
            self.assertEqual(row[column["try"]], "1")
        self.assertEqual(rows[2]["kit"], "Kit 3 (simulated Mega8, silent)")

    def test_one_kit_stopped_then_flashed(self):
        driver = self.Open("?simulated=mega8")
        image = Image(2000, 2)
        self.Choose(self.HexFile("one.hex", image))
        Press(driver, "flash")
        self.assertEqual(Text(driver, "flash"), "Flash")
        running = Until(lambda: [row for row in Rows(driver) if row["progress"] not in ("", "0%")])
        # One percentage a row: the bar's; the stage says in words where the run is.
        self.assertIn(running[0]["stage"], ("erasing", "writing", "reading back"))
        Click(driver, "stop")
        Until(lambda: BatchOver(driver))
        stopped = Rows(driver)[0]
        self.assertEqual(stopped["state"], "failed")
        self.assertTrue(stopped["result"].startswith("stopped"), stopped["result"])

        Flash(driver)
        self.assertEqual(Rows(driver)[0]["state"], "done")
        self.assertEqual(Text(driver, "outcome"), "The kit holds one.hex.")
        self.AssertFlash(pagetools.SimulatedFlash(driver, 1), image)

    # kind, chip chosen for all (-1 each kit's own), tries again after a failure: tries made in
    # two batches (Flash, then Retry failed), the result
    TRIES = [
        ("silent", "-1", "1", 4, "nothing answered"),
        ("mega8", "2", "1", 2, "a Mega8, not the chip named"),
    ]

    def test_tries_again_after_a_failure(self):
        for kind, chip, retries, tries, brief in self.TRIES:
            with self.subTest(kind=kind, chip=chip):
                driver = self.Open(f"?simulated={kind}")
                self.Choose(self.HexFile("tries.hex", Image(64, 3)))
                driver.find_element("id", "chip").send_keys(
                    driver.find_element("css selector", f"#chip option[value='{chip}']").text)
                tries_box = driver.find_element("id", "tries")
                tries_box.clear()
                tries_box.send_keys(retries)
                Flash(driver)
                Press(driver, "retry")
                Until(lambda: BatchOver(driver))
                row = Rows(driver)[0]
                self.assertEqual(row["tries"], str(tries))
                self.assertTrue(row["result"].startswith(brief), row["result"])
                body = self.Report()[1:]
                self.assertEqual([line[-2] for line in body],
                                 [str(n) for n in range(1, tries + 1)])


class TFiles(TPage):
    # Intel HEX and ELF as the command line reads them: refused with its words, or taken with
    # its notes.
    FILES = ["hex_bad_checksum.hex", "hex_no_colon.hex", "hex_empty.hex", "hex_after_eof.hex",
             "cli_utf16.hex", "prog_beyond64k.hex", "hex_blink.elf", "elf_program.elf",
             "prog_mega8_64.hex", "hex_gaps.hex"]

    def test_files_as_the_command_line_reads_them(self):
        if not CLI:
            self.skipTest("no --cli given")
        driver = self.Open("?simulated=mega8")
        for name in self.FILES:
            with self.subTest(file=name):
                path = os.path.join(DATA, name)
                cli = subprocess.run([CLI, "--port", os.path.join(self.folder.name, "none"),
                                      name], capture_output=True, text=True, timeout=60, cwd=DATA)
                said = [line.removeprefix("bellorin: ") for line in cli.stderr.splitlines()]
                ChooseFile(driver, path)
                Until(lambda: name in Text(driver, "file-line") or
                      Text(driver, "file-line").startswith("Refused"))
                line = Text(driver, "file-line")
                flash = driver.find_element("id", "flash")
                if cli.returncode == 3:
                    self.assertEqual(line, f"Refused: {said[0]}")
                    self.assertFalse(flash.is_enabled())
                else:
                    self.assertTrue(line.startswith(f"{name}: "), line)
                    notes = Text(driver, "file-notes")
                    self.assertEqual(notes, " ".join(said[:-2]))
                    self.assertTrue(flash.is_enabled())
                ChooseFile(driver, os.path.join(DATA, "hex_eof_only.hex"))
                Until(lambda: name not in Text(driver, "file-line"))

    def test_refused_file_flashes_nothing(self):
        driver = self.Open("?simulated=mega8")
        good = Image(64, 4)
        self.Choose(self.HexFile("good.hex", good))
        Flash(driver)
        self.Choose(self.File("bad.hex", b":10000000ZZ\n"))
        self.assertTrue(Text(driver, "file-line").startswith("Refused: bad.hex:1: "))
        self.assertFalse(driver.find_element("id", "flash").is_enabled())
        self.assertEqual(Rows(driver)[0]["tries"], "1")
        self.AssertFlash(pagetools.SimulatedFlash(driver, 1), good)


class TWithoutWebSerial(TPage):
    # How the page comes to have no Web Serial: the browser has none (its navigator.serial taken
    # away before the page runs), or the page's address is not a secure one (a name other than
    # localhost, over http); what its notice then says; the file line's digest.
    WAYS = [
        ("no navigator.serial", {"before": ("delete Navigator.prototype.serial;",)},
         "it has no Web Serial", "SHA-256 "),
        ("not a secure address",
         {"host": "bellorin.test", "arguments": ("--host-resolver-rules=MAP bellorin.test 127.0.0.1",)},
         "not opened from a secure address", "no SHA-256"),
    ]

    def test_opened_as_a_file(self):
        driver = pagetools.Browser()
        self.addCleanup(driver.quit)
        driver.get("file://" + os.path.join(PAGE, "index.html"))
        self.assertIn("not as a file", Text(driver, "starting"))

    def test_says_so_and_still_simulates(self):
        for way, opening, notice, digest in self.WAYS:
            with self.subTest(way=way):
                driver = self.Open("?simulated=mega8", **opening)
                self.assertIn(notice, Text(driver, "support"))
                self.assertFalse(driver.find_element("id", "add-kit").is_enabled())
                image = Image(64, 5)
                self.Choose(self.HexFile("plain.hex", image))
                self.assertIn(digest, Text(driver, "file-line"))
                Flash(driver)
                self.AssertFlash(pagetools.SimulatedFlash(driver, 1), image)


class TWebSerial(TPage):
    """The page on ports of the Web Serial API: granted before, chosen, plugged in, pulled out."""

    def test_ports_of_the_api(self):
        with open(os.path.join(pagetools.HERE, "standin.js")) as file:
            standin = file.read()
        kinds = {"granted": [{"chip": 0}, {"chip": 2, "block": 128},
                             {"chip": 1, "unplugAfter": 40}],
                 "chosen": [{"chip": 0}]}
        driver = self.Open(before=(standin + f"\nstandIn.setUp({json.dumps(kinds)});",))
        Until(lambda: len(Rows(driver)) == 3)
        Click(driver, "add-kit")
        Until(lambda: len(Rows(driver)) == 4)
        driver.execute_script("standIn.plug({chip: 1})")
        Until(lambda: len(Rows(driver)) == 5)
        Click(driver, "add-kit")  # the chooser dismissed: nothing changes
        self.assertEqual(Text(driver, "note"), "")
        self.assertEqual(Rows(driver)[0]["kit"], "Kit 1 (CH340, USB 1a86:7523)")

        image = Image(3000, 6)
        self.Choose(self.HexFile("ports.hex", image))
        Flash(driver)
        rows = Rows(driver)
        self.assertEqual([row["state"] for row in rows],
                         ["done", "done", "failed unplugged", "done", "done"])
        self.assertIn("unplugged", rows[2]["stage"])
        self.assertTrue(rows[2]["result"].startswith("unplugged"), rows[2]["result"])
        for number in (1, 2, 4, 5):
            self.AssertFlash(driver.execute_script(f"return standIn.flash({number})"), image)

        records = driver.execute_script("return standIn.records()")
        self.assertEqual([record["number"] for record in records], [1, 2, 3, 4, 5])
        for record in records:
            with self.subTest(port=record["number"]):
                self.assertEqual(record["opens"], [LINE])
                self.assertEqual(record["signals"],
                                 [{"dataTerminalReady": False, "requestToSend": False}])
                self.assertEqual(record["repliesWithoutRead"], 0)
                self.assertGreater(record["writes"], 0)
                # released: closed with no lock held, the one pulled out too
                self.assertEqual(record["closes"], [{"locked": False}])
                self.assertEqual(record["state"], "closed")
        self.assertEqual([record["gone"] for record in records],
                         [False, False, True, False, False])


def Main():
    global PAGE, CLI
    arguments = sys.argv[1:]
    for option in ("--page", "--cli"):
        if option in arguments:
            at = arguments.index(option)
            value = os.path.abspath(arguments[at + 1])
            del arguments[at:at + 2]
            if option == "--page":
                PAGE = value
            else:
                CLI = value
    missing = pagetools.Missing(PAGE)
    if missing:
        return Skipped(missing)
    result = unittest.main(argv=[sys.argv[0], *arguments], exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(Main())
