#!/usr/bin/env bash
# program_resources.sh PROGRAM VERSION: reads corvanel.exe back as Windows
# would: a GUI program (no console window of its own), with a version
# resource that names the product, its maker and VERSION, and a manifest
# that declares per-monitor DPI awareness, the UTF-8 code page, long paths,
# Windows 7 to 11 and Common Controls 6.
set -euo pipefail
program=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

wrestool -x --raw --type=16 "$program" > "$work/version.bin"
wrestool -x --raw --type=24 "$program" > "$work/manifest.xml"

python3 - "$program" "$version" "$work/version.bin" "$work/manifest.xml" <<'PY'
import struct, sys
import xml.etree.ElementTree as ET

program, version, version_file, manifest_file = sys.argv[1:]
failures = []
def check(ok, what):
    if not ok:
        failures.append(what)

# The subsystem field of the PE optional header: 2 is a GUI program, 3 a
# console program.
image = open(program, "rb").read()
pe = struct.unpack_from("<I", image, 0x3C)[0]
check(image[pe:pe + 4] == b"PE\0\0", "no PE signature")
magic, = struct.unpack_from("<H", image, pe + 24)
check(magic == 0x20B, "not a PE32+ image")
subsystem, = struct.unpack_from("<H", image, pe + 24 + 68)
check(subsystem == 2, f"subsystem {subsystem}, not the GUI subsystem (2)")

# VS_VERSIONINFO: nested blocks of length, value length, type, key, value,
# children, each aligned to four bytes.
data = open(version_file, "rb").read()
if not data or not open(manifest_file, "rb").read():
    sys.exit("no version resource or no manifest")
def block(offset):
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    end_key = offset + 6
    while data[end_key:end_key + 2] != b"\0\0":
        end_key += 2
    key = data[offset + 6:end_key].decode("utf-16-le")
    value_at = (end_key + 2 + 3) & ~3
    value_size = value_length * 2 if kind == 1 else value_length
    value = data[value_at:value_at + value_size]
    children = []
    child = (value_at + value_size + 3) & ~3
    while child < offset + length:
        node = block(child)
        children.append(node)
        child = (child + node["length"] + 3) & ~3
    return {"length": length, "key": key, "kind": kind, "value": value, "children": children}

root = block(0)
check(root["key"] == "VS_VERSION_INFO", f"root key {root['key']!r}")
fixed = struct.unpack("<13I", root["value"][:52])
check(fixed[0] == 0xFEEF04BD, "no VS_FIXEDFILEINFO")
numbers = [int(n) for n in version.split(".")] + [0]
packed = ((numbers[0] << 16) | numbers[1], (numbers[2] << 16) | numbers[3])
check((fixed[2], fixed[3]) == packed, f"file version {fixed[2]:#x}.{fixed[3]:#x}, not {version}")
check((fixed[4], fixed[5]) == packed, f"product version {fixed[4]:#x}.{fixed[5]:#x}")
check(fixed[9] == 1, "file type is not an application")

strings = {}
for info in root["children"]:
    if info["key"] != "StringFileInfo":
        continue
    for table in info["children"]:
        for entry in table["children"]:
            strings[entry["key"]] = entry["value"].decode("utf-16-le").rstrip("\0")
expected = {
    "ProductName": "Corvanel",
    "CompanyName": "VexorAI",
    "FileDescription": "Corvanel K 线看盘",
    "FileVersion": version,
    "ProductVersion": version,
    "OriginalFilename": "corvanel.exe",
}
for key, value in expected.items():
    check(strings.get(key) == value, f"{key} is {strings.get(key)!r}, not {value!r}")

manifest = ET.parse(manifest_file).getroot()
def texts(name):
    return [e.text for e in manifest.iter() if e.tag.split("}")[-1] == name]
def elements(name):
    return [e for e in manifest.iter() if e.tag.split("}")[-1] == name]
check(texts("dpiAwareness") == ["PerMonitorV2"], f"dpiAwareness {texts('dpiAwareness')}")
check(texts("activeCodePage") == ["UTF-8"], f"activeCodePage {texts('activeCodePage')}")
check(texts("longPathAware") == ["true"], f"longPathAware {texts('longPathAware')}")
systems = {e.get("Id") for e in elements("supportedOS")}
windows = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # 10 and 11
}
check(systems == windows, f"supported systems {sorted(systems)}")
controls = [e for e in elements("assemblyIdentity")
            if e.get("name") == "Microsoft.Windows.Common-Controls"]
check(len(controls) == 1 and controls[0].get("version") == "6.0.0.0"
      and controls[0].get("publicKeyToken") == "6595b64144ccf1df", "no Common Controls 6")
levels = [e.get("level") for e in elements("requestedExecutionLevel")]
check(levels == ["asInvoker"], f"execution level {levels}")

if failures:
    print("\n".join(failures), file=sys.stderr)
    sys.exit(1)
print(f"GUI program {version}: {strings['ProductName']}, {strings['CompanyName']}; manifest checked")
PY
