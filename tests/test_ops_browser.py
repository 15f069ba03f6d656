"""The dashboard in a real browser: headless Chromium driven by Selenium
loads it, sees the lanes refresh, finds a dead job, replays it, and the job
runs. TOVIK_SCREENSHOT=path saves what the browser saw."""

from __future__ import annotations

import asyncio
import os
import shutil
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest
from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from tovik.testing import free_port, run_burst

HERE = Path(__file__).resolve().parent
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


@pytest.fixture
def dashboard(redis_url, tmp_path, monkeypatch):
    """`tovik dashboard ops_app:queue` on a free port; its URL."""
    monkeypatch.setenv("TOVIK_URL", redis_url)
    port = free_port()
    log = open(tmp_path / "dashboard.log", "wb")
    proc = subprocess.Popen([sys.executable, "-m", "tovik", "dashboard", "ops_app:queue", "--port", str(port),
                             "--refresh", "0.5"], cwd=HERE, env=dict(os.environ), stdout=log, stderr=subprocess.STDOUT)
    url = f"http://127.0.0.1:{port}/"
    deadline = time.monotonic() + 30
    while True:
        try:
            urllib.request.urlopen(url, timeout=2).close()
            break
        except OSError:
            assert proc.poll() is None, (tmp_path / "dashboard.log").read_text()
            assert time.monotonic() < deadline, "the dashboard did not start"
            time.sleep(0.2)
    yield url
    proc.terminate()
    proc.wait(30)
    log.close()


@pytest.fixture
def browser(tmp_path):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--no-first-run", f"--user-data-dir={tmp_path / 'chromium'}", "--window-size=1280,900"):
        options.add_argument(flag)
    # The sanitizer run preloads its runtime into every child; the browser is
    # not ours to check and cannot start with it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    driver = webdriver.Chrome(service=Service(DRIVER, env=env), options=options)
    driver.set_page_load_timeout(30)
    yield driver
    driver.quit()


def lane_rows(driver) -> list[list[str]]:
    """(lane, length) of each row, read in one script so that a refresh
    cannot swap the table halfway."""
    texts = driver.execute_script(
        "return Array.from(document.querySelectorAll('#lanes tbody tr'), r => r.innerText)")
    return [text.split()[:2] for text in texts]


@pytest.mark.timeout(120)
def test_replay_a_dead_job_from_the_browser(dashboard, browser, redis_url, tmp_path):
    from ops_app import build

    queue = build(redis_url)
    path = tmp_path / "input.txt"

    async def die():
        job = await queue.tasks["needs_file"].enqueue(str(path))
        await run_burst(queue)
        return job.id

    dead = asyncio.run(die())
    # The live part is replaced under the driver's feet: a stale element
    # just means "look again".
    wait = WebDriverWait(browser, 20, ignored_exceptions=(StaleElementReferenceException,))
    browser.get(dashboard)
    assert lane_rows(browser) == [["high", "0"], ["default", "0"]]

    # The lanes refresh without a reload.
    asyncio.run(queue.tasks["add"].enqueue(1, 2))
    wait.until(lambda d: lane_rows(d)[0] == ["high", "1"])
    row = browser.find_element(By.XPATH, f"//table[@id='dead']//tr[.//a[text()='{dead}']]")
    assert "FileNotFoundError" in row.text
    if os.environ.get("TOVIK_SCREENSHOT"):
        browser.save_screenshot(os.environ["TOVIK_SCREENSHOT"])

    path.write_text("fixed")  # the cause of death, repaired
    row.find_element(By.CSS_SELECTOR, "button[name=replay]").click()
    wait.until(lambda d: f"Job {dead} replayed." in d.find_element(By.ID, "flash").text)
    assert browser.find_elements(By.ID, "dead-empty")

    asyncio.run(run_burst(queue))
    lookup = browser.find_element(By.NAME, "id")
    lookup.send_keys(dead)
    lookup.submit()
    wait.until(lambda d: d.find_element(By.ID, "job-status").text == "done")
    assert '"fixed"' in browser.find_element(By.ID, "job").text
