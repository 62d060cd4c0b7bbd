#!/usr/bin/python3
"""Checks the messages a client wrote to codex's app-server against codex's
own JSON Schema (`codex app-server generate-json-schema --experimental`).

    codex_schema_check.py SCHEMA_DIR MESSAGES.jsonl

A request is checked against ClientRequest.json, a notification against
ClientNotification.json, a reply to a server request against
JSONRPCError.json or JSONRPCResponse.json. Prints each message that fails
with the reason and exits 1 when any does.

The schema is draft-07 and uses only type, enum, const, properties,
required, additionalProperties, items, anyOf, oneOf, allOf, $ref, minimum
and minLength (format is an annotation only); that subset is checked here,
so the check needs nothing beyond the standard library.
"""

import json
import pathlib
import sys


class Checker:
    def __init__(self, root):
        self.root = root

    def resolve(self, ref):
        node = self.root
        for part in ref.lstrip("#/").split("/"):
            node = node[part]
        return node

    def is_type(self, value, kind):
        if kind == "null":
            return value is None
        if kind == "boolean":
            return isinstance(value, bool)
        if kind == "integer":
            return isinstance(value, int) and not isinstance(value, bool)
        if kind == "number":
            return isinstance(value, (int, float)) and not isinstance(value, bool)
        if kind == "string":
            return isinstance(value, str)
        if kind == "array":
            return isinstance(value, list)
        if kind == "object":
            return isinstance(value, dict)
        raise ValueError("unknown type " + kind)

    def errors(self, value, schema, path="$"):
        """The first reason `value` fails `schema`, or None."""
        if schema is True or schema == {}:
            return None
        if schema is False:
            return path + ": nothing is allowed here"
        if "$ref" in schema:
            reason = self.errors(value, self.resolve(schema["$ref"]), path)
            if reason:
                return reason
        if "type" in schema:
            kinds = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
            if not any(self.is_type(value, k) for k in kinds):
                return "%s: %r is not of type %s" % (path, value, kinds)
        if "enum" in schema and value not in schema["enum"]:
            return "%s: %r is not one of %r" % (path, value, schema["enum"])
        if "const" in schema and value != schema["const"]:
            return "%s: %r is not %r" % (path, value, schema["const"])
        if "minimum" in schema and self.is_type(value, "number") and value < schema["minimum"]:
            return "%s: %r is below %r" % (path, value, schema["minimum"])
        if "minLength" in schema and isinstance(value, str) and len(value) < schema["minLength"]:
            return "%s: %r is too short" % (path, value)
        if isinstance(value, dict):
            props = schema.get("properties", {})
            for name in schema.get("required", []):
                if name not in value:
                    return "%s: %s is required" % (path, name)
            for name, item in value.items():
                if name in props:
                    reason = self.errors(item, props[name], path + "." + name)
                elif "additionalProperties" in schema:
                    reason = self.errors(item, schema["additionalProperties"], path + "." + name)
                else:
                    reason = None
                if reason:
                    return reason
        if isinstance(value, list) and isinstance(schema.get("items"), dict):
            for i, item in enumerate(value):
                reason = self.errors(item, schema["items"], "%s[%d]" % (path, i))
                if reason:
                    return reason
        for sub in schema.get("allOf", []):
            reason = self.errors(value, sub, path)
            if reason:
                return reason
        if "anyOf" in schema:
            reasons = [self.errors(value, sub, path) for sub in schema["anyOf"]]
            if all(reasons):
                return "%s: no choice of anyOf fits (%s)" % (path, "; ".join(reasons))
        if "oneOf" in schema:
            reasons = [self.errors(value, sub, path) for sub in schema["oneOf"]]
            fits = [r for r in reasons if r is None]
            if len(fits) != 1:
                near = [r for r in reasons if r and "is not one of" not in r]
                return "%s: %d choices of oneOf fit (%s)" % (path, len(fits), "; ".join(near[:3]))
        return None


def main():
    schema_dir = pathlib.Path(sys.argv[1])
    checkers = {}

    def check(name, message):
        if name not in checkers:
            checkers[name] = Checker(json.loads((schema_dir / name).read_text()))
        return checkers[name].errors(message, checkers[name].root)

    failed = 0
    count = 0
    for line in pathlib.Path(sys.argv[2]).read_text().splitlines():
        if not line.strip():
            continue
        message = json.loads(line)
        count += 1
        if "method" in message:
            name = "ClientRequest.json" if "id" in message else "ClientNotification.json"
        elif "error" in message:
            name = "JSONRPCError.json"
        else:
            name = "JSONRPCResponse.json"
        reason = check(name, message)
        if reason:
            failed += 1
            print("%s: %s\n  %s" % (name, line[:300], reason))
    print("%d messages, %d failed" % (count, failed))
    sys.exit(1 if failed or count == 0 else 0)


if __name__ == "__main__":
    main()
