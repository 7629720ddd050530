"""The report of a 30-run batch (report_fixtures) in headless Chromium: the
problems come first, in the list and in the table; a click on a column's
head sorts the rows; the filter hides rows; every image of the report's
pages loads; the console shows no error. Writes the report and screenshots
of its pages into KORVANDEL_TEST_OUTPUT (default build/test-output/report).

Exit status 0 when every check passes, 1 when one fails, 77 (a skip for
ctest) when Chromium, its driver or Selenium are not installed or the
program is not built."""

import os
import shutil
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import browser  # noqa: E402
import report_fixtures as rf  # noqa: E402

RANKS = ["failed", "aborted", "unreadable", "missing", "placeholder", "degenerate", "flagged", "ok"]


def wait_for(cond, what, timeout=30):
    t0 = time.time()
    while time.time() - t0 < timeout:
        v = cond()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def check(ok, what):
    if not ok:
        raise AssertionError(what)


class Page:
    def __init__(self, b):
        self.b, self.d = b, b.driver

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def open(self, path):
        self.d.get("file://" + os.path.abspath(path))
        wait_for(lambda: self.js("return document.readyState") == "complete", "the page")

    def column(self, name):
        """The texts of a column in the rows shown."""
        return self.js("""
            var name = arguments[0], k = -1;
            document.querySelectorAll('#table thead th').forEach(function (th, i) {
                if (th.textContent.split(' ')[0] === name) { k = i; } });
            if (k < 0) return null;
            return Array.from(document.querySelectorAll('#table tbody tr'))
                        .map(function (tr) { return tr.children[k].textContent; });""", name)

    def click_header(self, name):
        ths = self.d.find_elements("css selector", "#table thead th")
        [th for th in ths if th.text.split(" ")[0] == name][0].click()

    def count(self):
        return self.d.find_element("id", "count").text

    def set_filter(self, text):
        box = self.d.find_element("id", "filter")
        box.clear()
        if text:
            box.send_keys(text)
        else:
            self.js("arguments[0].dispatchEvent(new Event('input'))", box)
        # The filter is applied once the typing pauses.
        wait_for(lambda: self.js("return document.body.getAttribute('data-filter')") == text,
                 "the filter " + text)

    def broken_images(self):
        wait_for(lambda: self.js("return Array.from(document.images).every(i => i.complete)"),
                 "the images")
        return self.js("return Array.from(document.images).filter(i => !(i.naturalWidth > 0))"
                       ".map(i => i.src)")


def numbers(texts):
    return [float(t) for t in texts if t != ""]


def checks(b, report, shots):
    p = Page(b)
    p.open(os.path.join(report, "index.html"))
    wait_for(lambda: p.js("return document.body.getAttribute('data-ready')"), "the table")
    b.driver.save_screenshot(os.path.join(shots, "report.png"))

    # The problems: first on the page, most serious first.
    order = p.js("""return [document.getElementById('problems'), document.getElementById('runs')]
                    .map(e => e.getBoundingClientRect().top)""")
    check(order[0] < order[1], "the problems are not above the table")
    items = p.js("return Array.from(document.querySelectorAll('ol.problems li'))"
                 ".map(li => li.className)")
    check(items[:3] == ["failed", "aborted", "degenerate"] and "flagged" in items,
          "problems listed as %s" % items)
    states = p.column("state")
    check(len(states) == rf.N_RUNS, "%d rows shown" % len(states))
    ranks = [RANKS.index(s) for s in states]
    check(states[:3] == ["failed", "aborted", "degenerate"] and ranks == sorted(ranks),
          "the table's first order: %s" % states[:6])

    # Sorting: a click sorts by the column, a second click the other way.
    before = p.column("run")
    p.click_header("vd")
    up = p.column("vd")
    vals = numbers(up)
    check(len(vals) == rf.N_RUNS - 2 and vals == sorted(vals), "vd ascending: %s" % up)
    check(up[-2:] == ["", ""], "runs without vd are not last: %s" % up)
    check(p.column("run") != before, "sorting did not reorder the rows")
    p.click_header("vd")
    down = numbers(p.column("vd"))
    check(down == sorted(vals, reverse=True), "vd descending: %s" % down)
    p.click_header("run")
    check(p.column("run") == [str(k) for k in range(1, rf.N_RUNS + 1)], "sorted by run")

    # The filter hides rows: a column test, a word, both, and the state menu.
    p.set_filter("state=ok")
    shown = p.column("state")
    check(shown == ["ok"] * (rf.N_RUNS - 4), "state=ok shows %s" % shown)
    check(p.count() == "%d of %d runs" % (rf.N_RUNS - 4, rf.N_RUNS), p.count())
    p.set_filter("dark")
    check(p.column("run") == [str(rf.ABORTED)], "the word dark shows %s" % p.column("run"))
    p.set_filter("vd>0 chi2_Nl_eff<1e9")
    check(len(p.column("run")) == rf.N_RUNS - 2, "vd>0: %s" % p.column("run"))
    # A column whose name holds a dot (an age bin): every usable run has a value.
    p.set_filter("x_age_0.5_3Gyr>=0")
    check(len(p.column("run")) == rf.N_RUNS - 2, "x_age_0.5_3Gyr>=0: %s" % p.column("run"))
    p.set_filter("nosuch>1")
    check("no column nosuch" in b.driver.find_element("id", "filter-error").text,
          "no message for an unknown column")
    p.set_filter("")
    from selenium.webdriver.support.ui import Select
    Select(b.driver.find_element("id", "state")).select_by_visible_text("flagged")
    wait_for(lambda: p.column("run") == [str(rf.FLAGGED)], "the state menu to show run %d"
             % rf.FLAGGED)
    Select(b.driver.find_element("id", "state")).select_by_visible_text("any")

    # Paging: 25 rows a page.
    Select(b.driver.find_element("id", "pagesize")).select_by_visible_text("25")
    check(len(p.column("run")) == 25, "page of 25")
    b.driver.find_element("id", "next").click()
    check(len(p.column("run")) == rf.N_RUNS - 25, "second page")

    bad = p.broken_images()
    check(not bad and p.js("return document.images.length") >= 5, "images not loaded: %s" % bad)
    errors = b.console_errors()

    # Every run's page: its figure loads.
    runs = os.path.join(report, "runs")
    pages = sorted(f for f in os.listdir(runs) if f.endswith(".html"))
    check(len(pages) >= 3, "%d run pages" % len(pages))
    for k, name in enumerate(pages):
        p.open(os.path.join(runs, name))
        bad = p.broken_images()
        check(not bad and p.js("return document.images.length") == 1,
              "%s: images not loaded: %s" % (name, bad))
        if k == 0:
            b.driver.save_screenshot(os.path.join(shots, "run-page.png"))
        errors += b.console_errors()
    check(not errors, "console errors: %s" % errors)


def main():
    why = browser.available()
    if why is None and not rf.bf.BUILT:
        why = "korvandel and korvandel_example are not built"
    if why:
        print("skipped: " + why)
        return browser.SKIP
    shots = os.environ.get("KORVANDEL_TEST_OUTPUT",
                           os.path.join(rf.ROOT, "build", "test-output", "report"))
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots)
    # The batch stays beside the report: the report's links lead into it.
    batch = os.path.join(shots, "batch")
    os.makedirs(batch)
    work = rf.make_batch(batch)
    report = os.path.join(shots, "report")
    p = rf.report([work, "-o", report, "--sample", "3"] + rf.SHORT, batch)
    if p.returncode != 0:
        print(p.stdout + p.stderr)
        return 1
    with browser.Browser() as b:
        try:
            checks(b, report, shots)
        except AssertionError as e:
            traceback.print_exc()
            b.driver.save_screenshot(os.path.join(shots, "failure.png"))
            print("FAILED: %s" % e)
            return 1
    print("ok: the report in headless Chromium; screenshots in %s" % shots)
    return 0


if __name__ == "__main__":
    sys.exit(main())
