"""Concurrent clients against the built guestlist binary: no entry is lost between POSTs that
race for the same file, and no GET ever sees a party file half rewritten."""

import json
import threading
import unittest
from concurrent.futures import ThreadPoolExecutor

from guestlist_service import (EMPTY_OK, GuestlistService, exchange, json_body, post_entry,
                               request_bytes)

POSTS_PER_PARTY = 50


class ConcurrencyTest(unittest.TestCase):
    def setUp(self):
        self.service = GuestlistService()
        self.service.__enter__()
        self.addCleanup(self.service.__exit__, None, None, None)

    def test_concurrent_posts_to_two_parties_lose_no_entry(self):
        jobs = [(party, f"{party}-{i}") for i in range(POSTS_PER_PARTY) for party in ("a", "b")]
        with ThreadPoolExecutor(max_workers=len(jobs)) as pool:
            answers = list(pool.map(lambda job: post_entry(job[0], job[1], "c"), jobs))
        self.assertEqual(answers, [EMPTY_OK] * len(jobs))
        for party in ("a", "b"):
            with self.subTest(party=party):
                stored = json.loads(self.service.read_party_file(party))["entries"]
                self.assertCountEqual([entry["name"] for entry in stored],
                                      [f"{party}-{i}" for i in range(POSTS_PER_PARTY)])
                self.assertEqual(json_body(exchange(request_bytes("GET", "/?party=" + party))),
                                 stored)

    def test_gets_during_posts_always_see_a_whole_list(self):
        self.assertEqual(post_entry("live", "first", "c"), EMPTY_OK)
        posts_done = threading.Event()
        failures = []

        def read_until_posts_are_done():
            seen = 1
            # Bounded: the posts end within their own time-outs, and so does this loop.
            for _ in range(2000):
                response = exchange(request_bytes("GET", "/?party=live"))
                try:
                    entries = json_body(response)
                except (AssertionError, ValueError) as failure:
                    failures.append(repr(failure))
                    return
                if len(entries) < seen or not all(set(e) == {"comment", "name"} for e in entries):
                    failures.append(f"went from {seen} to {entries!r}")
                    return
                seen = len(entries)
                if posts_done.is_set():
                    return

        readers = [threading.Thread(target=read_until_posts_are_done) for _ in range(4)]
        for reader in readers:
            reader.start()
        with ThreadPoolExecutor(max_workers=8) as pool:
            answers = list(pool.map(lambda i: post_entry("live", f"guest-{i}", "c" * 500),
                                    range(40)))
        posts_done.set()
        for reader in readers:
            reader.join(timeout=60)
        self.assertEqual(answers, [EMPTY_OK] * 40)
        self.assertEqual(failures, [])
        self.assertEqual(len(json_body(exchange(request_bytes("GET", "/?party=live")))), 41)


if __name__ == "__main__":
    unittest.main()
