#!/bin/sh
# Makes the data folder with the seed program (test and demo databases), then
# runs the SDK client test against the built program. Skipped (exit 77) when node or
# the installed SDK is missing: run `npm ci` in this folder to enable it.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
seed=$1
program=$2
data=$3
if ! command -v node >/dev/null 2>&1; then
  echo "skipped: node is not installed"
  exit 77
fi
if [ ! -d "$here/node_modules/@modelcontextprotocol/sdk" ]; then
  echo "skipped: the MCP SDK is not installed (run npm ci in $here)"
  exit 77
fi
rm -rf "$data"
mkdir -p "$data"
for env in test demo; do
  "$seed" --env "$env" "$data/data/pl.tovo.tolvka" >/dev/null
done
cd "$here"
TOLVKA_CLI="$program" TOLVKA_MCP_DATA="$data" node --test sdk_client.test.mjs
