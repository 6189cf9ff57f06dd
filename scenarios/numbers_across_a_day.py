"""A trader kept running while its front starts the next trading day, run as a strategy would.

One run of a round: a simulated front in this process on the shipped world without lots, orders
or trades, keeping its books in a numbering file; a market-data gateway and a trader on it. On
day 1 the trader places the round's orders on m2705 (DCE): ('fill', n) buys n to open at the
ask, ('rest', n) rests n at the lower limit and cancels it. The front stops and starts again on
its file for day 2, numbering OrderSysIDs and TradeIDs from 100001 again, as an exchange numbers
each day afresh; the trader, kept running, logs in again and places day 2's orders. Rounds:
  - OrderSysID repeats: day 1 rest 1, fill 1; day 2 fill 2, fill 2 (day 2's second order has the
    OrderSysID of day 1's order all traded, under another TradeID);
  - OrderSysID and TradeID repeat: day 1 fill 1; day 2 fill 2 (day 2's fill has the key of day 1's).
A round is sound when, once day 2's fills are in:
  - the trader's trades are the front's day 2 trades, key by key and volume by volume, and no fill
    was refused or dropped;
  - every book equals the front's (orders, trades, lots by side and day, margins, the account);
  - day 1's trades and orders stay readable as day 1's: trade_<day 1>.csv and order_<day 1>.csv in
    the trader's log folder hold the front's day 1 trades (key and volume) and orders.
Prints one line per round; exits 1 when a round is not sound.

    scripts/dev-env.sh dev python3 scenarios/numbers_across_a_day.py            # the rounds once
    scripts/dev-env.sh dev python3 scenarios/numbers_across_a_day.py --runs 20  # each run in a subprocess
"""
import csv
import os
import sys
import tempfile

import script_rounds
import simfront_books_differential as diff

DAY1, DAY2 = '20261214', '20261215'
INSTRUMENT, EXCHANGE = 'm2705', 'DCE'
ROUNDS = [
    ('OrderSysID repeats', [('rest', 1), ('fill', 1)], [('fill', 2), ('fill', 2)]),
    ('OrderSysID and TradeID repeat', [('fill', 1)], [('fill', 2)]),
]
REFUSED = ('成交不合理,未入账', '成交编号已登记但内容不同')


def bare(w):
    """The world without lots, orders or trades, on 1,000,000 of capital."""
    w['position_details'], w['combine_details'], w['orders'], w['trades'] = [], [], [], []
    w['account'].update(PreBalance=1000000.0, PreMargin=0.0, CloseProfit=0.0, Commission=0.0, CashIn=0.0)


def trade_key(x):
    return '%s_%s_%s' % (x['ExchangeID'], x['OrderSysID'], x['TradeID'])


def foreign_fill(s, volume):
    """A fill return the front never sent, of an order it never had (OrderSysID 100001, TradeID
    100001 of the day, as the front numbers its first ones): the trader books its trade and, once
    its order has not come within reply_timeout_s, parks it. RuntimeError when it is not parked."""
    from stratafold.mirastruct import Trade
    t = s.trader
    quote = t.get_quote({'InstrumentID': INSTRUMENT})
    fill = dict(dict(Trade()), InstrumentID=INSTRUMENT, ExchangeID=EXCHANGE, OrderRef='1', TradeID='100001',
                OrderSysID='100001', Direction='0', OffsetFlag='0', HedgeFlag='1', Price=quote['AskPrice1'],
                Volume=volume, TradeDate=t.TradingDay, TradeTime='09:30:00', TradingDay=t.TradingDay)
    t.to_dict(fill, None, None, None, 'OnRtnTrade', {'reqfunc': 'OrderInsert', 'reqoper': '成交单回报'})
    if not diff.wait_for(lambda: '成交未找到对应委托,已暂存' in read_log(t), 60):
        raise RuntimeError('the foreign fill was not parked')


def read_log(t):
    folder = t._logfile
    return open(os.path.join(folder, sorted(f for f in os.listdir(folder) if f.endswith('.txt'))[-1]),
                encoding='utf-8').read()


def place(s, plan):
    """The plan's orders, one after another, each until the front has it final and the trader's
    books have settled on it (20 s at most); ('foreign', n) is foreign_fill, ('relogin', 0) a drop
    of the trading link and the login after it. RuntimeError when an order is not sent or not
    ended, or no login follows the drop."""
    t = s.trader
    for what, volume in plan:
        if what == 'foreign':
            foreign_fill(s, volume)
            continue
        if what == 'relogin':
            # The trading link drops and the trader logs in again: the login's answers store
            # every order again.
            before = s.readies
            s.front.drop_connections(0x1001, 'trade')
            if not s.wait_ready(before, lambda: not t.Disconnected):
                raise RuntimeError('no ready signal after the drop')
            diff.wait_for(lambda: diff.settled(s), 20)
            continue
        quote = t.get_quote({'InstrumentID': INSTRUMENT})
        price = quote['AskPrice1'] if what == 'fill' else quote['LowerLimitPrice']
        got = t.insert_order({'InstrumentID': INSTRUMENT, 'ExchangeID': EXCHANGE, 'LimitPrice': price,
                              'Volume': volume, 'Direction': 'Buy', 'Offset': 'Open', 'HedgeFlag': '1',
                              'avoid_self_trade': False, 'advanced': None, 'OrderMemo': what})
        if not isinstance(got, dict):
            raise RuntimeError('the order was not sent: %r' % (got,))
        (order_id, _), = got.items()
        if what == 'rest':
            if not diff.wait_for(lambda: t._OrderDict.get(order_id, {}).get('OrderStatus') == '3', 30):
                raise RuntimeError('the resting order was not accepted')
            t.cancel_order({'order_id': order_id, 'OrderMemo': ''})
        want = '0' if what == 'fill' else '5'
        if not diff.wait_for(lambda: any(o['OrderStatus'] == want for o in s.front.world()['orders']
                                         if o['OrderRef'].strip() == t._OrderDict[order_id]['OrderRef'].strip()), 30):
            raise RuntimeError('the front did not end the %s order' % what)
        # Books that never settle (a fill refused or dropped) are what the comparison shows.
        diff.wait_for(lambda: diff.settled(s), 20)


def read_csv(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding='utf-8-sig') as f:
        return list(csv.DictReader(f))


def one_run(folder, first, second):
    """Day 1's orders `first`, the front started on day 2 numbering from the start again, day 2's
    orders `second`, the trader kept running: what the trader's books show, as a dict."""
    from stratafold import simfront as sim
    sim.set_api_settings(reconnect_ms=100)
    numbering = os.path.join(folder, 'numbering.json')
    s = diff.Session(folder, edit=bare, numbering_file=numbering, trading_day=DAY1)
    try:
        s.ready()
        t = s.trader
        place(s, first)
        day_one = s.front.world()
        old = s.front
        old.stop()
        if not diff.wait_for(lambda: t.Disconnected, 30):
            raise RuntimeError('the trader did not see the front stop')
        s.front = sim.SimFront(old.data_file, trade_port=old.trade_port, md_port=old.md_port, tick_ms=0, seed=1,
                               numbering_file=numbering, trading_day=DAY2, renumber_each_day=True)
        s.front.start()
        if not s.wait_ready(s.readies, lambda: t.TradingDay == DAY2):
            raise RuntimeError('no ready signal on day 2')
        s.start_world = s.front.world()
        place(s, second)
        # The account moves on with the queries after the fills: the books are compared once it
        # agrees, and a difference is one still there after a while.
        diff.wait_for(lambda: diff.account_agrees(s), 20)
        if diff.differences(s):
            diff.wait_for(lambda: not diff.differences(s), 10)
        log = read_log(t)
        position = t.get_position(INSTRUMENT)
        return {
            'trades': {k: x['Volume'] for k, x in t._TradeDict.items()},
            'front_trades': {trade_key(x): x['Volume'] for x in s.front.world()['trades']},
            'refused': [line for line in log.splitlines() if any(r in line for r in REFUSED)],
            'differences': diff.differences(s),
            'long': (position['pos_long'], position['pos_long_today'], position['pos_long_his']),
            'earlier_trades': {x['trade_id']: int(x['Volume'])
                               for x in read_csv(os.path.join(t._logfile, 'trade_%s.csv' % DAY1))},
            'front_earlier_trades': {trade_key(x): x['Volume'] for x in day_one['trades']},
            'front_earlier_orders': sorted(x['OrderSysID'] for x in day_one['orders']),
            'earlier_order_ids': sorted(x['OrderSysID'] for x in read_csv(os.path.join(t._logfile,
                                                                                         'order_%s.csv' % DAY1))),
        }
    finally:
        s.close()


def problems_of(run):
    out = []
    if run['trades'] != run['front_trades']:
        out.append('trades: trader %s, front %s' % (run['trades'], run['front_trades']))
    out += ['log: ' + line for line in run['refused']]
    out += run['differences']
    if run['earlier_trades'] != run['front_earlier_trades']:
        out.append('day 1 trades: trader %s, front %s' % (run['earlier_trades'], run['front_earlier_trades']))
    if run['earlier_order_ids'] != run['front_earlier_orders']:
        out.append('day 1 orders: trader %s, front %s' % (run['earlier_order_ids'], run['front_earlier_orders']))
    return out


def rounds():
    out = []
    for label, first, second in ROUNDS:
        with tempfile.TemporaryDirectory() as folder:
            try:
                out.append((label, problems_of(one_run(folder, first, second))))
            except RuntimeError as e:
                out.append((label, ['the round did not run through: %s' % e]))
    return out


if __name__ == '__main__':
    sys.exit(script_rounds.main(__file__, __doc__, rounds))
