#!/usr/bin/env bash
# The desktop entry that `cmake --install` ships passes the distribution's validator.
set -euo pipefail
entry="$(cd "$(dirname "$0")/../.." && pwd)/packaging/com.kestrova.desktop.desktop"
command -v desktop-file-validate >/dev/null ||
  { echo "FAIL: desktop-file-validate missing (desktop-file-utils, scripts/install-deps.sh)"; exit 1; }
# The validator prints hints too; any line it prints is a finding to mend.
findings=$(desktop-file-validate "$entry" 2>&1) || { echo "FAIL: $findings"; exit 1; }
[ -z "$findings" ] || { echo "FAIL: $findings"; exit 1; }
echo "desktop entry valid"
