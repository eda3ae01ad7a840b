#!/usr/bin/env python3
"""The JSON schemas of docs/schema checked by a validator nobody here wrote (python3-jsonschema):
each against the draft 2020-12 meta-schema, then every example document of docs/json.md against the
schema of its section, and each example as pure ASCII once written by the tool's rules."""
import json
import pathlib
import re
import sys

import jsonschema

docs = pathlib.Path(__file__).resolve().parents[2] / "docs"
failures = []
schemas = {}
for path in sorted((docs / "schema").glob("*.schema.json")):
    schema = json.loads(path.read_text(encoding="utf-8"))
    try:
        jsonschema.Draft202012Validator.check_schema(schema)
    except jsonschema.SchemaError as e:
        failures.append(f"{path.name}: not a valid draft 2020-12 schema: {e.message}")
        schema = {}
    schemas[path.name.removesuffix(".schema.json")] = schema

# Each example belongs to the schema its section names; the first, before any section, is the error.
text = (docs / "json.md").read_text(encoding="utf-8")
current = "error"
checked = 0
for line_or_block in re.split(r"(```json\n.*?\n```)", text, flags=re.S):
    if line_or_block.startswith("```json"):
        body = line_or_block[len("```json\n"):-len("\n```")]
        doc = json.loads(body)
        for problem in jsonschema.Draft202012Validator(schemas[current]).iter_errors(doc):
            failures.append(f"json.md example for {current}: {problem.message}")
        # As the tool writes it: compact and every non-ASCII character escaped.
        written = json.dumps(doc, ensure_ascii=True, separators=(",", ":"))
        if not written.isascii() or json.loads(written) != doc:
            failures.append(f"json.md example for {current} does not survive ASCII escaping")
        checked += 1
        continue
    for name in re.findall(r"\(`(?:docs/schema/)?([a-z-]+)\.schema\.json`\)", line_or_block):
        current = name

if checked < len(schemas):
    failures.append(f"only {checked} examples for {len(schemas)} schemas")
for f in failures:
    print(f, file=sys.stderr)
sys.exit(1 if failures else 0)
