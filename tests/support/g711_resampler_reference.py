#!/usr/bin/python3
"""Writes reference data for the G.711 coder and the 8/16 kHz resamplers into OUTDIR.

G.711 comes from Python's audioop (an implementation independent of ours); the resamplers are a
plain, separate transcription of the filter as the media path defines it, fed with chunk sizes
that cross frame boundaries unevenly.

Files: mu_encode.bin, a_encode.bin (one code per sample -32768..32767), mu_decode.bin,
a_decode.bin (int16 LE per code 0..255), kernel.bin (31 float64 LE), up_in.bin / up_out.bin and
down_in.bin / down_out.bin (int16 LE), up_chunks.txt / down_chunks.txt (chunk sizes, one a line).
"""
import math
import random
import struct
import sys
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import audioop

TAPS = 31
CUTOFF = 3600.0
RATE = 16000.0


def kernel():
    fc = 2.0 * CUTOFF / RATE
    taps = []
    for k in range(TAPS):
        n = k - (TAPS - 1) // 2
        x = fc * n
        s = 1.0 if x == 0 else math.sin(math.pi * x) / (math.pi * x)
        taps.append(fc * s * (0.54 - 0.46 * math.cos(2.0 * math.pi * k / (TAPS - 1))))
    total = 0.0
    for t in taps:
        total += t
    return [t / total for t in taps]


def run_filter(block, history, h, gain):
    ext = history + block
    out = []
    for i in range(len(block)):
        acc = 0.0
        for k in range(TAPS):
            acc += gain * h[k] * ext[i + k]
        out.append(acc)
    return out, ext[-(TAPS - 1):]


def to_pcm(values):
    return [max(-32768, min(32767, int(round(v)))) for v in values]


def main(outdir):
    def write(name, data):
        with open(f"{outdir}/{name}", "wb") as f:
            f.write(data)

    every_sample = struct.pack("<65536h", *range(-32768, 32768))
    write("mu_encode.bin", audioop.lin2ulaw(every_sample, 2))
    write("a_encode.bin", audioop.lin2alaw(every_sample, 2))
    write("mu_decode.bin", audioop.ulaw2lin(bytes(range(256)), 2))
    write("a_decode.bin", audioop.alaw2lin(bytes(range(256)), 2))

    h = kernel()
    write("kernel.bin", struct.pack("<31d", *h))

    rng = random.Random(20261217)
    # A loud mix of a tone and noise, with full-scale extremes to exercise clipping.
    def signal(count, rate):
        return [max(-32768, min(32767, int(24000 * math.sin(2 * math.pi * 700 * i / rate)
                                            + rng.randint(-12000, 12000)))) for i in range(count)]

    up_chunks = [160, 1, 7, 160, 0, 33, 160, 159, 2, 160]
    up_in = signal(sum(up_chunks), 8000.0)
    history = [0.0] * (TAPS - 1)
    up_out, pos = [], 0
    for size in up_chunks:
        block = up_in[pos:pos + size]
        pos += size
        if not block:
            continue
        stuffed = []
        for s in block:
            stuffed += [float(s), 0.0]
        filtered, history = run_filter(stuffed, history, h, 2.0)
        up_out += to_pcm(filtered)

    down_chunks = [320, 1, 3, 320, 0, 64, 319, 320, 2, 320]
    down_in = signal(sum(down_chunks), 16000.0)
    history = [0.0] * (TAPS - 1)
    down_out, pos = [], 0
    for size in down_chunks:
        block = down_in[pos:pos + size]
        pos += size
        if len(block) < 2:
            continue
        block = [float(s) for s in block[:len(block) - len(block) % 2]]
        filtered, history = run_filter(block, history, h, 1.0)
        down_out += to_pcm(filtered[0::2])

    write("up_in.bin", struct.pack(f"<{len(up_in)}h", *up_in))
    write("up_out.bin", struct.pack(f"<{len(up_out)}h", *up_out))
    write("down_in.bin", struct.pack(f"<{len(down_in)}h", *down_in))
    write("down_out.bin", struct.pack(f"<{len(down_out)}h", *down_out))
    write("up_chunks.txt", "".join(f"{c}\n" for c in up_chunks).encode())
    write("down_chunks.txt", "".join(f"{c}\n" for c in down_chunks).encode())


if __name__ == "__main__":
    main(sys.argv[1])
