"""The six-byte frame, and what it says, for the package's log."""

from typing import Dict

#: The commands the stages know, by number.
COMMAND_NAMES: Dict[int, str] = {
    0: "Reset",
    1: "Home",
    2: "Renumber",
    20: "Move Absolute",
    21: "Move Relative",
    45: "Set Current Position",
    60: "Return Current Position",
    255: "Error",
}

RESET, HOME, RENUMBER, MOVE_ABSOLUTE, MOVE_RELATIVE, SET_POSITION, RETURN_POSITION, ERROR = 0, 1, 2, 20, 21, 45, 60, 255

# Which reply counts for a request: the line's rules, by number.
SAME_COMMAND, ANY_COMMAND, ANY_DEVICE = 0, 1, 2


def frame(device: int, command: int, data: int) -> bytes:
    """A frame as the wire carries it: device, command, 32-bit data LSB first."""
    return bytes([device & 0xFF, command & 0xFF]) + (data & 0xFFFFFFFF).to_bytes(4, "little")


def data_of(frame_bytes: bytes) -> int:
    """The data field, with its sign."""
    return int.from_bytes(frame_bytes[2:6], "little", signed=True)


def describe(frame_bytes: bytes) -> str:
    """``01 3c b0 04 00 00  1 Return Current Position 1200``"""
    hex_text = " ".join(f"{byte:02x}" for byte in frame_bytes)
    if len(frame_bytes) != 6:
        return hex_text
    name = COMMAND_NAMES.get(frame_bytes[1], f"command {frame_bytes[1]}")
    return f"{hex_text}  {frame_bytes[0]} {name} {data_of(frame_bytes)}"
