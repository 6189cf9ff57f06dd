"""The quote road with a Python consumer: depth records from the market-data gateway's callback
(called from a native thread, as the market-data API's thread would) through the trader's quote
engine to the quote notices, taken off Notify['quote_queue'] by a Python thread.

World: the simulated front's generated world of 2,000 instruments and 500 held positions (plain,
options, combinations through their legs' lots and rows); every quote changed. Position and
account notices (Notify['rtn_queue']) and the market-data copies are drained by Python threads
too, as a strategy would.

Prints quotes/s from the first callback to the last quote notice taken (its time seen by a watcher
thread, to a millisecond or two), then the yardstick of the same run
(bench/quote_engine_yardstick.py: the engine's steps in plain Python, same world shape).

Run against a staged build:  scripts/dev-env.sh <name> python3 bench/bench_quote_road_py.py
"""
import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

import futgate
from stratafold import mirachannel

import rich_front

PASSWORD = 'sim-100001-pass'
FAST = {'Session': 500, 'ReqQry': 500, 'OrderInsert': 6, 'OrderAction': 6, 'order_exe': 10,
        'ex_order_exe': 10}
HERE = os.path.dirname(os.path.abspath(__file__))


def depth(iid, exch, last):
    d = {'InstrumentID': iid, 'ExchangeID': exch, 'TradingDay': '20240305', 'UpdateTime': '09:30:00',
         'LastPrice': last, 'PreSettlementPrice': last, 'UpperLimitPrice': last * 1.1,
         'LowerLimitPrice': last * 0.9, 'Volume': 100, 'Turnover': 100 * last * 10}
    for n in range(1, 6):
        d[f'BidPrice{n}'] = last - n
        d[f'AskPrice{n}'] = last + n
        d[f'BidVolume{n}'] = d[f'AskVolume{n}'] = 5
    return d


class Drain(threading.Thread):
    """Takes items off a channel until the stop token, counting them. It reads no clock per item:
    that would be the benchmark's work, done under the GIL the other consumers wait for."""

    def __init__(self, chan):
        super().__init__(daemon=True)
        self.chan, self.count = chan, 0

    def run(self):
        get = self.chan.get
        while True:
            item = get()
            if item == 'stop':
                return
            self.count += 1


class LastChange(threading.Thread):
    """Looks at a drain's count every millisecond and keeps the time it last saw it move: the
    time of the drain's last item, to a millisecond or two."""

    def __init__(self, drain):
        super().__init__(daemon=True)
        self.drain, self.at, self.done = drain, time.perf_counter(), threading.Event()

    def run(self):
        seen = self.drain.count
        while not self.done.is_set():
            now = self.drain.count
            if now != seen:
                seen, self.at = now, time.perf_counter()
            time.sleep(0.001)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('-n', type=int, default=300000, help='quotes to push')
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix='fgquoteroadpy')
    front = rich_front.front_on(tmp, {'QryFreq': 500, 'FTDPkgFreq': 500}, grow_instruments=2000, grow_held=500)
    ans, md_ans = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    quote_in = mirachannel.ThreadChan()
    notices, others, copies = mirachannel.ThreadChan(), mirachannel.ThreadChan(), mirachannel.ThreadChan()
    trader = futgate.TraderApi('9999', '100001', PASSWORD, AppID='simfront_client_1.0',
                               AuthCode='SF0000000000SIM1', TradeFrontAddr=front.trade_address,
                               _FTDmaxsize=dict(FAST), quote_queue=quote_in, MarketDataqueue=[copies],
                               Notify={'ans_queue': ans, 'rtn_queue': others, 'quote_queue': notices},
                               flowfile=os.path.join(tmp, 'trader'))
    md = None
    try:
        assert ans.get(timeout=180) is True, 'trader not ready'
        md = futgate.MdApi('9999', '100001', 'pw', AuthCode='0' * 16, MdFrontAddr=front.md_address,
                           quote_queue=quote_in, Notify={'ans_queue': md_ans}, flowfile=os.path.join(tmp, 'md'))
        assert md_ans.get(timeout=30) is True, 'market-data gateway not ready'
        instruments = trader._ProductPropertyDict
        held = set(trader._Position)
        records = [depth(i, r['ExchangeID'], 1000.0 + k % 500)
                   for k, (i, r) in enumerate(instruments.items()) if '&' not in i]
        # Settle: the login's own notices out of the way, every id cached once.
        drains = [Drain(notices), Drain(others), Drain(copies)]
        for d in drains:
            d.start()
        md._core._replay_depth(records, len(records)).join()
        deadline = time.monotonic() + 30
        while drains[0].count < len(records) and time.monotonic() < deadline:
            time.sleep(0.02)
        base, copies_base = drains[0].count, drains[2].count
        for r in records:  # the replay starts over from these: a new volume keeps them changed
            r['Volume'] += 1000

        last = LastChange(drains[0])
        last.start()
        t0 = time.perf_counter()
        replay = md._core._replay_depth(records, args.n)
        replay.join()
        fed_s = time.perf_counter() - t0
        # Every quote accepted (one market-data copy each), then the quote notices (leg quotes
        # bring their combinations' too) until the channel is quiet.
        deadline = time.monotonic() + 120
        while drains[2].count - copies_base < args.n and time.monotonic() < deadline:
            time.sleep(0.01)
        seen = -1
        while seen != drains[0].count:
            seen = drains[0].count
            time.sleep(0.2)
        accepted = drains[2].count - copies_base
        taken = drains[0].count - base
        last.done.set()
        last.join()
        seconds = last.at - t0
        for ch in (notices, others, copies):
            ch.put('stop')
        for d in drains:
            d.join(10)
        print(f'world: {len(records)} quoted instruments, {len(held)} held positions')
        print(f'quote road, Python consumer: quotes_per_s={accepted / seconds:.0f} '
              f'({accepted} of {args.n} quotes accepted, {taken} quote notices taken in {seconds:.2f} s; '
              f'callbacks done in {fed_s:.2f} s; {drains[1].count} position/account notices drained)')
    finally:
        if md is not None:
            md.close()
        trader.close()
        front.stop()
    out = subprocess.run([sys.executable, os.path.join(HERE, 'quote_engine_yardstick.py')],
                         capture_output=True, text=True, check=False)
    print('yardstick (pure Python, same world shape and quotes):')
    print(out.stdout.strip() or out.stderr.strip())


if __name__ == '__main__':
    main()
