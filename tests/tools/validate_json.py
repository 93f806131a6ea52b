#!/usr/bin/env python3
"""Validates JSON documents against the schema each one names.

usage: validate_json.py SCHEMA_DIR [--lines] < DOCUMENT

Every document must carry "schema", equal to the $id of one schema in SCHEMA_DIR; it is then
validated against that schema (JSON Schema 2020-12). With --lines, the input is JSON lines (as
`net --json` prints them) and lines that are not JSON objects are skipped. Exits 0 when every
document is valid, 1 with the errors otherwise.
"""
import json
import pathlib
import sys

import jsonschema


def main():
    schema_dir = pathlib.Path(sys.argv[1])
    lines = "--lines" in sys.argv[2:]
    schemas = {}
    for path in sorted(schema_dir.glob("*.schema.json")):
        schema = json.loads(path.read_text())
        jsonschema.Draft202012Validator.check_schema(schema)
        schemas[schema["$id"]] = schema
    text = sys.stdin.read()
    documents = []
    if lines:
        for line in text.splitlines():
            if line.startswith("{"):
                documents.append(json.loads(line))
    else:
        documents.append(json.loads(text))
    if not documents:
        print("no JSON document in the input")
        return 1
    failed = False
    for doc in documents:
        sid = doc.get("schema") if isinstance(doc, dict) else None
        if sid not in schemas:
            print(f"the document names no known schema: {sid!r} (known: {', '.join(sorted(schemas))})")
            failed = True
            continue
        validator = jsonschema.Draft202012Validator(schemas[sid])
        for error in sorted(validator.iter_errors(doc), key=lambda e: list(e.path)):
            where = "/".join(str(p) for p in error.absolute_path) or "(the document)"
            print(f"{sid}: {where}: {error.message}")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
