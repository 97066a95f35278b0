#!/bin/sh
# Runs the credential test programs and fails when their output, failures included, shows any of
# the secrets the tests use (every one starts "k-" and names its test).
# Usage: no-secrets-in-output.sh UNIT_PROGRAM KEYRING_PROGRAM [OTHER_PROGRAM...]
set -u
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$1" >"$out" 2>&1
for t in SetIsFoundBySecretTool EntryOfSecretToolIsResolved LockedStoreIsUnavailable NoStoreIsUnavailable; do
  "$2" --gtest_filter="KeyringStore.$t" >>"$out" 2>&1
done
shift 2
for p in "$@"; do
  "$p" >>"$out" 2>&1
done
grep -q "PASSED\|FAILED" "$out" || { echo "the test programs printed no results"; exit 1; }
if grep -E -o 'k-(rule|first|second|upper|env|padded|spaces|wipe|move|other|keyring-[a-z]+|runtime|rest|mcp|builtin|artifact|inject)(-secret)?|k-primary|k-fallback' "$out"; then
  echo "a test secret reached the output"
  exit 1
fi
