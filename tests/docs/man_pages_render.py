#!/usr/bin/python3
"""The man pages render without a warning (groff -ww -z), and no entry's tag is cut off: a tag
line of a rendered page (the term of a .TP) closes every bracket it opens, as a command's whole
usage on one line does.

    man_pages_render.py PAGE...
"""

import re
import subprocess
import sys


def main(pages):
    faults = []
    for page in pages:
        warned = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True, text=True)
        if warned.returncode != 0 or warned.stderr:
            faults.append(f"{page}: groff -ww: {warned.stderr.strip() or 'status %d' % warned.returncode}")
        text = subprocess.run(["groff", "-man", "-Tascii", "-P", "-cbou", "-rLL=200n", page],
                              check=True, capture_output=True, text=True).stdout
        for line in text.splitlines():
            # Section text begins at 7 columns; a .TP term stands there, its body further in.
            if re.match(r"^ {7}\S", line) and line.count("[") != line.count("]"):
                faults.append(f"{page}: an entry's term is cut off: {line.strip()!r}")
    for fault in faults:
        print(fault)
    if not faults:
        print(f"{len(pages)} pages render without warnings")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
