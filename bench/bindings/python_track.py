"""What the Python package's track() costs against a bare ctypes call of nimbrel_track, in one
process, over the same library configured against a local emulator.

    python_track.py <libnimbrel.so.1> <nimbrel-emulator> [--rounds N] [--calls N] [--budget X]

The bare side is the fastest call of nimbrel_track that ctypes makes: every argument built once
before the clock starts (the name encoded, its length and the count as c_size_t, with data a
KeyValue array), and no argtypes (see bare_call).
The package's side takes str and a dict, as an application calls it. Both hand the library the
same event (the same name and pairs), so the library's own work is the same on both sides;
what differs is the binding: checking and encoding the arguments, laying out the pairs, and
its own form of the call. Rounds alternate the two sides; the figure is the median of the
rounds' ratios. Prints each case's ratio, its budget and "within" or "over", and exits 1 when
one is over.
"""

import argparse
import ctypes
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bindings", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "capi"))
from run_story import API_KEY, start_emulator  # noqa: E402 (the stories' driver's)

BUDGET = 2.0
NAME = "purchase"
DATA = {"sku": "42", "price": "9.99", "currency": "EUR"}


def per_call(function, calls):
    """Seconds per call of function() over `calls` calls."""
    start = time.perf_counter()
    for _ in range(calls // 10):
        function(); function(); function(); function(); function()
        function(); function(); function(); function(); function()
    return (time.perf_counter() - start) / (calls // 10 * 10)


def bare_call(library, data):
    """A call of nimbrel_track with `data` (or none) whose arguments are all made beforehand.

    Declared without argtypes: with them ctypes converts each argument through its type's
    from_param on every call, which cost 0.78 us a call with three pairs against 0.47 us
    without. Without them bytes pass as char* and c_size_t objects as they are (a Python int
    would pass as a C int, not a size_t)."""
    from nimbrel import _capi
    function = ctypes.CDLL(library)["nimbrel_track"]  # a function object of its own
    function.restype = None
    name = NAME.encode()
    name_length = ctypes.c_size_t(len(name))
    if data is None:
        count = ctypes.c_size_t(0)
        return lambda: function(name, name_length, None, count)
    pairs = [(k.encode(), v.encode()) for k, v in data.items()]
    array = (_capi.KeyValue * len(pairs))(*[(k, len(k), v, len(v)) for k, v in pairs])
    count = ctypes.c_size_t(len(pairs))
    return lambda: function(name, name_length, array, count)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("library")
    parser.add_argument("emulator")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--calls", type=int, default=200000)
    parser.add_argument("--budget", type=float, default=BUDGET)
    args = parser.parse_args()
    os.environ["NIMBREL_LIBRARY"] = args.library
    import nimbrel

    with tempfile.TemporaryDirectory(prefix="nimbrel-bench-py-") as folder:
        emulator, service = start_emulator(args.emulator, folder)
        try:
            nimbrel.describe_host(service_base_url=service,
                                  store_path=os.path.join(folder, "app.sqlite"),
                                  log_handler=lambda level, line: None)
            nimbrel.configure(API_KEY)

            track = nimbrel.track
            cases = [
                ("no data", lambda: track(NAME), bare_call(args.library, None)),
                ("3 properties", lambda: track(NAME, DATA), bare_call(args.library, DATA)),
            ]
            over = False
            for label, ours, bare in cases:
                per_call(ours, args.calls // 10)  # warm both up
                per_call(bare, args.calls // 10)
                ratios, mine, theirs = [], [], []
                for round_ in range(args.rounds):
                    order = [(ours, mine), (bare, theirs)]
                    if round_ % 2:
                        order.reverse()
                    for function, into in order:
                        into.append(per_call(function, args.calls))
                    ratios.append(mine[-1] / theirs[-1])
                ratio = statistics.median(ratios)
                verdict = "within" if ratio <= args.budget else "over"
                over = over or verdict == "over"
                print("python track, %s: %.2f us, bare ctypes call %.2f us: ratio %.2f "
                      "(median of %d rounds), budget %.2f: %s" % (
                          label, statistics.median(mine) * 1e6,
                          statistics.median(theirs) * 1e6, ratio, args.rounds, args.budget,
                          verdict), flush=True)
            print("python track: %s" % nimbrel.shutdown(5).name)
        finally:
            emulator.terminate()
            emulator.wait(timeout=30)
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
