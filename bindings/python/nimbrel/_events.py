"""An event's name and data laid out for nimbrel_track without building ctypes objects.

Setting a ctypes array's fields one by one costs several times what the library's own recording
does. Here the pairs' array lives in a buffer made once: for each number of pairs a header whose
pointers name fixed slots of SLOT bytes, and whose lengths are NUL_TERMINATED. A call then only
joins the strings, encodes them once, splits them at the NULs and packs them into the slots with
one struct call, and passes prebuilt ctypes arguments (no argtypes conversions). What does not
fit (a string of SLOT bytes or more, a NUL inside a string, more than MAX_PAIRS pairs) takes the
general form, with each string's length given.
"""

import ctypes
import struct

from . import _capi

SLOT = 64  # bytes of one string, its terminating NUL included
MAX_PAIRS = 16

_HEADERS = 32 * MAX_PAIRS * (MAX_PAIRS + 1) // 2  # one header per number of pairs, 1..MAX_PAIRS
_NUL_TERMINATED = ctypes.c_size_t(_capi.NUL_TERMINATED)
COUNTS = [ctypes.c_size_t(count) for count in range(MAX_PAIRS + 1)]
# The name, then the keys, then the values, each padded to its slot ("x": a NUL at its end
# even when the string takes all the rest).
PACK = [struct.Struct("%dsx" % (SLOT - 1) * (2 * count + 1)).pack_into
        for count in range(MAX_PAIRS + 1)]


class Slots:
    """One caller's buffer: the headers, then the slots. Taken from FREE for the length of a
    call, so that threads (and a log handler that records an event from inside a call) never
    share one."""

    __slots__ = ("buffer", "view", "name", "pairs")

    def __init__(self):
        self.buffer = ctypes.create_string_buffer(_HEADERS + (2 * MAX_PAIRS + 1) * SLOT)
        base = ctypes.addressof(self.buffer)
        self.view = memoryview(self.buffer).cast("B")
        self.name = ctypes.c_void_p(base + _HEADERS)
        self.pairs = [None]
        at = 0
        for count in range(1, MAX_PAIRS + 1):
            key, value = base + _HEADERS + SLOT, base + _HEADERS + (count + 1) * SLOT
            fields = []
            for i in range(count):
                fields += (key + i * SLOT, _capi.NUL_TERMINATED,
                           value + i * SLOT, _capi.NUL_TERMINATED)
            struct.pack_into("PN" * (2 * count), self.view, at, *fields)
            self.pairs.append(ctypes.c_void_p(base + at))
            at += 32 * count


FREE = [Slots()]
START = _HEADERS  # where the name's slot begins in a Slots' view
NUL_TERMINATED = _NUL_TERMINATED
