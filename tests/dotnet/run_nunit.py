#!/usr/bin/python3
"""Runs an NUnit 2.6 test assembly and ends with the closing line CI reads: "N passed, N failed".

nunit-console's own summary ("Tests run: 3, Errors: 0, ...") is not that line, so it is worked out
from the TestResult.xml the run writes, and also written to SUMMARY for the CI log. Fails when a test
failed, none ran, or the runner itself failed.

    run_nunit.py SUMMARY TEST_ASSEMBLY
"""

import os
import subprocess
import sys
import xml.etree.ElementTree as ET


def count(result_xml):
    passed = failed = 0
    for case in ET.parse(result_xml).iter("test-case"):
        if case.get("executed") != "True":
            continue
        if case.get("result") == "Success":
            passed += 1
        else:
            failed += 1
    return passed, failed


def main():
    summary, assembly = sys.argv[1:3]
    result_xml = os.path.join(os.path.dirname(os.path.abspath(summary)), "TestResult.xml")
    if os.path.exists(result_xml):
        os.remove(result_xml)
    run = subprocess.run(["nunit-console", "-nologo", "-noshadow", "-labels", "-xml=" + result_xml, assembly])
    if not os.path.exists(result_xml):
        print(f"nunit-console wrote no {result_xml} (status {run.returncode})")
        return 1
    passed, failed = count(result_xml)
    line = f"{passed} passed, {failed} failed"
    with open(summary, "w") as out:
        out.write(f".NET (NUnit): {line}\n")
    print(line)
    return 0 if run.returncode == 0 and failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
