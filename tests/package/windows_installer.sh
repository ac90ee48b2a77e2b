#!/usr/bin/env bash
# windows_installer.sh WINDOWS_BUILD HOST_BUILD INSTALLER ZIP: the Windows
# installer under Wine. It asks for the user's rights only; a silent install into a temporary folder with a
# Chinese name, the Start-menu shortcut and the uninstall entry; the installed
# program's smoke test against the host's sample cloud, which it can only
# learn from its own resources/release_config.json; the zip holds the same
# program folder; a silent uninstall removes the folder, the shortcut and the
# entry.
set -euo pipefail
build=$(cd "$1" && pwd)
host_build=$(cd "$2" && pwd)
installer=$3
zip=$4
here=$(cd "$(dirname "$0")" && pwd)
run="$here/../../scripts/wine-run"

work=$(mktemp -d)
cloud_pid=""
cleanup() {
  [ -n "$cloud_pid" ] && kill "$cloud_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

source "$here/../../scripts/wine-env" "$build"
user_folder="$WINEPREFIX/drive_c/users/$(id -un)"
shortcut="$user_folder/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Corvanel.lnk"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvanel'
registered() { "$run" "$build" reg query "$uninstall_key" >/dev/null 2>&1; }
rm -f "$shortcut"

# Wine grants what an installer asks for, so that its manifest is the check
# that it asks for no administrator rights.
grep -qa 'requestedExecutionLevel level="asInvoker"' "$installer" \
  || fail "the installer asks for more than the user's rights"

# Wine quotes an argument with a space, and the installer reads /D= only
# unquoted: the folder has none.
target="$work/程序目录/Corvanel"
mkdir -p "$work/程序目录"
"$run" "$build" "$installer" /S "/D=Z:${target//\//\\}"
for file in corvanel.exe uninstall.exe resources/release_config.json \
            "resources/kline_web/个股Corvanel模块_原型.html"; do
  [ -f "$target/$file" ] || fail "not installed: $file"
done
[ -f "$shortcut" ] || fail "no Start-menu shortcut"
registered || fail "no uninstall entry in HKCU"
echo "installed into $target"

# The zip is the program folder that the installer installed.
diff <(cd "$target" && find . -type f ! -name uninstall.exe | sed 's|^\./||' | sort) \
     <(unzip -Z1 "$zip" | grep -v '/$' | sed 's|^[^/]*/||' | sort) \
  || fail "the zip and the installed folder differ"

exec 3< <("$host_build/bin/corvanel-sample-cloud" --port 0)
cloud_pid=$!
read -r cloud_url <&3
python3 - "$target/resources/release_config.json" "$cloud_url" <<'PY'
import json, sys
path, url = sys.argv[1], sys.argv[2]
config = json.load(open(path, encoding="utf-8"))
config["cloud_api_base"] = url
json.dump(config, open(path, "w", encoding="utf-8"))
PY
unset VEXOR_KLINE_CLOUD_API
"$run" "$build" "$target/corvanel.exe" --smoke-test "Z:$work/smoke.json" \
  || fail "the installed program's smoke test failed"
python3 - "$work/smoke.json" <<'PY'
import json, sys
result = json.load(open(sys.argv[1], encoding="utf-8"))
print(json.dumps(result, ensure_ascii=False)[:400])
assert result["ok"] is True and result["checks"]["real_kline"]["bars"] > 0, result
PY

# The uninstaller runs from a copy of itself and returns at once.
"$run" "$build" "$target/uninstall.exe" /S
for _ in $(seq 120); do
  [ -e "$target" ] || break
  sleep 0.5
done
[ -e "$target" ] && fail "still there after uninstall: $(find "$target")"
[ -e "$shortcut" ] && fail "the shortcut is still there"
registered && fail "the uninstall entry is still there"
echo "installer passed under Wine"
