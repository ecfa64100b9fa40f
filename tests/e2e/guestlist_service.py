"""Runs the built guestlist binary for a test and talks to it in raw bytes.

The service always listens on 127.0.0.1:8080 and keeps its files in ./data, so every
GuestlistService gets a fresh temporary working directory and is stopped by its process id.
The path of the binary comes from the environment variable GUESTLIST_BINARY (CTest sets it).
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

HOST = "127.0.0.1"
PORT = 8080
# Every wait is bounded: a service that hangs fails the test instead of stalling the suite.
START_TIMEOUT_SECONDS = 10
EXCHANGE_TIMEOUT_SECONDS = 30

SANITIZER_REPORTS = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:")

CORS_HEADERS = (
    b"Access-Control-Allow-Headers: Content-Type\r\n"
    b"Access-Control-Allow-Methods: *\r\n"
    b"Access-Control-Allow-Origin: *\r\n"
)
# The whole answer to every request that gets no body: the status line, the three cross-origin
# headers and the empty line; the end of the body is the end of the connection.
EMPTY_OK = b"HTTP/1.1 200 OK\r\n" + CORS_HEADERS + b"\r\n"


def binary_path():
    path = os.environ.get("GUESTLIST_BINARY")
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError("GUESTLIST_BINARY must name the built guestlist executable")
    return path


def exchange(request_bytes, timeout=EXCHANGE_TIMEOUT_SECONDS, half_close=True):
    """Sends the bytes and returns everything received until the service closes the
    connection (b"" when it answers nothing). With half_close the sending side is shut down
    after the request, so a service that waits for more bytes sees the end at once.

    A service that closes with unread request bytes makes the kernel reset the connection;
    that counts as the end of what was received."""
    with socket.create_connection((HOST, PORT), timeout=timeout) as connection:
        received = b""
        try:
            connection.sendall(request_bytes)
            if half_close:
                connection.shutdown(socket.SHUT_WR)
            while True:
                piece = connection.recv(65536)
                if not piece:
                    return received
                received += piece
        except (ConnectionResetError, BrokenPipeError):
            return received


def request_bytes(method, target, body=None, headers=None):
    lines = [f"{method} {target} HTTP/1.1".encode(), b"Host: 127.0.0.1:8080"]
    for name, value in (headers or {}).items():
        lines.append(f"{name}: {value}".encode())
    if body is not None and "Content-Length" not in (headers or {}):
        lines.append(b"Content-Length: " + str(len(body)).encode())
    return b"\r\n".join(lines) + b"\r\n\r\n" + (body or b"")


def post_entry(party, name, comment):
    body = json.dumps({"partyName": party, "name": name, "comment": comment}).encode()
    return exchange(request_bytes("POST", "/", body, {"Content-Type": "application/json"}))


def ok_with_json(body):
    """The whole answer to a GET of a party whose entries are `body`."""
    return (b"HTTP/1.1 200 OK\r\n" + CORS_HEADERS +
            b"Content-Length: " + str(len(body)).encode() + b"\r\n"
            b"Content-Type: application/json\r\n\r\n" + body)


def json_body(response):
    """The parsed body of a 200 response with a JSON body."""
    head, separator, body = response.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200 OK\r\n") or not separator:
        raise AssertionError(f"not a 200 response: {response[:200]!r}")
    return json.loads(body)


def port_is_free():
    with socket.socket() as probe:
        return probe.connect_ex((HOST, PORT)) != 0


def wait_until_listening(process):
    """True once the service started as `process` accepts a connection, False when it exits
    first; raises when it does neither within START_TIMEOUT_SECONDS."""
    deadline = time.monotonic() + START_TIMEOUT_SECONDS
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            socket.create_connection((HOST, PORT), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("guestlist did not listen within %d s" % START_TIMEOUT_SECONDS)


class GuestlistService:
    """One guestlist process in a fresh working directory; use it as a context manager."""

    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="guestlist_e2e_")
        self.process = None

    def path(self, *parts):
        return os.path.join(self.directory, *parts)

    def party_file(self, party):
        return self.path("data", party + ".json")

    def read_party_file(self, party):
        with open(self.party_file(party), "rb") as file:
            return file.read()

    def write_party_file(self, party, content):
        os.makedirs(self.path("data"), exist_ok=True)
        with open(self.party_file(party), "wb") as file:
            file.write(content)

    def start(self):
        if not port_is_free():
            raise RuntimeError("something already listens on 127.0.0.1:8080")
        self.stdout = open(self.path("stdout.log"), "wb")
        self.stderr = open(self.path("stderr.log"), "wb")
        self.process = subprocess.Popen([binary_path()], cwd=self.directory,
                                        stdout=self.stdout, stderr=self.stderr)
        if not wait_until_listening(self.process):
            raise RuntimeError("guestlist exited at start: " + self.output("stderr.log"))
        return self

    def stop(self):
        if self.process and self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=START_TIMEOUT_SECONDS)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=START_TIMEOUT_SECONDS)
        for log in ("stdout", "stderr"):
            if hasattr(self, log):
                getattr(self, log).close()
        if self.process:
            # A sanitizer build reports on standard error and goes on serving.
            errors = self.output("stderr.log")
            for report in SANITIZER_REPORTS:
                if report in errors:
                    start = errors.index(report)
                    raise AssertionError("guestlist reported: " + errors[start:start + 4000])

    def output_bytes(self, name):
        with open(self.path(name), "rb") as file:
            return file.read()

    def output(self, name):
        return self.output_bytes(name).decode(errors="replace")

    def cleanup(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            self.cleanup()
            raise

    def __exit__(self, *exc):
        try:
            self.stop()
        finally:
            self.cleanup()
        return False
