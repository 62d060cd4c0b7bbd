#!/usr/bin/python3
"""A fake codex app-server for the codex driver's tests.

Run as `codex app-server [...]` it speaks JSON lines on its standard streams;
run with `--listen PATH` it serves WebSocket on a Unix socket at PATH, one
JSON message per text frame. Every message it receives is appended, one JSON
line each, to $FAKE_LOG; its arguments and CODEX_HOME are the first line.

$FAKE_MODE picks a behaviour:
  (none)    a thread opens and every turn streams a short reply
  adopt     turns never announce themselves; their items carry the turn id
  output    a turn streams 16,001 bytes of command output
  fail      a turn fails with an error body
  writer    resuming is refused: the thread has an active writer
  die       the server exits with status 1 and "boom" on stderr at turn/start
  silent    (WebSocket) accept, then never answer the handshake
  close     (WebSocket) close the connection once the thread has opened
  listing   (WebSocket) answer the listing of running threads, with a
            string id "1" and a same-id server request before each response
  ask       a turn first asks: a command approval (request id 0) and two
            questions (request id "q"); it streams once both are answered

Goals (thread/goal/get, set, clear) are kept as codex keeps them, a set
announced with thread/goal/updated; account/rateLimits/read answers one
5-hour window.
"""

import base64
import hashlib
import json
import os
import socket
import struct
import sys
import time

MODE = os.environ.get("FAKE_MODE", "")
LOG = os.environ.get("FAKE_LOG")


def log(value):
    if LOG:
        with open(LOG, "a") as f:
            f.write(json.dumps(value) + "\n")


def turn_messages(thread, turn):
    def note(method, **params):
        params.setdefault("threadId", thread)
        return {"method": method, "params": params, "emittedAtMs": 1}

    if MODE == "fail":
        return [
            note("turn/started", turn={"id": turn}),
            note("turn/completed", turn={"id": turn, "status": "failed",
                                         "error": {"message": json.dumps({"error": {"message": "quota"}})}}),
        ]
    out = []
    if MODE != "adopt":
        out.append(note("turn/started", turn={"id": turn}))
    if MODE == "output":
        out.append(note("item/commandExecution/outputDelta", turnId=turn, itemId="c", delta="x" * 16001))
    out += [
        note("item/agentMessage/delta", turnId=turn, itemId="m", delta="Hel"),
        note("item/agentMessage/delta", turnId=turn, itemId="m", delta="lo"),
        note("item/completed", turnId=turn, item={"type": "agentMessage", "id": "m", "text": "Hello"}),
        note("turn/completed", turn={"id": turn, "status": "completed"}),
    ]
    return out


class Server:
    def __init__(self, send):
        self.send = send
        self.thread = None
        self.turns = 0
        self.goal = None
        self.waiting = None  # (turn, request ids not answered yet)

    def handle(self, msg):
        log(msg)
        method, mid, params = msg.get("method"), msg.get("id"), msg.get("params") or {}
        if method is None and self.waiting and mid in self.waiting[1]:
            self.waiting[1].remove(mid)
            if not self.waiting[1]:
                turn, self.waiting = self.waiting[0], None
                for m in turn_messages(self.thread, turn)[1:]:
                    self.send(m)
            return
        if mid is None or method is None:
            return
        if MODE == "listing":
            # A string id and a server request carrying our id come first.
            self.send({"id": str(mid), "result": {"wrong": True}})
            self.send({"id": mid, "method": "item/tool/requestUserInput", "params": {}})
        if method == "initialize":
            self.send({"id": mid, "result": {"userAgent": "fake"}})
        elif method == "thread/start":
            self.thread = "T1"
            self.send({"id": mid, "result": {"thread": {"id": "T1", "status": {"type": "idle"}},
                                             "model": "fake-model"}})
        elif method == "thread/resume":
            if MODE == "writer":
                self.send({"id": mid, "error": {"code": -32600,
                                                "message": "thread has an active writer elsewhere"}})
                return
            self.thread = params.get("threadId")
            self.send({"id": mid, "result": {"thread": {"id": self.thread, "status": {"type": "idle"}}}})
        elif method == "turn/start":
            if MODE == "die":
                sys.stderr.write("boom\n")
                sys.stderr.flush()
                os._exit(1)
            self.turns += 1
            turn = "U%d" % self.turns
            self.send({"id": mid, "result": {"turn": {"id": turn}}})
            if MODE == "ask":
                self.send(turn_messages(self.thread, turn)[0])
                self.send({"id": 0, "method": "item/commandExecution/requestApproval",
                           "params": {"threadId": self.thread, "turnId": turn, "itemId": "c",
                                      "command": "touch x", "reason": "needs write access"}})
                self.send({"id": "q", "method": "item/tool/requestUserInput",
                           "params": {"threadId": self.thread, "turnId": turn, "itemId": "u",
                                      "questions": [
                                          {"id": "colour", "header": "Colour", "question": "Which?",
                                           "options": [{"label": "red"}, {"label": "blue"}]},
                                          {"id": "name", "header": "", "question": "Your name?"}]}})
                self.waiting = (turn, [0, "q"])
                return
            for m in turn_messages(self.thread, turn):
                self.send(m)
        elif method == "thread/loaded/list":
            self.send({"id": mid, "result": {"data": ["T1", 5, "T2"]}})
        elif method == "thread/goal/get":
            self.send({"id": mid, "result": {"goal": self.goal}})
        elif method == "thread/goal/set":
            goal = dict(self.goal or {"tokensUsed": 0, "timeUsedSeconds": 0, "tokenBudget": None})
            goal.update({k: params[k] for k in ("objective", "status") if k in params})
            self.goal = goal
            self.send({"id": mid, "result": {"goal": goal}})
            self.send({"method": "thread/goal/updated", "params": {"threadId": self.thread, "goal": goal}})
        elif method == "thread/goal/clear":
            self.goal = None
            self.send({"id": mid, "result": {}})
        elif method == "account/rateLimits/read":
            self.send({"id": mid, "result": {"rateLimits": {"primary": {
                "usedPercent": 42.4, "windowDurationMins": 300, "resetsAt": None}}}})
        elif method == "thread/read":
            kind = "active" if params.get("threadId") == "T1" else "idle"
            self.send({"id": mid, "result": {"thread": {"status": {"type": kind}}}})
        else:
            self.send({"id": mid, "result": {}})
        if method in ("thread/start", "thread/resume") and MODE == "close":
            raise ConnectionError("closing as asked")


def serve_stdio():
    def send(value):
        sys.stdout.write(json.dumps(value) + "\n")
        sys.stdout.flush()

    server = Server(send)
    for line in sys.stdin:
        line = line.strip()
        if line:
            server.handle(json.loads(line))


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def read_frame(conn):
    head = read_exact(conn, 2)
    opcode, length = head[0] & 0x0F, head[1] & 0x7F
    if length == 126:
        length = struct.unpack(">H", read_exact(conn, 2))[0]
    elif length == 127:
        length = struct.unpack(">Q", read_exact(conn, 8))[0]
    mask = read_exact(conn, 4) if head[1] & 0x80 else b"\0\0\0\0"
    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(read_exact(conn, length)))
    return opcode, payload


def write_frame(conn, opcode, payload):
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    conn.sendall(head + payload)


def serve_connection(conn):
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = conn.recv(4096)
        if not chunk:
            return
        request += chunk
    if MODE == "silent":
        time.sleep(30)
        return
    key = ""
    for line in request.decode().split("\r\n"):
        if line.lower().startswith("sec-websocket-key:"):
            key = line.split(":", 1)[1].strip()
    accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    server = Server(lambda value: write_frame(conn, 1, json.dumps(value).encode()))
    while True:
        opcode, payload = read_frame(conn)
        if opcode == 8:
            log({"close": payload.hex()})
            write_frame(conn, 8, b"")
            return
        if opcode == 1:
            try:
                value = json.loads(payload)
            except ValueError:
                continue
            server.handle(value)


def listen_at(path):
    """Listens on a Unix socket that appears at `path` only once it accepts:
    bound under a short scratch name beside it (a socket's path is limited),
    then renamed, so whoever waits for the file never meets a socket that
    refuses connections."""
    scratch = os.path.join(os.path.dirname(path), ".%d" % os.getpid())
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(scratch)
    listener.listen(8)
    os.rename(scratch, path)
    return listener


def serve_socket(path):
    listener = listen_at(path)
    log({"listening": path})
    while True:
        conn, _ = listener.accept()
        try:
            serve_connection(conn)
        except (ConnectionError, OSError):
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--listen":
        serve_socket(sys.argv[2])
    else:
        log({"args": sys.argv[1:], "CODEX_HOME": os.environ.get("CODEX_HOME")})
        serve_stdio()
