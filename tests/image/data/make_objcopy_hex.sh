#!/usr/bin/env bash
# Writes objcopy-7e00.hex: a 512-byte pattern at 0x7E00 as GNU objcopy writes Intel HEX (16-byte
# records and a start-address record), for the test that real toolchain output loads as srec_cat
# loads it. Run from this folder; the file is checked in.
set -euo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 -c "
import sys
sys.stdout.buffer.write(bytes(((i * 37 + 11) ^ (i >> 3)) & 0xFF for i in range(512)))
" > "$work/pattern.bin"
objcopy -I binary -O ihex --change-addresses=0x7E00 "$work/pattern.bin" objcopy-7e00.hex
