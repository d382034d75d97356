#!/usr/bin/env python3
"""Reads CTest's log of a run and prints the tests that were skipped, with
the reason each gave, and the closing counts. Used by scripts/test.sh:

    test-summary.py LOG [--reran NAME ...] [--failed NAME ...]

LOG is the first run's Testing/Temporary/LastTest.log; the names after
--reran are the tests that failed once and passed when run again, those after
--failed the ones that failed twice."""
import re
import sys


def parse(log_path):
    """Yields (name, outcome, skip reason) for every test in the log."""
    name, output, reason = None, [], None
    with open(log_path, encoding="utf-8", errors="replace") as log:
        for line in log:
            m = re.match(r"^\d+/\d+ Test: (.+)$", line)
            if m:
                name, output, reason = m.group(1).strip(), [], None
                continue
            if name is None:
                continue
            output.append(line)
            if line.startswith("Skip regular expression found"):
                reason = "skipped"
            # A disabled test is listed with no command and never runs.
            if line.strip() == 'Command: ""':
                reason = "disabled"
            m = re.match(r'^"(.+)" end time:', line)
            if m and m.group(1) == name:
                yield name, reason, skip_reason(output)
                name = None


def skip_reason(lines):
    for i, line in enumerate(lines):
        if re.search(r": Skipped$", line.rstrip()) and i + 1 < len(lines):
            return lines[i + 1].strip()
    return ""


def main(argv):
    log_path, reran, failed, target = argv[0], [], [], None
    for arg in argv[1:]:
        if arg in ("--reran", "--failed"):
            target = reran if arg == "--reran" else failed
        elif target is not None:
            target.append(arg)
    total, skipped, disabled = 0, [], 0
    for name, outcome, reason in parse(log_path):
        if outcome == "disabled":
            disabled += 1
            continue
        total += 1
        if outcome == "skipped":
            skipped.append((name, reason))
    realdata = [s for s in skipped if "real published files" in s[1] or "realdata" in s[1]]
    if skipped:
        print(f"Skipped C++ tests ({len(skipped)}):")
        for name, reason in skipped:
            print(f"  {name}: {reason or 'no reason given'}")
    if reran:
        print("Tests that failed and then passed when run again (each is a fault to find, in the product or the test):")
        for name in reran:
            print(f"  {name}")
    passed = total - len(skipped) - len(failed)
    print(f"C++: {passed} passed, {len(failed)} failed, {len(skipped)} skipped")
    others = len(skipped) - len(realdata)
    print(f"Reruns: {', '.join(reran) if reran else 'none'}. Skipped: {len(skipped)} "
          f"({len(realdata)} for want of the real published files, {others} for other reasons); "
          f"{disabled} disabled (demos run by hand).")

if __name__ == "__main__":
    main(sys.argv[1:])
