"""Headless Chromium driven through chromedriver, as a person's browser would open the page."""
import os
import pathlib
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = os.environ.get("FEI4_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("FEI4_CHROMEDRIVER", "/usr/bin/chromedriver")
# Where the screenshots stay after the run (build/<preset>/monitor-screenshots under CTest).
SCREENSHOTS = pathlib.Path(os.environ.get("FEI4_SCREENSHOTS", tempfile.gettempdir()))
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-dev-shm-usage", "--window-size=1400,1300"]
WAIT_S = 30


class Browser:
    def __init__(self):
        self.profile = tempfile.TemporaryDirectory()
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in FLAGS + [f"--user-data-dir={self.profile.name}"]:
            options.add_argument(flag)
        self.driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
        self.driver.set_page_load_timeout(WAIT_S)
        self.driver.set_script_timeout(WAIT_S)

    def open(self, url):
        self.driver.get(url)

    def page(self, expression):
        """The value of a JavaScript expression in the page."""
        return self.driver.execute_script(f"return {expression};")

    def wait_for(self, expression, what):
        """Waits (bounded) until the expression is true in the page; returns its value."""
        return WebDriverWait(self.driver, WAIT_S, poll_frequency=0.1).until(
            lambda driver: driver.execute_script(f"return {expression};"), message=what)

    def screenshot(self, name):
        SCREENSHOTS.mkdir(parents=True, exist_ok=True)
        path = SCREENSHOTS / f"{name}.png"
        self.driver.save_screenshot(str(path))
        return path

    def close(self):
        self.driver.quit()
        self.profile.cleanup()
