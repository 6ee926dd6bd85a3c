#!/usr/bin/python3
"""The own-header check on a small tree: sources with their header or a stated reason pass,
the others are named."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_own_headers.py")


class CheckOwnHeaders(unittest.TestCase):
    def test_a_source_without_its_header_that_does_not_say_why_at_its_top_is_named(self):
        # note_store.cpp has its header and commands.cpp says why it has none; main.cpp says
        # so only below its first line of code.
        run = subprocess.run([sys.executable, CHECK, os.path.join(HERE, "fixtures", "own_headers")],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout.splitlines(), [
            "app/main.cpp: has no header of its own and does not say why at its top",
            "notes/note_extra.cpp: has no header of its own and does not say why at its top",
        ])


if __name__ == "__main__":
    unittest.main()
