#!/usr/bin/env bash
# windows_installer.sh WINDOWS_BUILD HOST_BUILD INSTALLER ZIP: the Windows
# installer under Wine. It asks for the user's rights only; a silent install into a temporary folder with a
# Chinese name, the Start-menu shortcut and the uninstall entry; the installed
# program's smoke test against the host's sample cloud, which it can only
# learn from its own resources/release_config.json; the zip holds the same
# program folder. Then with the program running in window mode (a stand-in
# browser that stays as its window): an upgrade over a running older version
# (unattended it fails with status 2 and changes nothing; attended, the user's
# OK closes the program), a plain upgrade, and an uninstall while it runs
# (likewise refused, then allowed once the user's OK closed it). A silent
# uninstall removes what the installer put there, the shortcut and the entry,
# and leaves a file of the user's with its folders.
set -euo pipefail
build=$(cd "$1" && pwd)
host_build=$(cd "$2" && pwd)
installer=$3
zip=$4
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
run="$source_dir/scripts/wine-run"
press="$build/tests/press_button.exe"

work=$(mktemp -d)
cloud_pid=""
window_pid=""
browser_made=""
cleanup() {
  [ -n "$cloud_pid" ] && kill "$cloud_pid" 2>/dev/null || true
  [ -n "$window_pid" ] && kill "$window_pid" 2>/dev/null || true
  [ -n "$browser_made" ] && rm -rf "$browser_made"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

source "$source_dir/scripts/wine-env" "$build"
user_folder="$WINEPREFIX/drive_c/users/$(id -un)"
shortcut="$user_folder/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Corvanel.lnk"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvanel'
registered() { "$run" "$build" reg query "$uninstall_key" >/dev/null 2>&1; }
# reg_value NAME: the uninstall entry's value of that name.
reg_value() {
  "$run" "$build" reg query "$uninstall_key" /v "$1" 2>/dev/null | tr -d '\r' \
    | awk -v name="$1" '$1 == name { print $3 }'
}
rm -f "$shortcut"

# Wine grants what an installer asks for, so that its manifest is the check
# that it asks for no administrator rights.
grep -qa 'requestedExecutionLevel level="asInvoker"' "$installer" \
  || fail "the installer asks for more than the user's rights"

# An older release: the same program folder whose program carries an older
# version text (of the same length), in an installer made by the same
# script.
version=$(grep -o 'corvanel VERSION [0-9.]*' "$source_dir/CMakeLists.txt" | awk '{ print $3 }')
old_version=$(python3 -c "import sys; v = sys.argv[1]; print(v[:-1] + str((int(v[-1]) + 9) % 10))" "$version")
cp -r "$build/packaging/program" "$work/old"
python3 - "$work/old/corvanel.exe" "$version" "$old_version" <<'PY'
import sys
path, new, old = sys.argv[1:]
image = open(path, "rb").read()
assert new.encode("utf-16-le") in image
open(path, "wb").write(image.replace(new.encode("utf-16-le"), old.encode("utf-16-le")))
PY
cmake -DPROGRAM_FOLDER="$work/old" -DOUTPUT_DIR="$work/old-lists" \
  -P "$source_dir/cmake/nsis_file_lists.cmake"
makensis -V1 -INPUTCHARSET UTF8 -DVERSION="$old_version" -DFILE_LISTS="$work/old-lists" \
  -DICON="$build/packaging/corvanel.ico" -DOUTFILE="$work/old-setup.exe" \
  "$source_dir/packaging/windows/corvanel.nsi"

# Wine quotes an argument with a space, and the installer reads /D= only
# unquoted: the folder has none.
target="$work/程序目录/Corvanel"
target_windows="Z:${target//\//\\}"
mkdir -p "$work/程序目录"
"$run" "$build" "$work/old-setup.exe" /S "/D=$target_windows"
cmp -s "$target/corvanel.exe" "$work/old/corvanel.exe" || fail "the older release did not install"
[ "$(reg_value DisplayVersion)" = "$old_version" ] || fail "no entry of the older release"

# The installed program in window mode, its window a stand-in browser that
# stays (tests/windows/stand_in_browser.cpp) where the program looks for
# Chrome in the prefix's AppData\Local.
browser_folder="$user_folder/AppData/Local/Google/Chrome/Application"
[ -e "$user_folder/AppData/Local/Google" ] || browser_made="$user_folder/AppData/Local/Google"
mkdir -p "$browser_folder"
cp "$build/tests/stand_in_browser.exe" "$browser_folder/chrome.exe"
start_window() {  # start_window: the installed program, until its window shows the chart
  rm -f "$browser_folder/record.json"
  STAND_IN_BROWSER=stay VEXOR_KLINE_UPDATE_MANIFEST=http://127.0.0.1:9/none.json \
    "$run" "$build" "$target/corvanel.exe" >/dev/null 2>&1 &
  window_pid=$!
  for _ in $(seq 120); do
    grep -qs '"status": 200' "$browser_folder/record.json" && return 0
    kill -0 "$window_pid" 2>/dev/null || fail "the program ended before its window opened"
    sleep 0.5
  done
  fail "the program's window did not open"
}
running() { [ -n "$window_pid" ] && kill -0 "$window_pid" 2>/dev/null; }
# closed_by_box CAPTION PROGRAM_PID: the box asks to close the program; OK
# closes it, and it ends in order, with status 0.
closed_by_box() {
  local text
  text=$("$run" "$build" "$press" "$1" 1 60 | tr -d '\r') || fail "no box \"$1\""
  echo "box: $text"
  [[ "$text" == *"Corvanel 正在运行"* ]] || fail "the box says: $text"
  local status=0
  wait "$window_pid" || status=$?
  window_pid=""
  [ "$status" = 0 ] || fail "the program ended with status $status"
}

# 1. An upgrade over the running older release.
start_window
status=0
"$run" "$build" "$installer" /S "/D=$target_windows" || status=$?
[ "$status" = 2 ] || fail "a silent upgrade over the running program ended with status $status"
cmp -s "$target/corvanel.exe" "$work/old/corvanel.exe" || fail "the running program was replaced"
[ "$(reg_value DisplayVersion)" = "$old_version" ] || fail "the failed upgrade changed the entry"
running || fail "the failed upgrade ended the program"
"$run" "$build" "$installer" "/D=$target_windows" >/dev/null 2>&1 &
setup_pid=$!
closed_by_box "Corvanel 安装" "$window_pid"
kill "$setup_pid" 2>/dev/null || true  # the user leaves the installer's pages
wait "$setup_pid" 2>/dev/null || true
echo "an upgrade over the running program: refused unattended, closed it when attended"

# 2. A plain upgrade, nothing running.
"$run" "$build" "$installer" /S "/D=$target_windows"
for file in corvanel.exe uninstall.exe resources/release_config.json \
            "resources/kline_web/个股Corvanel模块_原型.html"; do
  [ -f "$target/$file" ] || fail "not installed: $file"
done
cmp -s "$target/corvanel.exe" "$build/packaging/program/corvanel.exe" \
  || fail "the upgrade did not replace the program"
[ -f "$shortcut" ] || fail "no Start-menu shortcut"
registered || fail "no uninstall entry in HKCU"
[ "$(reg_value DisplayVersion)" = "$version" ] || fail "the entry is not of $version"
size_kb=$(( $(reg_value EstimatedSize) ))
actual_kb=$(find "$build/packaging/program" -type f -printf '%s\n' \
  | awk '{ bytes += $1 } END { print int((bytes + 1023) / 1024) }')
(( size_kb > 0 && size_kb == actual_kb )) \
  || fail "EstimatedSize $size_kb KiB, the program folder's files $actual_kb KiB"
echo "upgraded $old_version to $version in $target ($size_kb KiB)"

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

# 3. An uninstall while the program runs. With _?= the uninstaller runs in
# place and its status is the caller's.
start_window
status=0
"$run" "$build" "$target/uninstall.exe" /S "_?=$target_windows" || status=$?
[ "$status" = 2 ] || fail "a silent uninstall of the running program ended with status $status"
[ -f "$target/corvanel.exe" ] && [ -f "$target/resources/release_config.json" ] \
  || fail "the refused uninstall removed files"
registered || fail "the refused uninstall removed the entry"
running || fail "the refused uninstall ended the program"
"$run" "$build" "$target/uninstall.exe" "_?=$target_windows" >/dev/null 2>&1 &
setup_pid=$!
closed_by_box "Corvanel 卸载" "$window_pid"
kill "$setup_pid" 2>/dev/null || true
wait "$setup_pid" 2>/dev/null || true
echo "an uninstall of the running program: refused unattended, closed it when attended"

# A file of the user's in the program folder stays, with its folders; the
# uninstaller runs from a copy of itself and returns at once.
echo "mine" > "$target/resources/用户笔记.txt"
"$run" "$build" "$target/uninstall.exe" /S
for _ in $(seq 120); do
  [ -e "$target/corvanel.exe" ] || [ -e "$target/uninstall.exe" ] || break
  sleep 0.5
done
sleep 1
left=$(cd "$target" && find . -type f | sed 's|^\./||' | sort)
[ "$left" = "resources/用户笔记.txt" ] || fail "after uninstall: $left"
[ -e "$shortcut" ] && fail "the shortcut is still there"
registered && fail "the uninstall entry is still there"

# Without the user's file, nothing of the program folder is left.
rm "$target/resources/用户笔记.txt"
"$run" "$build" "$installer" /S "/D=$target_windows"
"$run" "$build" "$target/uninstall.exe" /S
for _ in $(seq 120); do
  [ -e "$target" ] || break
  sleep 0.5
done
[ -e "$target" ] && fail "still there after uninstall: $(find "$target")"
echo "installer passed under Wine"
