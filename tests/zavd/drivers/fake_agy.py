#!/usr/bin/python3
# A stand-in for `agy --print=TEXT --output-format stream-json ...`: one run
# per turn, its JSON events on standard output. What the run does is chosen
# by the first line of the prompt text (see below), so a scheduled run's
# prompt, which carries a context block after it, chooses too. Each run
# appends one JSON line to $FAKE_LOG with its arguments, whether standard
# input was at end of file, whether it leads its own process group, and
# later what signals it saw.
import json
import os
import signal
import sys
import time

LOG = os.environ.get("FAKE_LOG")
ARGS = sys.argv[1:]
TEXT = ARGS[0][len("--print="):] if ARGS and ARGS[0].startswith("--print=") else ""
TEXT = TEXT.split("\n", 1)[0]


def log(value):
    if LOG:
        with open(LOG, "a") as f:
            f.write(json.dumps(value) + "\n")
            f.flush()


def emit(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


def step(index, kind, state, **fields):
    body = {"step_index": index, "step_type": kind, "state": state}
    body.update(fields)
    emit({"type": "step_update", "step_update": body})


log({"argv": ARGS, "pid": os.getpid(), "stdin_eof": sys.stdin.buffer.read() == b"",
     "group_leader": os.getpgid(0) == os.getpid()})

sys.stdout.write("agy 0.1 starting\n")  # a banner: not JSON, skipped
emit({"type": "init", "conversation_id": "conv-%s" % TEXT})
emit({"type": "init", "conversation_id": "ignored"})

if TEXT == "hello":
    step(1, "agent_response", "ACTIVE", thinking_delta="hm")
    step(1, "agent_response", "ACTIVE", text_delta="Hel")
    step(1, "agent_response", "ACTIVE", text_delta="lo  \n")
    step(1, "agent_response", "DONE",
         usage={"input_tokens": 100, "cache_read_tokens": 20, "output_tokens": 3})
    emit({"type": "result", "result": {"status": "SUCCESS"}})
elif TEXT == "tool":
    step(2, "tool", "ACTIVE", tool_info={"tool_name": "run_command",
                                         "parameters": {"cmd": "ls"}})
    step(2, "tool", "DONE", tool_info={"tool_name": "run_command", "output": "a\nb"})
    step(3, "tool", "ERROR", tool_info={"name": "edit", "error": {"message": "denied"}})
    emit({"type": "result", "result": {"status": "SUCCESS",
                                       "denied_actions": [{"tool": "run_command"}]}})
elif TEXT == "failed":
    emit({"type": "result", "result": {"status": "FAILED",
                                       "error": {"message": "quota exhausted"}}})
elif TEXT == "exit1":
    sys.stderr.write("warming up\nError: model refused the request\n  \n")
    sys.exit(1)
elif TEXT == "exit0":
    sys.stderr.write("all fine\n")
elif TEXT == "longerr":
    sys.stderr.write("a" * 2000 + "b" * 4000 + "\n")
    sys.exit(2)
elif TEXT == "sleep":
    def note(signum, frame):
        log({"signal": signum})
    signal.signal(signal.SIGINT, note)
    step(1, "agent_response", "ACTIVE", text_delta="thinking...")
    while True:
        time.sleep(0.05)
else:
    emit({"type": "result", "result": {"status": "SUCCESS"}})
