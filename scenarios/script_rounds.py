"""What the round scripts share (order_state_across_a_drop.py, spreads_across_a_reconnect.py): the
front and trader of a round, and the command line: one run of rounds in this process, or
--runs N runs, each in a subprocess of its own, one line each, and a count of the runs that were
not sound."""
import argparse
import contextlib
import os
import subprocess
import sys
import time

from simfront_books_differential import FAST, quick_world, read_log  # noqa: F401 (the scripts' reader)


@contextlib.contextmanager
def front_and_trader(folder):
    """A front in this process on the shipped world (quick queries, quotes only on demand) and a
    trader on it whose API reconnects 100 ms after a loss, its folders in `folder`: (front,
    trader, the trader's ans_queue) once the ready signal was taken (RuntimeError when none
    comes); both stopped after."""
    import futgate
    from stratafold import mirachannel
    from stratafold import simfront as sim

    sim.set_api_settings(reconnect_ms=100)
    front = sim.SimFront(quick_world(folder), tick_ms=0)
    front.start()
    try:
        ans = mirachannel.ThreadChan()
        trader = futgate.TraderApi(**front.connect_args(), Notify={'ans_queue': ans}, _FTDmaxsize=dict(FAST),
                                   flowfile=os.path.join(folder, 'trader'))
        try:
            if ans.get(timeout=60) is not True:
                raise RuntimeError('the trader did not come ready')
            yield front, trader, ans
        finally:
            trader.close()
    finally:
        front.stop()


def main(script, doc, rounds):
    """`rounds()` runs the rounds of one run: a list of (label, problems as lines). Exits 1 when a
    round of a run found a problem."""
    p = argparse.ArgumentParser(description=doc.splitlines()[0])
    p.add_argument('--runs', type=int, default=1, help='runs, each in a subprocess of its own when more than 1')
    a = p.parse_args()
    if a.runs > 1:
        failed = 0
        for n in range(a.runs):
            run = subprocess.run([sys.executable, os.path.abspath(script)], capture_output=True, text=True,
                                 timeout=600)
            lines = [l for l in run.stdout.splitlines() if l.startswith(('round', '  - '))]
            print('run %d: %s' % (n + 1, ' | '.join(lines) or 'no report (exit %d)' % run.returncode), flush=True)
            failed += run.returncode != 0
        print('%d runs, %d not sound' % (a.runs, failed))
        return 1 if failed else 0
    unsound = 0
    for label, problems in rounds():
        print('round (%s): %s' % (label, 'sound' if not problems else '%d problems' % len(problems)), flush=True)
        for line in problems:
            print('  - ' + line)
        unsound += bool(problems)
    return 1 if unsound else 0
