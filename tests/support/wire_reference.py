"""The wire rules for the scripts that write fuzz seeds, from their definitions: the packet CRC,
packets, SLIP frames, and the records of the receive-path fuzz inputs (FuzzRecords.h)."""


def crc(data):
    """The packet CRC: one right shift per byte, feedback 0x4A12 when the low bit was set."""
    c = 0
    for b in data:
        feedback = 0x4A12 if c & 1 else 0
        c = ((c >> 1) ^ b ^ feedback) & 0xFFFF
    return c


def packet(command, payload, parameter=0, declared=None):
    """Header (length field `declared`, by default the payload's length), payload, CRC."""
    declared = len(payload) if declared is None else declared
    p = bytes([command, parameter & 0xFF, parameter >> 8, 0x45, 0, 0,
               declared & 0xFF, declared >> 8]) + bytes(payload)
    c = crc(p)
    return p + bytes([c & 0xFF, c >> 8])


def frame(p):
    """END, the bytes with 0xC0 and 0xDB escaped, END, five bytes of idle fill."""
    out = bytearray([0xC0])
    for b in p:
        if b == 0xC0:
            out += b'\xdb\xdc'
        elif b == 0xDB:
            out += b'\xdb\xdd'
        else:
            out.append(b)
    return bytes(out) + b'\xc0' + b'\xff' * 5


def chunks(stream, size=2048, flags=0):
    """Records of a fuzz input: head (flags | length-1 high bits), low byte, chunk."""
    out = bytearray()
    for at in range(0, len(stream), size):
        part = stream[at:at + size]
        n = len(part) - 1
        out += bytes([flags | (n >> 8), n & 0xFF]) + part
        flags = 0
    return bytes(out)
