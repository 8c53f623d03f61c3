#!/usr/bin/env python3
"""Every command and every option a program's --help lists is described in its man page.

    man_covers_help.py PAGE PROGRAM

Commands are the names under "Subcommands:" of the program's --help; options are every --word of
its --help and of each command's. Fails naming what the page leaves out.
"""

import re
import subprocess
import sys


def help_text(program, *args):
    run = subprocess.run([program, *args, "--help"], capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    return run.stdout


def main():
    page_file, program = sys.argv[1:3]
    with open(page_file, encoding="utf-8") as f:
        page = f.read().replace("\\-", "-").replace("\\fB", "").replace("\\fR", "").replace("\\fP", "")
    top = help_text(program)
    commands = []
    if "Subcommands:" in top:
        commands = re.findall(r"^  (\S+)", top.split("Subcommands:", 1)[1], re.M)
    words = set(commands)
    for text in [top] + [help_text(program, c) for c in commands]:
        words |= set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", text))
    words.discard("--help")
    missing = sorted(w for w in words if not re.search(r"(?<![\w-])" + re.escape(w) + r"(?![\w-])", page))
    if missing:
        sys.exit(f"{page_file} does not describe: {', '.join(missing)}")
    print(f"{page_file}: {len(words)} commands and options described")


main()
