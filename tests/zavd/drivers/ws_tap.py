#!/usr/bin/python3
"""A tap between a WebSocket client and server on Unix sockets.

    ws_tap.py LISTEN_PATH UPSTREAM_PATH LOG

Listens at LISTEN_PATH, connects each client to UPSTREAM_PATH, passes every
byte both ways unchanged, and appends each text frame the client sends
(unmasked) to LOG as one line.
"""

import os
import socket
import struct
import sys
import threading


def pipe(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    for s in (source, sink):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def frames(buffer):
    """Complete frames at the front of `buffer`: [(opcode, payload)], rest."""
    out = []
    while len(buffer) >= 2:
        opcode, length, pos = buffer[0] & 0x0F, buffer[1] & 0x7F, 2
        if length == 126:
            if len(buffer) < 4:
                break
            length, pos = struct.unpack(">H", buffer[2:4])[0], 4
        elif length == 127:
            if len(buffer) < 10:
                break
            length, pos = struct.unpack(">Q", buffer[2:10])[0], 10
        masked = buffer[1] & 0x80
        mask = buffer[pos:pos + 4] if masked else b"\0\0\0\0"
        pos += 4 if masked else 0
        if len(buffer) < pos + length:
            break
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(buffer[pos:pos + length]))
        out.append((opcode, payload))
        buffer = buffer[pos + length:]
    return out, buffer


def serve(client, upstream_path, log_path):
    upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    upstream.connect(upstream_path)
    threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
    pending, in_frames = b"", False
    try:
        while True:
            data = client.recv(65536)
            if not data:
                break
            upstream.sendall(data)
            pending += data
            if not in_frames:
                end = pending.find(b"\r\n\r\n")
                if end < 0:
                    continue
                pending, in_frames = pending[end + 4:], True
            done, pending = frames(pending)
            with open(log_path, "a") as log:
                for opcode, payload in done:
                    if opcode == 1:
                        log.write(payload.decode() + "\n")
    except OSError:
        pass
    pipe(client, upstream)


def main():
    # Bound under a scratch name and renamed once listening: the socket file
    # appears only when connections are accepted.
    scratch = os.path.join(os.path.dirname(sys.argv[1]), ".%d" % os.getpid())
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(scratch)
    listener.listen(8)
    os.rename(scratch, sys.argv[1])
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, sys.argv[2], sys.argv[3]), daemon=True).start()


if __name__ == "__main__":
    main()
