"""A real browser against the built guestlist binary: headless Chromium opens a page from another
loopback origin whose script adds an entry with fetch and a JSON content type (so the browser
asks with a CORS preflight first), then lists the party and writes the result into the page."""

import functools
import http.server
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest

from guestlist_service import GuestlistService

CHROMIUM = "/usr/bin/chromium"
BROWSER_TIMEOUT_SECONDS = 90

PAGE = """<!DOCTYPE html>
<html><body><p id="result">pending</p><script>
const service = "http://127.0.0.1:8080/";
async function addEntry(headers) {
  const body = JSON.stringify(
      {partyName: "browser", name: "Chromium", comment: "via fetch / CORS"});
  try {
    await fetch(service, {method: "POST", headers, body});
    return "sent";
  } catch (error) {
    return "refused";
  }
}
(async () => {
  const out = document.getElementById("result");
  try {
    const allowed = await addEntry({"Content-Type": "application/json"});
    // The service allows no other request header, so this preflight must fail and the
    // browser must not send the POST at all.
    const disallowed = await addEntry({"Content-Type": "application/json", "X-Other": "1"});
    const listing = await fetch(service + "?party=browser");
    out.textContent = JSON.stringify({allowed, disallowed, entries: await listing.json()});
  } catch (error) {
    out.textContent = "failed: " + error;
  }
})();
</script></body></html>
"""


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.site = tempfile.mkdtemp(prefix="guestlist_site_")
        self.addCleanup(shutil.rmtree, self.site, ignore_errors=True)
        with open(os.path.join(self.site, "page.html"), "w") as page:
            page.write(PAGE)
        # The page's own origin: another port on the loopback address, chosen by the system.
        handler = functools.partial(QuietHandler, directory=self.site)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)

    def test_page_from_another_origin_adds_and_lists_an_entry(self):
        with GuestlistService() as service:
            page_url = "http://127.0.0.1:%d/page.html" % self.server.server_address[1]
            command = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run",
                       "--user-data-dir=" + os.path.join(self.site, "profile"),
                       # Lets the page's promises settle before the DOM is printed.
                       "--virtual-time-budget=20000", "--dump-dom", page_url]
            if os.geteuid() == 0:
                command.insert(1, "--no-sandbox")
            browser = subprocess.run(command, capture_output=True, timeout=BROWSER_TIMEOUT_SECONDS)
            dom = browser.stdout.decode(errors="replace")
            found = re.search(r'<p id="result">(.*?)</p>', dom)
            self.assertIsNotNone(found, dom + browser.stderr.decode(errors="replace")[-2000:])
            result = json.loads(found.group(1).replace("&quot;", '"'))
            self.assertEqual(result, {
                "allowed": "sent",
                "disallowed": "refused",
                "entries": [{"comment": "via fetch / CORS", "name": "Chromium"}],
            })
            stored = json.loads(service.read_party_file("browser"))
            self.assertEqual(stored, {"entries": [{"comment": "via fetch / CORS",
                                                   "name": "Chromium"}]})


if __name__ == "__main__":
    unittest.main()
