#!/usr/bin/env python3
"""Available after every opening fill of seeded random back-tests: a future (rb2705, 10 a lot,
margin 0.1 of the price, fee 2 a lot), a call and a put on it (c2900 and p2900, 10 a lot, fee 1 a
lot, a sold lot's margin the larger of premium + 2,000 and 1,000) over frames of their own (a
random walk of LastPrice, 40 steps, one source per instrument), at a small capital so that the
funds check binds often. On a random share of its quote notices the strategy opens (buys or
sells) or closes one or two lots of the row's instrument at its LastPrice, a tick above or a tick
below, by direct calls or on Reqqueue.

An open is checked against the Available the account shows, so no opening fill leaves Available
below 0, but for the one documented gap: a future bought above (sold below) LastPrice is valued at
once at LastPrice, and Available falls by that difference times the lots (an option's hold follows
its worth, which leaves no such gap). Each opening fill's Available is read from the account
notice the fill pushed.

    backtest_available_after_fills.py runs [N] [ROAD]   seeds 1..N (default 124) on ROAD (call,
                                                        reqqueue or both, the default), four side
                                                        by side; prints the counts, exits 1 on an
                                                        opening fill below the gap's bound
    backtest_available_after_fills.py child SEED FOLDER ROAD
                                                        one run; prints RESULT and a JSON object:
                                                        orders, fills, opens, refusals and the
                                                        opening fills below the bound
"""
import datetime as dt
import json
import os
import random
import subprocess
import sys
import tempfile

VM = 10
TICK = {'rb2705': 1.0, 'c2900': 0.5, 'p2900': 0.5}


def infos():
    option = {'ExchangeID': 'DCE', 'ProductClass': '2', 'VolumeMultiple': VM, 'PriceTick': 0.5,
              'StrikePrice': 2900.0, 'OpenRatioByMoney': 0.0, 'OpenRatioByVolume': 1.0, 'FixedMargin': 2000.0,
              'MiniMargin': 1000.0, 'Royalty': 0.0, 'ExchFixedMargin': 0.0, 'ExchMiniMargin': 0.0,
              'CloseRatioByMoney': 0.0, 'CloseRatioByVolume': 1.0, 'CloseTodayRatioByMoney': 0.0,
              'CloseTodayRatioByVolume': 1.0, 'StrikeRatioByMoney': 0.0, 'StrikeRatioByVolume': 1.0}
    return {'rb2705': {'ExchangeID': 'SHFE', 'ProductClass': '1', 'OptionsType': '', 'VolumeMultiple': VM,
                       'PriceTick': 1.0, 'StrikePrice': 0.0, 'OpenRatioByMoney': 0.1, 'OpenRatioByVolume': 2.0},
            'c2900': dict(option, OptionsType='1'), 'p2900': dict(option, OptionsType='2')}


def frames(rng):
    import polars as pl
    start = dt.datetime(2026, 12, 14, 9, 0, 0)
    out = []
    for iid, first, step in (('rb2705', 3000.0, 10.0), ('c2900', 80.0, 4.0), ('p2900', 60.0, 4.0)):
        prices, p = [], first
        for _ in range(40):
            p = max(TICK[iid], p + step * rng.choice([-2, -1, 0, 1, 2]))
            prices.append(p)
        out.append(pl.DataFrame({'InstrumentID': [iid] * 40, 'TradingDay': ['20261214'] * 40,
                                 'datetime': [start + dt.timedelta(seconds=n) for n in range(40)],
                                 'LastPrice': prices}))
    return out


def child(seed, folder, road):
    import futgate
    from stratafold import mirachannel
    from stratafold.backtest import BackTest

    rng = random.Random(int(seed))
    capital = rng.choice([6000, 9000, 15000, 30000])
    notify = {name: mirachannel.ThreadChan() for name in ('ans_queue', 'rtn_queue', 'quote_queue')}
    req = mirachannel.ThreadChan()
    trader = futgate.TraderBackTestApi('', '', '', BackTest(symbol_infos=infos(), balance=capital,
                                                            data_dfs=frames(rng), result_file=folder),
                                       Reqqueue=req, Notify=notify, quote_queue=mirachannel.ThreadChan(),
                                       flowfile=folder)
    latest, held, sent = {}, {}, 0
    counts = {'orders': 0, 'fills': 0, 'opens': 0, 'refused': 0, 'funds_refused': 0}
    below = []

    def take_rtn():
        while not notify['rtn_queue'].empty():
            n = notify['rtn_queue'].get_nowait()
            latest.update(n)
            held.update(n.get('pos', {}))

    def send(order):
        nonlocal sent
        if road == 'call':
            return trader.insert_order(order)
        sent += 1
        req.put(dict(order, reqfuncname='insert_order', ReqID=sent))
        while sent not in (answer := notify['ans_queue'].get(timeout=60)):
            pass
        return answer[sent]

    assert notify['ans_queue'].get(timeout=60) is True
    while 'backtestfinished' not in (notice := notify['quote_queue'].get(timeout=60)):
        take_rtn()
        q = notice['quote']
        iid = q['InstrumentID']
        if rng.random() > 0.5:
            continue
        last = q['LastPrice']
        price = last + TICK[iid] * rng.choice([-1, 0, 0, 1])
        if price <= 0:
            continue
        pos = held.get(iid, {})
        longs, shorts = pos.get('pos_long', 0), pos.get('pos_short', 0)
        action = rng.choice(['buy', 'sell', 'buy', 'sell', 'close'])
        volume = rng.choice([1, 1, 2])
        if action == 'close':
            if not (longs or shorts):
                continue
            direction = 'Sell' if longs else 'Buy'
            offset, volume = 'Close', min(volume, longs or shorts)
        else:
            direction, offset = ('Buy' if action == 'buy' else 'Sell'), 'Open'
        order = {'InstrumentID': iid, 'ExchangeID': infos()[iid]['ExchangeID'], 'LimitPrice': price,
                 'Volume': volume, 'Direction': direction, 'Offset': offset, 'HedgeFlag': '1',
                 'avoid_self_trade': False, 'advanced': None, 'OrderMemo': '', '_signal_quote': q}
        counts['orders'] += 1
        answer = send(order)
        take_rtn()
        if not isinstance(answer, dict):
            counts['refused'] += 1
            counts['funds_refused'] += '可用资金不足' in answer
            continue
        counts['fills'] += 1
        if offset != 'Open':
            continue
        counts['opens'] += 1
        # The documented gap: a future valued at once at LastPrice, away from its fill price.
        adverse = (price - last) if direction == 'Buy' else (last - price)
        gap = max(adverse, 0.0) * VM * volume if iid == 'rb2705' else 0.0
        available = latest['account']['Available']
        if available < -gap - 1e-6:
            below.append([iid, direction, price, last, volume, available, gap])
    trader.close()
    print('RESULT ' + json.dumps(dict(counts, below=below)), flush=True)


def run_children(seeds, roads, base):
    """Runs a child per seed and road, four side by side; {(seed, road): result}."""
    todo = [(seed, road) for road in roads for seed in seeds]
    out = {}
    while todo:
        batch, todo = todo[:4], todo[4:]
        children = []
        for seed, road in batch:
            folder = os.path.join(base, '%s-%d' % (road, seed))
            os.makedirs(folder)
            children.append(((seed, road), subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), 'child', str(seed), folder, road],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)))
        for key, proc in children:
            stdout, stderr = proc.communicate(timeout=300)
            if proc.returncode != 0:
                raise SystemExit('seed %d on %s failed:\n%s%s' % (*key, stdout[-2000:], stderr))
            out[key] = json.loads(stdout.split('RESULT ', 1)[1].splitlines()[0])
    return out


def main(argv):
    if argv[:1] == ['child']:
        child(*argv[1:4])
        return 0
    n = int(argv[1]) if len(argv) > 1 else 124
    roads = ['call', 'reqqueue'] if len(argv) < 3 or argv[2] == 'both' else [argv[2]]
    with tempfile.TemporaryDirectory() as base:
        seen = run_children(range(1, n + 1), roads, base)
    total = {k: sum(r[k] for r in seen.values()) for k in ('orders', 'fills', 'opens', 'refused', 'funds_refused')}
    below = [(key, b) for key, r in seen.items() for b in r['below']]
    print('%d runs: %d orders, %d fills (%d opens), %d refused (%d for funds); %d opening fills left Available '
          'below 0 beyond the gap of a future valued at LastPrice' % (len(seen), total['orders'], total['fills'],
                                                                     total['opens'], total['refused'],
                                                                     total['funds_refused'], len(below)))
    for key, b in below[:10]:
        print('  seed %d %s:' % key, b)
    return 1 if below else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
