"""Helpers shared by the Python tests."""
import math
import os
import subprocess
import sys


class Thing:
    """An object of a class no conversion knows."""


def same(a, b, signed_zero=False):
    """Equality that treats NaN as equal to NaN and checks container types and order; with
    signed_zero, 0.0 and -0.0 also differ."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a):
        return math.isnan(b)
    if type(a) is not type(b):
        return False
    if signed_zero and isinstance(a, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y, signed_zero) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k], signed_zero) for k in a)
    return a == b


def run_python(script, *args):
    """Runs `script` (with `args` as sys.argv[1:]) in a fresh interpreter with this environment;
    the finished process, its output as text."""
    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ))


def eventually(pred, limit=30.0):
    """Polls pred until it holds or `limit` seconds pass; its last answer."""
    import time
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.005)
    return pred()


def read_log(gateway):
    """Today's daily log of a gateway (its _logfile folder)."""
    import datetime as dt
    path = os.path.join(gateway._logfile, dt.date.today().isoformat() + '.txt')
    with open(path, encoding='utf-8') as f:
        return f.read()
