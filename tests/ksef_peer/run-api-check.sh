#!/bin/sh
# Records the main flows' exchanges with the C++ test program, then holds them
# against the KSeF API description with ajv. Skipped (exit 77) when node or
# the installed ajv package (tests/mcp/client, `npm ci` there) is missing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
program=$1
out=$2
packages="$here/../mcp/client"
if ! command -v node >/dev/null 2>&1; then
  echo "skipped: node is not installed"
  exit 77
fi
if [ ! -d "$packages/node_modules/ajv" ]; then
  echo "skipped: ajv is not installed (run npm ci in $packages)"
  exit 77
fi
rm -rf "$out"
mkdir -p "$out"
TOLVKA_API_EXCHANGES="$out/exchanges.json" "$program" --gtest_filter=ApiExchanges.MainFlowsAreWrittenForTheValidator
cd "$here"
TOLVKA_API_EXCHANGES="$out/exchanges.json" TOLVKA_OPEN_API="$here/../../third_party/ksef/open-api.json" \
  TOLVKA_AJV_HOME="$packages" node --test api_exchanges.test.mjs
