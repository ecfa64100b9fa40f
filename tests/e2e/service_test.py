"""Whole-service tests: the built guestlist binary in a fresh working directory, driven on
127.0.0.1:8080 with raw sockets and curl."""

import json
import os
import resource
import subprocess
import unittest

from guestlist_service import (EMPTY_OK, GuestlistService, binary_path, exchange, json_body,
                               ok_with_json, post_entry, request_bytes)

ONE_ENTRY_FILE = (b'{\n'
                  b'    "entries": [\n'
                  b'        {\n'
                  b'            "comment": "c",\n'
                  b'            "name": "n"\n'
                  b'        }\n'
                  b'    ]\n'
                  b'}')


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.service = GuestlistService()
        self.service.__enter__()
        self.addCleanup(self.service.__exit__, None, None, None)

    def post_body(self, body, headers=None):
        return exchange(request_bytes("POST", "/", body,
                                      {"Content-Type": "application/json", **(headers or {})}))

    def test_get_before_any_post_answers_headers_only(self):
        for target in ("/?party=summer", "/", "/any/path?party=a%2Fb"):
            with self.subTest(target=target):
                self.assertEqual(exchange(request_bytes("GET", target)), EMPTY_OK)
        self.assertFalse(os.path.exists(self.service.path("data")))

    def test_post_writes_the_file_and_get_answers_compact_json(self):
        self.assertEqual(post_entry("summer", "n", "c"), EMPTY_OK)
        self.assertEqual(self.service.read_party_file("summer"), ONE_ENTRY_FILE)
        self.assertEqual(exchange(request_bytes("GET", "/?party=summer")),
                         ok_with_json(b'[{"comment":"c","name":"n"}]'))

        self.assertEqual(post_entry("summer", "second", ""), EMPTY_OK)
        self.assertEqual(
            exchange(request_bytes("GET", "/?party=summer&party=other")),
            ok_with_json(b'[{"comment":"c","name":"n"},{"comment":"","name":"second"}]'))
        # "data" exists now, but this party's file does not.
        self.assertEqual(exchange(request_bytes("GET", "/?party=winter")), b"")

        log = self.service.output("stdout.log")
        self.assertEqual(log.count("Adding entry"), 2)
        self.assertEqual(log.count("Added entry."), 2)
        for line in log.splitlines():
            if "entry" in line:
                self.assertRegex(line, r"^\s+(\x1b\[[0-9;]*m)?app(\x1b\[[0-9;]*m)? ")

    def test_strings_are_escaped_in_file_and_body(self):
        comment = 'a/b "q" \\ line\nnext\t\x01\x1f\x7f caf\u00e9'
        self.assertEqual(post_entry("esc", "N\u00e4me", comment), EMPTY_OK)
        escaped = (b'"a\\/b \\"q\\" \\\\ line\\nnext\\t\\u0001\\u001F\\u007F caf\xc3\xa9"')
        self.assertIn(b'"comment": ' + escaped + b',\n', self.service.read_party_file("esc"))
        self.assertIn(b'"name": "N\xc3\xa4me"', self.service.read_party_file("esc"))
        self.assertEqual(exchange(request_bytes("GET", "/?party=esc")),
                         ok_with_json(b'[{"comment":' + escaped + b',"name":"N\xc3\xa4me"}]'))

    def test_accepted_bodies(self):
        cases = [
            (b'{"comment": "c", "name": "n", "partyName": "p"}', "c"),
            (b'{"partyName": "p", "name": "n", "comment": "c", "extra": {"deep": [1, null]}}', "c"),
            (b'{"partyName": "p", "name": "n", "comment": null}', ""),
            (b'{"partyName": "p", "name": "n", "comment": "\\u0041\\/"}', "A/"),
        ]
        for body, stored_comment in cases:
            with self.subTest(body=body):
                self.assertEqual(self.post_body(body), EMPTY_OK)
                self.assertEqual(json_body(exchange(request_bytes("GET", "/?party=p")))[-1],
                                 {"comment": stored_comment, "name": "n"})
        # The extra member is not stored.
        self.assertEqual(self.service.read_party_file("p").count(b'"extra"'), 0)

    def test_refused_bodies_get_no_response_and_touch_nothing(self):
        self.assertEqual(post_entry("p", "n", "c"), EMPTY_OK)
        before = self.service.read_party_file("p")
        cases = [
            b'not json',
            b'{"partyName": "p", "name": "n", "comment": "c"',
            b'[{"partyName": "p", "name": "n", "comment": "c"}]',
            b'"text"', b'null', b'true', b'12',
            b'{"partyName": "p", "name": "n"}',
            b'{"partyName": "p", "name": "n", "name": "m", "comment": "c"}',
            b'{"partyName": "p", "name": 5, "comment": "c"}',
            b'{"partyName": "p", "name": "n", "comment": ["c"]}',
            b'{"partyName": "p", "name": "\xff", "comment": "c"}',
            b'{"partyName": "a/b", "name": "n", "comment": "c"}',
            b'{"partyName": "../p", "name": "n", "comment": "c"}',
            b'{"partyName": "p\\u0000x", "name": "n", "comment": "c"}',
        ]
        for body in cases:
            with self.subTest(body=body):
                self.assertEqual(self.post_body(body), b"")
        # Without a Content-Length the body is empty, which is no object either.
        self.assertEqual(exchange(request_bytes("POST", "/", None) +
                                  b'{"partyName": "p", "name": "n", "comment": "c"}'), b"")
        self.assertEqual(self.service.read_party_file("p"), before)
        self.assertEqual(sorted(os.listdir(self.service.path("data"))), ["p.json"])
        self.assertFalse(os.path.exists(self.service.path("p.json")))

        errors = self.service.output("stderr.log")
        self.assertIn("Exception thrown while handling request.", errors)
        self.assertIn("korvo_http_primitives.response.HttpStatusException", errors)

    def test_refused_party_name_creates_no_directory(self):
        self.assertEqual(post_entry("a/b", "n", "c"), b"")
        self.assertFalse(os.path.exists(self.service.path("data")))

    def test_body_longer_than_64_kib_is_refused_before_it_is_read(self):
        def body_of_length(length):
            start = b'{"partyName": "big", "name": "n", "comment": "'
            return start + b"x" * (length - len(start) - 2) + b'"}'

        self.assertEqual(self.post_body(body_of_length(65536)), EMPTY_OK)
        self.assertEqual(self.post_body(body_of_length(65537)), b"")
        # Only the head is sent, and the sending side stays open: a service that waited for
        # the declared body would hold the connection until its receive time-out.
        head = request_bytes("POST", "/", None, {"Content-Length": "1000000"})
        self.assertEqual(exchange(head, timeout=5, half_close=False), b"")
        self.assertEqual(len(json_body(exchange(request_bytes("GET", "/?party=big")))), 1)

    def test_other_methods_answer_headers_only(self):
        self.assertEqual(post_entry("p", "n", "c"), EMPTY_OK)
        # No body is sent: one the service does not read would make it reset the connection.
        for method in ("OPTIONS", "PUT", "DELETE", "get", "post", "HEAD"):
            with self.subTest(method=method):
                self.assertEqual(exchange(request_bytes(method, "/?party=p")), EMPTY_OK)
        self.assertEqual(self.service.read_party_file("p").count(b'"name"'), 1)

    def test_party_names_are_plain_file_names(self):
        self.assertEqual(post_entry("..", "n", "c"), EMPTY_OK)
        self.assertTrue(os.path.isfile(self.service.path("data", "...json")))
        self.assertEqual(json_body(exchange(request_bytes("GET", "/?party=.."))),
                         [{"comment": "c", "name": "n"}])

        self.assertEqual(post_entry("", "empty", "c"), EMPTY_OK)
        self.assertTrue(os.path.isfile(self.service.path("data", ".json")))
        self.assertEqual(json_body(exchange(request_bytes("GET", "/")))[0]["name"], "empty")

        # A slash, also as %2F, or NUL: no response, and nothing read outside "data".
        with open(self.service.path("secret.json"), "w") as outside:
            outside.write('{"entries": ["secret"]}')
        for target in ("/?party=../secret", "/?party=..%2Fsecret", "/?party=a%00b"):
            with self.subTest(target=target):
                self.assertEqual(exchange(request_bytes("GET", target)), b"")

    def test_hand_edited_file_keeps_its_other_content(self):
        self.service.write_party_file("edited", (
            b'{"theme": "garden", "entries": [{"name": "old", "comment": "\\u00e9",'
            b' "seat": 12}, 7, true, null, 1.50e3], "limits": {"max": 20, "open": false}}'))
        self.assertEqual(exchange(request_bytes("GET", "/?party=edited")), ok_with_json(
            b'[{"comment":"\xc3\xa9","name":"old","seat":12},7,true,null,1.50e3]'))
        self.assertEqual(post_entry("edited", "new", "c"), EMPTY_OK)
        self.assertEqual(self.service.read_party_file("edited"), (
            b'{\n'
            b'    "entries": [\n'
            b'        {\n'
            b'            "comment": "\xc3\xa9",\n'
            b'            "name": "old",\n'
            b'            "seat": 12\n'
            b'        },\n'
            b'        7,\n'
            b'        true,\n'
            b'        null,\n'
            b'        1.50e3,\n'
            b'        {\n'
            b'            "comment": "c",\n'
            b'            "name": "new"\n'
            b'        }\n'
            b'    ],\n'
            b'    "limits": {\n'
            b'        "max": 20,\n'
            b'        "open": false\n'
            b'    },\n'
            b'    "theme": "garden"\n'
            b'}'))

    def test_broken_party_files_get_no_response(self):
        cases = [
            ("malformed", b'{"entries": [}', "Exception thrown while handling request."),
            ("latin1", b'{"entries": ["caf\xe9"]}', "Exception thrown while handling request."),
            ("bom", b'\xff\xfe{\x00}\x00', "Exception thrown while handling request."),
            ("array", b'[]', "Exception thrown while handling request."),
            ("missing", b'{"guests": []}',
             "Throwable error while handling request: Range violation"),
        ]
        for party, content, logged in cases:
            with self.subTest(party=party):
                self.service.write_party_file(party, content)
                self.assertEqual(exchange(request_bytes("GET", "/?party=" + party)), b"")
                self.assertEqual(post_entry(party, "n", "c"), b"")
                self.assertEqual(self.service.read_party_file(party), content)
                self.assertIn(logged, self.service.output("stderr.log"))

    def test_get_answers_any_entries_value_but_post_needs_an_array(self):
        content = b'{"entries": {"not": "a list"}}'
        self.service.write_party_file("odd", content)
        self.assertEqual(exchange(request_bytes("GET", "/?party=odd")),
                         ok_with_json(b'{"not":"a list"}'))
        self.assertEqual(post_entry("odd", "n", "c"), b"")
        self.assertEqual(self.service.read_party_file("odd"), content)

    def test_data_that_is_not_a_directory(self):
        with open(self.service.path("data"), "w") as file:
            file.write("in the way")
        self.assertEqual(exchange(request_bytes("GET", "/?party=p")), b"")
        self.assertEqual(post_entry("p", "n", "c"), b"")

    def test_temporary_file_left_by_a_crash_is_never_read(self):
        self.assertEqual(post_entry("p", "n", "c"), EMPTY_OK)
        with open(self.service.path("data", "p.tmp"), "wb") as leftover:
            leftover.write(b'{"entries": [{"comment": "torn",')
        self.assertEqual(post_entry("p", "second", "c"), EMPTY_OK)
        names = [e["name"] for e in json_body(exchange(request_bytes("GET", "/?party=p")))]
        self.assertEqual(names, ["n", "second"])
        self.assertEqual(sorted(os.listdir(self.service.path("data"))), ["p.json"])
        # The party named like the temporary file has a file of its own, which is missing.
        self.assertEqual(exchange(request_bytes("GET", "/?party=p.tmp")), b"")

    def test_curl_lists_and_adds_entries(self):
        def curl(*arguments):
            return subprocess.run(["curl", "--silent", "--show-error", "--max-time", "20",
                                   *arguments], capture_output=True, check=True).stdout

        entry = json.dumps({"partyName": "curl", "name": "Ada", "comment": "via curl"})
        self.assertEqual(curl("--include", "--header", "Content-Type: application/json",
                              "--data", entry, "http://127.0.0.1:8080/"), EMPTY_OK)
        self.assertEqual(curl("--include", "http://127.0.0.1:8080/?party=curl"),
                         ok_with_json(b'[{"comment":"via curl","name":"Ada"}]'))
        preflight = curl("--include", "--request", "OPTIONS",
                         "--header", "Origin: http://127.0.0.1:9999",
                         "--header", "Access-Control-Request-Method: POST",
                         "http://127.0.0.1:8080/")
        self.assertEqual(preflight, EMPTY_OK)


class SecondInstanceTest(unittest.TestCase):
    def test_second_instance_exits_with_status_1(self):
        with GuestlistService() as first:
            second = subprocess.run([binary_path()], cwd=first.directory,
                                    capture_output=True, timeout=30)
            self.assertEqual(second.returncode, 1)
            errors = second.stderr.decode(errors="replace")
            self.assertIn("Exception thrown in korvo_http_transport/", errors)
            self.assertIn("Address already in use", errors)
            # The stack follows the message, one frame a line.
            self.assertGreater(len(errors.strip().splitlines()), 1)
            # The first instance still serves.
            self.assertEqual(exchange(request_bytes("GET", "/")), EMPTY_OK)


class DescriptorLimitTest(unittest.TestCase):
    """Every connection waiting for its request holds a descriptor, so the service starts with
    its soft limit on open files raised to the hard limit."""

    def test_soft_limit_is_raised_to_the_hard_limit(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        lowered = min(256, hard)
        if lowered == hard:
            self.skipTest("the hard limit leaves nothing to raise")
        # The service inherits the lowered soft limit from this process.
        resource.setrlimit(resource.RLIMIT_NOFILE, (lowered, hard))
        try:
            with GuestlistService() as service:
                with open("/proc/%d/limits" % service.process.pid) as limits:
                    line = next(l for l in limits if l.startswith("Max open files"))
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        limit = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
        self.assertEqual(line.split()[3:5], [limit, limit])


if __name__ == "__main__":
    unittest.main()
