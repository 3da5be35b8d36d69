#!/usr/bin/python3
"""Write the synthetic diarization models at the file sizes of real ones.

The test models are a few hundred kilobytes; real pyannote segmentation and
speaker-embedding models are about 6 and 26 MB. Each model's class or band
projection W (a MatMul weight) is split into W1 = [W, 0] and W2 = [I; 0], which
computes the same function with as many more weight bytes as wanted.
"""

import argparse
import os
import sys

import numpy as np
from onnx import helper, numpy_helper

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "fixtures"))
import make_diarization_models as models  # noqa: E402


def widen(model, weight, megabytes):
    graph = model.graph
    init = next(i for i in graph.initializer if i.name == weight)
    w = numpy_helper.to_array(init)
    rows, cols = w.shape
    width = max(cols, int(megabytes * 1e6 / 4 / (rows + cols)))
    w1 = np.zeros((rows, width), dtype=np.float32)
    w1[:, :cols] = w
    w2 = np.zeros((width, cols), dtype=np.float32)
    w2[:cols, :] = np.eye(cols, dtype=np.float32)
    node = next(n for n in graph.node if n.op_type == "MatMul" and n.input[1] == weight)
    index = list(graph.node).index(node)
    wide = weight + "_wide"
    graph.node.remove(node)
    graph.node.insert(index, helper.make_node("MatMul", [wide, weight + "_back"], [node.output[0]]))
    graph.node.insert(index, helper.make_node("MatMul", [node.input[0], weight + "_front"], [wide]))
    graph.initializer.remove(init)
    graph.initializer.extend([numpy_helper.from_array(w1, weight + "_front"),
                              numpy_helper.from_array(w2, weight + "_back")])
    return model


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("outdir")
    p.add_argument("--segmentation-mb", type=float, default=6.0)
    p.add_argument("--embedding-mb", type=float, default=26.0)
    args = p.parse_args(argv)
    os.makedirs(args.outdir, exist_ok=True)
    models.save(widen(models.segmentation_model(), "to_classes", args.segmentation_mb),
                os.path.join(args.outdir, "segmentation-sized.onnx"))
    models.save(widen(models.embedding_model(), "pool", args.embedding_mb),
                os.path.join(args.outdir, "embedding-sized.onnx"))


if __name__ == "__main__":
    sys.exit(main())
