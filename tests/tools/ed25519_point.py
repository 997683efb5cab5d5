#!/usr/bin/env python3
"""Tells for each 32-byte public key given in hex whether it is a usable Ed25519 key:
it decodes to a point of edwards25519, following the decoding of RFC 8032 section 5.1.3
step by step, and eight times that point is not the neutral point (a key of small order
lets one fixed signature verify every message).
Prints one line per argument: "valid" or "invalid"."""
import sys

P = 2**255 - 19
D = -121665 * pow(121666, P - 2, P) % P
NEUTRAL = (0, 1)


def decode(key: bytes):
    if len(key) != 32:
        return None
    y = int.from_bytes(key, "little")
    x_0 = y >> 255
    y &= (1 << 255) - 1
    if y >= P:
        return None
    u = (y * y - 1) % P
    v = (D * y * y + 1) % P
    x = (u * pow(v, 3, P)) * pow(u * pow(v, 7, P), (P - 5) // 8, P) % P
    if (v * x * x - u) % P != 0:
        if (v * x * x + u) % P != 0:
            return None
        x = x * pow(2, (P - 1) // 4, P) % P
    if x == 0 and x_0 == 1:
        return None
    if x % 2 != x_0:
        x = P - x
    return (x, y)


def add(a, b):
    (x1, y1), (x2, y2) = a, b
    t = D * x1 * x2 * y1 * y2 % P
    return ((x1 * y2 + x2 * y1) * pow(1 + t, P - 2, P) % P, (y1 * y2 + x1 * x2) * pow(1 - t, P - 2, P) % P)


def usable(key: bytes) -> bool:
    point = decode(key)
    if point is None:
        return False
    for _ in range(3):
        point = add(point, point)
    return point != NEUTRAL


for arg in sys.argv[1:]:
    print("valid" if usable(bytes.fromhex(arg)) else "invalid")
