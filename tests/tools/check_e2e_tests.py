#!/usr/bin/env python3
"""Checks that the build runs every end-to-end test module: each
tests/e2e/test_<name>.py has the ctest test e2e_<name>, labelled e2e, that
runs it, and no such test is left without its file.

    check_e2e_tests.py CTEST BUILD_DIR E2E_DIR
"""
import glob
import json
import os
import subprocess
import sys


def main():
    ctest, build, e2e = sys.argv[1:4]
    listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1", "-L", "^e2e$"],
                             capture_output=True, text=True, check=True)
    tests = {}
    for test in json.loads(listing.stdout)["tests"]:
        if test["name"].startswith("e2e_"):
            tests[test["name"]] = test
    modules = sorted(os.path.basename(p)[:-len(".py")] for p in glob.glob(os.path.join(e2e, "test_*.py")))
    findings = []
    for module in modules:
        name = "e2e_" + module[len("test_"):]
        test = tests.pop(name, None)
        if test is None:
            findings.append(f"{module}.py has no test {name} in {build}")
            continue
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        if test.get("command", [])[-1:] != [module] or properties.get("WORKING_DIRECTORY") != os.path.abspath(e2e):
            findings.append(f"{name} does not run {module} in {e2e}: {test.get('command')}")
    findings += [f"{name} has no file in {e2e}" for name in sorted(tests)]
    for finding in findings:
        print(finding, file=sys.stderr)
    if findings:
        return 1
    print(f"{len(modules)} end-to-end test modules, each run by its test")
    return 0


if __name__ == "__main__":
    sys.exit(main())
