#!/usr/bin/env python3
"""A spread's money in a back-test, as a strategy meets it: frames of its own (or the shipped
sample's spread alone) replayed through a TraderBackTestApi, a spread order put at a chosen quote
notice of the spread, every quote notice and account notice taken on the strategy's own thread.
Prints the trader's console text, then one line, RESULT and a JSON object of what it saw: the order's answer, the account after it and at the end, the
smallest CurrMargin and Balance any notice or result row showed, the end row and the summary.

    backtest_spread_money.py open  [--capital C] [--spread-rate R] [--direction Buy|Sell] [--volume N]
                                   [--legs M2705 M2709]
    backtest_spread_money.py alone [--volume N]
    backtest_spread_money.py late  [--volume N]

open:  the legs m2705 and m2709 (DCE, multiplier 10, margin ratio 0.09, 1.51 a lot) and the spread
       'SP m2705&m2709' (its own margin ratio R) over three instants on two trading days, the
       legs' frames before the spread's (the legs at 2950 and 3050 first, or --legs); the order at
       the spread's first notice, at its price.
alone: the sample's spread frame alone, its four required columns; the order at its first notice;
       the legs' quotes asked for first (the data set has none of them).
late:  the spread's frame before its legs' (its row of an instant comes first), legs without margin
       ratio, fees 0.0 (m2705) and 1.5 (m2709) a lot, capital 2,000,000; the order at the spread's
       second notice.
"""
import argparse
import datetime as dt
import json
import math
import os
import sys
import tempfile

import polars as pl

import futgate
from stratafold import mirachannel
from stratafold.backtest import BackTest, load_backtest_data

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = os.path.join(REPO, 'data', 'backtest', 'sample')
SPREAD = 'SP m2705&m2709'
END = {'backtestfinished': 'backtestfinished', 'return': True}


def future(fee, rate, product_class='1'):
    return {'ExchangeID': 'DCE', 'ProductClass': product_class, 'OptionsType': '', 'VolumeMultiple': 10,
            'PriceTick': 1.0, 'StrikePrice': 0.0, 'OpenRatioByMoney': rate, 'OpenRatioByVolume': fee}


def frame(iid, rows):
    """The four required columns: (datetime, TradingDay, LastPrice) rows of `iid`."""
    return pl.DataFrame({'InstrumentID': [iid] * len(rows), 'TradingDay': [r[1] for r in rows],
                         'datetime': [r[0] for r in rows], 'LastPrice': [float(r[2]) for r in rows]})


def at(hour, minute, day=11):
    return dt.datetime(2026, 12, day, hour, minute)


def open_case(capital, spread_rate, legs=(2950, 3050)):
    """`legs`: the legs' prices of the first instant."""
    infos = {'m2705': future(1.51, 0.09), 'm2709': future(1.51, 0.09), SPREAD: future(0.0, spread_rate, '3')}
    times = [(at(21, 0), '20261214'), (at(21, 5), '20261214'), (at(9, 0, 14), '20261215')]
    prices = {'m2705': [legs[0], 2960, 2980], 'm2709': [legs[1], 3055, 3040], SPREAD: [legs[0] - legs[1], -95, -60]}
    frames = [frame(iid, [(t, d, p) for (t, d), p in zip(times, prices[iid])]) for iid in ('m2705', 'm2709', SPREAD)]
    return infos, frames, capital


def alone_case():
    sample = load_backtest_data(SAMPLE)
    spread = [f for f in sample['data_dfs'] if f['InstrumentID'][0] == SPREAD][0]
    frames = [spread.select('InstrumentID', 'TradingDay', 'datetime', 'LastPrice')]
    return sample['symbol_infos'], frames, sample['balance']


def late_case():
    infos = {'m2705': future(0.0, 0.0), 'm2709': future(1.5, 0.0), SPREAD: future(0.0, 0.0, '3')}
    times = [(at(21, 0), '20261214'), (at(21, 5), '20261214'), (at(21, 10), '20261214')]
    # The spread's own LastPrice column as a data vendor might give it, one instant behind.
    prices = {SPREAD: [-100, -100, -90], 'm2705': [3000, 3010, 3020], 'm2709': [3100, 3100, 3100]}
    frames = [frame(iid, [(t, d, p) for (t, d), p in zip(times, prices[iid])]) for iid in (SPREAD, 'm2705', 'm2709')]
    return infos, frames, 2_000_000.0


def run(infos, frames, capital, order, folder, ask_legs=False):
    """Replays the frames, putting `order` (direction, volume, nth spread notice) at the spread's
    nth quote notice at its LastPrice; what the strategy saw."""
    os.makedirs(folder, exist_ok=True)
    bt = BackTest(symbol_infos=infos, balance=capital, data_dfs=frames, result_file=folder)
    notify = {name: mirachannel.ThreadChan() for name in ('ans_queue', 'rtn_queue', 'quote_queue')}
    req = mirachannel.ThreadChan()
    seen = {'answer': None, 'after': None, 'margins': [], 'balances': [], 'notice_prices': [], 'quote_prices': []}
    # The trader's console text (its summary among it) goes straight to descriptor 1: kept in a
    # file while the run lasts, then shown and read.
    console = os.path.join(folder, 'console.txt')
    sys.stdout.flush()
    saved = os.dup(1)
    with open(console, 'wb') as f:
        os.dup2(f.fileno(), 1)
    trader = futgate.TraderBackTestApi('', '', '', bt, Reqqueue=req, Notify=notify,
                                       quote_queue=mirachannel.ThreadChan(), flowfile=folder)
    try:
        if notify['ans_queue'].get(timeout=30) is not True:
            raise RuntimeError('the back-test trader did not come ready')

        def drain():
            while not notify['rtn_queue'].empty():
                n = notify['rtn_queue'].get(timeout=5)
                if 'account' in n:
                    seen['margins'].append(n['account']['CurrMargin'])
                    seen['balances'].append(n['account']['Balance'])

        spreads = 0
        while True:
            n = notify['quote_queue'].get(timeout=30)
            if n == END:
                break
            q = n['quote']
            if q['InstrumentID'] != SPREAD:
                drain()
                continue
            spreads += 1
            seen['notice_prices'].append(q['LastPrice'])
            if ask_legs and spreads == 1:
                for leg in ('m2705', 'm2709'):
                    trader.get_quote({'InstrumentID': leg})
            direction, volume, nth = order
            if spreads == nth:
                req.put({'reqfuncname': 'insert_order', 'InstrumentID': SPREAD, 'ExchangeID': 'DCE',
                         'LimitPrice': q['LastPrice'], 'Volume': volume, 'Direction': direction, 'Offset': 'Open',
                         'HedgeFlag': '1', '_signal_quote': q, 'ReqID': 1})
                answer = notify['ans_queue'].get(timeout=30)[1]
                seen['answer'] = answer if isinstance(answer, str) else 'filled'
                account = trader.get_account()
                seen['after'] = {k: account[k] for k in ('CurrMargin', 'Balance', 'Available', 'Commission')}
            seen['quote_prices'].append(trader.get_quote({'InstrumentID': SPREAD})['LastPrice'])
            drain()
        deadline = dt.datetime.now() + dt.timedelta(seconds=30)
        while trader.testquote.is_alive() and dt.datetime.now() < deadline:
            trader.testquote.join(0.05)
        drain()
        account = trader.get_account()
        rows = list(trader._result_data)
        seen['end'] = {k: account[k] for k in ('CurrMargin', 'Balance', 'Available', 'Commission')}
        seen['end_row'] = {k: rows[-1][k] for k in ('CurrMargin', 'Balance', 'Available')}
        seen['margins'] += [r['CurrMargin'] for r in rows]
        seen['balances'] += [r['Balance'] for r in rows]
    finally:
        req.put('exception')
        trader.close()
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(saved)
    with open(console, encoding='utf-8', errors='replace') as f:
        text = f.read()
    sys.stdout.write(text)
    summary = None
    if '回测结果:\n' in text:
        line = text.split('回测结果:\n', 1)[1].split('\n', 1)[0]
        summary = eval(line, {'__builtins__': {}, 'nan': math.nan, 'inf': math.inf})
    seen['summary_end_equity'] = summary['期末权益'] if summary else None
    seen['least_margin'] = min(seen['margins'])
    seen['least_balance'] = min(seen['balances'])
    return seen


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('case', choices=['open', 'alone', 'late'])
    parser.add_argument('--capital', type=float, default=1_000_000.0)
    parser.add_argument('--spread-rate', type=float, default=0.0)
    parser.add_argument('--direction', default='Buy', choices=['Buy', 'Sell'])
    parser.add_argument('--volume', type=int, default=1)
    parser.add_argument('--legs', type=float, nargs=2, default=[2950.0, 3050.0], metavar=('M2705', 'M2709'),
                        help="open: the legs' prices of the first instant")
    a = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        if a.case == 'open':
            seen = run(*open_case(a.capital, a.spread_rate, a.legs), (a.direction, a.volume, 1), folder)
        elif a.case == 'alone':
            seen = run(*alone_case(), (a.direction, a.volume, 1), folder, ask_legs=True)
        else:
            seen = run(*late_case(), (a.direction, a.volume, 2), folder)
    print('RESULT ' + json.dumps(seen, ensure_ascii=False))
    return 0


if __name__ == '__main__':
    sys.exit(main())
