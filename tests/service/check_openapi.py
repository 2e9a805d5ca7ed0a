#!/usr/bin/env python3
"""Checks answers of the station service against its OpenAPI description.

Reads a JSON list from standard input, each item one answer:
  {"path": "/api/v1/channels", "status": 200, "body": "<the body as text>"}
  {"schema": "Result", "body": "..."}      (a schema of components/schemas, e.g. an event's data)
and validates each body with jsonschema against the response schema the description gives for
that path and status (or the named schema). OpenAPI 3.0's "nullable" is turned into JSON
Schema's null type first. Prints one line per answer that does not match and exits 1 then.
"""

import json
import sys

import jsonschema
import yaml


def json_schema(node):
    """The OpenAPI 3.0 schema as JSON Schema (draft 7): nullable becomes an anyOf with null."""
    if isinstance(node, list):
        return [json_schema(item) for item in node]
    if not isinstance(node, dict):
        return node
    converted = {key: json_schema(value) for key, value in node.items() if key != "nullable"}
    if node.get("nullable"):
        return {"anyOf": [{"type": "null"}, converted]}
    return converted


def main():
    api = yaml.safe_load(open(sys.argv[1], encoding="utf-8"))
    root = json_schema(api)
    answers = json.load(sys.stdin)
    failures = 0
    for index, answer in enumerate(answers):
        if "schema" in answer:
            name = answer["schema"]
            schema = {"$ref": f"#/components/schemas/{name}"}
        else:
            name = f"{answer['path']} {answer['status']}"
            operation = api["paths"][answer["path"]]["get"]
            response = operation["responses"][str(answer["status"])]
            if "$ref" in response:
                response = api["components"]["responses"][response["$ref"].rsplit("/", 1)[1]]
            schema = json_schema(response["content"]["application/json"]["schema"])
        validator = jsonschema.Draft7Validator(
            schema, resolver=jsonschema.RefResolver.from_schema(root),
            format_checker=jsonschema.FormatChecker())
        try:
            body = json.loads(answer["body"])
        except ValueError as error:
            print(f"{index} {name}: not JSON: {error}")
            failures += 1
            continue
        for error in validator.iter_errors(body):
            print(f"{index} {name}: {'/'.join(str(p) for p in error.absolute_path)}: "
                  f"{error.message}")
            failures += 1
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
