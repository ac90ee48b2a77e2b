#!/usr/bin/env bash
# self_tests.sh WINDOWS_BUILD HOST_BUILD: the packaged self-tests of the
# Windows program under Wine, against the host's sample cloud; the result
# files lie in a folder with a Chinese name.
set -euo pipefail
build=$(cd "$1" && pwd)
host_build=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
run="$here/../../scripts/wine-run"

work=$(mktemp -d)
cloud_pid=""
cleanup() {
  [ -n "$cloud_pid" ] && kill "$cloud_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 3< <("$host_build/bin/corvanel-sample-cloud" --port 0)
cloud_pid=$!
read -r cloud_url <&3
echo "sample cloud: $cloud_url"

# Wine sets LOCALAPPDATA from the prefix for a program started from the
# host: the data folder is the prefix's own, emptied first.
source "$here/../../scripts/wine-env" "$build"
data="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local"
rm -rf "$data/VexorKline"
export VEXOR_KLINE_CLOUD_API="$cloud_url"

check() {  # check RESULT_FILE: the result file says ok
  python3 - "$1" <<'PY'
import json, sys
result = json.load(open(sys.argv[1], encoding="utf-8"))
print(json.dumps(result, ensure_ascii=False)[:400])
sys.exit(0 if result["ok"] is True else 1)
PY
}

"$run" "$build" "$build/bin/corvanel.exe" --smoke-test "Z:$work/结果/smoke.json"
check "$work/结果/smoke.json"

"$run" "$build" "$build/bin/corvanel.exe" --stability-test "Z:$work/结果/stability.json" 5
check "$work/结果/stability.json"

# The startup log is UTF-8 with Windows line endings.
python3 - "$data/VexorKline/startup.log" <<'PY'
import sys
log = open(sys.argv[1], "rb").read()
assert "本地行情服务已就绪".encode() in log, log[:300]
assert b"\r\n[" in log and b"\n[" not in log.replace(b"\r\n[", b""), log[:300]
PY
echo "self-tests passed under Wine"
