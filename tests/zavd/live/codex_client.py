#!/usr/bin/python3
"""Another codex client: runs turns on codex's shared app-server.

    codex_client.py SOCKET CWD STATUS PROMPT...

Connects over WebSocket to the app-server's Unix socket at SOCKET, starts a
thread working in CWD and runs one turn per PROMPT. Before each prompt after
the first it waits for the file STATUS.go<n> (n = 1, 2, …) to appear, so a
test can act between turns. It appends to STATUS, one line each:
"thread <id>" once the thread is open, "started <n>" when turn n starts and
"done <n>" when it completes. Then it stays connected until killed.
"""

import base64
import json
import os
import socket
import struct
import sys
import time


class Socket:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((
            "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: " + key + "\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self.recv()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            sys.exit("handshake refused: " + head.decode(errors="replace"))
        self.next_id = 0

    def recv(self):
        data = self.sock.recv(65536)
        if not data:
            sys.exit("the app-server closed the connection")
        return data

    def send(self, message):
        payload = json.dumps(message).encode()
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x81])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def frame(self):
        """The next frame: (fin, opcode, payload)."""
        while True:
            b = self.buffer
            if len(b) >= 2:
                length, pos = b[1] & 0x7F, 2
                if length == 126 and len(b) >= 4:
                    length, pos = struct.unpack(">H", b[2:4])[0], 4
                elif length == 127 and len(b) >= 10:
                    length, pos = struct.unpack(">Q", b[2:10])[0], 10
                if (length < 126 or pos > 2) and len(b) >= pos + length:
                    self.buffer = b[pos + length:]
                    return b[0] & 0x80, b[0] & 0x0F, b[pos:pos + length]
            self.buffer += self.recv()

    def read(self):
        """The next text message as JSON; answers pings, skips other frames."""
        text = b""
        while True:
            fin, opcode, payload = self.frame()
            if opcode == 8:
                sys.exit("the app-server closed the connection")
            if opcode == 9:
                self.sock.sendall(bytes([0x8A, 0x80 | len(payload)]) + b"\0\0\0\0" + payload)
            elif opcode in (0, 1):
                text += payload
                if fin:
                    return json.loads(text)

    def request(self, method, params):
        self.next_id += 1
        self.send({"id": self.next_id, "method": method, "params": params})
        while True:
            message = self.read()
            if message.get("id") == self.next_id and "method" not in message:
                if "error" in message:
                    sys.exit(f"{method}: {message['error']}")
                return message["result"]


def main():
    path, cwd, status = sys.argv[1:4]
    prompts = sys.argv[4:]

    def note(line):
        with open(status, "a") as out:
            out.write(line + "\n")

    ws = Socket(path)
    ws.request("initialize", {"capabilities": None,
                              "clientInfo": {"name": "other", "title": "Other", "version": "1"}})
    ws.send({"method": "initialized"})
    thread = ws.request("thread/start", {"cwd": cwd, "sandbox": "danger-full-access",
                                         "approvalPolicy": "never"})["thread"]["id"]
    note(f"thread {thread}")
    for n, prompt in enumerate(prompts):
        if n > 0:
            while not os.path.exists(f"{status}.go{n}"):
                time.sleep(0.05)
        ws.request("turn/start", {"threadId": thread, "input": [{"type": "text", "text": prompt}]})
        note(f"started {n}")
        while True:
            message = ws.read()
            if message.get("method") == "turn/completed" and \
                    message["params"].get("threadId") == thread:
                break
        note(f"done {n}")
    while True:
        ws.read()


if __name__ == "__main__":
    main()
