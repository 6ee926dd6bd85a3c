#!/usr/bin/python3
"""The layer libraries of cmake/Layers.cmake on a small tree: each file is built once, with the
layer of the longest listed folder that holds it."""
import os
import re
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
LAYERS_CMAKE = os.path.join(HERE, "..", "..", "cmake", "Layers.cmake")
CMAKE = os.environ.get("QIR_CMAKE", "cmake")  # the build's own, as the test registration gives it


class LayerLibraries(unittest.TestCase):
    def test_a_listed_sub_folder_is_built_with_its_own_layer_only(self):
        with tempfile.TemporaryDirectory() as build:
            run = subprocess.run([CMAKE, "-S", os.path.join(HERE, "fixtures", "libraries"), "-B", build,
                                  f"-DQIR_LAYERS_CMAKE={LAYERS_CMAKE}"], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        layers = dict(re.findall(r"^-- layer ([\w-]+): (.*)$", run.stdout, re.M))
        # The top files are in no folder the glob takes; the app layer's "." is left out.
        self.assertEqual(layers, {
            "core": "core/text.cpp",
            "stores": "storage/settings.cpp",
            "key-store": "storage/keys/vault.cpp",
            "subsystems": "engines/tool_calls/pipeline.cpp engines/chat.cpp engines/hosted/streams/reader.cpp",
            "app": "app/setup.cpp",
        })


if __name__ == "__main__":
    unittest.main()
