#!/usr/bin/python3
"""The docs' path check on two small trees: one whose docs name only what is there, one with
each fault it must report."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_doc_paths.py")


def check(tree):
    run = subprocess.run([sys.executable, CHECK, os.path.join(HERE, "fixtures", tree)], capture_output=True, text=True)
    return run.returncode, run.stdout.splitlines()


class CheckDocPaths(unittest.TestCase):
    def test_docs_that_name_only_what_is_there_pass(self):
        # Line suffixes, module stems, globs, placeholders, short forms and words that are
        # not repository paths all pass.
        self.assertEqual(check("good"), (0, []))

    def test_each_fault_is_reported_with_its_place(self):
        code, lines = check("broken")
        self.assertEqual(code, 1)
        self.assertEqual(lines, [
            "src/b/ has no README.md",
            "README.md:5: names scripts/gone.sh, which does not exist",
            "ARCHITECTURE.md:1: names src/a/gone.cpp, which does not exist",
            "ARCHITECTURE.md:1: names src/a/*.txt, which matches nothing",
            "ARCHITECTURE.md:2: names src/a/missing, which does not exist",
            "ARCHITECTURE.md:3: names src/a/lost.cpp, which does not exist",
            "src/a/README.md:3: names tests/none/, which does not exist",
            "README.md says 3 commands; src/commands.json lists 2",
        ])

    def test_a_readme_that_drops_the_count_fails(self):
        self.assertEqual(check("uncounted"), (1, ['README.md does not say "the 1 command names"']))


if __name__ == "__main__":
    unittest.main()
