#!/usr/bin/python3
"""The helper check on small trees: a tree that keeps each helper in its home passes, and one
that writes helpers again, drops a value without a reason and names a helper nobody defines
fails with each fault."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_helpers.py")


def check(tree):
    root = os.path.join(HERE, "fixtures", tree)
    homes = os.path.join(root, "homes.txt")
    run = subprocess.run([sys.executable, CHECK, root, homes], capture_output=True, text=True)
    return run.returncode, run.stdout.splitlines(), homes


class CheckHelpers(unittest.TestCase):
    def test_a_tree_with_each_helper_at_home_passes(self):
        # Calls, declarations, a class's own function of a listed name (excepted), drops with a
        # reason on their line or the line before, and "(void)" in texts and comments.
        code, lines, _ = check("helpers_kept")
        self.assertEqual((code, lines), (0, []))

    def test_copies_silent_drops_and_a_stale_line_each_fail(self):
        code, lines, homes = check("helpers")
        self.assertEqual(code, 1)
        self.assertEqual(lines, [
            f"{homes}:6: core/text.cpp defines no gone",
            "work/copies.cpp:10: defines join, whose one home is core/text.cpp",
            "work/copies.cpp:19: defines hex_value, whose one home is core/encoding.cpp (as hex_digit)",
            "work/copies.cpp:24: a (void) drop without a comment that says why it may be dropped",
        ])


if __name__ == "__main__":
    unittest.main()
