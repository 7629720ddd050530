#!/usr/bin/env python3
"""Time of korvandel-report, and of its page in headless Chromium.

    /usr/bin/python3 bench/report_bench.py [N...] [--rows M...] [--jobs J] [--keep DIR]

For each N (default 1000 10000): a folder of N results files (links to the
results of 8 runs of the program's tiny example) is reported by the tool as a
user would run it (--sample 20: 20 figures), then again (nothing new to
draw); the report's size on disk; the page opened in headless Chromium
pinned to one core: the time to the end of the load and to the table's first
rendering, then a sort on a column and a filter. For each M of --rows (for
instance 100000) the same with the rows made in memory from those 8 (their
values spread), written by korvandel.report.build without reading files,
so that 10^5 rows need no 10^5 files. Needs build/bin/korvandel and
korvandel_example; the browser part is left out without Chromium or
Selenium."""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools", "report"))
sys.path.insert(0, os.path.join(ROOT, "python"))
import report_fixtures as rf  # noqa: E402
import browser  # noqa: E402

bf = rf.bf


def du(path):
    total = 0
    for top, _, files in os.walk(path):
        for f in files:
            total += os.lstat(os.path.join(top, f)).st_blocks * 512
    return total


def small_batch(folder):
    bf.make_example(folder)
    recs = [bf.record("mock_galaxy.txt", "s%d.out" % k) for k in range(1, 9)]
    bf.write_grid(folder, "eight.in", recs, out="eight/")
    p = bf.driver(["run", "eight.in", "--jobs", "4"], folder)
    if p.returncode != 0:
        raise SystemExit(p.stdout + p.stderr)
    return sorted(os.path.join(folder, "eight", f) for f in os.listdir(os.path.join(folder, "eight")))


def page_times(report_dir):
    """Load of index.html in a fresh page (twice), then a sort and a filter,
    with Chromium and its driver pinned to one core."""
    cpu = min(os.sched_getaffinity(0))
    mask = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {cpu})
    try:
        with browser.Browser() as b:
            d = b.driver
            out = {}
            for k in (1, 2):
                t0 = time.time()
                d.get("file://" + os.path.join(os.path.abspath(report_dir), "index.html"))
                load = time.time() - t0
                ready = d.execute_script("return window.KORVANDEL_READY")
                out["load%d" % k], out["ready%d" % k] = load, ready / 1000.0
            out["sort"] = d.execute_script("""
                var th = Array.from(document.querySelectorAll('#table thead th'))
                              .filter(function (h) { return h.textContent === 'vd'; })[0];
                var t = performance.now(); th.click(); return performance.now() - t;""") / 1000
            out["filter"] = d.execute_script("""
                var f = document.getElementById('filter'); f.value = 'vd>100 state=ok';
                var s = document.getElementById('state');
                var t = performance.now(); s.dispatchEvent(new Event('change'));
                return performance.now() - t;""") / 1000
            out["shown"] = d.find_element("id", "count").text
            errors = b.console_errors()
            if errors:
                out["errors"] = errors
            return out
    finally:
        os.sched_setaffinity(0, mask)


def show(label, n, write, rerun, size, data, times):
    print("%s %7d rows: written in %.1f s (rerun %.1f s); %.1f MB on disk, data.js %.1f MB"
          % (label, n, write, rerun, size / 1e6, data / 1e6))
    if times:
        print("    page: load %.2f s, table ready %.2f s (fresh browser); load %.2f s, ready %.2f s"
              " (again); sort %.3f s, filter %.3f s; %s%s"
              % (times["load1"], times["ready1"], times["load2"], times["ready2"], times["sort"],
                 times["filter"], times["shown"],
                 "; CONSOLE ERRORS %s" % times["errors"] if "errors" in times else ""))
    sys.stdout.flush()


def from_files(tmp, n, sources, jobs, use_browser):
    many = os.path.join(tmp, "many%d" % n)
    os.makedirs(many, exist_ok=True)
    for k in range(n):
        dst = os.path.join(many, "r%06d.out" % k)
        if not os.path.exists(dst):
            os.link(sources[k % len(sources)], dst)
    out = os.path.join(tmp, "report%d" % n)
    shutil.rmtree(out, ignore_errors=True)
    args = [many, "-o", out, "--sample", "20", "--jobs", str(jobs)] + rf.SHORT
    t0 = time.time()
    p = rf.report(args, tmp)
    write = time.time() - t0
    if p.returncode != 0:
        raise SystemExit(p.stderr)
    t0 = time.time()
    rf.report(args, tmp)
    rerun = time.time() - t0
    times = page_times(out) if use_browser else None
    show("files ", n, write, rerun, du(out), os.path.getsize(os.path.join(out, "data.js")), times)


def in_memory(tmp, n, sources, jobs, use_browser):
    from korvandel import catalog, report
    bins = catalog.age_bin_columns([0.5, 3.0])
    columns = catalog.COLUMNS + [c[:4] for c in bins]
    rows0, srcs, _, bits = report.gather([os.path.dirname(sources[0])], bins, 8,
                                           {"burn_in"})
    rng = random.Random(1)
    rows = []
    for k in range(n):
        r = dict(rows0[k % len(rows0)])
        r["file"] = os.path.join(os.path.dirname(r["file"]), "m%07d.out" % k)
        for key, scale in (("v0", 30.0), ("vd", 40.0), ("AV", 0.1), ("chi2_Nl_eff", 0.05),
                           ("logt_L", 0.3), ("SN_SNwindow", 8.0)):
            r[key] = r[key] + rng.gauss(0.0, scale)
        rows.append(r)
    out = os.path.join(tmp, "memory%d" % n)
    shutil.rmtree(out, ignore_errors=True)
    t0 = time.time()
    report.build(rows, srcs, bits, out, columns, sample=0, jobs=jobs)
    write = time.time() - t0
    times = page_times(out) if use_browser else None
    show("memory", n, write, float("nan"), du(out), os.path.getsize(os.path.join(out, "data.js")),
         times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("n", nargs="*", type=int, default=[1000, 10000])
    ap.add_argument("--rows", nargs="*", type=int, default=[], help="rows made in memory")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--keep", help="work in this folder and keep it")
    a = ap.parse_args()
    if not bf.BUILT:
        raise SystemExit("build korvandel and korvandel_example first (make build)")
    why = browser.available()
    if why:
        print("no page times: %s" % why)
    tmp = a.keep or tempfile.mkdtemp(prefix="korvandel-report-bench-")
    os.makedirs(tmp, exist_ok=True)
    try:
        eight = os.path.join(tmp, "eight")
        if not os.path.exists(os.path.join(eight, "eight", "s8.out")):
            os.makedirs(eight, exist_ok=True)
            small_batch(eight)
        sources = sorted(os.path.join(eight, "eight", f)
                         for f in os.listdir(os.path.join(eight, "eight")))
        print("%d cores, %s jobs drawing; %s" % (os.cpu_count(), a.jobs, subprocess.run(
            ["uname", "-srm"], capture_output=True, text=True).stdout.strip()))
        for n in a.n:
            from_files(tmp, n, sources, a.jobs, why is None)
        for n in a.rows:
            in_memory(tmp, n, sources, a.jobs, why is None)
    finally:
        if not a.keep:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
