#!/usr/bin/env python3
"""A report of a small survey, to see what korvandel-report writes.

    /usr/bin/python3 examples/report_example.py [BUILD] [--screenshot PNG]

Makes BUILD/report-example/ afresh (BUILD: the build directory, default
build): the tiny example of korvandel_example, a batch of 30 runs of it by
korvandel-batch (one spectrum missing, so its run fails; one with a negative
flux where the spectrum is normalised, so its run is aborted; two results
files edited afterwards, one to no fitted point and one with the clipping's
warning flag, so that the report has a degenerate and a flagged run), and
its report in BUILD/report-example/report/. With --screenshot, the report's
first screen as seen in headless Chromium (needs chromium, chromedriver and
Selenium). Needs numpy and matplotlib (Debian's /usr/bin/python3)."""

import argparse
import os
import shutil
import subprocess
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--screenshot", help="write the report's first screen into this PNG")
    a = ap.parse_args()
    build = os.path.abspath(os.path.join(ROOT, a.build))
    os.environ["KORVANDEL_BIN_DIR"] = os.path.join(build, "bin")
    # The batch of the report's tests: 30 runs, four of them gone wrong.
    sys.path.insert(0, os.path.join(ROOT, "tests", "tools", "report"))
    import report_fixtures as rf
    if not rf.bf.BUILT:
        raise SystemExit("build the program first (make build)")
    folder = os.path.join(build, "report-example")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    work = rf.make_batch(folder)
    p = rf.report([os.path.basename(work), "-o", "report", "--sample", "6"] + rf.SHORT, folder)
    sys.stderr.write(p.stderr)
    if p.returncode != 0:
        return p.returncode
    index = os.path.join(folder, "report", "index.html")
    print("the report: %s" % index)
    if a.screenshot:
        import browser
        why = browser.available()
        if why:
            raise SystemExit("no screenshot: %s" % why)
        with browser.Browser(width=1280, height=2000) as b:
            b.driver.get("file://" + index)
            b.driver.execute_script("""
                return new Promise(function (done) {
                  (function wait() { document.body.getAttribute('data-ready') ? done()
                                     : setTimeout(wait, 50); })(); });""")
            b.driver.save_screenshot(a.screenshot)
        print("its first screen: %s" % a.screenshot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
