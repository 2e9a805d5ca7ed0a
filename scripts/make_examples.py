#!/usr/bin/env python3
"""Writes the demo files in examples/: a small firmware-like image as Intel HEX (two regions of
the 64 KB chip, with an extended linear address record) and an EEP data file of calibration-like
bytes. Run it again to regenerate them; the output is deterministic."""
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "examples")


def record(rtype, address, data):
    body = bytes([len(data), (address >> 8) & 0xFF, address & 0xFF, rtype]) + bytes(data)
    checksum = (-sum(body)) & 0xFF
    return ":" + (body + bytes([checksum])).hex().upper() + "\n"


def main():
    rng = random.Random(718)
    image = {}
    # A vector table and code at the bottom of flash.
    for a in range(0x0000, 0x0100, 2):
        image[a] = 0x00
        image[a + 1] = 0x20 + (a // 2) % 16
    for a in range(0x0100, 0x2400):
        image[a] = rng.randrange(256)
    # A text banner and a constant table higher up.
    banner = b"Corvex718KLT demo image V1.4 -- programmed by the demo mode.\x00"
    for i, b in enumerate(banner):
        image[0x6000 + i] = b
    for a in range(0x7000, 0x7400):
        image[a] = (a * 7) & 0xFF

    lines = [record(4, 0, [0x00, 0x00])]
    addresses = sorted(image)
    i = 0
    while i < len(addresses):
        start = addresses[i]
        chunk = [image[start]]
        while (i + len(chunk) < len(addresses) and len(chunk) < 16
               and addresses[i + len(chunk)] == start + len(chunk)):
            chunk.append(image[start + len(chunk)])
        lines.append(record(0, start, chunk))
        i += len(chunk)
    lines.append(record(1, 0, []))
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "demo.hex"), "w", newline="\n") as f:
        f.writelines(lines)

    eep = bytearray(b"\xFF" * 256)
    for i in range(0, 128):
        eep[i] = (i * 3 + 0x10) & 0xFF
    eep[128:128 + 16] = b"CAL-TABLE-0001\x00\x00"
    with open(os.path.join(OUT, "demo-eep.bin"), "wb") as f:
        f.write(bytes(eep))


if __name__ == "__main__":
    main()
