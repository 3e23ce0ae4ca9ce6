"""The dashboard in headless Chromium: the token once, the online count going from 0 to 2 as two
clients log in, a kick from the table that the kicked client's socket sees. A screenshot is kept."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from admin_common import Server, TOKEN, closed_within  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=1400,1000"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def main():
    binary, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    server = Server(binary)
    driver = None
    clients = []
    ok = False
    try:
        driver = browser(os.path.join(server.dir, "profile"))
        wait = WebDriverWait(driver, 15)
        driver.get(server.url("/"))
        wait.until(lambda d: d.find_element(By.ID, "token").is_displayed())
        driver.find_element(By.ID, "token").send_keys(TOKEN)
        driver.find_element(By.ID, "token-submit").click()
        count = lambda d: d.find_element(By.ID, "online-count").text  # noqa: E731
        wait.until(lambda d: count(d) == "0")
        clients = [server.login("alice"), server.login("bob")]
        wait.until(lambda d: count(d) == "2")
        assert driver.get_cookies() == [], "the token must not be a cookie"
        assert driver.execute_script("return sessionStorage.getItem('korvane-admin-token')") == TOKEN
        # The charts are drawn (Chart.js from the server itself, not a CDN).
        assert driver.execute_script("return typeof Chart") == "function"
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '#users-table tr[data-nick="bob"] button.kick'))
        driver.save_screenshot(os.path.join(out_dir, "dashboard.png"))
        driver.find_element(By.CSS_SELECTOR, '#users-table tr[data-nick="bob"] button.kick').click()
        assert closed_within(clients[1], 5), "bob's connection was not closed by the kick"
        wait.until(lambda d: count(d) == "1")
        assert not closed_within(clients[0], 0.5), "alice must stay"
        driver.save_screenshot(os.path.join(out_dir, "dashboard-after-kick.png"))
        print("dashboard: token, 0 -> 2 online, kick closed the socket; screenshots in " + out_dir)
        ok = True
    finally:
        for c in clients:
            c.close()
        if driver is not None:
            driver.quit()
        server.stop(keep=not ok)


if __name__ == "__main__":
    main()
