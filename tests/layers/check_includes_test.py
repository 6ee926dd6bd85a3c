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

    def test_a_sub_folder_part_below_its_folder_may_not_include_it(self):
        # The unlisted engines/hosted/streams/ belongs to engines and includes both freely.
        code, lines = check("subfolder_up")
        self.assertEqual(code, 1)
        self.assertEqual(lines, ["engines/tool_calls/pipeline.cpp:3: includes engines/chat.hpp, which is in a higher layer "
                                 "(subsystems/tool-calls includes subsystems/engines)"])

    def test_a_listed_folder_that_does_not_exist_fails(self):
        code, lines = check("missing_folder")
        self.assertEqual(code, 1)
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], r"layers\.txt:4: folder engines/tool_calls/ does not exist$")

    def test_modules_that_include_each_other_are_a_cycle_inside_a_folder_and_across_folders(self):
        code, lines = check("module_cycle")
        self.assertEqual(code, 1)
        self.assertEqual(lines, [
            "folders kestrum, packs include each other in a cycle: kestrum -> packs (kestrum/run.cpp:2); packs -> kestrum (packs/skill.cpp:3)",
            "modules kestrum/run, packs/skill include each other in a cycle: "
            "kestrum/run -> packs/skill (kestrum/run.cpp:2); packs/skill -> kestrum/run (packs/skill.cpp:3)",
            "modules work/jobs, work/tasks include each other in a cycle: "
            "work/jobs -> work/tasks (work/jobs.cpp:3); work/tasks -> work/jobs (work/tasks.cpp:3, work/tasks.hpp:3)",
        ])

    def test_a_third_party_header_outside_the_folders_it_belongs_to_fails(self):
        # storage/db.cpp and shell/window/ include theirs; work/legacy.cpp is an exception;
        # <X11.h> is not under X11/.
        code, lines = check("header_owner")
        self.assertEqual(code, 1)
        self.assertEqual(lines, ["shell/tray.cpp:1: includes <X11/Xlib.h>, which belongs to shell/window",
                                 "work/tasks.cpp:4: includes <sqlite3.h>, which belongs to storage"])

    def test_a_tree_in_order_passes_with_its_exception(self):
        self.assertEqual(check("ordered"), (0, []))

    def test_an_exception_nothing_uses_is_reported(self):
        code, lines = check("ordered", "layers_with_stale.txt")
        self.assertEqual(code, 1)
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], r"the exception mcp/client.cpp -> tools/gone.hpp is no longer needed$")


if __name__ == "__main__":
    unittest.main()
