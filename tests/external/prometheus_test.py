"""A real Prometheus server scrapes the admin listener; a series is read back through Prometheus'
own query API, and promtool checks the page."""
import json
import os
import subprocess
import sys
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from admin_common import Server, free_port  # noqa: E402


def query(port, expression):
    url = "http://127.0.0.1:%d/api/v1/query?query=%s" % (port, urllib.parse.quote(expression))
    body = json.load(urllib.request.urlopen(url, timeout=5))
    assert body["status"] == "success", body
    return body["data"]["result"]


def main():
    binary = sys.argv[1]
    server = Server(binary)
    prometheus = None
    clients = []
    ok = False
    try:
        page = urllib.request.urlopen(server.url("/metrics"), timeout=5).read()
        check = subprocess.run(["promtool", "check", "metrics"], input=page, capture_output=True)
        assert check.returncode == 0, check.stdout + check.stderr

        web_port = free_port()
        config = os.path.join(server.dir, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: korvane\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % server.admin_port)
        log = open(os.path.join(server.dir, "prometheus.log"), "w")
        prometheus = subprocess.Popen(
            ["prometheus", "--config.file=" + config,
             "--storage.tsdb.path=" + os.path.join(server.dir, "tsdb"),
             "--web.listen-address=127.0.0.1:%d" % web_port], stdout=log, stderr=subprocess.STDOUT)
        clients = [server.login("alice"), server.login("bob")]
        deadline = time.time() + 60
        seen = None
        while time.time() < deadline:
            try:
                result = query(web_port, 'korvane_users_online{job="korvane"}')
                if result and result[0]["value"][1] == "2":
                    seen = result
                    break
            except OSError:
                pass
            time.sleep(0.5)
        assert seen, "Prometheus never read korvane_users_online 2 (see %s)" % log.name
        logins = query(web_port, 'korvane_logins_total{result="accepted"}')
        assert logins and logins[0]["value"][1] == "2", logins
        up = query(web_port, 'up{job="korvane"}')
        assert up and up[0]["value"][1] == "1", up
        print("prometheus: scraped, korvane_users_online 2 and two accepted logins read back")
        ok = True
    finally:
        for c in clients:
            c.close()
        if prometheus is not None:
            prometheus.terminate()
            try:
                prometheus.wait(10)
            except subprocess.TimeoutExpired:
                prometheus.kill()
        server.stop(keep=not ok)


if __name__ == "__main__":
    main()
