"""The cost of turning one core record into a Python dict at the boundary: a quote notice of 48
members (texts, floats, ints; its ids interned as the market-data gateway makes them), and the
same with a date-time member added (the back-test quote's), each built N times from one value.

Yardsticks of the same run: the same dict built in plain Python from a tuple of its values, by
dict(zip(keys, values)) and by a dict display over the tuple (the fastest pure-Python form).

Prints ns per dict and dicts/s for each, min of R rounds. Then the quote notice as a strategy
takes it ({'quote': <48 members>, 'return': True}) off a ThreadChan filled by a C++ thread, one
Python consumer, beside queue.Queue handing the same ready-made dict from a Python thread.

Run against a staged build:  scripts/dev-env.sh <name> python3 bench/bench_convert_py.py
"""
import argparse
import datetime
import queue
import threading
import time

from stratafold.libs._fgvalues import build_repeatedly
from stratafold.libs._mirachannel import _produce
from stratafold.mirachannel import ThreadChan
from stratafold.mirastruct import Account

QUOTE = {
    'ActionDay': '20261213', 'AskPrice1': 5801.0, 'AskPrice2': 5802.0, 'AskPrice3': 5803.0, 'AskPrice4': 5804.0,
    'AskPrice5': 5805.0, 'AskVolume1': 33, 'AskVolume2': 25, 'AskVolume3': 45, 'AskVolume4': 45, 'AskVolume5': 46,
    'AveragePrice': 5800.0, 'BandingLowerPrice': 5452.0, 'BandingUpperPrice': 6148.0, 'BidPrice1': 5800.0,
    'BidPrice2': 5799.0, 'BidPrice3': 5798.0, 'BidPrice4': 5797.0, 'BidPrice5': 5796.0, 'BidVolume1': 44,
    'BidVolume2': 1, 'BidVolume3': 32, 'BidVolume4': 6, 'BidVolume5': 10, 'ClosePrice': 0.0, 'CurrDelta': 0.0,
    'ExchangeID': 'CZCE', 'ExchangeInstID': 'SR705', 'HighestPrice': 5800.0, 'InstrumentID': 'SR705',
    'LastPrice': 5800.0, 'LowerLimitPrice': 5452.0, 'LowestPrice': 5800.0, 'OpenInterest': 560000.0,
    'OpenPrice': 5800.0, 'PreClosePrice': 5795.0, 'PreDelta': 0.0, 'PreOpenInterest': 560000.0,
    'PreSettlementPrice': 5800.0, 'SettlementPrice': 0.0, 'TradingDay': '20261214', 'Turnover': 17794400.0,
    'UpdateMillisec': 0, 'UpdateTime': '09:00:00', 'UpperLimitPrice': 6148.0, 'Volume': 3068, 'price_decs': 1,
    'ins_class': 'FUTURE'}

QUOTE_DT = dict(QUOTE, datetime=datetime.datetime(2026, 12, 14, 9, 0, 0, 500000))

# The back-test account notice: a record of the record library's Account class.
ACCOUNT = Account(AccountID='100001', Balance=2006490.95, Available=1800000.5, TradingDay='20261214')


def timed(f, rounds):
    best = float('inf')
    for _ in range(rounds):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best


def yardsticks(record, n, rounds):
    keys, values = tuple(record), tuple(record.values())
    display = eval('lambda v: {' + ', '.join(f'{k!r}: v[{i}]' for i, k in enumerate(keys)) + '}')
    if type(record) is not dict:  # the record's class, as the strategy gets it
        cls, plain = type(record), display

        def display(v):
            r = cls.__new__(cls)
            dict.update(r, plain(v))
            return r

    def by_zip():
        for _ in range(n):
            dict(zip(keys, values))

    def by_display():
        for _ in range(n):
            display(values)

    assert display(values) == record
    return timed(by_zip, rounds), timed(by_display, rounds)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('-n', type=int, default=200000, help='dicts per round')
    ap.add_argument('-r', type=int, default=5, help='rounds')
    args = ap.parse_args()
    n = args.n
    cases = (('quote notice, 48 members', QUOTE), ('with a date-time, 49 members', QUOTE_DT),
             (f'Account record, {len(ACCOUNT)} members', ACCOUNT))
    for name, record in cases:
        built = build_repeatedly(record, 1, True)
        assert built == record and list(built) == list(record), 'the boundary changed the record'
        assert type(built) is type(record), 'the boundary changed the class'
        boundary = timed(lambda: build_repeatedly(record, n, True), args.r)
        zipped, display = yardsticks(record, n, args.r)
        print(f'{name}: boundary {boundary / n * 1e9:.0f} ns/dict ({n / boundary:.0f}/s); '
              f'yardstick dict(zip) {zipped / n * 1e9:.0f} ns ({n / zipped:.0f}/s), '
              f'dict display {display / n * 1e9:.0f} ns ({n / display:.0f}/s) '
              f'-> {display / boundary:.2f}x the display')
    notices(n, args.r)


def taken_from_thread_chan(item, n):
    chan = ThreadChan()
    t0 = time.perf_counter()
    producer = _produce(chan, n, item)
    get = chan.get
    for _ in range(n):
        get()
    dt = time.perf_counter() - t0
    producer.join()
    return n / dt


def taken_from_queue(item, n):
    q = queue.Queue()

    def produce():
        put = q.put
        for _ in range(n):
            put(item)

    t0 = time.perf_counter()
    producer = threading.Thread(target=produce)
    producer.start()
    get = q.get
    for _ in range(n):
        get()
    dt = time.perf_counter() - t0
    producer.join()
    return n / dt


def notices(n, rounds):
    notice = {'quote': QUOTE, 'return': True}
    chan = max(taken_from_thread_chan(notice, n) for _ in range(rounds))
    plain = max(taken_from_queue(notice, n) for _ in range(rounds))
    print(f'quote notice taken off a ThreadChan from a C++ thread: {chan:.0f}/s; '
          f'yardstick queue.Queue of the ready dict from a Python thread: {plain:.0f}/s -> {chan / plain:.2f}x')


if __name__ == '__main__':
    main()
