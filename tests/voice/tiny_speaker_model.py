"""A tiny speaker-embedding model for the speech library, made with python3-onnx:

  tiny_speaker_model.py OUT.onnx [DIM]

The embedding is the mean over time of the 80 filter-bank features times a fixed matrix whose
columns sum to zero across the features, so the features' common level drops out and what is
left is the shape of the voice's spectrum. The metadata are those the library's extractor reads
(a wespeaker model that takes samples at 16 kHz in the 16-bit range)."""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

out = sys.argv[1]
dim = int(sys.argv[2]) if len(sys.argv) > 2 else 16

matrix = np.random.default_rng(20261219).standard_normal((80, dim)).astype(np.float32)
matrix -= matrix.mean(axis=0, keepdims=True)

feats = helper.make_tensor_value_info("feats", TensorProto.FLOAT, ["N", "T", 80])
embs = helper.make_tensor_value_info("embs", TensorProto.FLOAT, ["N", dim])
graph = helper.make_graph(
    [
        helper.make_node("ReduceMean", ["feats"], ["mean"], axes=[1], keepdims=0),
        helper.make_node("MatMul", ["mean", "weights"], ["embs"]),
    ],
    "tiny_speaker",
    [feats],
    [embs],
    initializer=[numpy_helper.from_array(matrix, "weights")],
)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
for key, value in {"framework": "wespeaker", "output_dim": str(dim), "sample_rate": "16000", "normalize_samples": "0",
                   "language": "English", "comment": "a test model: the mean filter bank times a fixed matrix"}.items():
    model.metadata_props.add(key=key, value=value)
onnx.checker.check_model(model)
onnx.save(model, out)
