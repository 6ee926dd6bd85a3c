"""Speech trimming written again with numpy, as the speaker check describes it, to check the
program's own and to time beside it (bench/speaker_check.cpp).

  trim_oracle.py SAMPLES.f32 RATE OUT.f32    keeps the voiced frames of 32-bit float samples

Levels are root mean squares per 30 ms frame in single precision; the threshold is the largest
of 3 x the level at a fifth of the sorted levels, a tenth of the loudest and 0.0001; voiced
frames are widened by one frame on each side and gaps of up to three frames between kept frames
are closed."""
import sys

import numpy as np


def speech_segments(samples, rate):
    n = samples.size
    f = (rate // 1000) * 30
    if rate < 1000 or n < 4 * f:
        return samples
    h = n // f
    frames = samples[: h * f].reshape(h, f)
    # Summed in order, as the program sums, so the levels match to the last bit.
    squares = np.cumsum(frames * frames, axis=1, dtype=np.float32)[:, -1]
    levels = np.sqrt(squares / np.float32(f)).astype(np.float32)
    ordered = np.sort(levels)
    threshold = max(np.float32(3.0) * ordered[h // 5], np.float32(0.1) * ordered[-1], np.float32(0.0001))
    voiced = levels >= threshold
    marked = voiced.copy()
    marked[:-1] |= voiced[1:]
    marked[1:] |= voiced[:-1]
    kept = np.flatnonzero(marked)
    if kept.size:
        for a, b in zip(kept[:-1], kept[1:]):
            if 1 < b - a <= 4:
                marked[a + 1:b] = True
    return frames[marked].reshape(-1)


if __name__ == "__main__":
    samples = np.fromfile(sys.argv[1], dtype="<f4")
    speech_segments(samples, int(sys.argv[2])).astype("<f4").tofile(sys.argv[3])
