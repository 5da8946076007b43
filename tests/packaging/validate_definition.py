"""Validates definition files against the definition schema with python3-jsonschema.

Usage: python3 validate_definition.py SCHEMA FILE...

Prints one line per FILE, in order: "FILE: valid" or "FILE: invalid at JSONPATH: MESSAGE"
(MESSAGE on one line). Exits 0 when every file is valid, 1 when one is not, and 2 when the
schema is not a valid draft 2020-12 schema or the arguments are wrong.

A file is read as the program reads one: strict UTF-8 (no byte-order mark) and standard JSON,
so NaN and Infinity, which Python's json module takes by default, are refused.
"""

import json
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


def main(argv):
    if len(argv) < 3:
        print("usage: validate_definition.py SCHEMA FILE...", file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        schema = json.loads(f.read().decode("utf-8"))
    try:
        Draft202012Validator.check_schema(schema)
    except SchemaError as e:
        print("schema: " + one_line(e.message), file=sys.stderr)
        return 2
    validator = Draft202012Validator(
        schema, format_checker=Draft202012Validator.FORMAT_CHECKER)
    status = 0
    for path in argv[2:]:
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
