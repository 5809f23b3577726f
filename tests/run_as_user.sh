#!/usr/bin/env bash
# Runs a test binary as the ordinary `postgres` account. The binary is copied
# to a folder that account can reach, wherever the build lives.
set -euo pipefail
binary="$1"
place=$(mktemp -d /tmp/kv-as-user-XXXXXX)
trap 'rm -rf "$place"' EXIT
cp "$binary" "$place/"
chmod 755 "$place" "$place/$(basename "$binary")"
cd "$place"
runuser -u postgres -- env HOME=/tmp TMPDIR=/tmp "$place/$(basename "$binary")"
