#!/usr/bin/python3
"""What the documents quote, held to the tools and to what is installed.

    docs_hold.py SOURCE_DIR INSTALLED_DOCS_DIR ORVEX_BRIDGE

- the exit statuses the READMEs and orvexctl(1) list are the ones orvexctl has (exit_status.h);
- the user README's "more to read" names every document of docs/;
- the installed copies of the documents link to nothing that is not installed beside them;
- the installed examples point at no docs/ path of the source tree;
- the Windows README's guide to the panel names every Chinese text of the window (its controls in
  the resource script, the texts the panel shows), and its figure and table number the same
  controls;
- every bridge configuration the documents show passes `orvex-bridge --check` without a warning
  about its listening addresses (they bind loopback or one interface), and orvex-bridge(8) names
  each of its sections.
"""

import glob
import json
import os
import re
import subprocess
import sys
import tempfile


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def statuses_in(sentence):
    """The numbers a sentence lists as "0 done, 1 usage or bad input, ..."."""
    text = re.sub(r"\s+", " ", sentence.group(1)) if sentence else ""
    return {int(n) for n in re.findall(r"(?:^|, )(\d+) ", text)}


def exit_statuses(top, faults):
    header = read(os.path.join(top, "tools/orvexctl/exit_status.h"))
    tool = {int(n) for n in re.findall(r"EXIT_[A-Z_]+ = (\d+)", header)}
    readme = read(os.path.join(top, "README.md"))
    sentence = re.search(r"Exit statuses: (.*?)\. A port", readme, re.S)
    listed = statuses_in(sentence)
    if listed != tool:
        faults.append(f"README.md's exit statuses {sorted(listed)} are not orvexctl's {sorted(tool)}")
    windows = read(os.path.join(top, "packaging/README.windows.md"))
    sentence = re.search(r"`orvexctl` ends with a status.*?: (.*?)\. `orvexctl --help`", windows, re.S)
    listed = statuses_in(sentence)
    if listed != tool:
        faults.append(f"packaging/README.windows.md's exit statuses {sorted(listed)} are not orvexctl's {sorted(tool)}")
    page = read(os.path.join(top, "packaging/man/orvexctl.1"))
    section = page.split(".SH EXIT STATUS", 1)[1].split("\n.SH ", 1)[0]
    listed = {int(n) for n in re.findall(r"^\.B (\d+)$", section, re.M)} - {130}  # 130: the shell's
    if listed != tool:
        faults.append(f"orvexctl(1)'s exit statuses {sorted(listed)} are not orvexctl's {sorted(tool)}")


def more_to_read(top, faults):
    row = re.search(r"^\| more to read \|(.*)$", read(os.path.join(top, "packaging/README.user.md")), re.M)
    named = set(re.findall(r"`([\w.-]+\.md)`", row.group(1))) if row else set()
    for doc in sorted(os.path.basename(p) for p in glob.glob(os.path.join(top, "docs/*.md"))):
        if doc not in named:
            faults.append(f"packaging/README.user.md: 'more to read' leaves out {doc}")


def installed_links(installed, faults):
    docs = glob.glob(os.path.join(installed, "*.md"))
    if not docs:
        faults.append(f"no installed documents in {installed}")
    names = {os.path.basename(p) for p in docs}
    for path in docs:
        for target in re.findall(r"\]\(([^)#\s]+)[^)]*\)", read(path)):
            if re.match(r"^[a-z]+:", target) or target.startswith("/"):
                continue
            if target not in names:
                faults.append(f"installed {os.path.basename(path)} links to {target}, which is not installed")


def example_paths(top, faults):
    files = [os.path.join(top, p) for p in ("packaging/orvex-bridge.sample.json", "examples/recipe_watch.c",
                                             "examples/python/recipe_watch.py")]
    files += glob.glob(os.path.join(top, "packaging/prometheus/*")) + glob.glob(os.path.join(top, "packaging/dashboard/*"))
    for path in files:
        for line in read(path).splitlines():
            if re.search(r"(?<![\w/])docs/", line):
                faults.append(f"{os.path.relpath(path, top)} points at the source tree: {line.strip()}")


def shown_configurations(top):
    """(where, document) for every bridge configuration a document shows."""
    shown = []
    for path in glob.glob(os.path.join(top, "docs/*.md")) + [os.path.join(top, "README.md")]:
        text = read(path)
        blocks = re.findall(r"```json\n(.*?)```", text, re.S) + re.findall(r"<<'JSON'\n(.*?)\n\s*JSON\n", text, re.S)
        for block in blocks:
            try:
                doc = json.loads(block)
            except ValueError:
                continue
            if isinstance(doc, dict) and "site" in doc and "lines" in doc:
                shown.append((os.path.relpath(path, top), doc))
    shown.append(("packaging/orvex-bridge.sample.json", json.loads(read(os.path.join(top, "packaging/orvex-bridge.sample.json")))))
    return shown


def configurations(top, bridge, faults):
    page = read(os.path.join(top, "packaging/man/orvex-bridge.8"))
    configuration = page.split(".SH CONFIGURATION", 1)[1].split("\n.SH ", 1)[0]
    shown = shown_configurations(top)
    if len(shown) < 3:
        faults.append(f"only {len(shown)} bridge configurations found in the documents")
    with tempfile.TemporaryDirectory() as tmp:
        for where, doc in shown:
            for key in doc:
                if not re.search(r"^\.BI? " + re.escape(key) + r"\b", configuration, re.M):
                    faults.append(f"orvex-bridge(8) has no entry for {key}, which {where} configures")
            # Secrets the example names live elsewhere; --check leaves them for run time.
            path = os.path.join(tmp, "bridge.json")
            with open(path, "w") as f:
                json.dump(doc, f)
            run = subprocess.run([bridge, "--check", "--config", path], capture_output=True, text=True)
            if run.returncode != 0:
                faults.append(f"{where}: orvex-bridge --check fails: {run.stderr.strip()}")
            for line in run.stderr.splitlines():
                if re.search(r"\b(listen|allow)\b", line):
                    faults.append(f"{where}: {line}")


def panel_guide(top, faults):
    readme = read(os.path.join(top, "packaging/README.windows.md"))
    guide = readme.split("## The panel in English", 1)[-1].split("\n## ", 1)[0]
    texts = set(re.findall(r'CONTROL "([^"]*)"', read(os.path.join(top, "res/orvex.rc"))))
    texts |= {t.replace("%d", "N") for t in re.findall(r'TEXT_\w+ = "([^"]*)"', read(os.path.join(top, "ui/orvex_dlg.h")))}
    for text in sorted(t for t in texts if re.search(r"[^\x00-\x7f]", t)):
        if text not in guide:
            faults.append(f"packaging/README.windows.md: the panel guide leaves out {text}")
    figure = re.search(r"```\n(.*?)```", guide, re.S)
    drawn = set(re.findall(r"\[(\d+|T)\b", figure.group(1))) if figure else set()
    table = guide[figure.end():] if figure else guide
    rows = re.findall(r"^\| ([\dT, ]+) \|", table, re.M)
    listed = {n.strip() for row in rows for n in row.split(",")} - {""}
    if not drawn or drawn != listed:
        faults.append(f"the panel guide's figure numbers {sorted(drawn - listed)} have no row, "
                      f"rows {sorted(listed - drawn)} are not in the figure")


def main(top, installed, bridge):
    faults = []
    for check in (exit_statuses, more_to_read, example_paths, panel_guide):
        check(top, faults)
    installed_links(installed, faults)
    configurations(top, bridge, faults)
    for fault in faults:
        print(fault)
    if not faults:
        print("the documents hold")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
