#!/usr/bin/python3
"""Validates definition files against the definition schema with python3-jsonschema.

Usage: validate_definition.py [--schema SCHEMA] FILE...

SCHEMA is by default definition.schema.json in the directory of this script, where the
package installs both (/usr/share/vendrel) and where the sources keep both (schema/).

Prints one line per FILE, in order: "FILE: valid" or "FILE: invalid at JSONPATH: MESSAGE"
(MESSAGE on one line). Exits 0 when every file is valid, 1 when one is not, and 2 when the
schema is not a valid draft 2020-12 schema or the arguments are wrong.

A file is read as the program reads one: strict UTF-8 (no byte-order mark) and standard JSON,
so NaN and Infinity, which Python's json module takes by default, are refused.
"""

import json
import os
import sys

from jsonschema import Draft202012Validator
from jsonschema.exceptions import SchemaError, best_match


def refuse_constant(name):
    raise ValueError(name + " is not JSON")


def read_document(path):
    with open(path, "rb") as f:
        text = f.read().decode("utf-8")
    return json.loads(text, parse_constant=refuse_constant)


def one_line(text):
    return text.replace("\n", "\\n").replace("\r", "\\r")


USAGE = "usage: validate_definition.py [--schema SCHEMA] FILE..."


def main(argv):
    args = argv[1:]
    schema_path = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                               "definition.schema.json")
    if args and args[0] == "--schema":
        if len(args) < 2:
            print(USAGE, file=sys.stderr)
            return 2
        schema_path = args[1]
        args = args[2:]
    elif args and args[0] == "--":
        args = args[1:]
    if not args:
        print(USAGE, file=sys.stderr)
        return 2
    try:
        with open(schema_path, "rb") as f:
            schema = json.loads(f.read().decode("utf-8"))
    except (OSError, ValueError) as e:
        print("schema " + schema_path + ": " + one_line(str(e)), file=sys.stderr)
        return 2
    try:
        Draft202012Validator.check_schema(schema)
    except SchemaError as e:
        print("schema: " + one_line(e.message), file=sys.stderr)
        return 2
    validator = Draft202012Validator(
        schema, format_checker=Draft202012Validator.FORMAT_CHECKER)
    status = 0
    for path in args:
        try:
            document = read_document(path)
        except (OSError, ValueError) as e:  # ValueError covers decoding and JSON errors
            print(path + ": invalid at $: " + one_line(str(e)))
            status = 1
            continue
        error = best_match(validator.iter_errors(document))
        if error is None:
            print(path + ": valid")
        else:
            print(path + ": invalid at " + error.json_path + ": " + one_line(error.message))
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
