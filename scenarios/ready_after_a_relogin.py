"""The ready signal after a re-login, against the books it promises, run as a strategy would run it.

One run: a simulated front in this process on the shipped world, a market-data gateway and a
trader on it; then re-logins, each after a drop of the trading link ('drop') or after the front
went away and came back with its books ('kill'). While the trader is away (its authentication
answered 1.2 s late) the front fills an open or a close of i2705 and of SP m2705&m2709 for another
session; once the login asks for its combination rows (answered 30 ms late) it fills four more, on
m2705, SP m2705&m2709, rb2705 and m2709-P-3000. Opens and closes take turns, so the lots swing
back. A re-login is sound when, at the moment the ready signal is taken (no settle wait), the
trader's trades and its lots by side, spreads included, are the front's; and when every book is
the front's once both sides have settled.
Prints one line per re-login kind; exits 1 when a re-login was not sound.

    scripts/dev-env.sh dev python3 scenarios/ready_after_a_relogin.py --relogins 50
    scripts/dev-env.sh dev python3 scenarios/ready_after_a_relogin.py --relogins 50 --runs 2
"""
import argparse
import os
import subprocess
import sys
import tempfile

import fills_across_a_login as table
import simfront_books_differential as diff

HOW = ('drop', 'kill')
# Fills of another session, opens on even re-logins and closes on odd ones:
# (instrument, direction, offset) for the open, then for the close; 1 lot each.
AWAY = [(('i2705', 'Buy', 'Open'), ('i2705', 'Sell', 'Close')),
        (('SP m2705&m2709', 'Buy', 'Open'), ('SP m2705&m2709', 'Sell', 'Close'))]
DURING = [(('m2705', 'Buy', 'Open'), ('m2705', 'Sell', 'Close')),
          (('SP m2705&m2709', 'Buy', 'Open'), ('SP m2705&m2709', 'Sell', 'Close')),
          (('rb2705', 'Sell', 'Open'), ('rb2705', 'Buy', 'CloseToday')),
          (('m2709-P-3000', 'Sell', 'Open'), ('m2709-P-3000', 'Buy', 'Close'))]


def fill(s, fills, n):
    for pair in fills:
        iid, direction, offset = pair[n % 2]
        price = table.price_of(s, iid, direction, 0)
        if not s.front.inject_fill(iid, table.DIRECTION[direction], table.OFFSET[offset], [(1, price)]):
            raise RuntimeError('the front refused the fill of %s %s' % (iid, offset))


def relogin(s, how, n):
    """One re-login; the problems found, as lines."""
    t = s.trader
    session = t._SessionID
    s.front.answer_late('ReqAuthenticate', 1200, 1)
    s.front.answer_late('ReqQryInvestorPositionCombineDetail', 30, 1)
    rows = s.front.received('ReqQryInvestorPositionCombineDetail')
    if how == 'drop':
        s.front.drop_connections(0x1001, 'trade')
    else:
        s.front.stop()
        s.front.start()
        s.front.answer_late('ReqAuthenticate', 1200, 1)
        s.front.answer_late('ReqQryInvestorPositionCombineDetail', 30, 1)
        rows = s.front.received('ReqQryInvestorPositionCombineDetail')
    if not diff.wait_for(lambda: not t._is_login, 30, 0.001):
        return ['the trader never saw the loss']
    fill(s, AWAY, n)
    # Into the login: once it asks for its combination rows (answered 30 ms late), so that the
    # fills land before its last answer.
    if not diff.wait_for(lambda: s.front.received('ReqQryInvestorPositionCombineDetail') > rows, 60, 0.001):
        return ['the trader never logged in again']
    fill(s, DURING, n)
    if s.answers.get(timeout=60) is not True:
        return ['no ready signal']
    problems = ['at the ready signal: ' + line for line in table.at_ready(s)]
    if t._SessionID == session:
        problems.append('the ready signal came under the old session')
    if not diff.wait_for(lambda: diff.settled(s) and not diff.differences(s), 20):
        problems += ['settled: ' + line for line in diff.differences(s)]
    return problems


def run(relogins, folder):
    """`relogins` of each kind on one front and trader; {kind: [(re-login, problems)]}."""
    out = {}
    for how in HOW:
        here = os.path.join(folder, how)
        os.makedirs(here)
        s = diff.Session(here)
        try:
            s.ready()
            out[how] = [(n + 1, relogin(s, how, n)) for n in range(relogins)]
        finally:
            s.close()
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument('--relogins', type=int, default=5, help='re-logins of each kind in a run')
    p.add_argument('--runs', type=int, default=1, help='runs, each in a subprocess of its own when more than 1')
    a = p.parse_args()
    if a.runs > 1:
        failed = 0
        for n in range(a.runs):
            run_ = subprocess.run([sys.executable, os.path.abspath(__file__), '--relogins', str(a.relogins)],
                                  capture_output=True, text=True, timeout=3600)
            lines = [l for l in run_.stdout.splitlines() if l.startswith(('re-logins', '  - '))]
            print('run %d: %s' % (n + 1, ' | '.join(lines) or 'no report (exit %d)' % run_.returncode), flush=True)
            failed += run_.returncode != 0
        print('%d runs, %d not sound' % (a.runs, failed))
        return 1 if failed else 0
    from stratafold import simfront as sim
    sim.set_api_settings(reconnect_ms=100)
    with tempfile.TemporaryDirectory() as folder:
        found = run(a.relogins, folder)
    unsound = 0
    for how, results in found.items():
        bad = [(n, problems) for n, problems in results if problems]
        print('re-logins after a %s: %d, %d not sound' % (how, len(results), len(bad)), flush=True)
        for n, problems in bad:
            for line in problems:
                print('  - %s %d: %s' % (how, n, line))
        unsound += len(bad)
    return 1 if unsound else 0


if __name__ == '__main__':
    sys.exit(main())
