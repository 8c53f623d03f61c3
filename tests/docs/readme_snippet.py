#!/usr/bin/env python3
"""Writes the fenced block of one language from a Markdown file to a file, as it stands.

    readme_snippet.py README.md LANGUAGE OUT

Fails when the file holds no block of that language, or more than one: each example that the
README shows is one whole program, built or run by the tests as a reader would copy it.
"""

import re
import sys


def main():
    source, language, out = sys.argv[1:4]
    with open(source, encoding="utf-8") as f:
        text = f.read()
    blocks = re.findall(r"^```" + re.escape(language) + r"\n(.*?)^```$", text, re.S | re.M)
    if len(blocks) != 1:
        sys.exit(f"{source}: {len(blocks)} blocks of ```{language}, expected one")
    with open(out, "w", encoding="utf-8") as f:
        f.write(blocks[0])


main()
