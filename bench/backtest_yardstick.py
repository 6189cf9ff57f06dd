"""The lock-step replay with a Python strategy taking each quote notice: TraderBackTestApi over a
data set of the simulated front's recorder, beside its yardstick measured in the same run.

Source: ``futgate-simfront --record`` of 20 instruments of the simulated world (the DCE spread
"SP m2705&m2709" and its legs among them), one trading day of STEPS quotes each (default 2,000,
argument 1), loaded with stratafold.backtest.load_backtest_data. Five instruments are held (one
lot each, opened before the replay runs on). The strategy thread takes every quote notice; a
second thread takes the other notices.

Yardstick: the Parts' lock-step design in plain Python on the same rows: a replay thread that
polls both queues with 10 us sleeps and puts a deep copy of each row, an engine thread that
deep-copies the row into its cache and puts a deep copy of the notice, and the same strategy
thread taking each notice.

Prints rows/s of both and the ratio."""
import copy
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

import futgate
from stratafold import mirachannel
from stratafold.backtest import BackTest, load_backtest_data

INSTRUMENTS = ['rb2705', 'au2706', 'sc2703', 'm2705', 'm2709', 'i2705', 'bb2705', 'SR705', 'TA705', 'TA709',
               'IF2701', 'TS2703', 'si2705', 'lc2705', 'm2705-C-2900', 'm2705-C-3000', 'm2705-P-2900',
               'm2709-C-3000', 'm2709-C-3100', 'SP m2705&m2709']
HELD = ['rb2705', 'au2706', 'm2705', 'IF2701', 'SP m2705&m2709']
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def record(folder, steps):
    subprocess.run(['futgate-simfront', '--data', os.path.join(REPO, 'data', 'simworld.json'), '--record', folder,
                    '--days', '1', '--steps', str(steps), '--instruments', ','.join(INSTRUMENTS)],
                   check=True, capture_output=True)
    return load_backtest_data(folder)


def strategy(take, end):
    """Takes every quote notice until the end notice; the number taken."""
    n = 0
    while True:
        item = take()
        if end(item):
            return n
        n += 1


def run_futgate(data, folder):
    bt = BackTest(**data, result_file=folder)
    times = [f['datetime'] for f in data['data_dfs']]
    bt.start_datetime = min(t.min() for t in times)
    bt.end_datetime = max(t.max() for t in times)
    notify = {k: mirachannel.ThreadChan() for k in ('ans_queue', 'rtn_queue', 'quote_queue')}
    req, quotes_in = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    rows = sum(f.height for f in data['data_dfs'])
    trader = futgate.TraderBackTestApi('', '', '', bt, Reqqueue=req, Notify=notify, quote_queue=quotes_in,
                                       flowfile=folder)
    # The replay waits for the first quote notice to be taken: the positions are opened meanwhile.
    first = notify['quote_queue'].get(timeout=30)
    for id in HELD:
        q = trader.get_quote({'InstrumentID': id})
        q.setdefault('ctp_datetime', first['quote']['datetime'])
        trader.insert_order({'InstrumentID': id, 'ExchangeID': data['symbol_infos'][id]['ExchangeID'],
                             'LimitPrice': 1000.0, 'Volume': 1, 'Direction': 'Buy', 'Offset': 'Open',
                             '_signal_quote': dict(q, TradingDay=first['quote']['TradingDay'])})
    drain = threading.Thread(target=lambda: strategy(notify['rtn_queue'].get, lambda x: x == 'exception'))
    drain.start()
    quote = notify['quote_queue']
    start = time.perf_counter()
    taken = 1 + strategy(quote.get, lambda x: 'backtestfinished' in x)
    seconds = time.perf_counter() - start
    notify['rtn_queue'].put('exception')
    drain.join()
    trader.close()
    return rows, taken, seconds


def run_yardstick(data):
    rows = [r for f in data['data_dfs'] for r in f.to_dicts()]
    rows.sort(key=lambda r: r['datetime'])
    owner, engine_in = queue.Queue(), queue.Queue()

    def replay():
        for row in rows:
            while not owner.empty() or not engine_in.empty():
                time.sleep(0.00001)
            engine_in.put(copy.deepcopy(row))
        engine_in.put({'backtestfinished': 'backtestfinished'})

    def engine():
        cache = {}
        while True:
            row = engine_in.get()
            if 'backtestfinished' in row:
                owner.put(copy.deepcopy(dict(row, **{'return': True})))
                return
            cache[row['InstrumentID']] = copy.deepcopy(row)
            owner.put(copy.deepcopy({'quote': row, 'return': True}))

    threads = [threading.Thread(target=replay), threading.Thread(target=engine)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    taken = strategy(owner.get, lambda x: 'backtestfinished' in x)
    seconds = time.perf_counter() - start
    for t in threads:
        t.join()
    return len(rows), taken, seconds


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    with tempfile.TemporaryDirectory() as folder:
        data = record(os.path.join(folder, 'data'), steps)
        rows, taken, seconds = run_futgate(data, folder)
        y_rows, y_taken, y_seconds = run_yardstick(data)
    ours, theirs = rows / seconds, y_rows / y_seconds
    print('replay, Python strategy taking each quote notice: %.0f rows/s (%d rows, %d notices, %.2f s)'
          % (ours, rows, taken, seconds))
    print('yardstick (10 us polls, deep copies, same strategy): %.0f rows/s (%d rows, %.2f s) -> %.1fx'
          % (theirs, y_rows, y_seconds, ours / theirs))


if __name__ == '__main__':
    main()
