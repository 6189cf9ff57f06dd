"""The books after the ready signal of a re-login, read as a strategy would read them.

One round: a simulated front in this process on the shipped world (still market), a market-data
gateway and a trader on it. The trader rests buy orders of 2 lots at three prices each on
m2709-P-3000, m2705-C-2900, m2709 and SP m2705&m2709; the trading link drops; 40 ms (--delay-ms) after the new
login's first request (its authentication) reaches the front, one quote per instrument crosses
every resting order (12 fills while the login runs its queries). From the ready signal on,
get_position() of the spread is read every 5 ms for 3 s. A round is sound when no read of the
spread's long position (all of it, and of today) is below the front's, and when every book is the
front's once both sides have settled. Then another session sells back one spread, its order
returns held back at the front while a rows query is answered (the rows query after its booking
answered 0.5 s late): read every 2 ms for 3 s, the spread's long position is never below the
front's. A round whose login asked for its account (its last query)
before the crossing was done is not conclusive (counted apart: its fills came after the login).
Prints a line of counts and one per round not sound; exits 1 when a round was not sound.

    scripts/dev-env.sh dev python3 scenarios/books_after_ready.py --rounds 20
    scripts/dev-env.sh dev python3 scenarios/books_after_ready.py --rounds 5 --runs 4
"""
import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

import simfront_books_differential as diff

SP = 'SP m2705&m2709'
RESTING = ('m2709-P-3000', 'm2705-C-2900', 'm2709', SP)
PRICES, LOTS = 3, 2
# A round whose login asked for its account (its last query) before the crossing was done: its
# fills come after the login, and the round says nothing of the books at the ready signal.
QUICK = 'not conclusive: the login asked for its account before the crossing was done'


def front_long(s, iid):
    """The front's long lots of `iid`: (all, of today)."""
    held = diff.lots_by_side(s.front.world())
    today = held.get((iid, 'long', 'today'), 0)
    return today + held.get((iid, 'long', 'his'), 0), today


def rest_orders(s):
    """Buy orders of LOTS lots at PRICES prices below the bid of each instrument of RESTING;
    {instrument: lowest price}."""
    t, lowest = s.trader, {}
    for iid in RESTING:
        q = s.front.quote(iid)
        tick = diff.tick_of(s.start_world, iid)
        exchange = diff.exchange_of(s.start_world, iid)
        for k in range(1, PRICES + 1):
            price = round(q['BidPrice1'] - k * tick, 6)
            answer = t.insert_order(diff.request_of(iid, exchange, 'Buy', 'Open', LOTS, price, None))
            if not isinstance(answer, dict):
                raise RuntimeError('%s: the resting order was refused: %r' % (iid, answer))
            lowest[iid] = price
    if not diff.wait_for(lambda: sum(o['OrderStatus'] == '3' and o['InstrumentID'] in RESTING
                                     for o in t._OrderDict.values()) == PRICES * len(RESTING), 30):
        raise RuntimeError('the resting orders never rested')
    return lowest


def cross(s, lowest, accounts, seen):
    """One quote per instrument that meets every resting buy; `seen` gets whether the login's
    account query (its last) had reached the front by the time every fill was made."""
    for iid, price in lowest.items():
        s.front.push_depth(iid, AskPrice1=price, AskVolume1=PRICES * LOTS + 10, BidPrice1=price - 1, BidVolume1=1)
    seen.append(s.front.received('ReqQryTradingAccount') > accounts)


def one_round(s, poll_s=3.0, delay=0.04):
    """One re-login with the resting orders crossed 40 ms into it; the problems found, as lines."""
    t = s.trader
    lowest = rest_orders(s)
    asked = s.front.received('ReqAuthenticate')
    accounts, seen = s.front.received('ReqQryTradingAccount'), []
    s.front.drop_connections(0x1001, 'trade')
    if not diff.wait_for(lambda: s.front.received('ReqAuthenticate') > asked, 60, 0.0005):
        return ['the trader never logged in again']
    crossing = threading.Timer(delay, cross, (s, lowest, accounts, seen))
    crossing.start()
    if s.answers.get(timeout=60) is not True:
        crossing.cancel()
        return ['no ready signal']
    if not crossing.finished.is_set():
        crossing.join()
        return [QUICK]
    if seen[0]:
        return [QUICK]
    front = front_long(s, SP)
    if front != (8, 6):
        return ['the front holds %r long of %s, not (8, 6): the crossing missed the login' % (front, SP)]
    # The comparison a strategy's check would make at the ready signal: every instrument's
    # position read once (records built, rates looked up), trades and lots against the front's.
    problems = ['at the ready signal: ' + line for line in diff.ready_differences(s)]
    behind = []
    start = time.monotonic()
    while time.monotonic() - start < poll_s:
        p = t.get_position(SP)
        ours = (p['pos_long'], p['pos_long_today'])
        if ours[0] < front[0] or ours[1] < front[1]:
            behind.append((round((time.monotonic() - start) * 1000), ours))
        time.sleep(0.005)
    if behind:
        problems.append('%s long (all, today) below the front\'s %r in %d reads, %d ms to %d ms after the '
                        'ready signal, e.g. %r' % (SP, front, len(behind), behind[0][0], behind[-1][0],
                                                   behind[0][1]))
    if not diff.wait_for(lambda: diff.settled(s) and not diff.differences(s), 20):
        problems += ['settled: ' + line for line in diff.differences(s)]
    return problems


def close_round(s, poll_s=3.0):
    """After the ready signal: another session sells back 1 spread of those held with its order
    returns held back at the front (its trades wait for their order); a rows query is answered
    meanwhile (counting the close), and the rows query that follows the close's booking is
    answered 0.5 s late. The spread's long position, read every 2 ms from the release of the
    order returns for 3 s, never below the front's; the problems found, as lines."""
    t = s.trader
    if not diff.wait_for(lambda: diff.settled(s) and not diff.differences(s), 20):
        return ['before the close, settled: ' + line for line in diff.differences(s)]
    held = front_long(s, SP)[0]
    sysid = s.front.inject_fill(SP, '1', '1', [(1, s.front.quote(SP)['BidPrice1'])], withhold_orders=True)
    if not sysid:
        return ['the front refused the close of a spread']
    if not diff.wait_for(lambda: any(x['OrderSysID'] == sysid for x in t._TradeDict.values()), 10):
        return ["the close's trade never reached the trader"]
    rows = s.front.received('ReqQryInvestorPositionCombineDetail')
    t.sendreq('ReqQryInvestorPositionCombineDetail', {'no_back': True})
    if not diff.wait_for(lambda: s.front.received('ReqQryInvestorPositionCombineDetail') > rows, 10):
        return ['the rows query never reached the front']
    s.front.answer_late('ReqQryInvestorPositionCombineDetail', 500, 1)
    t.get_position_ctp('rb2705')  # answered after the rows answer: that one was handled
    s.front.release_order_returns()
    front = held - 1
    behind = []
    start = time.monotonic()
    while time.monotonic() - start < poll_s:
        p = t.get_position(SP)
        if p['pos_long'] < front:
            behind.append((round((time.monotonic() - start) * 1000), p['pos_long'], p['pos_long_today']))
        time.sleep(0.002)
    problems = []
    if behind:
        problems.append('after a close of 1 (front %d): %s long below the front\'s in %d reads, %d ms to %d ms'
                        % (front, SP, len(behind), behind[0][0], behind[-1][0]) + ', e.g. %r' % (behind[0],))
    if not diff.wait_for(lambda: diff.settled(s) and not diff.differences(s), 20):
        problems += ['settled: ' + line for line in diff.differences(s)]
    return problems


def run(rounds, folder, delay):
    """`rounds` rounds, each on a fresh front and trader; [(round, problems)]."""
    out = []
    for n in range(rounds):
        path = os.path.join(folder, str(n))
        os.makedirs(path)
        s = diff.Session(path)
        try:
            s.ready()
            lines = one_round(s, delay=delay)
            if lines in ([], [QUICK]):
                lines = lines + close_round(s)
            out.append((n, lines))
        finally:
            s.close()
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument('--rounds', type=int, default=3)
    p.add_argument('--delay-ms', type=float, default=40.0, help="the crossing's time after the login's first request")
    p.add_argument('--runs', type=int, default=1, help='runs, each in a subprocess of its own when more than 1')
    a = p.parse_args()
    if a.runs > 1:
        failed = 0
        for n in range(a.runs):
            run_ = subprocess.run([sys.executable, os.path.abspath(__file__), '--rounds', str(a.rounds),
                                   '--delay-ms', str(a.delay_ms)],
                                  capture_output=True, text=True, timeout=1800)
            lines = [l for l in run_.stdout.splitlines() if l.startswith(('rounds', '  - '))]
            print('run %d: %s' % (n + 1, ' | '.join(lines) or 'no report (exit %d)' % run_.returncode), flush=True)
            failed += run_.returncode != 0
        print('%d runs, %d not sound' % (a.runs, failed))
        return 1 if failed else 0
    with tempfile.TemporaryDirectory() as folder:
        found = run(a.rounds, folder, a.delay_ms / 1000)
    quick = [n for n, lines in found if QUICK in lines]
    bad = [(n, [l for l in lines if l != QUICK]) for n, lines in found if [l for l in lines if l != QUICK]]
    print('rounds: %d, not conclusive %d, not sound %d' % (len(found), len(quick), len(bad)), flush=True)
    for n, lines in bad:
        for line in lines:
            print('  - round %d: %s' % (n, line))
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
