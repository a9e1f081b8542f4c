"""Checks the metadata that Windows reads from one of tally-send's programs:
the version resource that Explorer shows in its Details tab, and the
manifest that runs it as its caller, for Windows 10 and 11.
    python3 pe_metadata.py EXE VERSION
Prints what it found; exits 1 on the first thing missing or wrong."""
import os
import sys
import xml.etree.ElementTree as ET

import pefile

RT_MANIFEST = 24
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


def fail(message):
    print(message)
    sys.exit(1)


def version_strings(pe):
    strings = {}
    for info in getattr(pe, "FileInfo", [[]])[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return strings


def manifest(pe):
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return None
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id == RT_MANIFEST:
            data = kind.directory.entries[0].directory.entries[0].data.struct
            return pe.get_data(data.OffsetToData, data.Size)
    return None


def main(exe, version):
    pe = pefile.PE(exe)
    strings = version_strings(pe)
    print("version resource:", strings)
    wanted = {
        "FileVersion": version,
        "ProductVersion": version,
        "ProductName": "tally-send",
        "OriginalFilename": os.path.basename(exe),
    }
    for key, value in wanted.items():
        if strings.get(key) != value:
            fail(f"{key} is {strings.get(key)!r}, not {value!r}")
    for key in ("FileDescription", "LegalCopyright"):
        if not strings.get(key):
            fail(f"no {key}")
    fixed = pe.VS_FIXEDFILEINFO[0]
    numbers = [fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF, fixed.FileVersionLS >> 16]
    if ".".join(map(str, numbers)) != version:
        fail(f"the fixed file version is {numbers}, not {version}")

    text = manifest(pe)
    if text is None:
        fail("no manifest resource")
    root = ET.fromstring(text)
    ns = {"v3": "urn:schemas-microsoft-com:asm.v3", "c": "urn:schemas-microsoft-com:compatibility.v1"}
    levels = [e.get("level") for e in root.iterfind(".//v3:requestedExecutionLevel", ns)]
    oses = [e.get("Id").lower() for e in root.iterfind(".//c:supportedOS", ns)]
    print("manifest: execution level", levels, "supported OS", oses)
    if levels != ["asInvoker"]:
        fail("the manifest does not run it asInvoker")
    if WINDOWS_10_AND_11 not in oses:
        fail("the manifest does not name Windows 10 and 11")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        fail("usage: pe_metadata.py EXE VERSION")
    main(sys.argv[1], sys.argv[2])
