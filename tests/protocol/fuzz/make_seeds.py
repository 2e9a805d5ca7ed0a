#!/usr/bin/env python3
"""Writes the seeds of the answer-dispatch fuzz target: the answers of the host's answer sweep
(tests/host/AnswerSweepTest.cpp) in every step that waits for an answer, and the last step of a
stand-alone chip.

Run from this folder: ./make_seeds.py [folder] (default: seeds; seeds/ is checked in). Every run
of the fuzz test starts from them, so that it meets each of these answers every time; corpus/
holds what fuzzing found beyond them, minimised (merged into a copy of seeds/, the seeds taken
out again)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
from wire_reference import chunks, frame, packet  # noqa: E402

# Step codes of the input's first byte.
SETUP, MAIN_DOWN, EEP_DOWN, BLANK, ERASE, PROG, VERIFY, PROTECT = range(8)
READ_MAIN, READ_INFO, EEP_WRITE, EEP_READ, EEP_VERIFY, STAND_ALONE, IDLE = range(8, 15)
AUTO, EEP, PROTECT_AFTER, LAST_BLOCK = 0x10, 0x20, 0x40, 0x80
BLOCK = 4096


def report(step, result):
    header = [0xFD, step, result, 0, 0, 0, 0, 0]
    header[7] = (-sum(header)) & 0xFF
    return bytes(header) + b'\x12\x34'


def answers(step):
    """The sweep's answers to one step."""
    out = {}
    for s in (0, 6, 7, 16, 19, 21, 35, 42, 52, 0x41, 0xFF):
        out['s%02x' % s] = packet(0x93, [s])
        out['s%02x-2' % s] = packet(0x93, [s, 0xA5])
    out['long41'] = packet(0x93, [0x41, 1, 0x10, 0, 0x20, 0x30, 5, 0xF0])
    bad = bytearray(packet(0x93, [0]))
    bad[-1] ^= 0x5A
    out['badcrc'] = bytes(bad)
    out['empty'] = packet(0x93, [], declared=0)
    out['short'] = packet(0x93, [0], declared=8)
    if step in (READ_MAIN, EEP_READ):
        block = bytes((0x41 + i * 13) & 0xFF for i in range(BLOCK))
        out['block'] = packet(0x9B, block)
        out['block-short'] = packet(0x9B, block[:-1], declared=BLOCK)
    return out


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else 'seeds'
    os.makedirs(folder, exist_ok=True)
    contexts = {
        'setup': SETUP, 'main-down-last': MAIN_DOWN | LAST_BLOCK,
        'eep-down-last': EEP_DOWN | LAST_BLOCK, 'blank': BLANK, 'blank-auto': BLANK | AUTO,
        'erase': ERASE, 'prog': PROG, 'prog-last': PROG | LAST_BLOCK,
        'prog-last-auto-eep': PROG | LAST_BLOCK | AUTO | EEP, 'verify': VERIFY,
        'verify-auto': VERIFY | AUTO, 'verify-protect': VERIFY | PROTECT_AFTER,
        'protect': PROTECT, 'read-last': READ_MAIN | LAST_BLOCK, 'read-info': READ_INFO,
        'eep-write-last': EEP_WRITE | LAST_BLOCK, 'eep-read-last': EEP_READ | LAST_BLOCK,
        'eep-verify': EEP_VERIFY,
    }
    for name, flags in contexts.items():
        for answer, p in answers(flags & 0x0F).items():
            with open(os.path.join(folder, '%s-%s' % (name, answer)), 'wb') as f:
                f.write(bytes([flags, 0]) + chunks(frame(p)))
        # No answer: the time-out, then a late answer.
        with open(os.path.join(folder, '%s-timeout' % name), 'wb') as f:
            f.write(bytes([flags, 1]) + chunks(frame(packet(0x93, [0])), flags=0x80))
    for result in (6, 0, 0x41):
        for channel in (0, 1):
            with open(os.path.join(folder, 'standalone-%02x-ch%d' % (result, channel)), 'wb') as f:
                f.write(bytes([STAND_ALONE, channel]) + chunks(frame(report(240, result))))
    with open(os.path.join(folder, 'idle-report-as-answer'), 'wb') as f:
        header = [0x93, 240, 6, 0, 0, 0, 0, 0]
        header[7] = (-sum(header)) & 0xFF
        f.write(bytes([IDLE, 0]) + chunks(frame(bytes(header) + b'\x00\x00')))


if __name__ == '__main__':
    main()
