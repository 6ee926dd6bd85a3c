"""A tiny Kokoro model for the speech library, made with python3-onnx:

  tiny_kokoro_model.py FOLDER

writes model.onnx, voices.bin, tokens.txt and lexicon-us-en.txt into FOLDER. The tokens are the
letters a to z (1 to 26; 0 pads a sentence at both ends): the library turns English text into
phonemes with espeak-ng and keeps those it has tokens for, so the letters of espeak-ng's phonemes
reach the model. It asks for a lexicon file, which English text does not use. The model sounds
each token for SAMPLES_PER_TOKEN samples at the level token * style[0] / speed, and speaker s's
style starts with (s + 1) / 128, so the samples tell which text, which speaker and which speed
reached it. The metadata are those the library's Kokoro model reads (a multi-language model,
version 2, at 24 kHz)."""
import string
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

folder = sys.argv[1]

SPEAKERS = 4
MAX_TOKENS = 64
STYLE = 4
SAMPLES_PER_TOKEN = 10

with open(f"{folder}/tokens.txt", "w") as tokens:
    tokens.write("$ 0\n")
    for i, letter in enumerate(string.ascii_lowercase, start=1):
        tokens.write(f"{letter} {i}\n")
with open(f"{folder}/lexicon-us-en.txt", "w") as lexicon:
    lexicon.write("hello h e l l o\n")

styles = np.zeros((SPEAKERS, MAX_TOKENS, STYLE), dtype=np.float32)
for speaker in range(SPEAKERS):
    styles[speaker, :, 0] = (speaker + 1) / 128
styles.tofile(f"{folder}/voices.bin")

tokens = helper.make_tensor_value_info("tokens", TensorProto.INT64, [1, "L"])
style = helper.make_tensor_value_info("style", TensorProto.FLOAT, [1, STYLE])
speed = helper.make_tensor_value_info("speed", TensorProto.FLOAT, [1])
audio = helper.make_tensor_value_info("audio", TensorProto.FLOAT, ["T"])
constants = {
    "first": np.array([0], dtype=np.int64), "last_axis": np.array([2], dtype=np.int64),
    "repeat": np.array([1, 1, SAMPLES_PER_TOKEN], dtype=np.int64), "flat": np.array([-1], dtype=np.int64),
}
graph = helper.make_graph(
    [
        helper.make_node("Cast", ["tokens"], ["levels"], to=TensorProto.FLOAT),
        helper.make_node("Gather", ["style", "first"], ["scale"], axis=1),
        helper.make_node("Mul", ["levels", "scale"], ["styled"]),
        helper.make_node("Div", ["styled", "speed"], ["paced"]),
        helper.make_node("Unsqueeze", ["paced", "last_axis"], ["column"]),
        helper.make_node("Expand", ["column", "repeat"], ["held"]),
        helper.make_node("Reshape", ["held", "flat"], ["audio"]),
    ],
    "tiny_kokoro",
    [tokens, style, speed],
    [audio],
    initializer=[numpy_helper.from_array(value, name) for name, value in constants.items()],
)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
metadata = {
    "model_type": "kokoro", "version": "2", "sample_rate": "24000", "n_speakers": str(SPEAKERS), "has_espeak": "1",
    "voice": "en-us", "speaker_names": ",".join(f"speaker{i}" for i in range(SPEAKERS)),
    "style_dim": f"{MAX_TOKENS},1,{STYLE}", "language": "English", "comment": "a test model",
}
for key, value in metadata.items():
    model.metadata_props.add(key=key, value=value)
onnx.checker.check_model(model)
onnx.save(model, f"{folder}/model.onnx")
