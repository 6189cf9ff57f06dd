"""The lock-step replay with a Python strategy taking each quote notice: TraderBackTestApi over a
data set of the simulated front's recorder, beside its yardstick measured in the same run.

Source: ``futgate-simfront --record`` of 20 instruments of the simulated world (the DCE spread
"SP m2705&m2709" and its legs among them), one trading day of STEPS quotes each (default 2,000,
argument 1), loaded with stratafold.backtest.load_backtest_data. Five instruments (HELD) are held,
one lot each, bought on the instrument's own first quote notice at its ask (its last price when
the ask lies outside the day's limits); the spread once both its legs have been quoted too, since
it is costed by its legs. The run fails (exit status 1) unless every one of those orders is filled
and get_position shows the five lots at the end. The strategy thread takes every quote notice; a
second thread takes the other notices.

Yardstick: the same lock-step design in plain Python on the same rows: a replay thread that
polls both queues with 10 us sleeps and puts a deep copy of each row, an engine thread that
deep-copies the row into its cache, marks the held lots the row prices (the row's instrument, or a
spread of which it is a leg) to market, puts deep copies of their position notices and of the
account's on a second queue (which a second thread takes) and a deep copy of the quote notice on
the strategy's, and the same strategy thread taking each notice and buying the same five lots,
each booked at once with a deep copy of the order as its answer.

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
    # The recorder as `python -m stratafold.simfront` (futgate-simfront's own command): the
    # interpreter running this finds it, with or without the package's scripts on PATH.
    subprocess.run([sys.executable, '-m', 'stratafold.simfront', '--data', os.path.join(REPO, 'data', 'simworld.json'),
                    '--record', folder, '--days', '1', '--steps', str(steps), '--instruments', ','.join(INSTRUMENTS)],
                   check=True, capture_output=True)
    return load_backtest_data(folder)


def legs_of(iid):
    """A spread's legs ('SP m2705&m2709' -> ['m2705', 'm2709']); [] for a plain instrument."""
    return iid.partition(' ')[2].split('&') if ' ' in iid else []


def open_price(q):
    """A buy's price the quote allows: its ask within the day's limits, else its last price."""
    ask = q['AskPrice1']
    return ask if q['LowerLimitPrice'] <= ask <= q['UpperLimitPrice'] else q['LastPrice']


class Holding:
    """The strategy's part in holding HELD: on each quote notice, buys one lot of a held instrument
    on its own first notice (a spread's once both its legs have been quoted) through send(order),
    which returns the order's answer. `waiting` holds the instruments not bought yet."""

    def __init__(self, send):
        self.send = send
        self.waiting = set(HELD)
        self.quoted = set()
        self.answers = {}

    def on_quote(self, q):
        if not self.waiting:
            return
        iid = q['InstrumentID']
        self.quoted.add(iid)
        if iid in self.waiting and all(leg in self.quoted for leg in legs_of(iid)):
            self.waiting.discard(iid)
            self.answers[iid] = self.send({'InstrumentID': iid, 'ExchangeID': q['ExchangeID'],
                                           'LimitPrice': open_price(q), 'Volume': 1, 'Direction': 'Buy',
                                           'Offset': 'Open', 'HedgeFlag': '1', '_signal_quote': q})


def strategy(take, end, on_quote=None):
    """Takes every quote notice until the end notice, handing each quote to on_quote; the number
    taken."""
    n = 0
    while True:
        item = take()
        if end(item):
            return n
        n += 1
        if on_quote is not None:
            on_quote(item['quote'])


def run_futgate(data, folder):
    bt = BackTest(**data, result_file=folder)
    times = [f['datetime'] for f in data['data_dfs']]
    bt.start_datetime = min(t.min() for t in times)
    bt.end_datetime = max(t.max() for t in times)
    notify = {k: mirachannel.ThreadChan() for k in ('ans_queue', 'rtn_queue', 'quote_queue')}
    req, quotes_in = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    rows = sum(f.height for f in data['data_dfs'])
    drain = threading.Thread(target=lambda: strategy(notify['rtn_queue'].get, lambda x: x == 'exception'))
    drain.start()
    trader = futgate.TraderBackTestApi('', '', '', bt, Reqqueue=req, Notify=notify, quote_queue=quotes_in,
                                       flowfile=folder)
    holding = Holding(trader.insert_order)
    start = time.perf_counter()
    taken = strategy(notify['quote_queue'].get, lambda x: 'backtestfinished' in x, holding.on_quote)
    seconds = time.perf_counter() - start
    lots = {iid: trader.get_position(iid)['pos_long'] for iid in HELD}
    notify['rtn_queue'].put('exception')
    drain.join()
    trader.close()
    return rows, taken, seconds, holding, lots


def run_yardstick(data):
    rows = [r for f in data['data_dfs'] for r in f.to_dicts()]
    rows.sort(key=lambda r: r['datetime'])
    infos = data['symbol_infos']
    owner, owner_rtn, engine_in = queue.Queue(), queue.Queue(), queue.Queue()
    held, lock = {}, threading.Lock()
    account = {'Balance': 0.0, 'PositionProfit': 0.0}

    def book(order):
        with lock:
            held[order['InstrumentID']] = {'pos_long': order['Volume'], 'open_price_long': order['LimitPrice'],
                                           'float_profit_long': 0.0}
            owner_rtn.put(copy.deepcopy({'pos': {order['InstrumentID']: held[order['InstrumentID']]},
                                         'return': True}))
        return copy.deepcopy({order['InstrumentID']: order})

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
            iid = row['InstrumentID']
            cache[iid] = copy.deepcopy(row)
            with lock:
                marked = False
                for hid, p in held.items():
                    legs = legs_of(hid)
                    if hid != iid and iid not in legs:
                        continue
                    if legs and all(leg in cache for leg in legs):
                        price = cache[legs[0]]['LastPrice'] - cache[legs[1]]['LastPrice']
                    else:
                        price = cache[hid]['LastPrice']
                    p['float_profit_long'] = (price - p['open_price_long']) * p['pos_long'] * \
                        infos[hid]['VolumeMultiple']
                    owner_rtn.put(copy.deepcopy({'pos': {hid: p}, 'return': True}))
                    marked = True
                if marked:
                    account['PositionProfit'] = sum(p['float_profit_long'] for p in held.values())
                    account['Balance'] = data['balance'] + account['PositionProfit']
                    owner_rtn.put(copy.deepcopy({'account': account, 'return': True}))
            owner.put(copy.deepcopy({'quote': row, 'return': True}))

    holding = Holding(book)
    threads = [threading.Thread(target=f) for f in (replay, engine)]
    others = threading.Thread(target=lambda: strategy(owner_rtn.get, lambda x: x == 'exception'))
    start = time.perf_counter()
    for t in threads + [others]:
        t.start()
    taken = strategy(owner.get, lambda x: 'backtestfinished' in x, holding.on_quote)
    seconds = time.perf_counter() - start
    owner_rtn.put('exception')
    for t in threads + [others]:
        t.join()
    return len(rows), taken, seconds, holding, {iid: held.get(iid, {}).get('pos_long', 0) for iid in HELD}


def shortfall(holding, lots):
    """What keeps a run from holding one lot of each of HELD: the instruments never bought, each
    order not filled (its answer a text, shown without the order's own fields), each lot count
    other than 1; [] for none."""
    out = ['%s: never quoted, not bought' % iid for iid in sorted(holding.waiting)]
    out += ['%s: refused: %s' % (iid, str(a).split(',报单参数:')[0]) for iid, a in holding.answers.items()
            if not isinstance(a, dict)]
    out += ['%s: %s lots held, not 1' % (iid, n) for iid, n in lots.items() if n != 1]
    return out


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
        rows, taken, seconds, holding, lots = run_futgate(data, folder)
        y_rows, y_taken, y_seconds, y_holding, y_lots = run_yardstick(data)
    for name, missing in (('futgate', shortfall(holding, lots)), ('yardstick', shortfall(y_holding, y_lots))):
        if missing:
            print('%s does not hold one lot of each of %s: %s' % (name, ', '.join(HELD), '; '.join(missing)))
            sys.exit(1)
    ours, theirs = rows / seconds, y_rows / y_seconds
    print('replay, Python strategy taking each quote notice and holding one lot of each of %d instruments: '
          '%.0f rows/s (%d rows, %d notices, %.2f s)' % (len(HELD), ours, rows, taken, seconds))
    print('yardstick (10 us polls, deep copies, same strategy and lots): %.0f rows/s (%d rows, %.2f s) -> %.1fx'
          % (theirs, y_rows, y_seconds, ours / theirs))


if __name__ == '__main__':
    main()
