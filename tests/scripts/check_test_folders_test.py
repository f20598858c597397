#!/usr/bin/env python3
"""The test folder check on small trees."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-test-folders"

# Every tree has these files under src/.
SOURCES = ["util/result.cpp", "ksef/client.cpp", "cli/mcp/server.cpp", "usage.cpp", "usage.hpp", "main.cpp"]

# (case, the folders under tests/, the folders expected to fail)
CASES = [
    ("areas, modules, parts, inner folders and the named exceptions",
     ["util", "ksef", "usage", "ksef_send", "usage_events", "mcp", "support", "seed", "fuzz", "scripts",
      "ksef_peer"], []),
    ("a folder named after no area", ["util", "core"], ["core"]),
    ("a source file without its header is no module", ["main"], ["main"]),
    ("a part needs a name", ["ksef_"], ["ksef_"]),
    ("a prefix of an area is no area", ["ksef_client", "kse", "util2"], ["kse", "util2"]),
    ("a folder inside the fixtures is no area", ["support_data"], ["support_data"]),
]


class CheckTestFoldersTest(unittest.TestCase):
    def test_cases(self):
        for case, folders, expected in CASES:
            with self.subTest(case), tempfile.TemporaryDirectory() as root:
                for source in SOURCES:
                    file = pathlib.Path(root, "src", source)
                    file.parent.mkdir(parents=True, exist_ok=True)
                    file.write_text("\n", encoding="utf-8")
                for folder in folders:
                    pathlib.Path(root, "tests", folder).mkdir(parents=True)
                # A file beside the folders is no folder.
                pathlib.Path(root, "tests", "CMakeLists.txt").write_text("\n", encoding="utf-8")
                run = subprocess.run([sys.executable, str(SCRIPT), root], capture_output=True, text=True)
                failed = [line.split(":")[0].removeprefix("tests/") for line in run.stderr.splitlines()
                          if not line.startswith("check-test-folders:")]
                self.assertEqual(failed, sorted(expected))
                self.assertEqual(run.returncode, 1 if expected else 0)


if __name__ == "__main__":
    unittest.main()
