#!/usr/bin/env python3
"""Tells for each 32-byte public key given in hex whether it decodes to a point of
edwards25519, following the decoding of RFC 8032 section 5.1.3 step by step.
Prints one line per argument: "valid" or "invalid"."""
import sys

P = 2**255 - 19
D = -121665 * pow(121666, P - 2, P) % P


def decodes(key: bytes) -> bool:
    if len(key) != 32:
        return False
    y = int.from_bytes(key, "little")
    x_0 = y >> 255
    y &= (1 << 255) - 1
    if y >= P:
        return False
    u = (y * y - 1) % P
    v = (D * y * y + 1) % P
    x = (u * pow(v, 3, P)) * pow(u * pow(v, 7, P), (P - 5) // 8, P) % P
    if (v * x * x - u) % P != 0:
        if (v * x * x + u) % P != 0:
            return False
        x = x * pow(2, (P - 1) // 4, P) % P
    if x == 0 and x_0 == 1:
        return False
    return True


for arg in sys.argv[1:]:
    print("valid" if decodes(bytes.fromhex(arg)) else "invalid")
