"""An order from Python after a quiet moment, beside the same order back to back: a live trader
logged in to the simulated front on 127.0.0.1 (the shipped world; rb2705 held, so its quote and
rates are cached and every entry check runs without a query), with limits no run reaches (the
front's announced package and query rates too, so no order ever waits at the rate gate).

Figures, each p50 / p99 in microseconds, all from the same run and the same trader, at 0 and at
10,000 working orders (resting orders of rb2705 placed, untimed, before the second round):
  direct_busy      trader.insert_order(order) called back to back, call to return (the native
                   send, the placeholder booked and the reply taken are all inside it)
  direct_idle      the same call after a pause of 300 us
  put_busy         the order put on the trader's Reqqueue (a mirachannel ThreadChan) back to
                   back, put to its answer taken off Notify['ans_queue']
  put_idle         the same put after the same pause
  parked_hop       the yardstick of the machine: one item put on a ThreadChan after the same pause,
                   put to the return of the get of a Python thread parked on it
  direct_*_cpu     the calling thread's own CPU time in the same calls (its clock read just outside
                   the timed span): the part of a direct call spent running, the rest of it being
                   spent waiting (for a lock, a CPU, a reply)
The busy and idle figures are taken the same way, in blocks that alternate through the round
(busy, idle, parked hop, busy, ...), so both meet the same book, the same machine load and the
same bookkeeping of the orders before them; they differ only by the pause. Each timed order is
cancelled (untimed) before the next, so the working orders and the funds they hold stay the same
through a round; the cancel's own bookkeeping (its return, the account and position queries after
a final state, the order-risk line) is what every next order meets, busy or idle.

The order notices stay in Notify['rtn_queue'] during a block (a Python thread taking them would
hold the GIL the timed calls need back, which is the strategy's own cost, not the road's); they
are emptied, untimed, between blocks.

Run against a staged build:  scripts/dev-env.sh <name> python3 bench/bench_order_entry_py.py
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
PAUSE = 0.0003
KINDS = ('direct_busy', 'direct_idle', 'put_busy', 'put_idle', 'parked_hop', 'direct_busy_cpu', 'direct_idle_cpu')


def order(req_id=None, price=3250.0):
    # Below the market: the order rests, no fill.
    o = {'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'LimitPrice': price, 'Volume': 1,
         'Direction': 'Buy', 'Offset': 'Open', 'avoid_self_trade': False, 'HedgeFlag': '1',
         'advanced': None, 'OrderMemo': 'bench'}
    if req_id is not None:
        o.update(reqfuncname='insert_order', ReqID=req_id)
    return o


def pct(d, q):
    d = sorted(d)
    return d[min(len(d) - 1, int(len(d) * q))] / 1000.0


def show(name, d):
    return f'{name}_p50_us={pct(d, 0.50):.1f} {name}_p99_us={pct(d, 0.99):.1f}'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('-n', type=int, default=1000, help='orders per figure and load')
    ap.add_argument('--block', type=int, default=50, help='orders per block')
    ap.add_argument('--working', type=int, default=10000, help='working orders of the second round')
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix='fgorderpy')
    front = rich_front.start(tmp)
    req, ans, rtn = mirachannel.ThreadChan(), mirachannel.ThreadChan(), mirachannel.ThreadChan()
    trader = futgate.TraderApi('9999', '100001', PASSWORD, AppID='simfront_client_1.0',
                               AuthCode='SF0000000000SIM1', TradeFrontAddr=front.trade_address,
                               _FTDmaxsize=dict(FAST), Reqqueue=req,
                               Notify={'ans_queue': ans, 'rtn_queue': rtn}, flowfile=os.path.join(tmp, 'trader'))
    chan, back = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    clock = time.perf_counter_ns
    cpu_clock = time.thread_time_ns

    def consumer():
        while True:
            item = chan.get()
            back.put(clock())
            if item is None:
                return
    hop_thread = threading.Thread(target=consumer)
    hop_thread.start()
    try:
        assert ans.get(timeout=180) is True, 'trader not ready'

        def drain():
            while not rtn.empty():
                rtn.get_nowait()

        def cancel(result):
            (oid,) = result.keys()
            trader.cancel_order({'order_id': oid, 'OrderMemo': ''})

        def direct(pause, into, k, cpu=None):
            for _ in range(k):
                if pause:
                    time.sleep(PAUSE)
                o = order()
                c0 = cpu_clock()
                t0 = clock()
                got = trader.insert_order(o)
                t1 = clock()
                c1 = cpu_clock()
                into.append(t1 - t0)
                if cpu is not None:
                    cpu.append(c1 - c0)
                assert isinstance(got, dict), got
                cancel(got)

        next_id = [0]

        def put(pause, into, k):
            for _ in range(k):
                if pause:
                    time.sleep(PAUSE)
                next_id[0] += 1
                rid = next_id[0]
                o = order(rid)
                t0 = clock()
                req.put(o)
                while True:
                    a = ans.get(timeout=30)
                    if rid in a:
                        break
                into.append(clock() - t0)
                assert isinstance(a[rid], dict), a[rid]
                cancel(a[rid])

        def hop(into, k):
            for _ in range(k):
                time.sleep(PAUSE)
                t0 = clock()
                chan.put(order())
                into.append(back.get() - t0)

        def rest(count):
            # Working orders at prices that never trade, each a tick apart in a band below the
            # market; waits (deadline) until the front accepted every one.
            placed = set()
            for k in range(count):
                got = trader.insert_order(order(price=3240.0 - (k % 100)))
                assert isinstance(got, dict), got
                placed.update(got.keys())
            deadline = time.monotonic() + 300
            accepted = set()
            while accepted != placed:
                assert time.monotonic() < deadline, f'{len(placed - accepted)} orders not accepted'
                notice = rtn.get(timeout=max(0.1, deadline - time.monotonic()))
                for oid, rec in (notice.get('order') or {}).items():
                    if oid in placed and rec.get('OrderStatus') == '3':
                        accepted.add(oid)
            drain()

        def round_of(load):
            figures = {k: [] for k in KINDS}
            direct(False, [], args.block)  # warm-up
            done = 0
            while done < args.n:
                k = min(args.block, args.n - done)
                direct(False, figures['direct_busy'], k, figures['direct_busy_cpu'])
                direct(True, figures['direct_idle'], k, figures['direct_idle_cpu'])
                put(False, figures['put_busy'], k)
                put(True, figures['put_idle'], k)
                hop(figures['parked_hop'], k)
                drain()
                done += k
            print(f'working_orders={load} ' + ' '.join(show(k, v) for k, v in figures.items()))
            ratio = pct(figures['direct_idle'], 0.5) / pct(figures['direct_busy'], 0.5)
            print(f'working_orders={load} direct insert_order after a pause / back to back (p50): {ratio:.2f}x'
                  ' (goal: at most 2x)')

        print(f'load average at start: {os.getloadavg()[0]:.1f}')
        round_of(0)
        t0 = time.monotonic()
        rest(args.working)
        print(f'{args.working} working orders placed and accepted in {time.monotonic() - t0:.1f} s')
        round_of(args.working)
        print(f'load average at end: {os.getloadavg()[0]:.1f}')
    finally:
        chan.put(None)
        hop_thread.join()
        trader.close()
        front.stop()


if __name__ == '__main__':
    main()
