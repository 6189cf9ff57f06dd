"""Orders at the rate gate while the trading connection drops, run as a strategy would run them.

One run: a simulated front in this process, a trader at the default rates (6 orders a second);
three threads each call insert_order 4 times (m2705, 20 lots below the bid, so they rest);
0.7 s in, the front drops the trading connection and the trader logs in again under a new
session (the API reconnects after 100 ms), while orders still wait at the gate. Then every working order is cancelled. A run is sound when:
  - every call is answered, and every order the trader keeps as working is one the front holds
    (none sent under the ended session and left as 'a' for good, a phantom);
  - once every order is cancelled, the funds figure of the trader's check (read from the refusal
    of an order far too big) equals the front's Available.
Prints one line per run; exits 1 when a run is not sound.

    scripts/dev-env.sh dev python3 scenarios/orders_across_a_reconnect.py            # one run
    scripts/dev-env.sh dev python3 scenarios/orders_across_a_reconnect.py --runs 10  # each in a subprocess
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

ALIVE = ('a', '1', '3')


def wait_for(pred, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.02)
    return pred()


def order(**over):
    i = {'InstrumentID': 'm2705', 'ExchangeID': 'DCE', 'LimitPrice': 2930.0, 'Volume': 20, 'Direction': 'Buy',
         'Offset': 'Open', 'avoid_self_trade': False, 'HedgeFlag': '1', 'advanced': None, 'OrderMemo': 'gate'}
    i.update(over)
    return i


def one_run(folder):
    import futgate
    from stratafold import mirachannel
    from stratafold import simfront as sim

    # The API reconnects 100 ms after a loss (as the tests' fronts do), so that the new session is
    # ready while orders still wait at the gate.
    sim.set_api_settings(reconnect_ms=100)
    front = sim.SimFront(tick_ms=0)
    front.start()
    ans, rtn = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    trader = futgate.TraderApi(**front.connect_args(), Notify={'ans_queue': ans, 'rtn_queue': rtn},
                               flowfile=folder)
    problems = []
    try:
        assert ans.get(timeout=60) is True, 'not ready'
        bid = front.quote('m2705')['BidPrice1']
        first_session = trader._SessionID
        results, start = [], threading.Barrier(4)

        def call():
            start.wait()
            for _ in range(4):
                results.append(trader.insert_order(order(LimitPrice=bid - 20)))

        threads = [threading.Thread(target=call) for _ in range(3)]
        for t in threads:
            t.start()
        start.wait()
        time.sleep(0.7)
        front.drop_connections(0x1001, 'trade')
        for t in threads:
            t.join(120)
        if not wait_for(lambda: trader._is_login and trader._SessionID != first_session, 60):
            problems.append('no new session')
        answered = sum(isinstance(r, (dict, str)) for r in results)
        sent = sum(isinstance(r, dict) for r in results)
        if answered != 12:
            problems.append('%d of 12 calls answered' % answered)

        def fronts_orders():
            return {'%d_%d_%s' % (o['FrontID'], o['SessionID'], o['OrderRef'].strip()): o
                    for o in front.world()['orders']}

        def working():
            return {k: o for k, o in list(trader._OrderDict.items()) if o['OrderStatus'] in ALIVE}

        # Every order the trader keeps as working is one the front holds (the sent ones' returns
        # come within moments).
        wait_for(lambda: set(working()) <= set(fronts_orders()), 10)
        phantoms = sorted(set(working()) - set(fronts_orders()))
        for oid in working():
            trader.cancel_order({'order_id': oid, 'OrderMemo': ''})
        wait_for(lambda: not working(), 10)
        phantoms = sorted(set(phantoms) | set(working()))
        if phantoms:
            problems.append('phantoms %s' % phantoms)
        # The funds figure of the check: the refusal of 20 lots of gold (1.76 million) names it.
        big = trader.insert_order(order(InstrumentID='au2706', ExchangeID='SHFE',
                                        LimitPrice=front.quote('au2706')['BidPrice1'], OrderMemo='big'))
        m = re.search(r'可用资金:([-0-9.e+]+),', big if isinstance(big, str) else '')
        available = front._in_process().account()['Available']
        if not m:
            problems.append('no funds refusal: %r' % (big,))
        elif abs(float(m.group(1)) - available) > 0.005:
            problems.append('check funds below Available by %.2f' % (available - float(m.group(1))))
        print('sent %d, refused %d, phantoms %d, check funds %s, Available %.2f%s' %
              (sent, answered - sent, len(phantoms), m.group(1) if m else '?', available,
               ('; ' + '; '.join(problems)) if problems else ''), flush=True)
    finally:
        trader.close()
        front.stop()
    return not problems


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument('--runs', type=int, default=0, help='run this many times, each in a subprocess')
    args = p.parse_args()
    if args.runs:
        bad = 0
        for k in range(args.runs):
            done = subprocess.run([sys.executable, os.path.abspath(__file__)], capture_output=True, text=True,
                                  timeout=600)
            last = [ln for ln in done.stdout.splitlines() if ln.startswith('sent ')]
            print('run %d: exit %d, %s' % (k + 1, done.returncode, last[-1] if last else done.stderr[-400:]),
                  flush=True)
            bad += done.returncode != 0
        print('%d of %d runs sound' % (args.runs - bad, args.runs))
        return 1 if bad else 0
    with tempfile.TemporaryDirectory() as folder:
        return 0 if one_run(folder) else 1


if __name__ == '__main__':
    sys.exit(main())
