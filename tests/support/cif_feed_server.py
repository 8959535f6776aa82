"""The SCHEDULE feed on loopback, served as the operator serves it, for the tests.

    python3 cif_feed_server.py DIR USER PASSWORD [--tls]

Two servers on free loopback ports, and with --tls two more over TLS, with a certificate for
127.0.0.1 signed by a CA made here with openssl (DIR/tls/ca.pem):

- the feed: GET /ntrod/CifFileAuthenticate?type=...&day=NAME asks for HTTP Basic with USER and
  PASSWORD (401 otherwise) and answers 302 to the file host's /files/NAME?signature=..., the
  same scheme and 127.0.0.1, another port;
- the file host: GET /files/NAME serves DIR/NAME (404 when absent), honouring a simple Range.

DIR/NAME.behave changes what is done with NAME: "fail N [STATUS]" has the file host answer
STATUS (500 when not given) to the first N requests, counted in DIR/NAME.count; "stall" sends
half the file, then nothing; "cut" sends half, then closes; "trickle" sends 16 bytes every
0.1 s; "downgrade" has the TLS feed redirect to the plain file host.
Every request is appended to DIR/requests.log as "feed|file PATH authorization=yes|no".
Prints "ports FEED FILE [TLS_FEED TLS_FILE]" once listening. Runs until killed.
"""
import base64
import os
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

root, user, password = sys.argv[1], sys.argv[2], sys.argv[3]
tls = "--tls" in sys.argv[4:]
expected = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
log_lock = threading.Lock()


def log(kind, handler):
    auth = "yes" if handler.headers.get("Authorization") else "no"
    with log_lock, open(os.path.join(root, "requests.log"), "a") as f:
        f.write(f"{kind} {handler.path} authorization={auth}\n")


def behaviour(name):
    path = os.path.join(root, name + ".behave")
    if not name or not os.path.exists(path):
        return ""
    with open(path) as f:
        return f.read().strip()


def count_request(name):
    """How many requests for name the file host has had, this one included."""
    path = os.path.join(root, name + ".count")
    with log_lock:
        n = 1
        if os.path.exists(path):
            with open(path) as f:
                n = int(f.read()) + 1
        with open(path, "w") as f:
            f.write(str(n))
    return n


class Quiet(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass


def feed_handler(file_base, downgrade_base):
    class Feed(Quiet):
        def do_GET(self):
            log("feed", self)
            url = urlsplit(self.path)
            if url.path != "/ntrod/CifFileAuthenticate":
                self.send_error(404)
                return
            if self.headers.get("Authorization") != expected:
                self.send_response(401)
                self.send_header("WWW-Authenticate", 'Basic realm="feed"')
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            day = parse_qs(url.query).get("day", [""])[0]
            base = file_base
            if downgrade_base and behaviour(day) == "downgrade":
                base = downgrade_base
            self.send_response(302)
            self.send_header("Location", f"{base}/files/{day}?signature=s3cr3t-signature")
            self.send_header("Content-Length", "0")
            self.end_headers()

    return Feed


class Files(Quiet):
    def do_GET(self):
        log("file", self)
        name = os.path.basename(urlsplit(self.path).path)
        path = os.path.join(root, name)
        behave = behaviour(name)
        if behave.startswith("fail "):
            words = behave.split()
            if count_request(name) <= int(words[1]):
                self.send_error(int(words[2]) if len(words) > 2 else 500)
                return
        if not name or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        status, body = 200, data
        rng = self.headers.get("Range", "")
        if rng.startswith("bytes=") and behave == "":
            first, _, last = rng[len("bytes="):].partition("-")
            start = int(first or 0)
            end = min(int(last), len(data) - 1) if last else len(data) - 1
            status, body = 206, data[start:end + 1]
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        if status == 206:
            self.send_header("Content-Range", f"bytes {start}-{end}/{len(data)}")
        self.end_headers()
        if behave == "trickle":
            try:
                for at in range(0, len(body), 16):
                    self.wfile.write(body[at:at + 16])
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass  # the client gave up
            self.close_connection = True
            return
        if behave in ("stall", "cut"):
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            if behave == "stall":
                time.sleep(3600)
            self.close_connection = True
            return
        self.wfile.write(body)


def make_tls():
    d = os.path.join(root, "tls")
    os.makedirs(d, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=d)

    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=planwright test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(d, "server.pem"), os.path.join(d, "server.key"))
    return ctx


def serve(handler, ctx=None):
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    if ctx:
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def pair(scheme, ctx=None, downgrade_base=None):
    file_port = serve(Files, ctx)
    feed_port = serve(feed_handler(f"{scheme}://127.0.0.1:{file_port}", downgrade_base), ctx)
    return [feed_port, file_port]


ports = pair("http")
if tls:
    ports += pair("https", make_tls(), f"http://127.0.0.1:{ports[1]}")
print("ports", *ports, flush=True)
threading.Event().wait()
