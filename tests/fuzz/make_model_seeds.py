#!/usr/bin/python3
"""Write the seed inputs of the model-check fuzz target into a directory.

whisper_tiny.bin is a complete Whisper model of the smallest shape the check accepts
(width 1, one layer each, one mel band, context 1, two tokens; all weights zero), so
the fuzzer starts from a file that passes and mutates every part of the layout. The
Silero VAD layout has fixed shapes and so a fixed size (885 kB); vad_head.bin is the
start of the real converted model, through the first tensor's record and some of its
data, which covers the header and the tensor record format.
"""

import argparse
import struct
from pathlib import Path

GGML_MAGIC = 0x67676D6C
F32, F16 = 0, 1
N_VOCAB_EN = 51864


def tensor(name, ggml_type, *ne):
    """One tensor record with zero data; `ne` fastest-varying first, as ggml stores it."""
    raw = name.encode()
    count = 1
    for n in ne:
        count *= n
    head = struct.pack(f"<3i{len(ne)}i", len(ne), len(raw), ggml_type, *ne) + raw
    return head + bytes(count * (4 if ggml_type == F32 else 2))


def whisper_tiny():
    s, n_mels, audio_ctx, text_ctx = 1, 1, 1, 1
    out = struct.pack("<I11i", GGML_MAGIC, N_VOCAB_EN, audio_ctx, s, 1, 1, text_ctx, s, 1, 1,
                      n_mels, F16)
    out += struct.pack("<2i", n_mels, 201) + bytes(4 * n_mels * 201)
    tokens = [b"a", b" b"]
    out += struct.pack("<i", len(tokens))
    out += b"".join(struct.pack("<I", len(t)) + t for t in tokens)

    def block(p, cross):
        rec = b""
        for a in [p + ".attn"] + ([p + ".cross_attn"] if cross else []):
            rec += tensor(a + ".query.weight", F16, s, s) + tensor(a + ".query.bias", F32, s)
            rec += tensor(a + ".key.weight", F16, s, s)
            rec += tensor(a + ".value.weight", F16, s, s) + tensor(a + ".value.bias", F32, s)
            rec += tensor(a + ".out.weight", F16, s, s) + tensor(a + ".out.bias", F32, s)
            rec += tensor(a + "_ln.weight", F32, s) + tensor(a + "_ln.bias", F32, s)
        rec += tensor(p + ".mlp.0.weight", F16, s, 4 * s) + tensor(p + ".mlp.0.bias", F32, 4 * s)
        rec += tensor(p + ".mlp.2.weight", F16, 4 * s, s) + tensor(p + ".mlp.2.bias", F32, s)
        rec += tensor(p + ".mlp_ln.weight", F32, s) + tensor(p + ".mlp_ln.bias", F32, s)
        return rec

    out += tensor("encoder.positional_embedding", F32, s, audio_ctx)
    out += tensor("encoder.conv1.weight", F16, 3, n_mels, s)
    out += tensor("encoder.conv1.bias", F32, 1, s)
    out += tensor("encoder.conv2.weight", F16, 3, s, s)
    out += tensor("encoder.conv2.bias", F32, 1, s)
    out += block("encoder.blocks.0", False)
    out += tensor("encoder.ln_post.weight", F32, s) + tensor("encoder.ln_post.bias", F32, s)
    out += tensor("decoder.positional_embedding", F32, s, text_ctx)
    out += tensor("decoder.token_embedding.weight", F16, s, N_VOCAB_EN)
    out += block("decoder.blocks.0", True)
    out += tensor("decoder.ln.weight", F32, s) + tensor("decoder.ln.bias", F32, s)
    return out


def vad_head(model):
    """The real model up to 512 bytes into the first tensor's data."""
    data = Path(model).read_bytes()
    first = data.index(b"_model.encoder.0.reparam_conv.weight")
    return data[:first + len("_model.encoder.0.reparam_conv.weight") + 512]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("out", help="directory to write the seeds into")
    p.add_argument("--vad-model", required=True, help="the converted Silero VAD model")
    args = p.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    (out / "whisper_tiny.bin").write_bytes(whisper_tiny())
    (out / "vad_head.bin").write_bytes(vad_head(args.vad_model))


if __name__ == "__main__":
    main()
