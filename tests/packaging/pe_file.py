"""What the package tests read from Windows binaries: the DLLs a binary imports (objdump, as a
user's loader sees them), its format, and the numbers and strings of its version resource."""

import re
import struct
import subprocess

OBJDUMP = "x86_64-w64-mingw32-objdump"

_FIXED_INFO_SIGNATURE = struct.pack("<I", 0xFEEF04BD)


def imports(path):
    out = subprocess.run([OBJDUMP, "-p", str(path)], check=True, capture_output=True, text=True).stdout
    return re.findall(r"DLL Name: (\S+)", out)


def file_format(path):
    out = subprocess.run([OBJDUMP, "-f", str(path)], check=True, capture_output=True, text=True).stdout
    match = re.search(r"file format (\S+)", out)
    return match.group(1) if match else ""


def fixed_versions(data):
    """The file and product versions of VS_FIXEDFILEINFO, as 'a.b.c.d' strings."""
    at = data.find(_FIXED_INFO_SIGNATURE)
    if at < 0:
        return None, None
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<4I", data, at + 8)

    def text(ms, ls):
        return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"

    return text(file_ms, file_ls), text(product_ms, product_ls)


def version_string(data, key):
    """A value of the version resource's string table (UTF-16, padded to 32 bits after the key)."""
    at = data.find((key + "\0").encode("utf-16-le"))
    if at < 0:
        return None
    at += len(key) * 2 + 2
    while data[at:at + 2] == b"\0\0":
        at += 2
    end = at
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[at:end].decode("utf-16-le")
