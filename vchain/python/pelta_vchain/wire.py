"""The stages' six-byte frame."""


def frame(device: int, command: int, data: int) -> bytes:
    """A frame as the wire carries it: device, command, 32-bit data LSB first.

    Each value is taken as the wire takes it: device and command as their low
    8 bits, the data word as its low 32 bits (negative numbers as two's
    complement)."""
    return bytes([device & 0xFF, command & 0xFF]) + (data & 0xFFFFFFFF).to_bytes(4, "little")
