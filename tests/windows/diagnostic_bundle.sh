#!/usr/bin/env bash
# diagnostic_bundle.sh WINDOWS_BUILD: a diagnostic bundle exported under Wine
# through the window bridge, from a data folder with a Chinese name, read
# back on the host by Python's zipfile and by unzip -t.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
run="$here/../../scripts/wine-run"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data="$work/数据/VexorKline"
mkdir -p "$data"
# A startup log as the program writes it (CR LF), with a token to mask.
printf '\r\n[2025-03-03 15:04:05] 本地行情服务已就绪：127.0.0.1:8123\r\n' >"$data/startup.log"
printf '\r\n[2025-03-03 15:04:06] 请求 Authorization: Bearer s3cr3t.t0ken 已发送\r\n' \
  >>"$data/startup.log"
cp "$data/startup.log" "$work/startup.before"

"$run" "$build" "$build/tests/export_bundle.exe" "Z:$data" \
  "https://user:pw@cloud.example.com:8443/api/v1?key=1" >"$work/answer.json"

python3 - "$work" "$data" <<'PY'
import json, pathlib, re, sys, zipfile

work = pathlib.Path(sys.argv[1])
data = pathlib.Path(sys.argv[2])
answer = json.loads((work / "answer.json").read_text(encoding="utf-8"))
assert answer["ok"] is True, answer
bundles = list((data / "diagnostics").iterdir())
assert len(bundles) == 1, bundles
bundle = bundles[0]
assert re.fullmatch(r"Corvanel_诊断包_\d{8}_\d{6}\.zip", bundle.name), bundle.name
# The path the bridge answered is the Windows name of that file.
assert re.split(r"[\\/]", answer["path"])[-1] == bundle.name, answer

with zipfile.ZipFile(bundle) as archive:
    assert archive.testzip() is None
    entries = archive.infolist()
    assert [e.filename for e in entries] == ["system.json", "startup.log"], entries
    for entry in entries:
        assert entry.compress_type == zipfile.ZIP_DEFLATED, entry
    system = archive.read("system.json").decode("utf-8")
    log = archive.read("startup.log").decode("utf-8")

description = json.loads(system)
assert list(description)[:3] == ["product", "version", "generated_at"], description
assert description["product"] == "Corvanel", description
assert description["cloud_api"] == "https://cloud.example.com:8443", description
assert "Windows" in description["platform"], description
assert all(isinstance(value, str) for value in description.values()), description
assert system.startswith('{\n  "product": "Corvanel",') and not system.endswith("\n"), system

# The whole log as it was, its line endings kept, the token masked.
before = (work / "startup.before").read_bytes().decode("utf-8")
assert log == before.replace("Bearer s3cr3t.t0ken", "Bearer ***"), log
# The bridge logged the export after writing the bundle, with the path it answered.
after = (data / "startup.log").read_bytes().decode("utf-8")
assert after.startswith(before) and "] 已导出诊断包：" + answer["path"] + "\r\n" in after, after
print(bundle.name, [e.filename for e in entries], description["platform"])
PY

unzip -t "$data"/diagnostics/*.zip
echo "diagnostic bundle checked on the host"
