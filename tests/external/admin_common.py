"""A real server with the admin listener for the browser and Prometheus checks: private directory,
free loopback ports, a token file; stopped by its PID."""
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request

TOKEN = "browser-test-token-0123456789abcdef"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, binary):
        self.dir = tempfile.mkdtemp(prefix="korvane-admin-")
        self.port = free_port()
        self.admin_port = free_port()
        token_path = os.path.join(self.dir, "admin.token")
        with open(token_path, "w") as f:
            f.write(TOKEN + "\n")
        os.chmod(token_path, 0o600)
        with open(os.path.join(self.dir, "korvaneServer.conf"), "w") as f:
            f.write("[General]\nListeningInterface=127.0.0.1\nPort=%d\n"
                    "AdminListen=127.0.0.1:%d\nAdminTokenFile=admin.token\n" % (self.port, self.admin_port))
        link = os.path.join(self.dir, "korvane-server")
        os.symlink(os.path.abspath(binary), link)
        self.log = open(os.path.join(self.dir, "server.log"), "w")
        self.process = subprocess.Popen([link, "--foreground"], cwd=self.dir, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                urllib.request.urlopen(self.url("/healthz"), timeout=1).read()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("the server did not start; see " + self.log.name)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.admin_port, path)

    def login(self, nick):
        """A chat client logged in as nick."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        s.sendall(("112 %s|f1|f2|f3|f4|cid-%s|0|0|f8|f9|f10|0|0|f13|f14|0|\r\n" % (nick, nick)).encode())
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError("login of %s refused" % nick)
            data += chunk
        if not data.startswith(b"212\r\n"):
            raise RuntimeError("login of %s: %r" % (nick, data[:40]))
        return s

    def stop(self, keep=False):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        if not keep:
            shutil.rmtree(self.dir, ignore_errors=True)


def closed_within(sock, seconds):
    """True when the server ends the stream within the time (lines before the end are read away)."""
    sock.settimeout(0.2)
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            if sock.recv(4096) == b"":
                return True
        except socket.timeout:
            continue
        except OSError:
            return True
    return False
