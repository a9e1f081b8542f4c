#!/usr/bin/python3
"""What a user might write instead of tally-send, with Debian's python3-hid."""
import sys

import hidraw as hid  # python3-hid's hidraw back end; "import hid" is libusb


def main(argv):
    if len(argv) != 12:
        print("I need 11 args, 8 tallys, talent, 2 GPIs")
        return 1
    device = hid.device()
    try:
        device.open(0x16D0, 0x080E)
    except OSError:
        return 1
    try:
        written = device.write([0] + [int(v) & 0xFF for v in argv[1:]])
    finally:
        device.close()
    return 0 if written >= 12 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
