"""A tiny Whisper model for the speech library, made with python3-onnx:

  tiny_whisper_model.py FOLDER

writes encoder.int8.onnx, decoder.int8.onnx and tokens.txt into FOLDER. The encoder hands the
decoder one number, the loudest value of the normalised log-mel spectrogram: the padding the
library adds after the audio is 0 and silence normalises to -1.5, while any sound of some
strength lies well above 0.5. The decoder spells "open sesame" from a table by position when
that number is above 0.5 and ends at once when it is not, so the transcript says whether the
samples reached the model. The metadata are those the library's Whisper model reads (an English
model without timestamps)."""
import base64
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

folder = sys.argv[1]

WORDS = ["open", " sesame"]
SPECIAL = ["<|endoftext|>", "<|startoftranscript|>", "<|translate|>", "<|transcribe|>", "<|nospeech|>", "<|notimestamps|>"]
VOCAB = WORDS + SPECIAL
EOT, SOT, TRANSLATE, TRANSCRIBE, NO_SPEECH, NO_TIMESTAMPS = range(len(WORDS), len(VOCAB))
TEXT_CTX = 16
LOUD = 0.5

with open(f"{folder}/tokens.txt", "w") as tokens:
    for i, token in enumerate(VOCAB):
        tokens.write(f"{base64.b64encode(token.encode()).decode()} {i}\n")


def save(graph, name, metadata):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    for key, value in metadata.items():
        model.metadata_props.add(key=key, value=str(value))
    onnx.checker.check_model(model)
    onnx.save(model, f"{folder}/{name}")


# Encoder: mel (N, 80, T) -> cross k and v (layers 1, N, audio ctx 1, state 1).
mel = helper.make_tensor_value_info("mel", TensorProto.FLOAT, ["N", 80, "T"])
cross_k = helper.make_tensor_value_info("n_layer_cross_k", TensorProto.FLOAT, [1, "N", 1, 1])
cross_v = helper.make_tensor_value_info("n_layer_cross_v", TensorProto.FLOAT, [1, "N", 1, 1])
encoder = helper.make_graph(
    [
        helper.make_node("ReduceMax", ["mel"], ["loudest"], axes=[1, 2], keepdims=1),
        helper.make_node("Unsqueeze", ["loudest", "axis0"], ["n_layer_cross_k"]),
        helper.make_node("Identity", ["n_layer_cross_k"], ["n_layer_cross_v"]),
    ],
    "tiny_whisper_encoder",
    [mel],
    [cross_k, cross_v],
    initializer=[numpy_helper.from_array(np.array([0], dtype=np.int64), "axis0")],
)
save(encoder, "encoder.int8.onnx", {
    "model_type": "whisper-tiny-test", "n_mels": 80, "n_audio_layer": 1, "n_audio_ctx": 1, "n_audio_state": 1,
    "n_audio_head": 1, "n_text_layer": 1, "n_text_ctx": TEXT_CTX, "n_text_state": 1, "n_text_head": 1,
    "n_vocab": len(VOCAB), "sot": SOT, "eot": EOT, "blank_id": 0, "translate": TRANSLATE, "transcribe": TRANSCRIBE,
    "is_multilingual": 0, "no_timestamps": NO_TIMESTAMPS, "no_speech": NO_SPEECH, "non_speech_tokens": "",
    "sot_sequence": str(SOT), "sot_index": 0, "sot_prev": SOT, "sot_lm": SOT, "comment": "a test model"})

# Decoder: the token at each position comes from the table the encoder's number picks. The
# library feeds [sot, no timestamps] at offset 0 and then one token at a time; the logits of the
# last position give the next token.
loud_table = [EOT] * TEXT_CTX
loud_table[1:3] = [0, 1]
quiet_table = [EOT] * TEXT_CTX
tokens = helper.make_tensor_value_info("tokens", TensorProto.INT64, ["N", "n"])
self_k = helper.make_tensor_value_info("in_n_layer_self_k_cache", TensorProto.FLOAT, [1, "N", TEXT_CTX, 1])
self_v = helper.make_tensor_value_info("in_n_layer_self_v_cache", TensorProto.FLOAT, [1, "N", TEXT_CTX, 1])
in_cross_k = helper.make_tensor_value_info("n_layer_cross_k", TensorProto.FLOAT, [1, "N", 1, 1])
in_cross_v = helper.make_tensor_value_info("n_layer_cross_v", TensorProto.FLOAT, [1, "N", 1, 1])
offset = helper.make_tensor_value_info("offset", TensorProto.INT64, [1])
logits = helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", "n", len(VOCAB)])
out_k = helper.make_tensor_value_info("out_n_layer_self_k_cache", TensorProto.FLOAT, [1, "N", TEXT_CTX, 1])
out_v = helper.make_tensor_value_info("out_n_layer_self_v_cache", TensorProto.FLOAT, [1, "N", TEXT_CTX, 1])
constants = {
    "zero": np.array(0, dtype=np.int64), "one": np.array(1, dtype=np.int64), "index1": np.array([1], dtype=np.int64),
    "axis0": np.array([0], dtype=np.int64), "loud_at": np.array(LOUD, dtype=np.float32),
    "loud_table": np.array(loud_table, dtype=np.int64), "quiet_table": np.array(quiet_table, dtype=np.int64),
    "depth": np.array(len(VOCAB), dtype=np.int64), "one_hot": np.array([0.0, 10.0], dtype=np.float32),
}
decoder = helper.make_graph(
    [
        helper.make_node("Shape", ["tokens"], ["tokens_shape"]),
        helper.make_node("Gather", ["tokens_shape", "one"], ["count"]),
        helper.make_node("Range", ["zero", "count", "one"], ["steps"]),
        helper.make_node("Add", ["steps", "offset"], ["positions"]),
        helper.make_node("Gather", ["loud_table", "positions"], ["loud_ids"]),
        helper.make_node("Gather", ["quiet_table", "positions"], ["quiet_ids"]),
        helper.make_node("ReduceMax", ["n_layer_cross_k"], ["heard"], keepdims=0),
        helper.make_node("Greater", ["heard", "loud_at"], ["loud"]),
        helper.make_node("Where", ["loud", "loud_ids", "quiet_ids"], ["ids"]),
        helper.make_node("OneHot", ["ids", "depth", "one_hot"], ["rows"]),
        helper.make_node("Unsqueeze", ["rows", "axis0"], ["logits"]),
        helper.make_node("Identity", ["in_n_layer_self_k_cache"], ["out_n_layer_self_k_cache"]),
        helper.make_node("Identity", ["in_n_layer_self_v_cache"], ["out_n_layer_self_v_cache"]),
    ],
    "tiny_whisper_decoder",
    [tokens, self_k, self_v, in_cross_k, in_cross_v, offset],
    [logits, out_k, out_v],
    initializer=[numpy_helper.from_array(value, name) for name, value in constants.items()],
)
save(decoder, "decoder.int8.onnx", {"comment": "a test model"})
