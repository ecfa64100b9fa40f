"""Whole-service tests of the service's log output: standard streams whose reader has gone, and
client bytes in log lines."""

import os
import re
import select
import signal
import subprocess
import time
import unittest

from guestlist_service import (EMPTY_OK, SANITIZER_REPORTS, START_TIMEOUT_SECONDS,
                               GuestlistService, binary_path, exchange, json_body, port_is_free,
                               post_entry, request_bytes, wait_until_listening)

START_LINE = b"Starting Http1Transport server on port 8080."
# The serializer's own colour sequences; any other escape byte came from somewhere else.
COLOUR = re.compile(rb"\x1b\[[0-9;]*m")
# An entry's first line: the logger name right-aligned in 24 columns (coloured), a blank and the
# coloured level. Exception and attribute lines stand at the message column, 55 blanks in.
ENTRY_LINE = re.compile(rb"^ {0,23}\x1b\[33m[^\x1b ]{1,24}\x1b\[0m \x1b\[[0-9;]+m[A-Z]+\x1b\[0m ")
BLOCK_LINE = re.compile(rb"^(\x1b\[31m)? {55}")


class PipedGuestlist:
    """A guestlist process whose standard output, and with `with_standard_error` its standard
    error too, is a pipe that the test reads until the server has started and then closes.
    Otherwise standard error goes to a file. Stopped by its process id."""

    def __init__(self, work, with_standard_error):
        self.work = work
        self.with_standard_error = with_standard_error
        self.process = None

    def __enter__(self):
        if not port_is_free():
            raise RuntimeError("something already listens on 127.0.0.1:8080")
        read_end, write_end = os.pipe()
        self.stderr_log = open(self.work.path("stderr.log"), "wb")
        try:
            self.process = subprocess.Popen(
                [binary_path()], cwd=self.work.directory, stdout=write_end,
                stderr=write_end if self.with_standard_error else self.stderr_log)
        finally:
            os.close(write_end)
        with os.fdopen(read_end, "rb", buffering=0) as pipe:
            self.started = self._read_until(pipe, START_LINE)
            if not wait_until_listening(self.process):
                raise RuntimeError("guestlist exited at start")
        # The pipe's only reader has gone.
        return self

    def _read_until(self, pipe, wanted):
        received = b""
        deadline = time.monotonic() + START_TIMEOUT_SECONDS
        while wanted not in received and time.monotonic() < deadline:
            ready, _, _ = select.select([pipe], [], [], 0.1)
            if ready:
                piece = pipe.read(65536)
                if not piece:
                    break
                received += piece
        return received

    def __exit__(self, *exc):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            self.process.wait(timeout=START_TIMEOUT_SECONDS)
        self.stderr_log.close()
        return False

    def standard_error(self):
        return self.work.output("stderr.log")


class BrokenPipeTest(unittest.TestCase):
    """Started as `guestlist | collector`, or `guestlist 2>&1 | collector`, with the collector
    gone: log lines fail as writes, and the service goes on serving and storing."""

    def setUp(self):
        # For its working directory and files only; the process is PipedGuestlist's.
        self.work = GuestlistService()
        self.addCleanup(self.work.cleanup)

    def serve_after_the_reader_has_gone(self, service):
        self.assertIn(START_LINE, service.started)
        for index in range(3):
            # "Adding entry" and "Added entry." are INFO lines: on the broken standard output.
            self.assertEqual(post_entry("p", "n%d" % index, "c"), EMPTY_OK)
        # The missing party's ERROR entry goes to standard error.
        self.assertEqual(exchange(request_bytes("GET", "/?party=missing")), b"")
        names = [entry["name"] for entry in json_body(exchange(request_bytes("GET", "/?party=p")))]
        self.assertEqual(names, ["n0", "n1", "n2"])
        self.assertIsNone(service.process.poll(), "the service ended")

    def test_standard_output_on_a_broken_pipe(self):
        with PipedGuestlist(self.work, with_standard_error=False) as service:
            self.serve_after_the_reader_has_gone(service)
            errors = service.standard_error()
        # Two INFO lines for each of the three posts.
        self.assertEqual(errors.count("Failed to write log message: Broken pipe\n"), 6, errors)
        self.assertIn("Exception thrown while handling request.", errors)
        for report in SANITIZER_REPORTS:
            self.assertNotIn(report, errors)

    def test_both_streams_on_one_broken_pipe(self):
        # The reports of the failures fail too; there is nowhere left to say so.
        with PipedGuestlist(self.work, with_standard_error=True) as service:
            self.serve_after_the_reader_has_gone(service)
        self.assertEqual(service.process.returncode, -signal.SIGTERM)


class ForgedLinesTest(unittest.TestCase):
    """Client bytes reach log messages; none of them may start a line or reach the terminal."""

    def setUp(self):
        self.service = GuestlistService()
        self.service.__enter__()
        self.addCleanup(self.service.__exit__, None, None, None)

    def assert_nothing_forged(self, text):
        self.assertNotIn(b"\x1b", COLOUR.sub(b"", text), "a raw escape byte")
        for line in text.split(b"\n")[:-1]:
            self.assertFalse(line.startswith(b"FORGED"), line)
            self.assertTrue(ENTRY_LINE.match(line) or BLOCK_LINE.match(line), line)
        self.assertNotIn(b"\r", text)

    def test_party_name_in_the_error_entry(self):
        os.makedirs(self.service.path("data"))
        target = "/?party=x%0AFORGED%20INFO%20admin%20logged%20in%1B%5B2J%0D"
        self.assertEqual(exchange(request_bytes("GET", target)), b"")
        errors = self.service.output_bytes("stderr.log")
        self.assertIn(b"Exception thrown while handling request.", errors)
        self.assertIn(b"x\\x0AFORGED INFO admin logged in\\x1B[2J\\x0D.json", errors)
        self.assert_nothing_forged(errors)

    def test_header_line_in_the_warning(self):
        request = (b"GET / HTTP/1.1\r\n"
                   b"X\nFORGED INFO admin logged in\x1b[2J\rY\x00\x7f\r\n\r\n")
        self.assertEqual(exchange(request), b"")
        output = self.service.output_bytes("stdout.log")
        self.assertIn(b"Failed to read request: Invalid header field: "
                      b"X\\x0AFORGED INFO admin logged in\\x1B[2J\\x0DY\\x00\\x7F\n", output)
        self.assert_nothing_forged(output)

if __name__ == "__main__":
    unittest.main()
