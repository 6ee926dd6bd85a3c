#!/usr/bin/python3
"""The binding check on small trees: each way a binding can miss its body, and a tree it must pass."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_bindings.py")


def check(tree):
    run = subprocess.run([sys.executable, CHECK, os.path.join(HERE, "fixtures", tree)], capture_output=True, text=True)
    return run.returncode, run.stdout.splitlines()


class CheckBindings(unittest.TestCase):
    def test_bindings_by_namespace_with_bodies_in_their_headers_sources_pass(self):
        # Texts and comments holding braces, a digit separator, a qualified definition and a
        # binding with where it runs do not confuse the reader.
        self.assertEqual(check("bindings_ok"), (0, []))

    def test_each_binding_that_misses_its_body_in_one_step_is_named(self):
        code, lines = check("bindings_faults")
        self.assertEqual(code, 1)
        self.assertEqual(lines, [
            "notes/commands.cpp:14: note_plain: binds note_plain unqualified; bind ns::note_plain",
            "notes/commands.cpp:15: note_aliased: binds c::note_aliased through the alias c = note_store; bind each command "
            "by its own namespace",
            "notes/commands.cpp:16: note_nested: binds note_store::commands::note_nested; bind one namespace and the function (ns::fn)",
            "notes/commands.cpp:17: note_elsewhere: note_store::note_elsewhere is declared in notes/note_store.hpp but defined in "
            "notes/note_extra.cpp, not in notes/note_store.cpp",
            "notes/commands.cpp:18: note_missing: note_store::note_missing is declared in no header of notes/",
            'notes/commands.cpp:19: a binding not written {"name", ns::fn}',
        ])


if __name__ == "__main__":
    unittest.main()
