"""Orders on both roads at once: threads putting orders on the trader's Reqqueue (a mirachannel
ThreadChan, answered on Notify['ans_queue']) beside threads calling trader.insert_order, against a
live trader logged in to the simulated front on 127.0.0.1 (the shipped world; limits no run
reaches, the front's announced package and query rates too, so no order waits at the rate gate).
Every order rests below the market (rb2705 held: its quote and rates are cached).

Figures, per run, in milliseconds:
  open      the gate wide open: 4 threads put 100 orders each on Reqqueue back to back while 4
            threads call insert_order 100 times each: the slowest answer of each road (put to
            its answer taken off ans_queue; call to return); beside it the yardstick, each road
            alone (the same 400 orders with no order of the other road), same run, same trader
  gated     the trader's default order limit (6 orders a second): 4 threads each put an order
            on Reqqueue and wait for its answer before the next, while 4 threads call
            insert_order, all for --seconds: the slowest answer of each road and how many orders
            each road placed; beside it each road alone for the same time. Eight callers share
            6 sends a second, so about 8 / 6 s (up to the gate's one-second window) is the
            gate's own share of any answer.
After each wide-open round the trader's order book is compared with the front's (every order is
in both, with the front's status and system id, no order id twice).

Run against a staged build:  scripts/dev-env.sh <name> python3 bench/bench_mixed_order_roads_py.py
"""
import argparse
import os
import tempfile
import threading
import time

import futgate
from stratafold import mirachannel

import rich_front

PASSWORD = 'sim-100001-pass'
FAST = {'Session': 1000000, 'ReqQry': 1000000, 'OrderInsert': 1000000, 'OrderAction': 1000000,
        'order_exe': 1000000, 'ex_order_exe': 1000000}

# The trader's own default order limits (6 a second), the rest wide open.
DEFAULT_ORDER_LIMIT = dict(FAST, Session=6, OrderInsert=6, order_exe=10, ex_order_exe=10)


def order(memo, req_id=None):
    # Below the market: the order rests, no fill.
    o = {'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'LimitPrice': 3250.0, 'Volume': 1,
         'Direction': 'Buy', 'Offset': 'Open', 'avoid_self_trade': False, 'HedgeFlag': '1',
         'advanced': None, 'OrderMemo': memo}
    if req_id is not None:
        o.update(reqfuncname='insert_order', ReqID=req_id)
    return o


def run_roads(take_answers, putter, caller, put_threads, direct_threads, started=None, finished=None):
    """Runs the answer reader, `put_threads` putters putter(i) and `direct_threads` callers
    caller(i); started() once all are started, finished() once the putters and callers are done,
    then waits for the reader."""
    reader = threading.Thread(target=take_answers)
    reader.start()
    threads = [threading.Thread(target=putter, args=(i,)) for i in range(put_threads)]
    threads += [threading.Thread(target=caller, args=(i,)) for i in range(direct_threads)]
    for t in threads:
        t.start()
    if started:
        started()
    for t in threads:
        t.join()
    if finished:
        finished()
    reader.join()


class Rig:
    def __init__(self, tmp, limits=None):
        self.front = rich_front.start(tmp)
        self.req, self.ans, self.rtn = mirachannel.ThreadChan(), mirachannel.ThreadChan(), mirachannel.ThreadChan()
        self.trader = futgate.TraderApi('9999', '100001', PASSWORD, AppID='simfront_client_1.0',
                                        AuthCode='SF0000000000SIM1', TradeFrontAddr=self.front.trade_address,
                                        _FTDmaxsize=dict(limits or FAST), Reqqueue=self.req,
                                        Notify={'ans_queue': self.ans, 'rtn_queue': self.rtn},
                                        flowfile=os.path.join(tmp, 'trader'))
        assert self.ans.get(timeout=180) is True, 'trader not ready'
        self.rounds = 0

    def close(self):
        self.trader.close()
        self.front.stop()

    def round(self, put_threads, direct_threads, per_thread, deadline_s=60.0):
        """Runs one round; returns (slowest put answer s, slowest direct answer s, order ids),
        each slowest None for a road not used. Raises when an answer is missing at the deadline."""
        self.rounds += 1
        tag = f'r{self.rounds}'
        put_times, answer_times, direct_times, direct_ids, errors = {}, {}, [], [], []
        expected = put_threads * per_thread
        answers = {}
        start = threading.Barrier(put_threads + direct_threads + 1)

        def take_answers():
            end = time.monotonic() + deadline_s
            while len(answers) < expected and time.monotonic() < end:
                try:
                    a = self.ans.get(timeout=0.2)
                except Exception:
                    continue
                t = time.monotonic()
                for k, v in a.items():
                    if k != 'return':
                        answers[k] = v
                        answer_times[k] = t

        def putter(i):
            start.wait()
            for j in range(per_thread):
                rid = f'{tag}-p{i}-{j}'
                o = order(tag, rid)
                put_times[rid] = time.monotonic()
                self.req.put(o)

        def caller(i):
            start.wait()
            for _ in range(per_thread):
                t0 = time.monotonic()
                got = self.trader.insert_order(order(tag))
                direct_times.append(time.monotonic() - t0)
                if isinstance(got, dict):
                    direct_ids.extend(got.keys())
                else:
                    errors.append(got)

        run_roads(take_answers, putter, caller, put_threads, direct_threads, started=start.wait)
        missing = set(put_times) - set(answers)
        if missing or errors:
            raise AssertionError(f'{len(missing)} channel orders unanswered, refusals: {errors[:3]}')
        put_ids = []
        for rid, a in answers.items():
            assert isinstance(a, dict), a
            put_ids.extend(a.keys())
        ids = put_ids + direct_ids
        assert len(ids) == len(set(ids)) == expected + direct_threads * per_thread, 'an order id twice'
        slowest_put = max((answer_times[k] - put_times[k] for k in put_times), default=None)
        slowest_direct = max(direct_times, default=None)
        self.check_books(ids)
        return slowest_put, slowest_direct

    def check_books(self, ids, deadline_s=60.0):
        """Waits until the front holds every order of `ids` accepted and the trader's book says
        the same of each (status and system id)."""
        end = time.monotonic() + deadline_s
        while True:
            front = {(o['FrontID'], o['SessionID'], o['OrderRef'].strip()): o for o in self.front.world()['orders']}
            book = self.trader._OrderDict
            differ = []
            for oid in ids:
                f_id, s_id, ref = oid.split('_')
                f = front.get((int(f_id), int(s_id), ref))
                mine = book.get(oid)
                if f is None or mine is None or mine['OrderStatus'] != f['OrderStatus'] or \
                        mine['OrderSysID'] != f['OrderSysID']:
                    differ.append(oid)
            if not differ:
                return
            if time.monotonic() > end:
                raise AssertionError(f'{len(differ)} orders differ from the front, e.g. {differ[:3]}')
            time.sleep(0.05)


    def timed_round(self, put_threads, direct_threads, seconds):
        """Putters each keep one order on Reqqueue (the next put once the last is answered) and
        callers call insert_order, until `seconds` pass. Returns (slowest put answer s, channel
        orders, slowest direct answer s, direct orders)."""
        self.rounds += 1
        tag = f'r{self.rounds}'
        answered, lock = {}, threading.Condition()
        put_waits, direct_waits = [], []
        stop = time.monotonic() + seconds
        done = threading.Event()

        def take_answers():
            while not done.is_set():
                try:
                    a = self.ans.get(timeout=0.2)
                except Exception:
                    continue
                with lock:
                    answered.update((k, v) for k, v in a.items() if k != 'return')
                    lock.notify_all()

        def putter(i):
            j = 0
            while time.monotonic() < stop:
                rid = f'{tag}-p{i}-{j}'
                j += 1
                t0 = time.monotonic()
                self.req.put(order(tag, rid))
                with lock:
                    assert lock.wait_for(lambda: rid in answered, 120), f'{rid} unanswered'
                put_waits.append(time.monotonic() - t0)

        def caller(i):
            while time.monotonic() < stop:
                t0 = time.monotonic()
                got = self.trader.insert_order(order(tag))
                assert isinstance(got, dict), got
                direct_waits.append(time.monotonic() - t0)

        run_roads(take_answers, putter, caller, put_threads, direct_threads, finished=done.set)
        return (max(put_waits, default=None), len(put_waits), max(direct_waits, default=None), len(direct_waits))


def ms(s):
    return '-' if s is None else f'{s * 1000:.0f}'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--runs', type=int, default=3)
    ap.add_argument('-n', type=int, default=100, help='orders per thread, wide open')
    ap.add_argument('--seconds', type=float, default=10.0, help='length of a gated round')
    args = ap.parse_args()
    print(f'load average at start: {os.getloadavg()[0]:.1f}')
    for run in range(args.runs):
        rig = Rig(tempfile.mkdtemp(prefix='fgmixed'))
        try:
            put_alone, _ = rig.round(4, 0, args.n)
            _, direct_alone = rig.round(0, 4, args.n)
            put_mixed, direct_mixed = rig.round(4, 4, args.n)
        finally:
            rig.close()
        print(f'run {run + 1} open: slowest answer, both roads: channel {ms(put_mixed)} ms, direct {ms(direct_mixed)} ms; '
              f'each road alone: channel {ms(put_alone)} ms, direct {ms(direct_alone)} ms')
        rig = Rig(tempfile.mkdtemp(prefix='fgmixed'), DEFAULT_ORDER_LIMIT)
        try:
            p_alone, p_n, _, _ = rig.timed_round(4, 0, args.seconds)
            _, _, d_alone, d_n = rig.timed_round(0, 4, args.seconds)
            p_mixed, pm_n, d_mixed, dm_n = rig.timed_round(4, 4, args.seconds)
        finally:
            rig.close()
        print(f'run {run + 1} gated: slowest answer, both roads: channel {ms(p_mixed)} ms ({pm_n} orders), '
              f'direct {ms(d_mixed)} ms ({dm_n} orders); each road alone: channel {ms(p_alone)} ms ({p_n} orders), '
              f'direct {ms(d_alone)} ms ({d_n} orders)')
    print(f'load average at end: {os.getloadavg()[0]:.1f}')


if __name__ == '__main__':
    main()
