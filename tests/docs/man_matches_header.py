#!/usr/bin/python3
"""orvex(3) against orvex.h, as a reader of the page would try it.

Every prototype of the page's SYNOPSIS, as it renders, is compiled against the header (a conflict,
or a type the header does not have, fails the compile); the page lists exactly the functions the
header declares, and describes each one outside the SYNOPSIS. With --example, the program of the
page's EXAMPLES is written out for the build to compile and run.

    man_matches_header.py PAGE ORVEX_H CC
    man_matches_header.py --example OUT PAGE
"""

import os
import re
import subprocess
import sys
import tempfile


def rendered(page):
    """The page as man shows it, without bold or underline."""
    out = subprocess.run(["groff", "-man", "-Tascii", "-P", "-cbou", "-rHY=0", "-rLL=250n", page],
                         check=True, capture_output=True, text=True).stdout
    return out


def sections(text):
    """Section heading -> its text."""
    result, name = {}, None
    for line in text.splitlines():
        if re.match(r"^[A-Z][A-Z ]+$", line):
            name = line.strip()
            result[name] = []
        elif name:
            result[name].append(line)
    return {k: "\n".join(v) for k, v in result.items()}


def synopsis_prototypes(synopsis):
    code = []
    for line in synopsis.splitlines():
        stripped = line.strip()
        if stripped.startswith("Link with"):
            break  # the paragraph after the prototypes
        if stripped and not stripped.startswith("#include"):
            code.append(stripped)
    return [p.strip() + ";" for p in " ".join(code).split(";") if p.strip()]


def declared_functions(header):
    with open(header) as f:
        return set(re.findall(r"ORVEX_CALL \*?(orvex_\w+)\(", f.read()))


def check(page, header, cc):
    parts = sections(rendered(page))
    prototypes = synopsis_prototypes(parts["SYNOPSIS"])
    named = [re.search(r"\*?(orvex_\w+)\(", p).group(1) for p in prototypes]
    declared = declared_functions(header)
    faults = []
    for name in sorted(declared - set(named)):
        faults.append(f"{name}: declared in orvex.h, missing from the SYNOPSIS")
    for name in sorted(set(named) - declared):
        faults.append(f"{name}: in the SYNOPSIS, not declared in orvex.h")
    elsewhere = "\n".join(text for name, text in parts.items() if name != "SYNOPSIS")
    for name in sorted(declared):
        if name + "()" not in elsewhere:
            faults.append(f"{name}: in no description (no {name}() outside the SYNOPSIS)")
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "synopsis.c")
        with open(source, "w") as f:
            f.write("#include <orvex.h>\n" + "\n".join(prototypes) + "\n")
        compiled = subprocess.run([cc, "-std=c99", "-Wall", "-Wextra", "-Werror", "-fsyntax-only",
                                   "-I", os.path.dirname(os.path.abspath(header)), source],
                                  capture_output=True, text=True)
        if compiled.returncode != 0:
            faults.append("the SYNOPSIS does not compile against orvex.h:\n" + compiled.stderr)
    for fault in faults:
        print(fault)
    if not faults:
        print(f"{len(prototypes)} prototypes compile against orvex.h; all {len(declared)} functions documented")
    return 1 if faults else 0


def write_example(out, page):
    with open(page) as f:
        source = f.read()
    found = re.search(r"^\.SH EXAMPLES\n.*?^\.EX\n(.*?)^\.EE\n", source, re.S | re.M)
    if not found:
        print(f"{page}: no .EX program under EXAMPLES")
        return 1
    code = found.group(1).replace("\\e", "\\").replace("\\-", "-").replace("\\&", "")
    with open(out, "w") as f:
        f.write(code)
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "--example":
        sys.exit(write_example(sys.argv[2], sys.argv[3]))
    sys.exit(check(*sys.argv[1:4]))
