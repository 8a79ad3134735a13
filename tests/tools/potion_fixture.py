#!/usr/bin/env python3
"""A synthetic stand-in for the embedding model "minishlab/potion-base-2M".

The published files cannot be obtained here, so test builds carry the
digests of these instead: the same three files in the same formats
(config.json, a WordPiece tokenizer.json, model.safetensors with one F32
tensor of 29,528 x 64), written from a fixed seed so that every run writes
the same bytes.

The vocabulary holds the five bracketed specials, every printable ASCII
character alone and every lower-case letter and digit as a "##" piece (so
any ASCII word has a vector), some accented, Greek, Cyrillic and CJK
characters, ordinary words, a few "##" suffixes, clusters of words whose rows
lie close together (so a text can be found by meaning without sharing a
word), and bracketed fillers up to the full size.

  potion_fixture.py --out DIR      writes DIR/{config.json,tokenizer.json,
                                   model.safetensors,potion-base-2M.sha256}
  potion_fixture.py --embed DIR    reads JSON lines of token-id lists on
                                   stdin and prints each text's float32
                                   vector as 64 hex bit patterns (an empty
                                   line when it has none), the oracle of
                                   the engine's embedding
"""

import argparse
import hashlib
import json
import os
import struct
import sys

ROWS = 29528
WIDTH = 64
SEED = 20261219

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
WORDS = """the a an of to and in is it for on with as at by from this that be are was were or not but
note notes parser config configuration lives settings toml file files where what how which build cache
fix fixed bug error test tests run runs chat search index message messages memory project hello world
un aff able able naive cafe data value values code line lines read write open close start stop time
""".split()
SUFFIXES = ["##ing", "##ed", "##s", "##er", "##ly", "##aff", "##able", "##tion"]
# Words whose rows lie near a shared centre.
CLUSTERS = [
    ["automobile", "vehicle", "car", "truck", "motor", "engine"],
    ["feline", "cat", "kitten", "tabby"],
    ["database", "sqlite", "storage", "records"],
]
ACCENTED = list("éèêëïîôöüûçñßàáâäåæøœ")
GREEK = [chr(c) for c in range(0x03B1, 0x03CA)]
CYRILLIC = [chr(c) for c in range(0x0430, 0x0450)]
CJK = [chr(c) for c in range(0x4E00, 0x4E00 + 512)]


def vocabulary():
    tokens = []
    seen = set()

    def add(token):
        if token not in seen:
            seen.add(token)
            tokens.append(token)

    for token in SPECIALS:
        add(token)
    for c in range(0x21, 0x7F):
        add(chr(c))
    for c in "abcdefghijklmnopqrstuvwxyz0123456789":
        add("##" + c)
    for c in ACCENTED + GREEK + CYRILLIC + CJK + ["\u00b2"]:
        add(c)
        add("##" + c)
    for word in WORDS + SUFFIXES:
        add(word)
    for cluster in CLUSTERS:
        for word in cluster:
            add(word)
    n = 0
    while len(tokens) < ROWS:
        add("[unused%d]" % n)
        n += 1
    return tokens


def matrix(tokens):
    import numpy as np

    rng = np.random.default_rng(SEED)
    rows = rng.standard_normal((ROWS, WIDTH)).astype(np.float32)
    index = {token: i for i, token in enumerate(tokens)}
    for cluster in CLUSTERS:
        centre = rng.standard_normal(WIDTH).astype(np.float32) * np.float32(3.0)
        for word in cluster:
            noise = rng.standard_normal(WIDTH).astype(np.float32) * np.float32(0.3)
            rows[index[word]] = centre + noise
    return rows


def tokenizer_json(tokens):
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True}
            for i, t in enumerate(SPECIALS)
        ],
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": None,
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": {t: i for i, t in enumerate(tokens)}},
    }


def safetensors_bytes(rows):
    header = json.dumps({"embeddings": {"dtype": "F32", "shape": [ROWS, WIDTH],
                                        "data_offsets": [0, ROWS * WIDTH * 4]}},
                        separators=(",", ":")).encode()
    header += b" " * (-len(header) % 8)
    return struct.pack("<Q", len(header)) + header + rows.astype("<f4").tobytes()


def write_if_changed(path, data):
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def write_fixture(out):
    os.makedirs(out, exist_ok=True)
    tokens = vocabulary()
    files = {
        "model.safetensors": safetensors_bytes(matrix(tokens)),
        "tokenizer.json": json.dumps(tokenizer_json(tokens), ensure_ascii=False).encode(),
        "config.json": b'{"model_type": "model2vec", "hidden_dim": 64, "normalize": true}\n',
    }
    pins = []
    for name, data in files.items():
        write_if_changed(os.path.join(out, name), data)
        pins.append("%s  %s\n" % (hashlib.sha256(data).hexdigest(), name))
    write_if_changed(os.path.join(out, "potion-base-2M.sha256"), "".join(pins).encode())


def load_matrix(folder):
    import numpy as np

    with open(os.path.join(folder, "model.safetensors"), "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    return np.frombuffer(data[8 + n:], dtype="<f4").reshape(ROWS, WIDTH)


def special_ids(folder):
    with open(os.path.join(folder, "tokenizer.json"), encoding="utf-8") as f:
        vocab = json.load(f)["model"]["vocab"]
    return {i for t, i in vocab.items() if len(t) >= 2 and t[0] == "[" and t[-1] == "]"}


def embed_ids(rows, special, ids):
    """The engine's order in float32: a running sum, the mean by 1/count, the
    norm of the mean, each value divided by it."""
    import numpy as np

    total = np.zeros(WIDTH, dtype=np.float32)
    count = 0
    for i in ids:
        if i in special:
            continue
        total = total + rows[i]
        count += 1
    if count == 0:
        return None
    mean = total * (np.float32(1.0) / np.float32(count))
    squares = np.float32(0.0)
    for v in mean:
        squares = np.float32(squares + v * v)
    norm = np.sqrt(squares, dtype=np.float32)
    if not np.isfinite(norm) or not norm > np.float32(1.1920929e-7):
        return None
    return (mean / norm).astype(np.float32)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out")
    parser.add_argument("--embed")
    args = parser.parse_args()
    if args.out:
        write_fixture(args.out)
    if args.embed:
        rows = load_matrix(args.embed)
        special = special_ids(args.embed)
        for line in sys.stdin:
            vector = embed_ids(rows, special, json.loads(line))
            if vector is None:
                print("")
            else:
                print(" ".join("%08x" % struct.unpack("<I", struct.pack("<f", v))[0] for v in vector))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
