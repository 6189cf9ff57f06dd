"""A script that prints rows from the ready signal on, run as a user runs it: no row is cut.

One run: a subprocess starts a simulated front and a trader on it, takes `True` from ans_queue and
at once prints 40 rows ("ROW k of 40 end", each a print of several values, standard output
unbuffered); the parent reads the subprocess's standard output and finds every row whole, each on a line of its own (the
initialisation's console lines, the spinner's last frame among them, come before the signal).
Prints one line per run; exits 1 when a run had a row cut.

    scripts/dev-env.sh dev python3 scenarios/rows_from_ready.py            # one run
    scripts/dev-env.sh dev python3 scenarios/rows_from_ready.py --runs 20  # 20 runs
"""
import argparse
import os
import subprocess
import sys
import textwrap

ROWS = 40

CHILD = textwrap.dedent('''
    import sys, tempfile
    import futgate
    from stratafold import mirachannel
    from stratafold import simfront as sim
    front = sim.SimFront(tick_ms=0).start()
    ans = mirachannel.ThreadChan()
    t = futgate.TraderApi(**front.connect_args(), Notify={'ans_queue': ans}, flowfile=tempfile.mkdtemp())
    assert ans.get(timeout=60) is True
    for k in range(%d):
        print('ROW', k, 'of', %d, 'end', flush=True)
    t.close()
    front.stop()
''' % (ROWS, ROWS))


def cut_rows(stdout):
    """The lines holding some of a row that are not one whole row, and the count of whole rows
    in their order."""
    want = ['ROW %d of %d end' % (k, ROWS) for k in range(ROWS)]
    # A line break of any kind ends a line on a terminal: "\\r" too.
    lines = stdout.replace('\r', '\n').split('\n')
    rows = [ln for ln in lines if ln in want]
    bad = [ln for ln in lines if ('ROW' in ln or ' of %d end' % ROWS in ln) and ln not in want]
    return bad, rows == want


def one_run():
    # Unbuffered, as a supervisor or CI often runs a script: each value of a print is a write of
    # its own, so a console line of the trader's written meanwhile would land inside the row.
    r = subprocess.run([sys.executable, '-c', CHILD], capture_output=True, text=True, timeout=120,
                       env=dict(os.environ, PYTHONUNBUFFERED='1'))
    if r.returncode != 0:
        return False, 'exit %d: %s' % (r.returncode, r.stderr[-600:])
    bad, whole = cut_rows(r.stdout)
    if bad or not whole:
        return False, 'rows cut: %r' % bad[:4]
    return True, '%d rows whole' % ROWS


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument('--runs', type=int, default=1)
    args = p.parse_args()
    bad = 0
    for k in range(args.runs):
        ok, line = one_run()
        print('run %d: %s' % (k + 1, line), flush=True)
        bad += not ok
    print('%d of %d runs with every row whole' % (args.runs - bad, args.runs))
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
