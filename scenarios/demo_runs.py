"""Runs examples/demo.py as a user runs it, N times, each in a subprocess: a run is sound when the
demo's one-lot buy of rb2705 is printed with its fill and the position after it holds that lot
(the shipped world holds 3 long lots of rb2705, none of today: 4 and 1 after the buy), and it
never says "no fill" for an order that filled.
Prints one line per run; exits 1 when a run was not sound.

    scripts/dev-env.sh dev python3 scenarios/demo_runs.py --runs 30
"""
import argparse
import ast
import os
import subprocess
import sys

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'examples', 'demo.py')


def one_run():
    r = subprocess.run([sys.executable, DEMO], capture_output=True, text=True, timeout=300,
                       cwd=os.path.dirname(DEMO))
    if r.returncode != 0:
        return False, 'exit %d: %s' % (r.returncode, r.stderr[-400:])
    lines = r.stdout.splitlines()
    trades = [ln for ln in lines if ln.startswith('  trade ')]
    positions = [ln for ln in lines if ln.startswith('  position of rb2705: ')]
    if any('no fill within' in ln for ln in lines):
        return False, 'said no fill'
    if len(trades) != 1 or len(positions) != 1:
        return False, '%d trade lines, %d position lines' % (len(trades), len(positions))
    held = ast.literal_eval(positions[0].split(': ', 1)[1])
    if (held['pos_long'], held['pos_long_today'], held['pos_long_his']) != (4, 1, 3):
        return False, 'position printed without the lot: %s' % positions[0].strip()
    return True, trades[0].strip() + '; ' + positions[0].strip()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument('--runs', type=int, default=1)
    args = p.parse_args()
    bad = 0
    for k in range(args.runs):
        ok, line = one_run()
        print('run %d: %s%s' % (k + 1, '' if ok else 'NOT SOUND: ', line), flush=True)
        bad += not ok
    print('%d of %d runs sound' % (args.runs - bad, args.runs))
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
