#!/usr/bin/env python3
"""README's picture of the page, docs/page.png: four simulated kits after a batch (one of them
silent, tried again once), taken by headless Chromium.

    screenshot.py [--page build-web/page] [OUT.png]"""

import os
import random
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import pagetools


def Main():
    arguments = sys.argv[1:]
    page = pagetools.PAGE
    if arguments[:1] == ["--page"]:
        page, arguments = arguments[1], arguments[2:]
    out = arguments[0] if arguments else os.path.join(pagetools.SOURCE, "docs", "page.png")
    if pagetools.Missing(page):
        raise SystemExit(pagetools.Missing(page))
    server = pagetools.TServer(page)
    driver = pagetools.Browser(arguments=("--window-size=1200,760", "--hide-scrollbars"))
    try:
        driver.get(f"http://127.0.0.1:{server.port}/index.html"
                   "?simulated=mega8,mega16,mega32:block,silent")
        pagetools.Until(lambda: len(pagetools.Rows(driver)) == 4, 30)
        rng = random.Random(7)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "lesson3.hex")
            with open(path, "w") as file:
                file.write(pagetools.HexText(bytes(rng.randrange(255) for _ in range(3000))))
            pagetools.ChooseFile(driver, path)
            pagetools.Until(lambda: "bytes in" in pagetools.Text(driver, "file-line"), 30)
            tries = driver.find_element("id", "tries")
            tries.clear()
            tries.send_keys("1")
            pagetools.Flash(driver)
        driver.save_screenshot(out)
        print(out)
    finally:
        driver.quit()
        server.close()


if __name__ == "__main__":
    Main()
