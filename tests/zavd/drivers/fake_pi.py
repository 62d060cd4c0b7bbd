#!/usr/bin/python3
# A stand-in for `pi --mode rpc`: answers the requests the pi driver writes
# with the objects real pi writes, for what the real program will not do on
# demand. Every request it reads is appended to $FAKE_PI_LOG, after a first
# line with its arguments and its ZAV_MCP_TOKEN.
#
# $FAKE_PI_MODE: "boom" writes boom to standard error and exits 1; "banner"
# prints a line that is not JSON first; "stubborn" ignores the end of its
# input and sleeps. $FAKE_PI_TOKENS is the context size its statistics
# report. A prompt "ASK" asks an extension's confirm question, "ASK {...}"
# one with the members of that object instead, and ends the turn once it is
# answered; the questions are "ext-1", "ext-2", … in the order asked. Any
# other prompt streams "Hel", "lo" and ends. Each turn settles before the
# next request is read, so, as with pi after a run settled, a "steer" or
# "follow_up" is only answered, and a prompt with a streamingBehavior runs.
import json
import os
import sys
import time

log = open(os.environ["FAKE_PI_LOG"], "a")


def note(obj):
    log.write(json.dumps(obj) + "\n")
    log.flush()


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


note({"argv": sys.argv[1:], "token": os.environ.get("ZAV_MCP_TOKEN")})
mode = os.environ.get("FAKE_PI_MODE", "")
if mode == "boom":
    sys.stderr.write("boom\n")
    sys.exit(1)
if mode == "banner":
    print("pi 1.6.0 (rpc mode) ready")
tokens = int(os.environ.get("FAKE_PI_TOKENS", "0"))
asked = 0


def settle():
    out({"type": "agent_end"})
    out({"type": "agent_settled", "aborted": False})


for line in sys.stdin:
    req = json.loads(line)
    note(req)
    kind = req.get("type")

    def respond(success=True, data=None, error=None):
        reply = {"type": "response", "id": req.get("id"), "command": kind, "success": success}
        if data is not None:
            reply["data"] = data
        if error is not None:
            reply["error"] = error
        out(reply)

    if kind == "get_state":
        respond(data={"sessionId": "fake-session"})
    elif kind == "prompt":
        respond(data={"disposition": "started"})
        out({"type": "agent_start"})
        message = req.get("message", "")
        if message == "ASK" or message.startswith("ASK {"):
            asked += 1
            ask = {"method": "confirm", "message": "Delete the branch?"}
            if message != "ASK":
                ask = json.loads(message[len("ASK "):])
            out(dict(ask, type="extension_ui_request", id="ext-%d" % asked))
            continue
        now = int(time.time() * 1000)
        out({"type": "message_start"})
        for delta in ("Hel", "lo"):
            out({"type": "message_update",
                 "assistantMessageEvent": {"type": "text_delta", "contentIndex": 0,
                                           "delta": delta}})
        out({"type": "message_end", "message": {
            "role": "assistant", "content": [{"type": "text", "text": "Hello"}],
            "timestamp": now, "stopReason": "stop"}})
        settle()
    elif kind in ("steer", "follow_up", "abort"):
        respond()
    elif kind == "extension_ui_response":
        settle()
    elif kind == "get_session_stats":
        respond(data={"totalMessages": 2, "userMessages": 1, "toolCalls": 0,
                      "tokens": {"input": tokens, "output": 10, "total": tokens + 10},
                      "contextUsage": {"tokens": tokens, "contextWindow": 200000}})
    elif kind == "compact":
        respond(data={"tokensBefore": tokens, "estimatedTokensAfter": 1000})
    elif kind == "get_available_models":
        respond(data={"models": [{"provider": "fake", "id": "fake-model"},
                                 {"provider": "other", "id": "a/b"}, {"id": "no-provider"}]})
    elif kind == "set_model":
        respond(data={"provider": req["provider"], "id": req["modelId"]})
    elif kind == "get_available_thinking_levels":
        respond(data={"levels": ["off", "high"]})
    elif kind in ("set_session_name", "set_thinking_level"):
        respond()
    else:
        respond(success=False, error="Unknown command: %s\nmore detail" % kind)

if mode == "stubborn":
    while True:
        time.sleep(1)
