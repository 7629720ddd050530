"""Headless Chromium through Selenium for the report's tests and benchmark.

Chromium is the one named by KORVANDEL_CHROMIUM, else the first chromium
(or chromium-browser, google-chrome) on PATH; its driver KORVANDEL_CHROMEDRIVER,
else chromedriver on PATH. available() says why they cannot be used."""

import os
import shutil
import tempfile

SKIP = 77       # the exit status that ctest reads as a skip (SKIP_RETURN_CODE)


def _find(env, names):
    given = os.environ.get(env)
    if given:
        return given if os.path.exists(given) else shutil.which(given)
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    return None


def chromium():
    return _find("KORVANDEL_CHROMIUM", ["chromium", "chromium-browser", "google-chrome"])


def chromedriver():
    return _find("KORVANDEL_CHROMEDRIVER", ["chromedriver"])


def available():
    """None when a browser can be started, else the reason it cannot."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "selenium is not installed (python3-selenium)"
    if not chromium():
        return "no chromium on PATH (or KORVANDEL_CHROMIUM)"
    if not chromedriver():
        return "no chromedriver on PATH (or KORVANDEL_CHROMEDRIVER)"
    return None


class Browser:
    """A headless Chromium with a fresh profile, its console kept; use as a
    context manager: `with Browser() as b: b.driver.get(url)`."""

    def __init__(self, width=1400, height=1000):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        self.profile = tempfile.mkdtemp(prefix="korvandel-chromium-")
        opts = webdriver.ChromeOptions()
        opts.binary_location = chromium()
        args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage",
                "--user-data-dir=" + self.profile, "--window-size=%d,%d" % (width, height)]
        if os.geteuid() == 0:
            args.append("--no-sandbox")   # Chromium's sandbox refuses to run as root
        for a in args:
            opts.add_argument(a)
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        try:
            self.driver = webdriver.Chrome(service=Service(chromedriver()), options=opts)
        except Exception:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise

    def console_errors(self):
        """The console's error entries since the last call."""
        return [e for e in self.driver.get_log("browser") if e.get("level") == "SEVERE"]

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
