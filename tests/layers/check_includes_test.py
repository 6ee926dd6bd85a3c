#!/usr/bin/python3
"""The include check on small trees: each fault it must report, and a tree it must pass."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_includes.py")


def check(tree, layers="layers.txt"):
    root = os.path.join(HERE, "fixtures", tree)
    run = subprocess.run([sys.executable, CHECK, root, os.path.join(root, layers)], capture_output=True, text=True)
    return run.returncode, run.stdout.splitlines()


class CheckIncludes(unittest.TestCase):
    def test_an_include_up_the_layers_fails(self):
        code, lines = check("layer_up")
        self.assertEqual(code, 1)
        self.assertEqual(lines, ["core/helper.cpp:2: includes shell/app.hpp, which is in a higher layer (core includes shell)"])

    def test_an_include_up_the_parts_of_a_layer_fails_naming_both_parts(self):
        code, lines = check("part_up")
        self.assertEqual(code, 1)
        self.assertEqual(lines, ["turns/registry.cpp:2: includes engines/loop.hpp, which is in a higher layer "
                                 "(subsystems/turns includes subsystems/engines)"])

    def test_folders_of_one_part_that_include_each_other_are_a_cycle(self):
        code, lines = check("cycle")
        self.assertEqual(code, 1)
        self.assertEqual(lines, ["folders kestrum, work include each other in a cycle: "
                                 "kestrum -> work (kestrum/jobs.cpp:3); work -> kestrum (work/tasks.hpp:2)"])

    def test_a_tree_in_order_passes_with_its_exception(self):
        self.assertEqual(check("ordered"), (0, []))

    def test_an_exception_nothing_uses_is_reported(self):
        code, lines = check("ordered", "layers_with_stale.txt")
        self.assertEqual(code, 1)
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], r"the exception mcp/client.cpp -> tools/gone.hpp is no longer needed$")


if __name__ == "__main__":
    unittest.main()
