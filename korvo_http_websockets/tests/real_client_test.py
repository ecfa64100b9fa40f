"""The WebSocket layer against a client that nobody here wrote: Debian's python3-websockets,
talking to websocket_echo_server over loopback, plus raw sockets where the exact bytes on the
wire matter.

The server binary comes from the environment variable WEBSOCKET_ECHO_SERVER; it is started on a
free port of 127.0.0.1 and stopped by its process id.
"""

import asyncio
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import websockets

SERVER = os.environ.get("WEBSOCKET_ECHO_SERVER", "")
HOST = "127.0.0.1"
WAIT_LIMIT = 20  # seconds; generous for sanitizer builds
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                     "WARNING: ThreadSanitizer", "runtime error:")
RFC_KEY = "dGhlIHNhbXBsZSBub25jZQ=="
RFC_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="


def free_port():
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


def masked_frame(first_byte, payload, mask=b"\x0f\x1e\x2d\x3c"):
    assert len(payload) < 126
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([first_byte, 0x80 | len(payload)]) + mask + body


def read_until_closed(sock):
    received = b""
    while True:
        piece = sock.recv(65536)
        if not piece:
            return received
        received += piece


def read_head(sock):
    head = b""
    while b"\r\n\r\n" not in head:
        piece = sock.recv(1)
        if not piece:
            break
        head += piece
    return head


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, WAIT_LIMIT))


class EchoServer:
    def __init__(self, *options):
        self.port = free_port()
        self.log = tempfile.TemporaryFile(mode="w+", encoding="utf-8", errors="replace")
        env = dict(os.environ)
        # A data race must stop the server, so that the test sees it.
        env.setdefault("TSAN_OPTIONS", "halt_on_error=1")
        self.process = subprocess.Popen([SERVER, str(self.port), *options], stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT, env=env)
        # Ready once its socket listens. Not found by connecting: the server would hold the
        # probe's socket for a while, and a test counting its descriptors could count it.
        deadline = time.monotonic() + WAIT_LIMIT
        while not self.listening():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("echo server did not start:\n" + self.output())
            time.sleep(0.02)
        self.uri = f"ws://{HOST}:{self.port}/"

    def listening(self):
        """Whether one of the server's own sockets listens on its port (from /proc/net/tcp)."""
        sockets = {target[len("socket:["):-1] for target in self.open_descriptors()
                   if target.startswith("socket:[")}
        with open("/proc/net/tcp", encoding="ascii") as table:
            next(table)
            for line in table:
                fields = line.split()
                local_port = int(fields[1].split(":")[1], 16)
                if local_port == self.port and fields[3] == "0A" and fields[9] in sockets:
                    return True
        return False

    def threads(self):
        """The ids of the server's threads."""
        try:
            return set(os.listdir(f"/proc/{self.process.pid}/task"))
        except FileNotFoundError:
            return set()

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def open_descriptors(self):
        """What each open descriptor of the server refers to, sorted."""
        folder = f"/proc/{self.process.pid}/fd"
        targets = []
        try:
            descriptors = os.listdir(folder)
        except FileNotFoundError:
            return targets  # the server has ended
        for fd in descriptors:
            try:
                targets.append(os.readlink(os.path.join(folder, fd)))
            except FileNotFoundError:
                pass  # closed while we looked
        return sorted(targets)

    def open_sockets(self):
        return sum(target.startswith("socket:") for target in self.open_descriptors())

    def finish(self):
        """Stops the server and fails on any sanitizer report in its output."""
        self.stop()
        output = self.output()
        self.log.close()
        for report in SANITIZER_REPORTS:
            if report in output:
                raise AssertionError("sanitizer report from the server:\n" + output)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(WAIT_LIMIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class RealClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not SERVER:
            raise unittest.SkipTest("WEBSOCKET_ECHO_SERVER is not set")
        cls.server = EchoServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.finish()

    def tearDown(self):
        self.assertIsNone(self.server.process.poll(),
                          "the server has died:\n" + self.server.output())

    def raw_connection(self):
        sock = socket.create_connection((HOST, self.server.port), timeout=WAIT_LIMIT)
        self.addCleanup(sock.close)
        return sock

    def upgrade(self, key_header="Sec-WebSocket-Key", key=RFC_KEY):
        sock = self.raw_connection()
        sock.sendall(f"GET /chat HTTP/1.1\r\nHost: {HOST}\r\nUpgrade: websocket\r\n"
                     f"Connection: Upgrade\r\n{key_header}: {key}\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n".encode())
        return sock, read_head(sock)

    def closes_reported(self):
        return self.server.output().count("Connection closed: ")

    def test_handshake_answers_with_the_accept_value_of_the_key(self):
        cases = [("Sec-WebSocket-Key", RFC_KEY, RFC_ACCEPT),
                 # Node's built-in client sends the name in lower case.
                 ("sec-websocket-key", "x3JJHMbDL1EzLkh9GBhXDw==", "HSmrc0sMlYUkAGmm5OPpG2HaGWk=")]
        for name, key, accept in cases:
            with self.subTest(name=name):
                _, head = self.upgrade(name, key)
                self.assertEqual(head, b"HTTP/1.1 101 Switching Protocols\r\n"
                                       b"Connection: Upgrade\r\n"
                                       b"Sec-WebSocket-Accept: " + accept.encode() + b"\r\n"
                                       b"Upgrade: websocket\r\n\r\n")

    def test_a_bad_handshake_is_answered_with_plain_text_and_closed(self):
        cases = [
            (b"POST / HTTP/1.1\r\nSec-WebSocket-Key: abc\r\n\r\n",
             b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 30\r\n"
             b"Content-Type: text/plain\r\n\r\nOnly GET requests are allowed."),
            (b"GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n",
             b"HTTP/1.1 400 Bad Request\r\nContent-Length: 33\r\n"
             b"Content-Type: text/plain\r\n\r\nMissing Sec-WebSocket-Key header."),
        ]
        for request, answer in cases:
            with self.subTest(request=request):
                sock = self.raw_connection()
                sock.sendall(request)
                self.assertEqual(read_until_closed(sock), answer)

    def test_messages_of_every_length_form_are_echoed(self):
        lengths = [0, 1, 125, 126, 127, 65535, 65536, 1 << 20]

        async def exchange():
            async with websockets.connect(self.server.uri, max_size=None) as ws:
                for length in lengths:
                    text = "".join(chr(0x41 + i % 26) for i in range(length))
                    data = bytes(i % 251 for i in range(length))
                    await ws.send(text)
                    self.assertEqual(await ws.recv(), text, length)
                    await ws.send(data)
                    self.assertEqual(await ws.recv(), data, length)
                await ws.send("multi-byte: \u00e9\u4e2d\U0001f600")
                self.assertEqual(await ws.recv(), "multi-byte: \u00e9\u4e2d\U0001f600")

        run(exchange())

    def test_a_fragmented_message_comes_back_whole(self):
        async def exchange():
            async with websockets.connect(self.server.uri) as ws:
                await ws.send(["Hel", "l", "o"])
                self.assertEqual(await ws.recv(), "Hello")
                await ws.send([b"\x00\x01", b"", b"\x02"])
                self.assertEqual(await ws.recv(), b"\x00\x01\x02")

        run(exchange())

    def test_a_ping_is_answered_with_its_payload(self):
        async def exchange():
            async with websockets.connect(self.server.uri) as ws:
                # The waiter completes only on a pong that carries this payload.
                await (await ws.ping(b"abc"))
                await ws.send("still open")
                self.assertEqual(await ws.recv(), "still open")

        run(exchange())

    def test_a_closing_frame_is_answered_once_with_1000(self):
        closes_before = self.closes_reported()
        sock, head = self.upgrade()
        self.assertTrue(head.startswith(b"HTTP/1.1 101 "))
        sock.sendall(masked_frame(0x88, b"\x03\xe8bye"))
        # One closing frame with status 1000 and no text, then the server closes the socket.
        self.assertEqual(read_until_closed(sock), b"\x88\x02\x03\xe8")
        self.assertTrue(wait_until(lambda: self.closes_reported() == closes_before + 1))

        async def close_from_client():
            async with websockets.connect(self.server.uri) as ws:
                await ws.close()
                self.assertEqual(ws.close_code, 1000)

        run(close_from_client())

    def test_a_broadcast_reaches_every_client_while_one_has_gone_away(self):
        async def exchange():
            clients = [await websockets.connect(self.server.uri) for _ in range(4)]
            gone = clients.pop()
            gone.transport.abort()  # no closing frame: the socket just goes away
            await clients[0].send("broadcast:hello all")
            for ws in clients:
                self.assertEqual(await ws.recv(), "broadcast:hello all")
            # Nothing else was sent to anyone: an echo arrives next, not a second copy.
            for ws in clients:
                await ws.send("echo")
                self.assertEqual(await ws.recv(), "echo")
            for ws in clients:
                await ws.close()

        run(exchange())

    def test_clients_that_stop_reading_are_ended_once_while_the_others_receive_every_message(self):
        server = EchoServer("1000")  # a send time-out of one second
        self.addCleanup(server.finish)

        def raw_client():
            sock = socket.socket()
            self.addCleanup(sock.close)
            # A small receive buffer fills soon.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.settimeout(WAIT_LIMIT)
            sock.connect((HOST, server.port))
            sock.sendall(f"GET / HTTP/1.1\r\nSec-WebSocket-Key: {RFC_KEY}\r\n\r\n".encode())
            self.assertTrue(read_head(sock).startswith(b"HTTP/1.1 101 "))
            return sock

        # One client never reads; the other takes 4 KiB every 50 ms, so each of the server's
        # sends goes on moving a little and only a bound on the whole frame cuts it off.
        stalled = raw_client()
        trickling = raw_client()
        done = threading.Event()

        def trickle():
            while not done.wait(0.05) and trickling.recv(4096):
                pass

        trickler = threading.Thread(target=trickle)
        trickler.start()
        self.addCleanup(trickler.join)
        self.addCleanup(done.set)
        messages = [f"broadcast:{i}:".ljust(8 << 20, "z") for i in range(3)]

        async def exchange():
            def connect():
                return websockets.connect(server.uri, max_size=None, max_queue=None)
            async with connect() as sender, connect() as listener:
                for message in messages:
                    await sender.send(message)
                for ws in (sender, listener):
                    for message in messages:
                        self.assertEqual(await ws.recv(), message)
                # The sender's own reader ran the broadcasts and has left them.
                await sender.send("echo")
                self.assertEqual(await sender.recv(), "echo")

        # Within the wait limit: a frame to the trickling client would take about a hundred
        # seconds if the time-out bounded each send rather than the whole frame.
        run(exchange())
        read_until_closed(stalled)  # the server has shut it down: the end comes

        # Each bad client held up one frame, for one send time-out, and was ended by it: later
        # broadcasts found it ended or gone, without waiting.
        failures = {}
        for line in server.output().splitlines():
            if "Failed to broadcast to client " in line:
                client, reason = line.split("Failed to broadcast to client ")[1].split(": ", 1)
                failures.setdefault(client, []).append(reason)
        self.assertEqual(len(failures), 2, failures)
        for client, reasons in failures.items():
            self.assertNotIn("has ended", reasons[0])
            self.assertEqual(reasons[1:], [f"The websocket connection {client} has ended."]
                             * (len(reasons) - 1))
            # Out of the table and reported closed, once.
            self.assertTrue(wait_until(
                lambda: server.output().count(f"Connection closed: {client}") == 1))

    def test_a_client_that_never_answers_the_closing_frame_is_cut_off(self):
        close_timeout = 1.0
        server = EchoServer("10000", str(int(close_timeout * 1000)))
        self.addCleanup(server.finish)

        async def warm_up():  # the server's threads that outlive a connection are started
            async with websockets.connect(server.uri) as ws:
                await ws.send("warm")
                self.assertEqual(await ws.recv(), "warm")

        run(warm_up())
        self.assertTrue(wait_until(lambda: server.open_sockets() == 1))
        threads_before = server.threads()
        descriptors_before = set(server.open_descriptors())
        closes_before = server.output().count("Connection closed: ")

        sock = socket.create_connection((HOST, server.port), timeout=WAIT_LIMIT)
        self.addCleanup(sock.close)
        sock.sendall(f"GET / HTTP/1.1\r\nSec-WebSocket-Key: {RFC_KEY}\r\n\r\n".encode())
        self.assertTrue(read_head(sock).startswith(b"HTTP/1.1 101 "))
        started = time.monotonic()
        # A ping inside a fragmented message: the server ends the connection with its closing
        # frame. The client then sends more, and never its own closing frame.
        sock.sendall(masked_frame(0x01, b"Hel") + masked_frame(0x89, b"ping"))
        closing_frame = b""
        while len(closing_frame) < 4:
            piece = sock.recv(4 - len(closing_frame))
            self.assertTrue(piece, "the connection ended before the closing frame")
            closing_frame += piece
        self.assertEqual(closing_frame, b"\x88\x02\x03\xe8")
        sock.sendall(masked_frame(0x81, b"late") + masked_frame(0x89, b"p"))
        self.assertEqual(read_until_closed(sock), b"", "a frame followed the closing frame")
        self.assertGreaterEqual(time.monotonic() - started, close_timeout)

        # Its reader thread has ended and its descriptor is released.
        self.assertTrue(wait_until(lambda: server.threads() <= threads_before),
                        f"{server.threads() - threads_before} threads left")
        self.assertTrue(wait_until(lambda: set(server.open_descriptors()) <= descriptors_before),
                        f"{set(server.open_descriptors()) - descriptors_before} left")
        self.assertEqual(server.output().count("Connection closed: "), closes_before + 1)

    def test_a_failing_on_connection_established_is_logged_and_the_connection_served(self):
        async def exchange():
            async with websockets.connect(self.server.uri + "reject-on-connect") as ws:
                await ws.send("still served")
                self.assertEqual(await ws.recv(), "still served")

        run(exchange())
        # The worker logs the failure once the handshake's handler has returned, which may be
        # after the echo has come back.
        self.assertTrue(wait_until(
            lambda: "Exception thrown while handling request." in self.server.output()))
        self.assertIn("Rejected on connect.", self.server.output())

    def test_frames_from_several_senders_to_one_client_never_interleave(self):
        rounds = 1000
        length = 300  # 16-bit length form: four writes a frame

        async def exchange():
            # Unbounded queues keep every client reading, so no send has to wait for one.
            def connect():
                return websockets.connect(self.server.uri, max_size=None, max_queue=None)

            receiver = await connect()
            senders = [await connect() for _ in range(2)]
            messages = {f"broadcast:{name}:{i}:".ljust(length, name)
                        for name, _ in zip("xy", senders) for i in range(rounds)}

            async def send_all(name, ws):
                for i in range(rounds):
                    await ws.send(f"broadcast:{name}:{i}:".ljust(length, name))

            async def echo_all():
                for i in range(rounds):
                    await receiver.send(f"own:{i}")

            # Each sender's reader thread broadcasts to the receiver while the receiver's own
            # reader thread writes its echoes: three threads writing to one connection.
            await asyncio.gather(send_all("x", senders[0]), send_all("y", senders[1]),
                                 echo_all())
            received = set()
            echoes = []
            while len(received) < len(messages) or len(echoes) < rounds:
                message = await receiver.recv()
                if message.startswith("own:"):
                    echoes.append(message)
                else:
                    received.add(message)
            self.assertEqual(received, messages)
            self.assertEqual(echoes, [f"own:{i}" for i in range(rounds)])
            for ws in [receiver, *senders]:
                await ws.close()

        run(exchange())

    def test_a_thousand_connections_leave_no_descriptor_behind(self):
        connections = 1000
        at_once = 50
        # A server of its own, so that no connection of another test is still going away. It has
        # had no connection yet (not even a probe), so its only socket is the listening one.
        server = EchoServer()
        self.addCleanup(server.finish)
        descriptors_before = server.open_descriptors()
        self.assertEqual(sum(d.startswith("socket:") for d in descriptors_before), 1,
                         descriptors_before)

        async def one_connection(i):
            async with websockets.connect(server.uri) as ws:
                await ws.send(f"n{i}")
                self.assertEqual(await ws.recv(), f"n{i}")

        async def all_connections():
            for start in range(0, connections, at_once):
                await asyncio.gather(*(one_connection(i)
                                       for i in range(start, start + at_once)))

        asyncio.run(asyncio.wait_for(all_connections(), 300))
        self.assertTrue(wait_until(lambda: server.open_descriptors() == descriptors_before),
                        f"{server.open_descriptors()} descriptors open, "
                        f"{descriptors_before} before")
        self.assertEqual(server.output().count("Connection closed: "), connections)
        self.assertIsNone(server.process.poll(), server.output())


def wait_until(condition):
    deadline = time.monotonic() + WAIT_LIMIT
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


if __name__ == "__main__":
    unittest.main()
