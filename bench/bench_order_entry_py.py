"""An order from Python after a quiet moment, beside the same order back to back: a live trader
logged in to the simulated front on 127.0.0.1 (the shipped world; rb2705 held, so its quote and
rates are cached and every entry check runs without a query), limits no run reaches.

Figures, each p50 / p99 in microseconds, all from the same run and the same trader:
  direct_idle      trader.insert_order(order) called after a pause of 300 us, call to return (the
                   native send, the placeholder booked and the reply taken are all inside it)
  direct_busy      the same calls back to back: the yardstick the idle figure is held to (at most
                   2x)
  put_idle         the order put on the trader's Reqqueue (a mirachannel ThreadChan) after the
                   same pause, put to its answer taken off Notify['ans_queue']
  put_busy         the same puts back to back
  parked_hop       the yardstick of the machine: one item put on a ThreadChan after the same pause,
                   put to the return of the get of a Python thread parked on it
  lookup_busy / lookup_idle   a second yardstick: trader.get_frozen_pos('rb2705'), a call that
                   crosses the same binding and takes data_lock but does next to nothing, back
                   to back and after the same pause (what any call pays after a pause here)

Each order is cancelled (untimed) before the next, so the working orders and the funds they hold
stay the same through the run. The order notices stay in Notify['rtn_queue'] untaken: a Python
thread taking them would hold the GIL the timed calls need back, which is the strategy's own
cost, not the road's.

Run against a staged build:  scripts/dev-env.sh <name> python3 bench/bench_order_entry_py.py
"""
import argparse
import json
import os
import tempfile
import threading
import time

import futgate
from stratafold import mirachannel
from stratafold import simfront as sim

PASSWORD = 'sim-100001-pass'
FAST = {'Session': 1000000, 'ReqQry': 1000000, 'OrderInsert': 1000000, 'OrderAction': 1000000,
        'order_exe': 1000000, 'ex_order_exe': 1000000}
PAUSE = 0.0003


def order(req_id=None):
    # Below the market: the order rests, no fill.
    o = {'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'LimitPrice': 3250.0, 'Volume': 1,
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
    ap.add_argument('-n', type=int, default=1000, help='orders per figure')
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix='fgorderpy')
    with open(sim.default_data_file(), encoding='utf-8') as f:
        w = json.load(f)
    w['front'].update({'QryFreq': 1000, 'FTDPkgFreq': 1000})
    w['account']['PreBalance'] = 1e12  # funds for every order of the run
    world = os.path.join(tmp, 'world.json')
    with open(world, 'w', encoding='utf-8') as f:
        json.dump(w, f, ensure_ascii=False)
    front = sim.SimFront(world, tick_ms=0)
    front.start()
    req, ans, rtn = mirachannel.ThreadChan(), mirachannel.ThreadChan(), mirachannel.ThreadChan()
    trader = futgate.TraderApi('9999', '100001', PASSWORD, AppID='simfront_client_1.0',
                               AuthCode='SF0000000000SIM1', TradeFrontAddr=front.trade_address,
                               _FTDmaxsize=dict(FAST), Reqqueue=req,
                               Notify={'ans_queue': ans, 'rtn_queue': rtn}, flowfile=os.path.join(tmp, 'trader'))
    try:
        assert ans.get(timeout=180) is True, 'trader not ready'
        clock = time.perf_counter_ns

        def cancel(result):
            (oid,) = result.keys()
            trader.cancel_order({'order_id': oid, 'OrderMemo': ''})

        def direct(pause, into):
            for _ in range(args.n):
                if pause:
                    time.sleep(PAUSE)
                o = order()
                t0 = clock()
                got = trader.insert_order(o)
                into.append(clock() - t0)
                assert isinstance(got, dict), got
                cancel(got)

        next_id = [0]

        def put(pause, into):
            for _ in range(args.n):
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

        figures = {k: [] for k in ('direct_busy', 'direct_idle', 'put_busy', 'put_idle', 'parked_hop',
                                   'lookup_busy', 'lookup_idle')}
        direct(False, [])  # warm-up
        direct(False, figures['direct_busy'])
        direct(True, figures['direct_idle'])
        put(False, figures['put_busy'])
        put(True, figures['put_idle'])

        for pause, into in ((False, figures['lookup_busy']), (True, figures['lookup_idle'])):
            for _ in range(args.n):
                if pause:
                    time.sleep(PAUSE)
                t0 = clock()
                trader.get_frozen_pos('rb2705')
                into.append(clock() - t0)

        chan, back = mirachannel.ThreadChan(), mirachannel.ThreadChan()

        def consumer():
            while True:
                item = chan.get()
                back.put(clock())
                if item is None:
                    return
        c = threading.Thread(target=consumer)
        c.start()
        for _ in range(args.n):
            time.sleep(PAUSE)
            t0 = clock()
            chan.put(order())
            figures['parked_hop'].append(back.get() - t0)
        chan.put(None)
        c.join()

        print(' '.join(show(k, v) for k, v in figures.items()))
        ratio = pct(figures['direct_idle'], 0.5) / pct(figures['direct_busy'], 0.5)
        print(f'direct insert_order after a pause / back to back (p50): {ratio:.2f}x (goal: at most 2x)')
    finally:
        trader.close()
        front.stop()


if __name__ == '__main__':
    main()
