#!/usr/bin/env python3
"""Makes speech models of realistic size for the benchmarks, into argv[1].

They carry the real graphs' input and output names, shapes and types, and about
the real graphs' compute, with random weights:

- SenseVoice-small: "speech" [1, T, 560] and the three int32 inputs in, logits
  [1, T, 25055] out; 560 -> 512, six 512 x 512 layers and the 512 x 25055
  output projection: about 29 MFLOP per row, 490 MFLOP per second of audio.
- Parakeet TDT 0.6B v3 (int8): the preprocessor (a 400-sample DFT every 10 ms,
  128 mel bands, log, normalisation); the encoder (8x subsampling to 1024
  dimensions, then 24 layers of 25 M multiply-adds per frame as int8 matrix
  products with dynamic quantisation, as in the published int8 export: about
  15 GOP per second of audio); the decoder-joint (embedding, two LSTM layers of
  640, the joint network to 8192 tokens + blank + 5 durations: about 26 MFLOP
  per call). Layers share their weights, which keeps the files small without
  changing the compute.

The weights are random, so the text is meaningless. So that the decoder-joint
runs as often as with speech, a positional signal in the encoder output decides
which frames emit a token (about two frames in five, one token each).

Does nothing when the models of this script's current version are already there.
"""
import hashlib
import os
import sys

VOCAB_SENSEVOICE = 25055
VOCAB_PARAKEET = 8192  # tokens; the blank is 8192
DURATIONS = 5
BLANK_BIAS = 2.5  # with the positional signal: a token in about 2 frames of 5


def stamp_of_script():
    with open(__file__, "rb") as fh:
        return hashlib.sha256(fh.read()).hexdigest()


def main(out_dir):
    stamp_path = os.path.join(out_dir, ".stamp")
    stamp = stamp_of_script()
    if os.path.exists(stamp_path) and open(stamp_path).read() == stamp:
        return
    os.makedirs(out_dir, exist_ok=True)

    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(7)

    def init(name, array):
        return numpy_helper.from_array(np.ascontiguousarray(array), name)

    def normal(shape, scale):
        return (rng.standard_normal(shape, dtype=np.float32) * scale).astype(np.float32)

    def int8_weights(shape):
        return rng.integers(-127, 128, size=shape, dtype=np.int8)

    def save(graph, name):
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
        model.ir_version = 8
        onnx.checker.check_model(model)
        onnx.save(model, os.path.join(out_dir, name))

    class Graph:
        def __init__(self):
            self.nodes, self.inits, self.count = [], [], 0

        def name(self, base):
            self.count += 1
            return f"{base}_{self.count}"

        def node(self, op, inputs, n_out=1, **attrs):
            outs = [self.name(op.lower()) for _ in range(n_out)]
            self.nodes.append(helper.make_node(op, inputs, outs, **attrs))
            return outs[0] if n_out == 1 else outs

        def const(self, base, array):
            name = self.name(base)
            self.inits.append(init(name, array))
            return name

        def qmatmul(self, x, w_name, w_scale_name, w_zero_name):
            """The int8 export's pattern for x @ W with dynamic activation quantisation."""
            xq, xs, xz = self.node("DynamicQuantizeLinear", [x], 3)
            acc = self.node("MatMulInteger", [xq, w_name, xz, w_zero_name])
            scale = self.node("Mul", [xs, w_scale_name])
            return self.node("Mul", [self.node("Cast", [acc], to=TensorProto.FLOAT), scale])

        def layer_norm(self, x, dim):
            if not hasattr(self, "_ln"):
                self._ln = {}
            if dim not in self._ln:
                self._ln[dim] = (self.const("ln_scale", np.ones(dim, np.float32)),
                                 self.const("ln_bias", np.zeros(dim, np.float32)))
            scale, bias = self._ln[dim]
            return self.node("LayerNormalization", [x, scale, bias], axis=-1)

    # ---- SenseVoice-small
    g = Graph()
    speech = helper.make_tensor_value_info("speech", TensorProto.FLOAT, [1, "T", 560])
    lengths = helper.make_tensor_value_info("speech_lengths", TensorProto.INT32, [1])
    language = helper.make_tensor_value_info("language", TensorProto.INT32, [1])
    textnorm = helper.make_tensor_value_info("textnorm", TensorProto.INT32, [1])
    logits = helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "T", VOCAB_SENSEVOICE])
    cond = g.node("Add", [g.node("Gather", [g.const("lang_emb", normal((16, 512), 0.1)), "language"]),
                          g.node("Gather", [g.const("norm_emb", normal((16, 512), 0.1)), "textnorm"])])
    h = g.node("MatMul", ["speech", g.const("w_in", normal((560, 512), 560 ** -0.5))])
    h = g.node("Relu", [g.node("Add", [h, cond])])
    w_hidden = g.const("w_hidden", normal((512, 512), 512 ** -0.5))
    b_hidden = g.const("b_hidden", normal((512,), 0.1))
    for _ in range(6):
        h = g.layer_norm(g.node("Relu", [g.node("Add", [g.node("MatMul", [h, w_hidden]), b_hidden])]), 512)
    bias = normal((VOCAB_SENSEVOICE,), 0.1)
    bias[0] = 4.0  # blank wins about half of the rows
    out = g.node("MatMul", [h, g.const("w_out", normal((512, VOCAB_SENSEVOICE), 512 ** -0.5))])
    g.nodes.append(helper.make_node("Add", [out, g.const("b_out", bias)], ["logits"]))
    save(helper.make_graph(g.nodes, "sensevoice", [speech, lengths, language, textnorm], [logits],
                           initializer=g.inits), "sensevoice.onnx")
    with open(os.path.join(out_dir, "sensevoice_tokens.txt"), "w", encoding="utf-8") as fh:
        fh.write("<blank> 0\n")
        for i in range(1, VOCAB_SENSEVOICE):
            fh.write(f"\u2581w{i} {i}\n" if i % 3 else f"x{i} {i}\n")

    # ---- Parakeet: preprocessor
    g = Graph()
    wav = helper.make_tensor_value_info("waveforms", TensorProto.FLOAT, [1, "N"])
    wav_lens = helper.make_tensor_value_info("waveforms_lens", TensorProto.INT64, [1])
    feats = helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, 128, "frames"])
    feats_lens = helper.make_tensor_value_info("features_lens", TensorProto.INT64, [1])
    n = np.arange(400)
    k = np.arange(257)[:, None]
    window = np.hanning(400)
    dft = np.concatenate([np.cos(2 * np.pi * k * n / 512) * window, -np.sin(2 * np.pi * k * n / 512) * window])
    spec = g.node("Conv", [g.node("Unsqueeze", ["waveforms", g.const("axis1", np.array([1], np.int64))]),
                           g.const("dft", dft.astype(np.float32)[:, None, :])], strides=[160])
    re = g.node("Slice", [spec, g.const("s0", np.array([0], np.int64)), g.const("s257", np.array([257], np.int64)),
                          g.const("ax1", np.array([1], np.int64))])
    im = g.node("Slice", [spec, g.const("s257b", np.array([257], np.int64)),
                          g.const("s514", np.array([514], np.int64)), g.const("ax1b", np.array([1], np.int64))])
    power = g.node("Add", [g.node("Mul", [re, re]), g.node("Mul", [im, im])])
    mel = np.abs(rng.standard_normal((128, 257))).astype(np.float32) * 0.01
    logmel = g.node("Log", [g.node("Add", [g.node("MatMul", [g.const("mel", mel), power]),
                                           g.const("eps", np.array(1e-5, np.float32))])])
    centred = g.node("Sub", [logmel, g.node("ReduceMean", [logmel], axes=[2])])
    std = g.node("Sqrt", [g.node("Add", [g.node("ReduceMean", [g.node("Mul", [centred, centred])], axes=[2]),
                                         g.const("eps2", np.array(1e-5, np.float32))])])
    g.nodes.append(helper.make_node("Div", [centred, std], ["features"]))
    frames = g.node("Add", [g.node("Div", [g.node("Sub", ["waveforms_lens", g.const("win", np.array(400, np.int64))]),
                                           g.const("hop", np.array(160, np.int64))]),
                            g.const("one", np.array(1, np.int64))])
    g.nodes.append(helper.make_node("Identity", [frames], ["features_lens"]))
    save(helper.make_graph(g.nodes, "nemo128", [wav, wav_lens], [feats, feats_lens], initializer=g.inits),
         "nemo128.onnx")

    # ---- Parakeet: encoder
    g = Graph()
    sig = helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, [1, 128, "T"])
    length = helper.make_tensor_value_info("length", TensorProto.INT64, [1])
    enc = helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, 1024, "T8"])
    enc_lens = helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, [1])
    eight = g.const("eight", np.array([8], np.int64))
    t = g.node("Gather", [g.node("Shape", ["audio_signal"]), g.const("idx2", np.array([2], np.int64))], axis=0)
    used = g.node("Mul", [g.node("Div", [t, eight]), eight])
    x = g.node("Transpose", ["audio_signal"], perm=[0, 2, 1])
    x = g.node("Slice", [x, g.const("z", np.array([0], np.int64)), used, g.const("ax", np.array([1], np.int64))])
    x = g.node("Reshape", [x, g.const("stack", np.array([-1, 1024], np.int64))])
    zero = g.const("w_zero", np.array(0, np.int8))

    def quantised(shape):
        return g.const("w_q", int8_weights(shape)), g.const("w_scale", np.array(shape[0] ** -0.5 / 64, np.float32))

    sub_w, sub_s = quantised((1024, 1024))
    x = g.layer_norm(g.qmatmul(x, sub_w, sub_s, zero), 1024)
    w1, s1 = quantised((1024, 4096))
    w2, s2 = quantised((4096, 1024))
    for _ in range(24):
        # Feed-forward, attention and convolution modules: 25 M multiply-adds a frame.
        for _ in range(3):
            y = g.qmatmul(g.node("Relu", [g.qmatmul(x, w1, s1, zero)]), w2, s2, zero)
            x = g.layer_norm(g.node("Add", [x, y]), 1024)
    # A positional signal in the first dimension, so that frames differ even
    # for steady sound (the decoder's blank score follows it).
    steps = g.node("Range", [g.const("r0", np.array(0, np.float32)),
                             g.node("Squeeze", [g.node("Cast", [g.node("Div", [t, eight])], to=TensorProto.FLOAT),
                                                g.const("sq", np.array([0], np.int64))]),
                             g.const("r1", np.array(1, np.float32))])
    wave = g.node("Mul", [g.node("Sin", [g.node("Mul", [steps, g.const("rate", np.array(1.3, np.float32))])]),
                          g.const("amp", np.array(3.0, np.float32))])
    first_dim = np.zeros((1, 1024), np.float32)
    first_dim[0, 0] = 1.0
    x = g.node("Add", [x, g.node("Mul", [g.node("Unsqueeze", [wave, g.const("a1u", np.array([1], np.int64))]),
                                          g.const("first_dim", first_dim)])])
    g.nodes.append(helper.make_node("Unsqueeze", [g.node("Transpose", [x], perm=[1, 0]), g.const("a0", np.array([0], np.int64))], ["outputs"]))
    g.nodes.append(helper.make_node("Div", ["length", g.const("eight_s", np.array(8, np.int64))], ["encoded_lengths"]))
    save(helper.make_graph(g.nodes, "encoder", [sig, length], [enc, enc_lens], initializer=g.inits),
         "encoder-model.int8.onnx")

    # ---- Parakeet: decoder and joint
    g = Graph()
    h_units = 640
    outputs_n = VOCAB_PARAKEET + 1 + DURATIONS
    enc_in = helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, [1, 1024, 1])
    targets = helper.make_tensor_value_info("targets", TensorProto.INT32, [1, 1])
    tlen = helper.make_tensor_value_info("target_length", TensorProto.INT32, [1])
    s1_in = helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, [2, 1, h_units])
    s2_in = helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, [2, 1, h_units])
    out_v = helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, 1, 1, outputs_n])
    pl = helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, [1])
    o1 = helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, [2, 1, h_units])
    o2 = helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, [2, 1, h_units])
    emb = g.node("Gather", [g.const("embedding", int8_weights((VOCAB_PARAKEET + 1, h_units))), "targets"])
    emb = g.node("Mul", [g.node("Cast", [emb], to=TensorProto.FLOAT), g.const("emb_scale", np.array(0.01, np.float32))])
    w = g.const("lstm_w", normal((1, 4 * h_units, h_units), h_units ** -0.5))
    r = g.const("lstm_r", normal((1, 4 * h_units, h_units), h_units ** -0.5))
    b = g.const("lstm_b", normal((1, 8 * h_units), 0.1))
    layer_in = emb
    hs, cs = [], []
    for layer in range(2):
        lo = g.const("lo", np.array([layer], np.int64))
        hi = g.const("hi", np.array([layer + 1], np.int64))
        a0 = g.const("a0", np.array([0], np.int64))
        h0 = g.node("Slice", ["input_states_1", lo, hi, a0])
        c0 = g.node("Slice", ["input_states_2", lo, hi, a0])
        y, yh, yc = g.node("LSTM", [layer_in, w, r, b, "", h0, c0], 3, hidden_size=h_units)
        layer_in = g.node("Squeeze", [y, g.const("a1", np.array([1], np.int64))])
        hs.append(yh)
        cs.append(yc)
    g.nodes.append(helper.make_node("Concat", hs, ["output_states_1"], axis=0))
    g.nodes.append(helper.make_node("Concat", cs, ["output_states_2"], axis=0))
    pred = g.node("MatMul", [g.node("Reshape", [layer_in, g.const("flat", np.array([1, h_units], np.int64))]),
                             g.const("w_pred", normal((h_units, h_units), h_units ** -0.5))])
    enc_proj = g.node("MatMul", [g.node("Reshape", ["encoder_outputs", g.const("flat_e", np.array([1, 1024], np.int64))]),
                                 g.const("w_enc", normal((1024, h_units), 1024 ** -0.5))])
    joint = g.node("Relu", [g.layer_norm(g.node("Add", [enc_proj, pred]), h_units)])
    jw = g.const("w_q", int8_weights((h_units, outputs_n)))
    js = g.const("w_scale", np.array(h_units ** -0.5 / 200, np.float32))
    logits = g.qmatmul(joint, jw, js, g.const("w_zero", np.array(0, np.int8)))
    # Speech-like decisions whatever the random weights do: the frame's first
    # dimension (the encoder's positional signal) names one token k and says
    # whether the frame speaks; a speaking frame emits k once, and the blank
    # wins as soon as k was the last token.
    first = [g.const("c0", np.array([0], np.int64)), g.const("c1", np.array([1], np.int64)),
             g.const("cax", np.array([1], np.int64))]
    frame = g.node("Reshape", ["encoder_outputs", g.const("flat_f", np.array([1, 1024], np.int64))])
    level = g.node("Slice", [frame] + first)
    k = g.node("Mod", [g.node("Cast", [g.node("Floor", [g.node("Mul", [g.node("Abs", [level]),
                                                                        g.const("spread", np.array(997.0, np.float32))])])],
                                to=TensorProto.INT64),
                       g.const("vocab", np.array(VOCAB_PARAKEET, np.int64))])
    token = g.node("Reshape", [g.node("OneHot", [k, g.const("depth", np.array(outputs_n, np.int64)),
                                                 g.const("onoff", np.array([0.0, 2.0], np.float32))]),
                               g.const("oshape2", np.array([1, outputs_n], np.int64))])
    said = g.node("Cast", [g.node("Equal", [g.node("Cast", ["targets"], to=TensorProto.INT64), k])],
                  to=TensorProto.FLOAT)
    blank_score = g.node("Add", [g.node("Add", [g.const("blank_bias", np.array(BLANK_BIAS, np.float32)), level]),
                                 g.node("Mul", [said, g.const("said_bonus", np.array(10.0, np.float32))])])
    one_hot = np.zeros(outputs_n, np.float32)
    one_hot[VOCAB_PARAKEET] = 1.0
    logits = g.node("Add", [g.node("Add", [logits, token]),
                            g.node("Mul", [blank_score, g.const("blank_only", one_hot)])])
    g.nodes.append(helper.make_node("Reshape", [logits, g.const("oshape", np.array([1, 1, 1, outputs_n], np.int64))],
                                    ["outputs"]))
    g.nodes.append(helper.make_node("Identity", ["target_length"], ["prednet_lengths"]))
    save(helper.make_graph(g.nodes, "decoder_joint", [enc_in, targets, tlen, s1_in, s2_in], [out_v, pl, o1, o2],
                           initializer=g.inits), "decoder_joint-model.int8.onnx")
    with open(os.path.join(out_dir, "vocab.txt"), "w", encoding="utf-8") as fh:
        for i in range(VOCAB_PARAKEET):
            fh.write(f"\u2581t{i} {i}\n")
        fh.write(f"<blk> {VOCAB_PARAKEET}\n")

    with open(stamp_path, "w") as fh:
        fh.write(stamp)


if __name__ == "__main__":
    main(sys.argv[1])
