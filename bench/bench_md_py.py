"""Market data read by a Python consumer: depth records through the market-data gateway's callback
(called from a native thread, as the market-data API's thread would) for 1,000 instruments in
turn, every record changed, to a Python thread that takes each quote dict off the gateway's
quote_queue and reads its last price.

Prints ticks/s from the first callback to the last quote taken, for the gateway's quote_queue a
mirachannel ThreadChan (unbounded and bounded), and, as yardsticks in the same run, a queue.Queue
in the same place (the gateway puts into it through the GIL) and plain Python handing prebuilt
dicts of the same shape from one thread to another through a queue.Queue. Best of --repeat runs.

Run against a staged build:  scripts/dev-env.sh <name> python3 bench/bench_md_py.py
"""
import argparse
import json
import os
import queue
import tempfile
import threading
import time

import futgate
from stratafold import mirachannel
from stratafold import simfront as sim


def depth(iid, last):
    d = {'InstrumentID': iid, 'ExchangeID': 'SHFE', 'TradingDay': '20240305', 'UpdateTime': '09:30:00',
         'LastPrice': last, 'PreSettlementPrice': last, 'UpperLimitPrice': last * 1.1,
         'LowerLimitPrice': last * 0.9, 'Volume': 100, 'Turnover': 100 * last * 10}
    for n in range(1, 6):
        d[f'BidPrice{n}'] = last - n
        d[f'AskPrice{n}'] = last + n
        d[f'BidVolume{n}'] = d[f'AskVolume{n}'] = 5
    return d


# The gateway's quote_queue: unbounded, and bounded below the number of instruments (the callback
# thread then waits for the consumer, so an instrument's last notice has been let go when its next
# tick comes and its dict is refilled in place; unbounded, the callbacks run far ahead of a Python
# consumer and every tick builds a new dict).
CHANNELS = (('ThreadChan', mirachannel.ThreadChan),
            ('ThreadChan(maxsize=500)', lambda: mirachannel.ThreadChan(500)),
            ('queue.Queue', queue.Queue),
            ('queue.Queue(maxsize=500)', lambda: queue.Queue(500)))


def read_through_gateway(md, chan, records, n):
    """Ticks/s: n callbacks on a native thread, each quote taken by this thread."""
    get = chan.get
    t0 = time.perf_counter()
    replay = md._core._replay_depth(records, n)
    total = 0.0
    for _ in range(n):
        total += get()['LastPrice']
    seconds = time.perf_counter() - t0
    replay.join()
    return n / seconds


def python_to_python(records, n):
    """Ticks/s: plain Python, one thread putting prebuilt dicts, this one taking them."""
    q = queue.Queue()
    dicts = [dict(r) for r in records]

    def produce():
        put = q.put
        m = len(dicts)
        for k in range(n):
            put(dicts[k % m])

    get = q.get
    t0 = time.perf_counter()
    t = threading.Thread(target=produce)
    t.start()
    total = 0.0
    for _ in range(n):
        total += get()['LastPrice']
    seconds = time.perf_counter() - t0
    t.join()
    return n / seconds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('-n', type=int, default=200000, help='ticks per run')
    ap.add_argument('--instruments', type=int, default=1000)
    ap.add_argument('--repeat', type=int, default=3)
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix='fgmdpy')
    with open(sim.default_data_file(), encoding='utf-8') as f:
        w = json.load(f)
    user = w['investor']['users'][0]
    front = sim.SimFront(sim.default_data_file(), tick_ms=0)
    front.start()
    records = [depth(f'bench{10000 + k}', 1000.0 + k % 500) for k in range(args.instruments)]
    rates = {}
    try:
        for label, make in CHANNELS:
            chan, ans = make(), mirachannel.ThreadChan()
            md = futgate.MdApi(w['front']['BrokerID'], user['UserID'], user['Password'],
                               AppID=w['front']['AppID'], AuthCode=w['front']['AuthCode'],
                               MdFrontAddr=front.md_address, quote_queue=chan,
                               Notify={'ans_queue': ans}, flowfile=os.path.join(tmp, label))
            try:
                assert ans.get(timeout=60) is True, 'market-data gateway not ready'
                best = 0.0
                for _ in range(args.repeat):
                    best = max(best, read_through_gateway(md, chan, records, args.n))
                rates[label] = best
            finally:
                md.close()
    finally:
        front.stop()
    rates['plain Python'] = max(python_to_python(records, args.n) for _ in range(args.repeat))
    print(f'{args.instruments} instruments, {args.n} ticks per run, best of {args.repeat}')
    for label, _ in CHANNELS:
        print(f'market data read by Python, quote_queue {label:26s} {rates[label]:10.0f} ticks/s')
    print(f"yardstick, plain Python dicts through queue.Queue:          {rates['plain Python']:10.0f} ticks/s")
    for ours, theirs in (('ThreadChan', 'queue.Queue'), ('ThreadChan(maxsize=500)', 'queue.Queue(maxsize=500)')):
        print(f'{ours}: {rates[ours] / rates[theirs]:.2f}x {theirs} in the gateway, '
              f"{rates[ours] / rates['plain Python']:.2f}x plain Python")


if __name__ == '__main__':
    main()
