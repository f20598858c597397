#!/bin/sh
# Writes every tool schema with the C++ test program, then compiles them with
# ajv. Skipped (exit 77) when node or the installed ajv package is missing:
# run `npm ci` in this folder to enable it.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
program=$1
out=$2
if ! command -v node >/dev/null 2>&1; then
  echo "skipped: node is not installed"
  exit 77
fi
if [ ! -d "$here/node_modules/ajv" ]; then
  echo "skipped: ajv is not installed (run npm ci in $here)"
  exit 77
fi
rm -rf "$out"
TOLVKA_SCHEMA_DIR="$out" "$program" --gtest_filter=ToolSchemas.WritesEverySchemaForTheValidator
cd "$here"
TOLVKA_SCHEMA_DIR="$out" node --test schemas.test.mjs
