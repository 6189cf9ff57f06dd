"""Requests waiting on Reqqueue while the link is down, then close(), run as a strategy would.

One run: a simulated front in this process and a trader on it with a Reqqueue; one order rests at
the front; the front stops, and once the trader knows the link is down the strategy puts four
orders and a cancel of the resting order on Reqqueue (the dispatcher holds the first for the next
login, the others wait in the channel). Then close() is called from the strategy's thread
('main') or from another thread ('other'). A run is sound when each of the five requests gets its
one answer on ans_queue, "... -交易接口已停止,操作未执行", within 2 s of the close() call.
Prints one line per run; exits 1 when a run is not sound.

    scripts/dev-env.sh dev python3 scenarios/requests_left_at_close.py --where other            # one run
    scripts/dev-env.sh dev python3 scenarios/requests_left_at_close.py --where both --runs 10   # each in a subprocess
"""
import argparse
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

from simfront_books_differential import wait_for

STOPPED = ' -交易接口已停止,操作未执行\n'


def one_run(folder, where):
    """The problems of one run (an empty list when it is sound), and its summary line."""
    import futgate
    from stratafold import mirachannel
    from stratafold import simfront as sim

    sim.set_api_settings(reconnect_ms=100)
    front = sim.SimFront(tick_ms=0)
    front.start()
    req, ans = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    trader = futgate.TraderApi(**front.connect_args(), Reqqueue=req, Notify={'ans_queue': ans}, flowfile=folder)
    problems, answers = [], {}
    try:
        if ans.get(timeout=60) is not True:
            return ['not ready'], 'not ready'
        bid = front.quote('m2705')['BidPrice1']
        order = {'InstrumentID': 'm2705', 'ExchangeID': 'DCE', 'LimitPrice': bid - 20, 'Volume': 1,
                 'Direction': 'Buy', 'Offset': 'Open', 'avoid_self_trade': False, 'HedgeFlag': '1',
                 'advanced': None, 'OrderMemo': 'left'}
        (resting, _), = trader.insert_order(dict(order)).items()
        if not wait_for(lambda: trader._OrderDict[resting]['OrderStatus'] == '3', 30):
            return ['the first order did not rest'], 'no resting order'
        front.stop()
        if not wait_for(lambda: trader.Disconnected and not trader._is_login, 30):
            return ['the loss was not seen'], 'no loss'
        for k in range(1, 5):
            req.put(dict(order, reqfuncname='insert_order', ReqID=k))
        req.put({'reqfuncname': 'cancel_order', 'ReqID': 5, 'order_id': resting, 'OrderMemo': ''})
        # The dispatcher holds the first for the next login; the other four wait in the channel.
        if not wait_for(lambda: req.qsize() == 4, 30):
            problems.append('the dispatcher did not take the first request (%d in the channel)' % req.qsize())
        t0 = time.monotonic()
        if where == 'main':
            trader.close()
        else:
            closer = threading.Thread(target=trader.close)
            closer.start()
        while len(answers) < 5:
            left = t0 + 2.0 - time.monotonic()
            if left <= 0:
                break
            try:
                a = ans.get(timeout=left)
            except queue.Empty:
                break
            if isinstance(a, dict):
                for key, value in a.items():
                    if key != 'return':
                        answers.setdefault(key, []).append((time.monotonic() - t0, value))
        if where != 'main':
            closer.join(60)
        if sorted(answers) != [1, 2, 3, 4, 5]:
            problems.append('answered %s of [1, 2, 3, 4, 5] within 2 s' % sorted(answers))
        for key, got in sorted(answers.items()):
            if len(got) != 1 or not (isinstance(got[0][1], str) and got[0][1].endswith(STOPPED)):
                problems.append('ReqID %s answered %r' % (key, got))
        # Nothing arrives later: one answer each, and nothing (a stop token, a request) is left in
        # the strategy's channel.
        late = []
        while True:
            try:
                late.append(ans.get(timeout=0.2))
            except queue.Empty:
                break
        if late:
            problems.append('answers after 2 s: %r' % late)
        if req.qsize():
            problems.append('%d items left on Reqqueue' % req.qsize())
    finally:
        trader.close()
        front.stop()
    slowest = max((g[0][0] for g in answers.values()), default=0.0)
    return problems, '%s: %d of 5 answered, the last %.3f s after close()%s' % (
        where, len(answers), slowest, ('; ' + '; '.join(problems)) if problems else '')


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument('--where', choices=['main', 'other', 'both'], default='both',
                   help="the thread that calls close(): the strategy's own, another, or each in turn")
    p.add_argument('--runs', type=int, default=0, help='run this many times for each thread, each in a subprocess')
    args = p.parse_args()
    wheres = ['main', 'other'] if args.where == 'both' else [args.where]
    if args.runs:
        bad = 0
        for where in wheres:
            for k in range(args.runs):
                done = subprocess.run([sys.executable, os.path.abspath(__file__), '--where', where],
                                      capture_output=True, text=True, timeout=300)
                last = [ln for ln in done.stdout.splitlines() if ln.startswith(where + ':')]
                print('run %d: exit %d, %s' % (k + 1, done.returncode, last[-1] if last else done.stderr[-400:]),
                      flush=True)
                bad += done.returncode != 0
        total = args.runs * len(wheres)
        print('%d of %d runs sound' % (total - bad, total))
        return 1 if bad else 0
    bad = 0
    for where in wheres:
        with tempfile.TemporaryDirectory() as folder:
            problems, line = one_run(folder, where)
        print(line, flush=True)
        bad += bool(problems)
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
