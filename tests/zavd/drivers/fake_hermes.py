#!/usr/bin/python3
# A stand-in for `hermes [-p PROFILE] acp`: the Agent Client Protocol over
# stdio, one JSON-RPC message a line, and the profile's state.db written as
# hermes keeps it (sessions and messages), so the importer finds the thread.
#
# What a prompt does is chosen by its text (see `prompt`). Every message it
# receives is appended to $FAKE_LOG as one JSON line, after a first line with
# its arguments. FAKE_INIT_ERROR answers initialize with an error;
# FAKE_LOAD_FAIL refuses session/load; FAKE_NO_IMAGES leaves images out of
# the prompt capabilities.
import json
import os
import select
import sqlite3
import sys
import time

LOG = os.environ.get("FAKE_LOG")
ARGS = sys.argv[1:]
PROFILE = ARGS[1] if len(ARGS) >= 3 and ARGS[0] == "-p" else "default"
HOME = os.path.join(os.environ["HOME"], ".hermes")
FOLDER = HOME if PROFILE == "default" else os.path.join(HOME, "profiles", PROFILE)
CANNED = "Your request was not processed. Send it again if you still want me to carry it out."

pending = b""


def log(value):
    if LOG:
        with open(LOG, "a") as f:
            f.write(json.dumps(value) + "\n")


def send(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


def read(timeout=None):
    """The next message from the driver; None at end of input or timeout."""
    global pending
    deadline = None if timeout is None else time.time() + timeout
    while b"\n" not in pending:
        left = None if deadline is None else max(0, deadline - time.time())
        ready, _, _ = select.select([0], [], [], left)
        if not ready:
            return None
        chunk = os.read(0, 65536)
        if not chunk:
            return None
        pending += chunk
    line, pending = pending.split(b"\n", 1)
    message = json.loads(line)
    log(message)
    return message


def db():
    os.makedirs(FOLDER, exist_ok=True)
    conn = sqlite3.connect(os.path.join(FOLDER, "state.db"))
    conn.executescript(
        """CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, title TEXT, model TEXT,
             cwd TEXT, started_at REAL, message_count INTEGER, last_activity_at REAL);
           CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT,
             session_id TEXT, role TEXT, content TEXT, timestamp REAL, display_kind TEXT,
             display_metadata TEXT, active INTEGER DEFAULT 1);"""
    )
    return conn


def record(session, role, content, kind=None, metadata=None):
    conn = db()
    now = time.time()
    conn.execute(
        "INSERT INTO messages (session_id, role, content, timestamp, display_kind,"
        " display_metadata) VALUES (?, ?, ?, ?, ?, ?)",
        (session, role, content, now, kind, metadata),
    )
    conn.execute(
        "UPDATE sessions SET message_count = message_count + 1, last_activity_at = ?"
        " WHERE id = ?",
        (now, session),
    )
    conn.commit()
    conn.close()


def update(session, body):
    send({"jsonrpc": "2.0", "method": "session/update",
          "params": {"sessionId": session, "update": body}})


def chunk(session, kind, text):
    update(session, {"sessionUpdate": kind, "content": {"type": "text", "text": text}})


def prompt(message):
    params = message["params"]
    session = params["sessionId"]
    blocks = params["prompt"]
    text = blocks[-1]["text"]
    record(session, "user", text)
    reply = {"stopReason": "end_turn"}
    if text == "hello":
        chunk(session, "agent_thought_chunk", "a")
        chunk(session, "agent_thought_chunk", "b")
        chunk(session, "agent_message_chunk", "Hi")
        chunk(session, "agent_message_chunk", " there")
        update(session, {"sessionUpdate": "usage_update", "used": 1200, "size": 200000})
        record(session, "assistant", "Hi there")
    elif text == "tool":
        chunk(session, "agent_thought_chunk", "plan")
        update(session, {"sessionUpdate": "tool_call", "toolCallId": "t1", "title": "ls",
                         "kind": "execute", "rawInput": {"path": "."}})
        update(session, {"sessionUpdate": "tool_call_update", "toolCallId": "t1",
                         "status": "in_progress"})
        update(session, {"sessionUpdate": "tool_call_update", "toolCallId": "t1",
                         "status": "failed", "content": [
                             {"type": "content", "content": {"type": "text", "text": "no such"}},
                             {"type": "text", "text": "file"}]})
        update(session, {"sessionUpdate": "tool_call_update", "toolCallId": "t2",
                         "status": "completed", "rawOutput": {"n": 1}})
    elif text == "perm":
        send({"jsonrpc": "2.0", "id": "perm-1", "method": "session/request_permission",
              "params": {"sessionId": session, "toolCall": {"title": "rm -rf build"},
                         "options": [{"optionId": "yes", "kind": "allow_once"},
                                     {"optionId": "no", "kind": "reject_once"}]}})
        read(5)
        send({"jsonrpc": "2.0", "id": "perm-2", "method": "session/request_permission",
              "params": {"sessionId": session, "options": [{"optionId": "always",
                                                            "kind": "allow_always"}]}})
        read(5)
    elif text == "ask":
        send({"jsonrpc": "2.0", "id": 77, "method": "fs/read_text_file",
              "params": {"path": "/etc/hostname"}})
        read(5)
    elif text == "canned":
        chunk(session, "agent_message_chunk", CANNED + "\n")
        record(session, "assistant", CANNED)
    elif text == "recorded":
        chunk(session, "agent_message_chunk", "partial answer")
        record(session, "assistant", "", "failed_turn",
               json.dumps({"error": "HTTP 429: rate limited",
                           "error_surface": {"provider": "openrouter"}}))
    elif text == "crash":
        sys.stderr.write("boom\n")
        sys.exit(1)
    elif text == "error":
        send({"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32000,
                                                              "message": "boom"}})
        return
    elif text == "wait":
        chunk(session, "agent_message_chunk", "working")
        got = read(4)
        if got is not None and got.get("method") == "session/cancel":
            reply = {"stopReason": "cancelled"}
    elif text == "big":
        chunk(session, "agent_message_chunk", "lots")
        update(session, {"sessionUpdate": "usage_update", "used": 150000, "size": 200000})
    elif text == "/compress":
        chunk(session, "agent_message_chunk", "\n  Compressed 40 messages.  \nmore")
        used = int(os.environ.get("FAKE_AFTER_COMPRESS", "40000"))
        update(session, {"sessionUpdate": "usage_update", "used": used, "size": 200000})
    send({"jsonrpc": "2.0", "id": message["id"], "result": reply})


def main():
    log({"argv": ARGS})
    while True:
        message = read()
        if message is None:
            return
        method = message.get("method")
        mid = message.get("id")
        if method == "initialize":
            if os.environ.get("FAKE_INIT_ERROR"):
                send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32000,
                                                             "message": "old client"}})
                continue
            caps = {"loadSession": True,
                    "promptCapabilities": {"image": not os.environ.get("FAKE_NO_IMAGES")}}
            send({"jsonrpc": "2.0", "id": mid,
                  "result": {"protocolVersion": 1, "agentCapabilities": caps}})
        elif method == "session/new":
            session = "ses-%d" % os.getpid()
            conn = db()
            now = time.time()
            conn.execute(
                "INSERT INTO sessions (id, title, model, cwd, started_at, message_count,"
                " last_activity_at) VALUES (?, NULL, 'fake/model', ?, ?, 0, ?)",
                (session, message["params"]["cwd"], now, now))
            conn.commit()
            conn.close()
            update(session, {"sessionUpdate": "available_commands_update", "availableCommands": [
                {"name": "/compress", "description": "Compress the context"},
                {"description": "no name"}]})
            send({"jsonrpc": "2.0", "id": mid, "result": {"sessionId": session}})
        elif method == "session/load":
            session = message["params"]["sessionId"]
            chunk(session, "agent_message_chunk", "old reply")
            update(session, {"sessionUpdate": "tool_call", "toolCallId": "old", "title": "x"})
            if os.environ.get("FAKE_LOAD_FAIL"):
                send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32002,
                                                             "message": "no such session"}})
            else:
                send({"jsonrpc": "2.0", "id": mid, "result": {}})
        elif method == "session/prompt":
            prompt(message)
        elif method == "session/set_model":
            if message["params"]["modelId"] == "bad":
                send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32000,
                                                             "message": "unknown model"}})
            else:
                send({"jsonrpc": "2.0", "id": mid, "result": {}})


main()
