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
from selenium.webdriver.support.expected_conditions import alert_is_present
from selenium.webdriver.support.ui import WebDriverWait

from timing import scaled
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
    wait = WebDriverWait(browser, scaled(20), ignored_exceptions=(StaleElementReferenceException,))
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


#: ids that once led a link or a button to another job, or to none
HOSTILE = {
    "replay": ["victim/delete?", "#", "?", "a\"b'c", "<script>alert(1)</script>", "x\\y", "заказ-1"],
    "delete": ["../dead/victim", "%2F", "&", "+", "sp ace"],
}


def dead_ids(r) -> set[str]:
    return {member.decode() for member in r.zrange("tovik:ops:index:dead", 0, -1)}


def dead_row(driver, job_id: str):
    """The dead table's row of `job_id`, found by its exact text (no
    selector can quote every id)."""
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#dead tbody tr'))"
        ".find(r => r.querySelector('a').textContent === arguments[0]) || null", job_id)


@pytest.mark.timeout(180)
def test_every_link_and_button_acts_on_exactly_its_own_job(dashboard, browser, redis_url, r):
    from ops_app import build

    queue = build(redis_url)
    hostile = HOSTILE["replay"] + HOSTILE["delete"]

    async def prepare():
        for job_id in ["victim", *hostile]:
            await queue.tasks["boom"].options(id=job_id).enqueue(0)
        await run_burst(queue)
        # Waiting, to be aborted: one hostile id, and the job it could be taken for.
        for job_id in ("victim", "later/../victim#&?"):
            await queue.tasks["add"].options(id=f"w-{job_id}", delay=600).enqueue(1, 2)

    asyncio.run(prepare())
    assert dead_ids(r) == {"victim", *hostile}
    wait = WebDriverWait(browser, scaled(20), ignored_exceptions=(StaleElementReferenceException,))

    for job_id in hostile:  # each link opens its own job
        browser.get(dashboard)
        dead_row(browser, job_id).find_element(By.TAG_NAME, "a").click()
        wait.until(lambda d: d.find_element(By.TAG_NAME, "h2").text == f"Job {job_id}")
        assert browser.find_element(By.ID, "job-status").text == "dead"

    expected = {"victim", *hostile}
    for action, ids in HOSTILE.items():
        for job_id in ids:
            browser.get(dashboard)
            dead_row(browser, job_id).find_element(By.CSS_SELECTOR, f"button[name={action}]").click()
            if action == "delete":  # asked first
                wait.until(alert_is_present()).accept()
            done = f"Job {job_id} replayed." if action == "replay" else f"Dead job {job_id} deleted."
            wait.until(lambda d: d.find_element(By.ID, "flash").text == done)
            expected.discard(job_id)
            assert dead_ids(r) == expected

    # A Delete dismissed at its question deletes nothing.
    browser.get(dashboard)
    dead_row(browser, "victim").find_element(By.CSS_SELECTOR, "button[name=delete]").click()
    wait.until(alert_is_present()).dismiss()
    browser.get(dashboard)
    assert dead_ids(r) == {"victim"}

    # Looked up by its id, a waiting job is aborted from its page, alone.
    lookup = browser.find_element(By.NAME, "id")
    lookup.send_keys("w-later/../victim#&?")
    lookup.submit()
    wait.until(lambda d: d.find_element(By.ID, "job-status").text == "scheduled")
    browser.find_element(By.CSS_SELECTOR, "button[name=abort]").click()
    wait.until(alert_is_present()).accept()
    wait.until(lambda d: d.find_element(By.ID, "job-status").text == "aborted")
    assert browser.find_element(By.TAG_NAME, "h2").text == "Job w-later/../victim#&?"
    assert asyncio.run(queue.job("w-victim").status()) == "scheduled"


@pytest.mark.timeout(120)
def test_workers_card_and_chart_read_at_1400_px(dashboard, browser, redis_url, tmp_path):
    log = open(tmp_path / "worker.log", "wb")
    worker = subprocess.Popen([sys.executable, "-m", "tovik", "worker", "ops_app:queue"], cwd=HERE,
                              env=dict(os.environ, TOVIK_URL=redis_url), stdout=log, stderr=subprocess.STDOUT)
    try:
        browser.set_window_size(1400, 900)
        browser.get(dashboard)
        wait = WebDriverWait(browser, scaled(30), ignored_exceptions=(StaleElementReferenceException,))
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#workers tbody tr"))
        # Nothing hidden sideways: the card does not scroll, "Last beat" and
        # its cell lie inside it.
        fits = browser.execute_script("""
            const card = document.getElementById('workers').closest('section');
            const box = card.getBoundingClientRect();
            const last = Array.from(card.querySelectorAll('th, td')).filter(c => !c.nextElementSibling);
            return card.scrollWidth <= card.clientWidth
                && last.every(c => c.getBoundingClientRect().right <= box.right);""")
        assert fits
        assert "Last beat" in browser.find_element(By.ID, "workers").text
        labels = [t.text for t in browser.find_elements(By.CSS_SELECTOR, "#throughput text")]
        assert {"-5 min", "now", "0"} <= set(labels)
    finally:
        worker.terminate()
        worker.wait(30)
        log.close()
