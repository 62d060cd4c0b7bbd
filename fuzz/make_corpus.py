#!/usr/bin/env python3
"""Writes the seed corpora of the importer fuzzers into fuzz/corpus/.

Session lines, rollout lines and config.toml come from the real harness homes
(../shared/fixtures/harness-homes/home): one or two of each record kind, the
shortest first, with long strings cut so every seed stays small. The formats
the homes do not hold (hermes rows, claude agent files, antigravity steps)
are written here after the shapes the programs use. The fuzzers copy the
seeds before they run, so what they find never lands in the repository.

    python3 fuzz/make_corpus.py [HOME]
"""

import collections
import json
import pathlib
import shutil
import struct
import sys

ROOT = pathlib.Path(__file__).resolve().parent
CORPUS = ROOT / "corpus"
DEFAULT_HOME = ROOT.parent.parent / "shared/fixtures/harness-homes/home"
MAX_STRING = 300
PER_KIND = 2


def shrink(value):
    if isinstance(value, str):
        return value[:MAX_STRING]
    if isinstance(value, list):
        return [shrink(v) for v in value]
    if isinstance(value, dict):
        return {k: shrink(v) for k, v in value.items()}
    return value


def small(line):
    """The line as it is when short, else with its long strings cut."""
    line = line.rstrip("\n")
    if len(line) <= 2 * MAX_STRING:
        return line
    return json.dumps(shrink(json.loads(line)), ensure_ascii=False, separators=(",", ":"))


def lines_of(pattern, home):
    for path in sorted(home.glob(pattern)):
        with open(path, encoding="utf-8") as f:
            yield from f


def pick(lines, kind_of):
    """Up to PER_KIND shortest lines of each kind."""
    kinds = collections.defaultdict(list)
    for line in lines:
        kinds[kind_of(json.loads(line))].append(line)
    out = []
    for kind in sorted(kinds, key=repr):
        out += [(kind, small(l)) for l in sorted(kinds[kind], key=len)[:PER_KIND]]
    return out


def codex_kind(record):
    payload = record.get("payload")
    return record.get("type"), payload.get("type") if isinstance(payload, dict) else None


def claude_kind(record):
    message = record.get("message")
    if isinstance(message, dict) and isinstance(message.get("content"), list):
        blocks = sorted({str(b.get("type")) for b in message["content"] if isinstance(b, dict)})
        return record.get("type"), "+".join(blocks)
    return record.get("type"), record.get("subtype")


def pi_kind(record):
    message = record.get("message")
    return record.get("type"), message.get("role") if isinstance(message, dict) else None


def name_of(kind):
    return "-".join(str(k) for k in kind if k).replace("/", "_") or "none"


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    (folder / name).write_bytes(data)


def write_lines(target, picked, suffix=".json"):
    seen = collections.Counter()
    for kind, line in picked:
        name = name_of(kind)
        seen[name] += 1
        write(target, f"{name}-{seen[name]}{suffix}", line)


# ---- Protocol Buffers, as antigravity's steps hold them ----

def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def num(field, value):
    return varint(field << 3) + varint(value)


def blob(field, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return varint(field << 3 | 2) + varint(len(data)) + data


def timed(seconds, nanos, rest=b""):
    return blob(5, blob(1, num(1, seconds) + num(2, nanos)) + rest)


def antigravity_seeds():
    usage = blob(9, num(2, 12000) + num(3, 340) + num(5, 55))
    tool_call = blob(4, blob(1, "call-1") + blob(2, "run_command") +
                     blob(3, '{"CommandLine":"ls -la","Cwd":"/tmp"}'))
    steps = {
        "user": num(1, 14) + timed(1797061922, 485000000) + blob(19, blob(2, "List the files")),
        "model": timed(1797061923, 0, usage) +
        blob(20, blob(1, "Here they are.") + blob(3, "Thinking about files")),
        "system": timed(1797061924, 1) + blob(24, blob(3, blob(1, "Policy: be brief"))),
        "compaction": timed(1797061925, 0),
        "tool": timed(1797061926, 0, tool_call) +
        blob(140, blob(2, blob(1, "Command exited with code 2\nls: cannot access"))),
        "fixed": struct.pack("<B", 2 << 3 | 1) + b"12345678" + struct.pack("<B", 4 << 3 | 5) +
        b"1234",
        "not-utf8": blob(19, blob(2, b"\xff\xfe")),
        "group": num(1, 1) + varint(9 << 3 | 3),
        "cut-short": blob(19, "hello")[:-2],
        "long-varint": varint(1 << 3) + b"\xff" * 9 + b"\x7f",
    }
    for name, data in steps.items():
        write("protobuf_fields", f"{name}.pb", data)


# ---- Hermes message rows ----

def hermes_seeds():
    calls = [
        {"id": "call_1", "type": "function",
         "function": {"name": "terminal", "arguments": '{"command":"ls -la"}'}},
        {"call_id": "c2", "name": "read_file", "arguments": {"path": "README.md"}},
    ]
    seeds = {
        "tool-calls.json": json.dumps(calls),
        "tool-calls-bad-arguments.json": json.dumps(
            [{"id": "", "function": {"name": 5, "arguments": "{not json"}}, 7, {}]),
        "content-json.bin": b"\x00json:" + json.dumps(
            [{"type": "text", "text": "first"}, {"type": "image_url"},
             {"type": "text", "text": "second"}]).encode(),
        "content-json-broken.bin": b"\x00json:[{\"type\":\"text\",",
        "failure.txt": "The request failed.\n" + json.dumps(
            {"error": "model not supported",
             "error_surface": {"provider_label": "OpenRouter", "model": "x/y"}}),
        "failure-no-error.txt": "Timed out\n{\"error\":\"  \"}",
    }
    for name, data in seeds.items():
        write("hermes_message", name, data)


# ---- Claude agent definition files ----

def agent_seeds():
    seeds = {
        "reviewer.md": "---\nname: code-reviewer\ndescription: Reviews a change for bugs and "
        "style\ntools: Read, Grep, Glob\nmodel: sonnet\n---\n\nYou review code. Be strict.\n",
        "crlf-bom.md": "\ufeff---\r\nname: x\r\ndescription: >\r\n  folded\r\n  text\r\n"
        "---   trailing\r\nbody",
        "empty-front.md": "---\n---\n",
        "nulls.md": "---\nname: ~\nmodel:\ndescription: ''\ntools: [a, b]\n---",
        "anchors.md": "---\nbase: &b opus\nmodel: *b\nname: !!str 5\n---\nbody\n",
        "repeated.md": "---\nname: x\nname: y\n---\n",
        "mapping.md": "---\nmodel: {a: 1}\n---\n",
        "list.md": "---\n- a\n- b\n---\n",
        "unclosed.md": "---\nname: \"unclosed\n---\n",
        "no-close.md": "---\nname: x\n",
        "block.md": "---\ndescription: |\n  line one\n  line two\nname: 'quoted '' name'\n---\n",
    }
    for name, data in seeds.items():
        write("agent_file", name, data)


# ---- Times ----

def time_seeds(home):
    stamps = set()
    for line in lines_of("**/*.jsonl", home):
        record = json.loads(line)
        for value in (record.get("timestamp"), (record.get("payload") or {}).get("timestamp")
                      if isinstance(record.get("payload"), dict) else None):
            if isinstance(value, str):
                stamps.add(value)
    shapes = {}
    for stamp in sorted(stamps):
        shapes.setdefault((len(stamp), stamp[-1]), stamp)
    hand = ["2024-02-29T23:59:60.5+01:00", "2025-01-02 03:04:05z", "0000-01-01t00:00:00-23:59",
            "9999-12-31T23:59:59.123456789123+00:00", "2023-02-29T00:00:00Z",
            "2025-01-02T03:04:05", "2025-01-02", "2025-13-01T00:00:00Z"]
    for i, stamp in enumerate(list(shapes.values()) + hand):
        write("parse_ts", f"time-{i:02}.txt", stamp)


# ---- config.toml ----

def config_seeds(home):
    write("codex_config", "fixture.toml", (home / ".codex/config.toml").read_bytes())
    seeds = {
        "single-quotes.toml": "model = 'gpt-5'  # comment\nmodel_reasoning_effort='high'\n",
        "unclosed.toml": "model = \"gpt\nmodel_reasoning_effort = high\n",
        "table-first.toml": "[profiles.a]\nmodel = \"x\"\n",
        "crlf.toml": "model = \"a\"\r\n  model = \"b\"\r\n[t]\r\n",
    }
    for name, data in seeds.items():
        write("codex_config", name, data)


# ---- Context usage ----

def tail_seeds(home):
    """A control byte (rule, layout), two cut bytes, then the last lines of a
    session file."""
    sources = [
        (0, ".pi/agent/sessions/**/*.jsonl"),
        (1, ".codex/sessions/**/*.jsonl"),
        (2, ".claude/projects/*/*.jsonl"),
        (3, ".claude/projects/*/*/subagents/*.jsonl"),
    ]
    for rule, pattern in sources:
        files = sorted(home.glob(pattern), key=lambda p: p.stat().st_size)[:2]
        for n, path in enumerate(files):
            lines = [small(l) for l in path.read_text(encoding="utf-8").splitlines()[-6:]]
            text = "\n".join(lines) + "\n"
            # A file past a block or past the tail takes long to search: one
            # seed of each is enough for the fuzzer to keep making them.
            big = {(0, 0): 62, (1, 0): 63}.get((rule, n))
            for layout in (0, big) if big else (0,):
                control = bytes([rule | layout << 2, 0, 40])
                write("tail_context", f"rule{rule}-file{n}-layout{layout}.bin",
                      control + text.encode("utf-8"))


def main():
    home = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_HOME
    for target in ("line_parser", "claude_record", "pi_message", "codex_rollout", "parse_ts",
                   "codex_config", "tail_context", "agent_file", "protobuf_fields",
                   "hermes_message"):
        shutil.rmtree(CORPUS / target, ignore_errors=True)

    codex = pick(lines_of(".codex/sessions/**/*.jsonl", home), codex_kind)
    claude = pick(lines_of(".claude/projects/**/*.jsonl", home), claude_kind)
    pi = pick(lines_of(".pi/agent/sessions/**/*.jsonl", home), pi_kind)
    write_lines("claude_record", claude)
    write_lines("pi_message", pi)
    # The line parser reads every harness's lines; one of each kind.
    for source, picked in (("codex", codex), ("claude", claude), ("pi", pi)):
        write_lines("line_parser", [((source,) + kind, line) for kind, line in picked[::PER_KIND]])
    nasty = {
        "truncated.json": codex[0][1][:len(codex[0][1]) // 2],
        "trailing.json": claude[0][1] + " x",
        "not-utf8.json": b'{"type":"user","message":{"content":"\xc3\x28"}}',
        "skipped-array.json": '{"type":"x","skip":[1 2],"payload":{"a":[true,null,-0.5e-3]}}',
        "escapes.json": '{"t\\u0079pe":"\\ud83d\\ude00\\n","n":18446744073709551615,"m":-1}',
        "repeated.json": '{"type":"a","type":{"b":1},"type":"c"}',
        "long-exponents.json": '{"a":6e-99999999999999999999,"b":0e99999999999999999999,"c":1e400}',
        "vertical-tab.json": '{"a":6e-99999999999999999999\v,"b":1\f}',
    }
    for name, data in nasty.items():
        write("line_parser", name, data)

    # A rollout in short runs of lines, as the transcript reads them in turn.
    for path in sorted(home.glob(".codex/sessions/**/*.jsonl"))[:4]:
        lines = [small(l) for l in path.read_text(encoding="utf-8").splitlines()]
        for start in range(0, len(lines), 8):
            write("codex_rollout", f"{path.stem[-12:]}-{start:03}.jsonl",
                  "\n".join(lines[start:start + 8]) + "\n")

    time_seeds(home)
    config_seeds(home)
    tail_seeds(home)
    agent_seeds()
    antigravity_seeds()
    hermes_seeds()


if __name__ == "__main__":
    main()
