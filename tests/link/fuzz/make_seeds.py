#!/usr/bin/env python3
"""Writes the seed corpus of the receive-path fuzz target: valid frames in typical chunkings.

Run from this folder: ./make_seeds.py (the files in corpus/ are checked in)."""
import os
import random


def crc(data):
    c = 0
    for b in data:
        feedback = 0x4A12 if c & 1 else 0
        c = ((c >> 1) ^ b ^ feedback) & 0xFFFF
    return c


def packet(command, payload, parameter=0):
    p = bytes([command, parameter & 0xFF, parameter >> 8, 0x45, 0, 0,
               len(payload) & 0xFF, len(payload) >> 8]) + bytes(payload)
    c = crc(p)
    return p + bytes([c & 0xFF, c >> 8])


def frame(p):
    out = bytearray([0xC0])
    for b in p:
        if b == 0xC0:
            out += b'\xdb\xdc'
        elif b == 0xDB:
            out += b'\xdb\xdd'
        else:
            out.append(b)
    return bytes(out) + b'\xc0' + b'\xff' * 5


def identity(name):
    p = bytearray(83)
    p[0:4] = b'\x3d\x71\x8a\x5c'
    p[6] = 73
    p[28:28 + len(name)] = name
    c = crc(p[:81])
    p[81] = c & 0xFF
    p[82] = c >> 8
    return bytes(p)


def chunks(stream, size, flags=0):
    """Records of the fuzz input: head (flags | length-1 high bits), low byte, chunk."""
    out = bytearray()
    for at in range(0, len(stream), size):
        part = stream[at:at + size]
        n = len(part) - 1
        out += bytes([flags | (n >> 8), n & 0xFF]) + part
        flags = 0
    return bytes(out)


def main():
    os.makedirs('corpus', exist_ok=True)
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
        with open(os.path.join('corpus', name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
