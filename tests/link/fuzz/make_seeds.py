#!/usr/bin/env python3
"""Writes the seed corpus of the receive-path fuzz target: valid frames in typical chunkings.

Run from this folder: ./make_seeds.py [folder] (default: seeds). The checked-in corpus/ is these
seeds and what fuzzing found, minimised:
  link_receiver_fuzz -merge=1 corpus seeds <work corpus>"""
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
from wire_reference import chunks, crc, frame, packet  # noqa: E402


def identity(name):
    p = bytearray(83)
    p[0:4] = b'\x3d\x71\x8a\x5c'
    p[6] = 73
    p[28:28 + len(name)] = name
    c = crc(p[:81])
    p[81] = c & 0xFF
    p[82] = c >> 8
    return bytes(p)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else 'seeds'
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(1)
    seeds = {
        'identity': b'\x00' + chunks(frame(identity(b'Corvex718KLT V1.4')), 2048),
        'status-split': b'\x01' + chunks(frame(packet(0x93, [21, 0])), 3),
        'two-frames': b'\x01' + chunks(frame(packet(0x93, [0, 0])) + frame(packet(0x55, [6, 0])),
                                       2048),
        'progress': b'\x00' + chunks(frame(packet(0xFD, [1, 2, 3, 4])), 7),
        'escaped-read': b'\x01' + chunks(frame(packet(0x9B, [0xC0, 0xDB] * 2048, 4)), 2048),
        'noise-then-frame': b'\x01' + chunks(bytes(rng.randrange(256) for _ in range(600)) +
                                              frame(packet(0x93, [0, 0])), 512),
        'probe-then-data': b'\x00' + chunks(frame(identity(b'Corvex718KLT')), 2048) +
                           chunks(frame(packet(0x9B, list(range(256)) * 16, 8)), 2048),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
