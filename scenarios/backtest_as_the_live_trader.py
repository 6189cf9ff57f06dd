"""The back-test as the live trader, run as a strategy would run it: nothing of the future, the same
check and record of an order, the same value of a held spread, no quote channel that waits for ever.

Rounds (each with its own folders; the live ones against a simulated front in this process on the
shipped world):
  - late rows: m2705 from 21:00, m2709's first row at 21:03 (3,330). At 21:00, on m2705's quote,
    get_quote(m2709) holds no price and a buy of m2709 is refused naming it; at 21:03 the same buy
    is filled at 3,330 (fee 2, margin 0.1 x 3,330 x 10 = 3,330, Balance 99,998).
  - memos: the same rb2705 orders with memos 'abcdefghijklm' (13 bytes), '这是五个字' (15 bytes),
    'tag1' and '' on the live trader and in the back-test: the two long ones refused with the same
    cause ("OrderMemo: text of 13 bytes exceeds 12"), the others booked with the memo they went
    out with ('tag1', 'roruz') and CombHedgeFlag '1', found by get_symbol_order(OrderMemo=...).
  - held spread: 'SP m2705&m2709' held 2 lots long at -100 (multiplier 10); the legs move to
    2960 / 3040 and then 2970 / 3020 while their book levels and the spread's own quote (-40)
    say otherwise: valued at (leg 1 - leg 2 + 100) x 20 = 400, then 1,000, by the live trader,
    the back-test and this hand figure alike.
  - quote channel: Notify['quote_queue'] without Notify['rtn_queue'] refused (ValueError saying
    why); with both the quote channel ends with the end notice.
Prints one line per round; exits 1 when a round is not sound.

    scripts/dev-env.sh dev python3 scenarios/backtest_as_the_live_trader.py            # the rounds once
    scripts/dev-env.sh dev python3 scenarios/backtest_as_the_live_trader.py --runs 20  # each run in a subprocess
"""
import datetime as dt
import os
import sys
import tempfile

import polars as pl

import backtest_spread_money as money
import script_rounds
import simfront_books_differential as diff

SPREAD = money.SPREAD
END = {'backtestfinished': 'backtestfinished', 'return': True}
SAMPLE = money.SAMPLE


def chans():
    from stratafold import mirachannel
    return {name: mirachannel.ThreadChan() for name in ('ans_queue', 'rtn_queue', 'quote_queue')}


def backtest_trader(bt, folder, notify=None, replay=True):
    import futgate
    from stratafold import mirachannel
    extra = {'quote_queue': mirachannel.ThreadChan()} if replay else {}
    req = mirachannel.ThreadChan()
    return futgate.TraderBackTestApi('', '', '', bt, Reqqueue=req, Notify=notify, flowfile=folder, **extra), req


def late_rows(folder):
    from stratafold.backtest import BackTest

    def frame(iid, rows):
        return pl.DataFrame({'InstrumentID': [iid] * len(rows), 'TradingDay': ['20261214'] * len(rows),
                             'datetime': [dt.datetime(2026, 12, 11, 21, m) for m, _, _, _ in rows],
                             'LastPrice': [float(r[1]) for r in rows], 'LowerLimitPrice': [float(r[2]) for r in rows],
                             'UpperLimitPrice': [float(r[3]) for r in rows],
                             'PreSettlementPrice': [float(r[2] + r[3]) / 2 for r in rows]})
    fields = {'ExchangeID': 'DCE', 'ProductClass': '1', 'OptionsType': '', 'VolumeMultiple': 10, 'PriceTick': 1.0,
              'StrikePrice': 0.0, 'OpenRatioByMoney': 0.1, 'OpenRatioByVolume': 2.0}
    bt = BackTest(symbol_infos={'m2705': fields, 'm2709': dict(fields)}, balance=100_000.0,
                  data_dfs=[frame('m2705', [(0, 3000, 2800, 3200), (3, 3010, 2800, 3200), (6, 3020, 2800, 3200)]),
                            frame('m2709', [(3, 3330, 3100, 3500), (6, 3340, 3100, 3500)])],
                  result_file=folder)
    notify = chans()
    trader, req = backtest_trader(bt, folder, notify)
    problems, seen = [], {}
    try:
        notify['ans_queue'].get(timeout=30)

        def buy(signal):
            req.put({'reqfuncname': 'insert_order', 'ReqID': 1, 'InstrumentID': 'm2709', 'ExchangeID': 'DCE',
                     'LimitPrice': 3330.0, 'Volume': 1, 'Direction': 'Buy', 'Offset': 'Open', 'HedgeFlag': '1',
                     'advanced': None, 'OrderMemo': '', '_signal_quote': signal})
            return notify['ans_queue'].get(timeout=30)[1]
        while (n := notify['quote_queue'].get(timeout=30)) != END:
            q = n['quote']
            when = (q['InstrumentID'], q['datetime'].minute)
            if when == ('m2705', 0):
                seen['before'] = (trader.get_quote({'InstrumentID': 'm2709'}), buy(q))
            elif when == ('m2709', 3):
                seen['after'] = (trader.get_quote({'InstrumentID': 'm2709'}), buy(q), trader.get_account())
    finally:
        req.put('exception')
        trader.close()
    quote, refusal = seen.get('before', ({}, None))
    if 'price_decs' in quote or quote.get('LastPrice') == 3330.0:
        problems.append('at 21:00 get_quote(m2709) gave a row of 21:03: %r' % quote.get('LastPrice'))
    if not (isinstance(refusal, str) and '合约m2709在回放中尚无行情' in refusal):
        problems.append('the order at 21:00 was not refused by name: %r' % (refusal,))
    quote, filled, account = seen.get('after', ({}, None, {}))
    if quote.get('LastPrice') != 3330.0 or not isinstance(filled, dict):
        problems.append('at 21:03: quote %r, answer %r' % (quote.get('LastPrice'), filled))
    elif (account['Commission'], account['CurrMargin'], account['Balance']) != (2.0, 3330.0, 99_998.0):
        problems.append('the fill at 21:03 booked %r' % ({k: account[k] for k in ('Commission', 'CurrMargin',
                                                                                    'Balance')},))
    return problems


MEMOS = ['abcdefghijklm', '这是五个字', 'tag1', '']


def memo_outcome(answer, booked, found):
    if isinstance(answer, str):
        return answer.split(' -报单:', 1)[1].split(',报单参数:', 1)[0]
    (oid, _), = answer.items()
    order = booked(oid)
    return (order['OrderMemo'], order['CombHedgeFlag'], oid in [o['order_id'] for o in found(order['OrderMemo'])])


def memos(folder):
    from stratafold.backtest import BackTest, load_backtest_data
    expected = ['报单备注过长,OrderMemo: text of 13 bytes exceeds 12',
                '报单备注过长,OrderMemo: text of 15 bytes exceeds 12', ('tag1', '1', True), ('roruz', '1', True)]
    problems = []
    os.makedirs(os.path.join(folder, 'live'))
    with script_rounds.front_and_trader(os.path.join(folder, 'live')) as (front, trader, _):
        trader.get_quote({'InstrumentID': 'rb2705'})
        bid = front.quote('rb2705')['BidPrice1']
        live = []
        for memo in MEMOS:
            answer = trader.insert_order({'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'LimitPrice': bid - 1,
                                          'Volume': 1, 'Direction': 'Buy', 'Offset': 'Open', 'HedgeFlag': '1',
                                          'avoid_self_trade': False, 'advanced': None, 'OrderMemo': memo})
            if isinstance(answer, dict):
                (oid, _), = answer.items()
                diff.wait_for(lambda: trader._OrderDict[oid]['OrderMemo'] != '')
            live.append(memo_outcome(answer, lambda oid: trader._OrderDict[oid],
                                     lambda m: trader.get_symbol_order('rb2705', OrderMemo=m)))
    bt, _ = backtest_trader(BackTest(**load_backtest_data(SAMPLE)), os.path.join(folder, 'backtest'), replay=False)
    try:
        rb = bt.get_quote({'InstrumentID': 'rb2705'})
        back = [memo_outcome(bt.insert_order({'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'LimitPrice': rb['AskPrice1'],
                                              'Volume': 1, 'Direction': 'Buy', 'Offset': 'Open', 'HedgeFlag': '1',
                                              'avoid_self_trade': False, 'advanced': None, 'OrderMemo': memo,
                                              '_signal_quote': rb}),
                             lambda oid: bt._OrderDict[oid], lambda m: bt.get_symbol_order('rb2705', OrderMemo=m))
                for memo in MEMOS]
    finally:
        bt.close()
    for road, got in (('live', live), ('back-test', back)):
        if got != expected:
            problems.append('%s: %r' % (road, got))
    return problems


STEPS = [({'m2705': (2960.0, 2955.0, 2965.0), 'm2709': (3040.0, 3035.0, 3045.0), SPREAD: (-40.0, -45.0, -35.0)}, 400.0),
         ({'m2705': (2970.0, 2960.0, 2980.0), 'm2709': (3020.0, 3010.0, 3030.0), SPREAD: (-40.0, -45.0, -35.0)}, 1000.0)]


def held_spread(folder):
    from stratafold.backtest import BackTest
    hand = [profit for _, profit in STEPS]
    first = {'m2705': (2950.0, 2949.0, 2950.0), 'm2709': (3050.0, 3049.0, 3050.0), SPREAD: (-100.0, -101.0, -99.0)}
    instants = [first] + [prices for prices, _ in STEPS]

    def frame(iid):
        rows = [prices[iid] for prices in instants]
        return pl.DataFrame({'InstrumentID': [iid] * len(rows), 'TradingDay': ['20261214'] * len(rows),
                             'datetime': [dt.datetime(2026, 12, 11, 21, n) for n in range(len(rows))],
                             'LastPrice': [r[0] for r in rows], 'BidPrice1': [r[1] for r in rows],
                             'AskPrice1': [r[2] for r in rows]})
    infos = {'m2705': money.future(1.51, 0.09), 'm2709': money.future(1.51, 0.09), SPREAD: money.future(0.0, 0.0, '3')}
    back_folder = os.path.join(folder, 'backtest')
    os.makedirs(back_folder)
    bt = BackTest(symbol_infos=infos, balance=1e6, data_dfs=[frame(i) for i in ('m2705', 'm2709', SPREAD)],
                  result_file=back_folder)
    notify = chans()
    trader, req = backtest_trader(bt, back_folder, notify)
    back = []
    try:
        notify['ans_queue'].get(timeout=30)
        while (n := notify['quote_queue'].get(timeout=30)) != END:
            q = n['quote']
            if q['InstrumentID'] != SPREAD:
                continue
            if not back:
                req.put({'reqfuncname': 'insert_order', 'ReqID': 1, 'InstrumentID': SPREAD, 'ExchangeID': 'DCE',
                         'LimitPrice': -100.0, 'Volume': 2, 'Direction': 'Buy', 'Offset': 'Open', 'HedgeFlag': '1',
                         'advanced': None, 'OrderMemo': 'spread', '_signal_quote': q})
                notify['ans_queue'].get(timeout=30)
            back.append(trader.get_position(SPREAD)['position_profit_long'])
            while not notify['rtn_queue'].empty():
                notify['rtn_queue'].get(timeout=5)
    finally:
        req.put('exception')
        trader.close()
    live_folder = os.path.join(folder, 'live')
    os.makedirs(live_folder)
    s = diff.Session(live_folder)
    live = []
    try:
        s.ready()
        for prices, profit in STEPS:
            for iid, (last, bid, ask) in prices.items():
                volume = s.front.quote(iid)['Volume'] + 1
                s.front.push_depth(iid, LastPrice=last, BidPrice1=bid, AskPrice1=ask, Volume=volume)
                diff.wait_for(lambda: s.trader._Quote[iid]['Volume'] == volume)
            diff.wait_for(lambda: s.trader.get_position(SPREAD)['position_profit_long'] == profit, 10)
            live.append(s.trader.get_position(SPREAD)['position_profit_long'])
    finally:
        s.close()
    problems = []
    if back != [0.0] + hand:
        problems.append('back-test valued it at %r, by hand %r' % (back, [0.0] + hand))
    if live != hand:
        problems.append('live valued it at %r, by hand %r' % (live, hand))
    return problems


def quote_channel(folder):
    import futgate
    from stratafold import mirachannel
    from stratafold.backtest import BackTest, load_backtest_data
    problems = []
    try:
        backtest_trader(BackTest(**load_backtest_data(SAMPLE)), os.path.join(folder, 'alone'),
                        {'ans_queue': mirachannel.ThreadChan(), 'quote_queue': mirachannel.ThreadChan()})[0].close()
        problems.append('a quote channel without a return channel was taken')
    except ValueError as e:
        if 'wait for ever' not in str(e):
            problems.append('refused without saying why: %s' % e)
    notify = chans()
    trader, req = backtest_trader(BackTest(**load_backtest_data(SAMPLE)), os.path.join(folder, 'pair'), notify)
    try:
        while notify['quote_queue'].get(timeout=60) != END:
            pass
    except Exception as e:  # noqa: BLE001 - reported as the round's problem
        problems.append('no end notice on the quote channel: %r' % e)
    finally:
        req.put('exception')
        trader.close()
    assert futgate  # the module the trader came from
    return problems


def rounds():
    found = []
    for label, run in (('late rows', late_rows), ('memos', memos), ('held spread', held_spread),
                       ('quote channel', quote_channel)):
        with tempfile.TemporaryDirectory() as folder:
            try:
                found.append((label, run(folder)))
            except Exception as e:  # noqa: BLE001 - a round that raised is not sound
                found.append((label, ['raised %r' % e]))
    return found


if __name__ == '__main__':
    from stratafold import simfront as sim
    sim.set_api_settings(reconnect_ms=100)
    sys.exit(script_rounds.main(__file__, __doc__, rounds))
