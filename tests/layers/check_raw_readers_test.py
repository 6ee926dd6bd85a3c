#!/usr/bin/python3
"""The raw-reader check on small trees: a tree whose raw readers all have their reasons (and
whose texts, comments, writers and look-alikes mention them) passes; one that reads through
each kind of raw reader, with allow lines that are stale or give no reason, fails with each."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_raw_readers.py")
ADVICE = " is a raw reader: read through core/file_read, or give the reason in the allow list"


def check(tree):
    root = os.path.join(HERE, "fixtures", tree)
    allow = os.path.join(root, "allow.txt")
    run = subprocess.run([sys.executable, CHECK, root, allow], capture_output=True, text=True)
    return run.returncode, run.stdout.splitlines(), allow


class CheckRawReaders(unittest.TestCase):
    def test_a_tree_whose_readers_all_have_reasons_passes(self):
        code, lines, _ = check("raw_readers_kept")
        self.assertEqual((code, lines), (0, []))

    def test_each_raw_reader_and_each_bad_allow_line_fails(self):
        code, lines, allow = check("raw_readers")
        self.assertEqual(code, 1)
        self.assertEqual(lines, [
            f"{allow}:2: not an allow line (folder/file.cpp reader(argument): the reason)",
            f"{allow}:5: not an allow line (folder/file.cpp reader(argument): the reason)",
            'work/reads.cpp:3: std::ifstream(repo / ".git" / "config", std::ios::binary)' + ADVICE,
            'work/reads.cpp:4: std::fopen((repo / "a").c_str(), "r")' + ADVICE,
            'work/reads.cpp:5: freopen("b", "r", file)' + ADVICE,
            'work/reads.cpp:6: util::read_text(repo / "README.md")' + ADVICE,
            'work/reads.cpp:7: file_read::read_own(repo / "graph.json")' + ADVICE,
            'work/reads.cpp:8: file_read::read_all(repo / "big", file_read::OWN_FILE_LIMIT)' + ADVICE,
            'work/reads.cpp:9: fs::copy_file(repo / "CLAUDE.md", repo / "copy.md", ec)' + ADVICE,
            "work/reads.cpp:10: std::filesystem::copy(repo, elsewhere)" + ADVICE,
            "work/reads.cpp:11: follow_directory_symlink" + ADVICE,
            'work/reads.cpp:13: std::fstream(repo / "x")' + ADVICE,
            f"{allow}:3: work/reads.cpp has no std::ifstream(gone)",
            f"{allow}:4: work/other.cpp has no follow_directory_symlink",
        ])


if __name__ == "__main__":
    unittest.main()
