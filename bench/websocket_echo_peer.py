"""A WebSocket echo server on Debian's python3-websockets, the peer of websocket_vs_python.sh.

    /usr/bin/python3 bench/websocket_echo_peer.py PORT

Listens on 127.0.0.1:PORT until it is stopped and sends every text or binary message back to
its sender, as the project's websocket_echo_server does. No extension is negotiated, so nothing
is compressed, and no message size is limited, as in the project's server.
"""

import asyncio
import sys

import websockets


async def echo(websocket, path=None):
    try:
        async for message in websocket:
            await websocket.send(message)
    except websockets.ConnectionClosed:
        pass  # the client closed while an echo was under way


async def serve(port):
    async with websockets.serve(echo, "127.0.0.1", port, compression=None, max_size=None):
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(serve(int(sys.argv[1])))
