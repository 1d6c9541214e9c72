"""The browser page as the tests, the benchmark and the screenshot drive it: build-web/page served
on 127.0.0.1 (a free port) and opened in headless Chromium through chromedriver."""

import functools
import http.server
import os
import shutil
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
PAGE = os.path.join(SOURCE, "build-web", "page")


def Missing(page=PAGE):
    """Why the page cannot be driven here, or None."""
    if not os.path.isfile(os.path.join(page, "engine.wasm")):
        return f"no page in {page} (scripts/web.sh builds it)"
    for tool in ("chromium", "chromedriver"):
        if not shutil.which(tool):
            return f"no {tool} (Debian: chromium, chromium-driver)"
    return None


class TServer:
    """The page's folder over HTTP, with every request it got."""

    def __init__(self, page=PAGE):
        requests = self.requests = []

        class Handler(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def log_request(self, code="-", size="-"):
                requests.append((self.command, self.path))

        self.server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(Handler, directory=page))
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def Browser(downloads=None, arguments=(), before=()):
    """Headless Chromium; the scripts in `before` run in every document before its own."""
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    # A container's /dev/shm is small: Chromium's shared memory goes to /tmp instead.
    for argument in ("--headless=new", "--disable-gpu", "--window-size=1280,900",
                     "--no-first-run", "--disable-extensions", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                     *arguments):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    service = Service(executable_path=shutil.which("chromedriver"))
    driver = webdriver.Chrome(options=options, service=service)
    if downloads:
        driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                               {"behavior": "allow", "downloadPath": downloads})
    for script in before:
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": script})
    return driver


def Until(condition, seconds=180, every=0.05):
    """condition()'s first true value, within seconds."""
    end = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise TimeoutError(f"still not so after {seconds} s")
        time.sleep(every)


def Text(driver, id):
    return driver.find_element(By.ID, id).text


def Click(driver, id):
    driver.find_element(By.ID, id).click()


def Press(driver, id):
    """The button pressed once it can be."""
    button = driver.find_element(By.ID, id)
    Until(button.is_enabled, 30)
    button.click()


def ChooseFile(driver, path):
    driver.find_element(By.ID, "file-input").send_keys(path)


def Rows(driver):
    """Each kit's row as the page shows it: its cells' words and its colour's class."""
    return driver.execute_script("""
        return Array.from(document.querySelectorAll("#rows tr"), (tr) => {
            const row = { state: tr.className };
            for (const td of tr.cells)
                row[td.className] = td.innerText.replace(/\\s+/g, " ").trim();
            return row;
        });""")


def BatchOver(driver):
    """Whether the page has a batch's outcome to show (and none runs)."""
    return driver.execute_script("""
        const sentence = document.getElementById("outcome");
        return !document.getElementById("stop").disabled ? false
            : sentence.classList.contains("done") || sentence.classList.contains("failed");""")


def Flash(driver, seconds=180):
    """Flash (all) pressed, and the batch waited for."""
    Press(driver, "flash")  # the page shows the batch running before the click returns
    Until(lambda: BatchOver(driver), seconds)


def SimulatedFlash(driver, kit):
    """The simulated kit's flash, read from the kit simulator the page loaded (one module for
    the page and this script), by the kit's number in the order the page made them."""
    return driver.execute_async_script("""
        const [kit, done] = arguments;
        import("./simulated.js").then((m) => m.Kitsim()).then((kitsim) => {
            const room = 32 * 1024, into = kitsim._malloc(room);
            const size = kitsim._kit_flash(kit, into, room);
            done(Array.from(kitsim.HEAPU8.subarray(into, into + size)));
            kitsim._free(into);
        });""", kit)


def HexText(image, base=0):
    """An Intel HEX file of the bytes, 16 to a line."""
    lines = []
    for offset in range(0, len(image), 16):
        chunk = image[offset:offset + 16]
        address = base + offset
        record = bytes([len(chunk), address >> 8 & 0xFF, address & 0xFF, 0]) + chunk
        lines.append(":" + record.hex().upper() + "%02X" % (-sum(record) & 0xFF))
    return "\n".join(lines + [":00000001FF"]) + "\n"
