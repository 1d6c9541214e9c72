#!/usr/bin/env python3
"""The browser page beside the command line on the same simulated kit: a paced Mega32 (the kit
simulator's model at 19200 baud) given a full image, in block mode and in byte mode, once by the
command line on kitsim's pseudo-terminal and once by the page on its simulated kit (the same
model in WebAssembly); then the page with 8 such kits at once. README.md says what it prints.

    bench_web.py [--cli build/src/bellorin] [--kitsim build/tools/kit/kitsim]
                 [--page build-web/page] [--size BYTES]"""

import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import pagetools  # noqa: E402

BLOCK = 128  # a Mega32's page, as the page's simulated Mega32 in block mode offers it

# The moment of the click on Flash and of the batch's outcome, on the page's own clock: the
# benchmark's script, not the page's.
TIMING = """
window.benchTimes = {};
document.addEventListener("click", (event) => {
    if (event.target.id === "flash")
        window.benchTimes = { clicked: performance.now() };
}, true);
new MutationObserver(() => {
    const sentence = document.getElementById("outcome");
    if (window.benchTimes.clicked && !window.benchTimes.ended &&
        (sentence.classList.contains("done") || sentence.classList.contains("failed")))
        window.benchTimes.ended = performance.now();
}).observe(document.getElementById("outcome"), { attributes: true });
"""


def Cli(cli, kitsim, path, block):
    """The command line's wall and processor time on a fresh paced kitsim."""
    options = [kitsim, "--paced", "--chip", "mega32"] + (["--block", str(BLOCK)] if block else [])
    kit = subprocess.Popen(options, stdout=subprocess.PIPE, stdin=subprocess.PIPE, text=True)
    try:
        terminal = kit.stdout.readline().split()[-1]  # "kit (mega32) on /dev/pts/3"
        start = time.monotonic()
        run = subprocess.Popen([cli, "-q", "--port", terminal, path])
        _, status, usage = os.wait4(run.pid, 0)
        wall = time.monotonic() - start
        if os.waitstatus_to_exitcode(status) != 0:
            raise SystemExit(f"the command line failed on {terminal}")
        return wall, usage.ru_utime + usage.ru_stime
    finally:
        kit.send_signal(signal.SIGINT)
        kit.wait(10)


def Metrics(driver):
    values = driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]
    return {value["name"]: value["value"] for value in values}


def Page(server, path, image, kinds):
    """The page's wall time from Flash to its outcome, its renderer's processor time (the whole
    process, and its main thread) over that time, every kit's flash checked."""
    driver = pagetools.Browser()
    try:
        driver.get(f"http://127.0.0.1:{server.port}/index.html?simulated={','.join(kinds)}")
        pagetools.Until(lambda: len(pagetools.Rows(driver)) == len(kinds), 30)
        pagetools.ChooseFile(driver, path)
        pagetools.Until(lambda: "bytes in" in pagetools.Text(driver, "file-line"), 30)
        driver.execute_script(TIMING)
        driver.execute_cdp_cmd("Performance.enable", {"timeDomain": "threadTicks"})
        before = Metrics(driver)
        pagetools.Flash(driver, 600)
        after = Metrics(driver)
        times = driver.execute_script("return window.benchTimes")
        rows = pagetools.Rows(driver)
        if [row["state"] for row in rows] != ["done"] * len(kinds):
            raise SystemExit(f"the page did not flash every kit: {rows}")
        for kit in range(1, len(kinds) + 1):
            if bytes(pagetools.SimulatedFlash(driver, kit)[:len(image)]) != image:
                raise SystemExit(f"kit {kit}'s flash differs from the image")
        return ((times["ended"] - times["clicked"]) / 1000,
                after["ProcessTime"] - before["ProcessTime"],
                after["ThreadTime"] - before["ThreadTime"])
    finally:
        driver.quit()


def Main():
    source = pagetools.SOURCE
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", default=os.path.join(source, "build", "src", "bellorin"))
    parser.add_argument("--kitsim", default=os.path.join(source, "build", "tools", "kit", "kitsim"))
    parser.add_argument("--page", default=pagetools.PAGE)
    parser.add_argument("--size", type=int, default=32 * 1024, help="the image's bytes")
    arguments = parser.parse_args()
    if pagetools.Missing(arguments.page):
        raise SystemExit(pagetools.Missing(arguments.page))

    rng = random.Random(32)
    image = bytes(rng.randrange(255) for _ in range(arguments.size))
    folder = tempfile.TemporaryDirectory(prefix="bellorin-bench-web-")
    path = os.path.join(folder.name, "mega32.hex")
    with open(path, "w") as file:
        file.write(pagetools.HexText(image))
    server = pagetools.TServer(arguments.page)
    print(f"A paced Mega32, {len(image)} bytes; {time.strftime('%Y-%m-%d %H:%M:%S')}")
    print("mode    kits  command line s  cli CPU s   page s  page/cli  renderer CPU s  main thread s")
    single = {}
    for mode, kind in (("block", "mega32:block"), ("byte", "mega32")):
        cli, cli_cpu = Cli(arguments.cli, arguments.kitsim, path, mode == "block")
        page, process, thread = Page(server, path, image, [kind])
        single[mode] = page
        print(f"{mode:6}  {1:4}  {cli:14.2f}  {cli_cpu:9.2f}  {page:7.2f}  {page / cli:8.4f}"
              f"  {process:14.2f}  {thread:13.2f}")
    page, process, thread = Page(server, path, image, ["mega32:block"] * 8)
    print(f"{'block':6}  {8:4}  {'-':>14}  {'-':>9}  {page:7.2f}  {'-':>8}  {process:14.2f}"
          f"  {thread:13.2f}")
    print(f"8 kits / 1 kit, block mode: {page / single['block']:.4f}")
    print(f"end {time.strftime('%H:%M:%S')}")
    server.close()


if __name__ == "__main__":
    Main()
