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

Prints rows/s of both and the ratio.

run_design(work, limit, every) is the same plain-Python rendering with everything the reference
workload's benchmark (bench/bench_backtest_replay_py.py) asks of the trader: the engine also marks
the row's position to market, sums the account and pushes deep copies of the position and account
notices to a second queue, which a second thread takes; the strategy sends one lot on every
`every`-th quote of an instrument to a dispatcher thread that fills it at once and answers."""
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


def run_design(work, limit, every):
    """The plain-Python rendering over the first `limit` rows (in time order) of a workload made by
    bench/backtest_workload.py; {'rows', 'seconds'}."""
    import heapq
    frames = work['data_dfs']
    heads = [f.head(limit).to_dicts() for f in frames]
    rows = list(heapq.merge(*heads, key=lambda r: r['datetime']))[:limit]
    infos = work['symbol_infos']
    owner_quotes, owner_rtn, engine_in, requests, answers = (queue.Queue() for _ in range(5))
    positions = {iid: {'pos_long': 0, 'pos_short': 0, 'open_price_long': float('nan'),
                       'position_profit_long': 0.0, 'float_profit_long': 0.0, 'margin': 0.0} for iid in infos}
    account = {'PreBalance': work['balance'], 'Balance': work['balance'], 'PositionProfit': 0.0,
               'CloseProfit': 0.0, 'Commission': 0.0, 'CurrMargin': 0.0, 'Available': work['balance']}
    lock = threading.Lock()

    def replay():
        for row in rows:
            while not owner_quotes.empty() or not engine_in.empty():
                time.sleep(0.00001)
            engine_in.put(copy.deepcopy(row))
        engine_in.put({'backtestfinished': 'backtestfinished'})

    def engine():
        cache = {}
        while True:
            row = engine_in.get()
            if 'backtestfinished' in row:
                owner_quotes.put(copy.deepcopy(dict(row, **{'return': True})))
                return
            iid = row['InstrumentID']
            vm = infos[iid]['VolumeMultiple']
            row['AveragePrice'] = row['Turnover'] / row['Volume'] / vm if row['Volume'] and row['Turnover'] else \
                float('nan')
            cache[iid] = copy.deepcopy(row)
            with lock:
                p = positions[iid]
                if p['pos_long']:
                    p['float_profit_long'] = (row['LastPrice'] - p['open_price_long']) * p['pos_long'] * vm
                    p['position_profit_long'] = p['float_profit_long']
                account['PositionProfit'] = sum(x['position_profit_long'] for x in positions.values())
                account['Balance'] = (account['PreBalance'] + account['PositionProfit'] + account['CloseProfit']
                                      - account['Commission'])
                owner_rtn.put(copy.deepcopy({'pos': {iid: p}, 'return': True}))
                owner_rtn.put(copy.deepcopy({'account': account, 'return': True}))
            owner_quotes.put(copy.deepcopy({'quote': row, 'return': True}))

    def dispatcher():
        while True:
            r = requests.get()
            if r == 'exception':
                return
            with lock:
                p = positions[r['InstrumentID']]
                if r['Offset'] == 'Open':
                    p['pos_long'] += r['Volume']
                    p['open_price_long'] = r['LimitPrice']
                else:
                    p['pos_long'] -= r['Volume']
                owner_rtn.put(copy.deepcopy({'pos': {r['InstrumentID']: p}, 'return': True}))
            answers.put(copy.deepcopy({r['ReqID']: {'order': r['InstrumentID']}, 'return': True}))

    def others():
        while owner_rtn.get() != 'exception':
            while not answers.empty():
                answers.get_nowait()

    threads = [threading.Thread(target=f) for f in (replay, engine, dispatcher, others)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    per = {}
    while True:
        n = owner_quotes.get()
        if 'backtestfinished' in n:
            break
        q = n['quote']
        k = per.get(q['InstrumentID'], 0) + 1
        per[q['InstrumentID']] = k
        if k % every == 0:
            buy = (k // every) % 2 == 1
            requests.put({'reqfuncname': 'insert_order', 'ReqID': k, 'InstrumentID': q['InstrumentID'],
                          'LimitPrice': q['AskPrice1'], 'Volume': 1, 'Offset': 'Open' if buy else 'Close',
                          '_signal_quote': q})
    seconds = time.perf_counter() - start
    requests.put('exception')
    owner_rtn.put('exception')
    for t in threads:
        t.join()
    return {'rows': len(rows), 'seconds': seconds}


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
