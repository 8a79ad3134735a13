"""Judges (value, schema) pairs with python3-jsonschema's Draft 7 validator.

Reads one JSON array [value, schema] per line from standard input and writes
one line per pair: "accept", "refuse", or "error <exception name>" when the
validator cannot judge the schema. Exits with 3 when the module is missing.
"""
import json
import sys

try:
    from jsonschema import Draft7Validator
except ImportError:
    sys.stderr.write("python3 has no jsonschema module (Debian package python3-jsonschema)\n")
    sys.exit(3)


def verdict(value, schema):
    try:
        return "accept" if Draft7Validator(schema).is_valid(value) else "refuse"
    except Exception as error:  # an unknown type name, a bound that is not a number
        return "error " + type(error).__name__


def main():
    out = []
    for line in sys.stdin:
        if line.strip():
            value, schema = json.loads(line)
            out.append(verdict(value, schema))
    sys.stdout.write("\n".join(out) + ("\n" if out else ""))


main()
