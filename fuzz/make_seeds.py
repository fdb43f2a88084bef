#!/usr/bin/env python3
"""Writes seed inputs for the codec-engine fuzz targets from real TIFF files.

Every strip or tile of every directory of the given files (folders are
walked) is cut out and prefixed with the header its target reads, so that
the fuzzers start from data that real software wrote: the corpus's files and
pages that libtiff's tools write.

    fuzz/make_seeds.py OUT_DIR FILE_OR_DIR... [--max-bytes N] [--per-target N]

OUT_DIR gets one folder per target (fuzz_lzw, fuzz_deflate, ...). Chunks
longer than --max-bytes (default 65536) are cut; at most --per-target seeds
(default 400) are written per target, the smallest first.
"""
import argparse
import hashlib
import os
import struct
import sys

TYPE_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8, 13: 4, 16: 8, 17: 8, 18: 8}


def read_ifds(data):
    """Yields each directory as {tag: [values]} (values of integer types only)."""
    if len(data) < 8 or data[:2] not in (b"II", b"MM"):
        return
    e = "<" if data[:2] == b"II" else ">"
    magic = struct.unpack(e + "H", data[2:4])[0]
    big = magic == 43
    if magic not in (42, 43):
        return
    if big:
        if len(data) < 16:
            return
        offset = struct.unpack(e + "Q", data[8:16])[0]
    else:
        offset = struct.unpack(e + "I", data[4:8])[0]
    seen = set()
    pending = [offset]
    while pending and len(seen) < 64:
        offset = pending.pop(0)
        if offset == 0 or offset in seen or offset + 2 > len(data):
            continue
        seen.add(offset)
        if big:
            if offset + 8 > len(data):
                continue
            count = struct.unpack(e + "Q", data[offset:offset + 8])[0]
            pos, entry, inline = offset + 8, 20, 8
        else:
            count = struct.unpack(e + "H", data[offset:offset + 2])[0]
            pos, entry, inline = offset + 2, 12, 4
        if count > 4096 or pos + count * entry > len(data):
            continue
        tags = {}
        for i in range(count):
            p = pos + i * entry
            tag, typ = struct.unpack(e + "HH", data[p:p + 4])
            n = struct.unpack(e + ("Q" if big else "I"), data[p + 4:p + 4 + (8 if big else 4)])[0]
            vpos = p + (12 if big else 8)
            size = TYPE_SIZES.get(typ, 0) * n
            if size > inline:
                voff = struct.unpack(e + ("Q" if big else "I"), data[vpos:vpos + inline])[0]
            else:
                voff = vpos
            if typ not in (1, 3, 4, 16, 7) or voff + size > len(data) or n > 1 << 20:
                continue
            fmt = {1: "B", 7: "B", 3: "H", 4: "I", 16: "Q"}[typ]
            tags[tag] = list(struct.unpack(e + fmt * n, data[voff:voff + size]))
        yield tags, e
        nxt = pos + count * entry
        if nxt + (8 if big else 4) <= len(data):
            pending.append(struct.unpack(e + ("Q" if big else "I"), data[nxt:nxt + (8 if big else 4)])[0])
        for sub in tags.get(330, []):
            pending.append(sub)


def first(tags, tag, default):
    v = tags.get(tag)
    return v[0] if v else default


REVERSE = bytes(int(f"{b:08b}"[::-1], 2) for b in range(256))


def chunks(path):
    """Yields (page description, chunk bytes) for each strip or tile."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return
    for tags, endian in read_ifds(data):
        tiled = 324 in tags
        offsets = tags.get(324 if tiled else 273, [])
        counts = tags.get(325 if tiled else 279, [])
        width = first(tags, 256, 0)
        height = first(tags, 257, 0)
        page = {
            "compression": first(tags, 259, 1),
            "spp": first(tags, 277, 1),
            "bps": first(tags, 258, 1),
            "planar": first(tags, 284, 1),
            "predictor": first(tags, 317, 1),
            "fill": first(tags, 266, 1),
            "t4": first(tags, 292, 0),
            "photometric": first(tags, 262, 1),
            "format": first(tags, 339, 1),
            "big": endian == ">",
            "width": first(tags, 322, width) if tiled else width,
            "rows": first(tags, 323, height) if tiled else min(first(tags, 278, height), height),
        }
        for off, cnt in list(zip(offsets, counts))[:8]:
            if cnt == 0 or off + cnt > len(data):
                continue
            chunk = data[off:off + cnt]
            if page["fill"] == 2 and page["compression"] in (2, 3, 4, 32771):
                chunk = chunk.translate(REVERSE)
            yield page, chunk


def u16(v):
    return struct.pack(">H", v & 0xFFFF)


def row_header(page, selector, piece):
    """Selector, row width in pixels - 1, rows - 1, piece size (see the row-codec targets)."""
    return bytes([selector]) + u16(max(page["width"], 1) - 1) + bytes([(max(page["rows"], 1) - 1) & 0xFF, piece])


CCITT_FLAGS = {2: 0x0A09, 32771: 0x0A0B, 4: 0x0C08}


def seeds_for(page, chunk, piece):
    """Yields (target, seed) pairs for one chunk."""
    c = page["compression"]
    samples = page["spp"] if page["planar"] == 1 else 1
    bpp = samples * page["bps"]
    # The row-codec targets' layout byte: samples per pixel and bits of each.
    layout = ((samples - 1) & 7) | ({1: 0, 2: 1, 4: 2, 8: 3, 16: 4, 32: 5, 64: 6, 12: 7}.get(page["bps"], 3) << 3)
    if c == 5:
        old = chunk[:2] not in (b"\x80\x00", b"\x80\x01") and len(chunk) > 1 and not (chunk[0] & 0x80)
        yield "fuzz_lzw", bytes([1 if old else 0, layout]) + row_header(page, 0, piece)[1:] + chunk
    if c in (8, 32946):
        yield "fuzz_deflate", bytes([0, layout]) + row_header(page, 0, piece)[1:] + chunk
    if c == 32773:
        yield "fuzz_packbits", bytes([layout]) + row_header(page, 0, piece)[1:] + chunk
    if c in (2, 3, 4, 32771):
        if c == 3:
            flags = {0: 0x0288, 1: 0x0688, 4: 0x0289, 5: 0x0689}.get(page["t4"] & 5, 0x0288)
        else:
            flags = CCITT_FLAGS[c]
        rows = max(1, min(page["rows"], 16))
        width = max(1, page["width"])
        yield "fuzz_ccitt", u16(flags) + u16(width - 1) + bytes([rows - 1, piece]) + chunk
    if c in (34676, 34677, 32809):
        kind = {34677: 2, 32809: 3}.get(c, 1 if page["photometric"] == 32845 else 0)
        yield "fuzz_colour_codecs", bytes([kind]) + u16(page["width"] - 1) + bytes([min(page["rows"], 16) - 1, piece]) + chunk
    if c in (50000, 34925, 50001):
        codec = {50000: 0, 34925: 1, 50001: 2}[c]
        if c == 50001:
            lay = 1 if samples == 4 else 0
        else:
            lay = {(3, 8): 0, (4, 8): 1, (1, 8): 2, (1, 16): 3}.get((samples, page["bps"]), 0)
        yield "fuzz_newer_codecs", bytes([codec + 3 * lay]) + u16(page["width"] - 1) + bytes([min(page["rows"], 32) - 1, piece]) + chunk
    if c == 7 and page["photometric"] in (32803, 34892) and page["width"] <= 256:
        yield "fuzz_lossless_jpeg", bytes([(page["spp"] - 1) & 3 | (0x80 if page["big"] else 0), page["width"] - 1, (page["rows"] - 1) & 63, piece]) + chunk
    if c == 7 and chunk[:2] == b"\xff\xd8" and b"\xff\xc4" in chunk[:4096]:
        # A whole stream in each strip (layout 1); photometric YCbCr, RGB, grey, CMYK.
        ph = {6: 0, 2: 1, 1: 2, 5: 3}.get(page["photometric"], 0)
        yield "fuzz_jpeg", bytes([1 | ph << 3, min(page["width"], 256) - 1, min(page["rows"], 256) - 1, 1]) + chunk


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("inputs", nargs="+")
    ap.add_argument("--max-bytes", type=int, default=65536)
    ap.add_argument("--per-target", type=int, default=400)
    args = ap.parse_args()
    files = []
    for p in args.inputs:
        if os.path.isdir(p):
            for root, _, names in os.walk(p):
                files += [os.path.join(root, n) for n in sorted(names) if n.lower().endswith((".tif", ".tiff", ".dng"))]
        else:
            files.append(p)
    found = {}
    for n, path in enumerate(files):
        for page, chunk in chunks(path):
            chunk = chunk[:args.max_bytes]
            piece = n * 37 % 256  # a spread of piece sizes, 0 (whole) among them
            for target, seed in seeds_for(page, chunk, piece):
                found.setdefault(target, {})[hashlib.sha1(seed).hexdigest()] = seed
    for target, seeds in sorted(found.items()):
        folder = os.path.join(args.out, target)
        os.makedirs(folder, exist_ok=True)
        chosen = sorted(seeds.items(), key=lambda kv: len(kv[1]))[:args.per_target]
        for name, seed in chosen:
            with open(os.path.join(folder, name[:16]), "wb") as f:
                f.write(seed)
        print(f"{target}: {len(chosen)} seeds", file=sys.stderr)


if __name__ == "__main__":
    main()
