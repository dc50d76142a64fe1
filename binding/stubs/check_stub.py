"""The stub against mypy: the examples pass, and each wrong call gets exactly
the error its line names.

    check_stub.py MYPY EXAMPLES
"""

import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
WRONG = os.path.join(HERE, "wrong_calls.py")


def mypy(command, *paths):
    # The examples also use the package pelta: the caller's MYPYPATH finds it.
    environment = dict(os.environ, MYPYPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("MYPYPATH")])))
    return subprocess.run([command, "--no-incremental", "--cache-dir", os.devnull, *paths],
                          capture_output=True, text=True, env=environment)


def main():
    command, examples = sys.argv[1:]
    good = mypy(command, examples)
    if good.returncode != 0:
        sys.exit(f"mypy refused the examples:\n{good.stdout}{good.stderr}")

    with open(WRONG, encoding="utf-8") as source:
        expected = {(number, code) for number, line in enumerate(source, start=1)
                    for code in re.findall(r"# error: ([\w-]+)", line)}
    reported = set()
    for line in mypy(command, WRONG).stdout.splitlines():
        found = re.match(r".*wrong_calls\.py:(\d+): error: .*\[([\w-]+)\]$", line)
        if found:
            reported.add((int(found.group(1)), found.group(2)))
    if reported != expected:
        sys.exit(f"mypy reported {sorted(reported)}, expected {sorted(expected)}")
    print(f"mypy accepts {examples} and reports the {len(expected)} wrong calls")


if __name__ == "__main__":
    main()
