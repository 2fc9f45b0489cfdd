#!/usr/bin/env bash
# Every CTest test of a build tree carries a tier label (unit, gui, e2e or install) and at
# least one area label. Usage: check-test-labels.sh <build dir>. Lists the tests
# that lack either and fails; the tests are read as CTest would run them.
set -euo pipefail
build=${1:?usage: check-test-labels.sh <build dir>}
ctest --test-dir "$build" --show-only=json-v1 | /usr/bin/python3 -c '
import json, sys
tiers = {"unit", "gui", "e2e", "install"}
tests = json.load(sys.stdin).get("tests", [])
bad = []
for test in tests:
    labels = set()
    for prop in test.get("properties", []):
        if prop.get("name") == "LABELS":
            labels.update(prop.get("value") or [])
    if not labels & tiers or not labels - tiers:
        bad.append("%s: labels %s" % (test["name"], sorted(labels) or "none"))
if not tests:
    sys.exit("no tests found in the build tree")
if bad:
    print("tests without a tier label (%s) and an area label:" % ", ".join(sorted(tiers)))
    print("\n".join("  " + line for line in bad))
    sys.exit(1)
print("every test has a tier and an area label")
'
