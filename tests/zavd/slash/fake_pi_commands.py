#!/usr/bin/python3
# A stand-in for `pi --mode rpc` that answers get_commands only. Each start
# appends its arguments and folder to "<this file>.starts". The file
# "<this file>.mode" picks the answer: "ok" (the default) a list, "refuse"
# success false, "silent" no answer (it waits for its input to end), "exit"
# nothing at all.
import json
import os
import sys

me = os.path.abspath(sys.argv[0])
with open(me + ".starts", "a") as starts:
    starts.write(" ".join(sys.argv[1:]) + " @ " + os.getcwd() + "\n")
try:
    mode = open(me + ".mode").read().strip()
except OSError:
    mode = "ok"
if mode == "exit":
    sys.exit(0)

print("not json")
print(json.dumps({"type": "agent_start"}), flush=True)
for line in sys.stdin:
    request = json.loads(line)
    if request.get("type") != "get_commands" or mode == "silent":
        continue
    print(json.dumps({"id": "other", "type": "response", "success": True}), flush=True)
    if mode == "refuse":
        reply = {"id": request["id"], "type": "response", "command": "get_commands",
                 "success": False, "error": "not now"}
    else:
        reply = {"id": request["id"], "type": "response", "command": "get_commands",
                 "success": True, "data": {"commands": [
                     {"name": "deploy", "description": "Ship it", "source": "extension"},
                     {"name": "fix", "description": "", "source": "prompt"},
                     {"name": "model", "source": "skill"},
                     {"name": "plain"},
                     {"name": 5},
                     "junk"]}}
    print(json.dumps(reply), flush=True)
