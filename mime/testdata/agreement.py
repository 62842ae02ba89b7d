#!/usr/bin/env python3
"""Prints how often the MIME model reads generated hostile messages as
Python's email package does, outside the cases where an RFC decides
against Python (RFC_DECIDED in mime_readings.py):

  mime/testdata/agreement.py [BUILD_DIR [COUNT [SEED]]]

BUILD_DIR is a build tree (default build/release), COUNT the number of
generated messages (default 10000), SEED the generator's seed (default
2046). It runs the differential test of the model's tests with that count
and seed, and prints the figure line the test writes."""
import os
import subprocess
import sys


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    count = sys.argv[2] if len(sys.argv) > 2 else "10000"
    seed = sys.argv[3] if len(sys.argv) > 3 else "2046"
    env = dict(os.environ, QD_MIME_DIFF_COUNT=count, QD_MIME_DIFF_SEED=seed)
    run = subprocess.run(
        [os.path.join(build, "mime", "mime_tests"), "--gtest_filter=MimeDifferential.*"],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
    )
    lines = [l for l in run.stdout.decode("utf-8", "replace").splitlines() if l.startswith("agreement ")]
    if not lines:
        sys.stderr.write("no figure: is %s a build tree with the mime tests?\n" % build)
        return 1
    print(lines[-1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
