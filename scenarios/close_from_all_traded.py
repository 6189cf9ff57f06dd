"""Orders followed to their end and closed at once, and fills no market can make, run as a strategy
would run them.

A simulated front in this process on the shipped world and a trader on it (its notices on a
return channel). Two rounds:
  - closes from the notice: 50 times, a 1-lot buy of rb2705 at the ask is followed in the order
    notices until it reads '0' (all traded), as the README's order table says; right then its
    lot, its trade and its fee must be in the books, and a close of the lot sent at once must be
    admitted by the trader's own check; the close is followed to its '0' in the same way;
  - fills no market can make: a 50-lot fill naming the trader's next (resting, 3-lot) order, sent
    before that order's first return with its exchange number; a fill naming a filled rb2705
    order but au2706; fills of another session's resting rb2705 order at 1e308 and at -3000.
    None may reach the trades, lots or account; the next order must fill and book as usual.
Prints one line per round; exits 1 when a round is not sound.

    scripts/dev-env.sh dev python3 scenarios/close_from_all_traded.py            # the rounds once
    scripts/dev-env.sh dev python3 scenarios/close_from_all_traded.py --runs 5   # each run in a subprocess
"""
import math
import os
import sys
import tempfile
import time

import script_rounds
from simfront_books_differential import FAST, quick_world


def order(direction, offset, price, volume=1, instrument='rb2705', exchange='SHFE'):
    return {'InstrumentID': instrument, 'ExchangeID': exchange, 'Volume': volume, 'LimitPrice': price,
            'Direction': direction, 'Offset': offset, 'HedgeFlag': '1', 'advanced': None,
            'OrderMemo': 'script', 'avoid_self_trade': False}


def notice_of(rtn, order_id, status, limit=30.0):
    """The order record of the first notice of `order_id` in `status` (None past the deadline)."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            n = rtn.get(timeout=max(end - time.monotonic(), 0.001))
        except Exception:
            continue
        rec = n.get('order', {}).get(order_id) if isinstance(n, dict) else None
        if rec is not None and rec['OrderStatus'] == status:
            return rec
    return None


def wait_for(pred, limit=30.0):
    end = time.monotonic() + limit
    while not pred():
        if time.monotonic() > end:
            return False
        time.sleep(0.005)
    return True


def closes_from_the_notice(front, t, rtn):
    problems = []
    for n in range(50):
        fee = t.get_account()['Commission']
        got = t.insert_order(order('Buy', 'Open', front.quote('rb2705')['AskPrice1']))
        if not isinstance(got, dict):
            return problems + ['order %d: the buy was refused: %s' % (n, got)]
        (bought,) = got
        if notice_of(rtn, bought, '0') is None:
            return problems + ['order %d: no all-traded notice' % n]
        today = t.get_position('rb2705')['pos_long_today']
        trades = len(t.get_trade_of_order(bought))
        paid = t.get_account()['Commission'] > fee
        close = t.insert_order(order('Sell', 'CloseToday', front.quote('rb2705')['BidPrice1']))
        if (today, trades, paid, isinstance(close, dict)) != (1, 1, True, True):
            problems.append('order %d at its notice: lot of today %d, trades %d, fee booked %s, close %s'
                            % (n, today, trades, paid, 'admitted' if isinstance(close, dict) else repr(close)))
        if not isinstance(close, dict):
            if not wait_for(lambda: t.get_position('rb2705')['pos_long_today'] == 1):
                return problems + ['order %d: the lot never came' % n]
            close = t.insert_order(order('Sell', 'CloseToday', front.quote('rb2705')['BidPrice1']))
        (sold,) = close
        if notice_of(rtn, sold, '0') is None:
            return problems + ['close %d: no all-traded notice' % n]
        if t.get_position('rb2705')['pos_long_today'] != 0:
            problems.append('close %d at its notice: lot of today still %d' % (n, t.get_position('rb2705')['pos_long_today']))
        wait_for(lambda: t.get_position('rb2705')['pos_long_today'] == 0)
    return problems


def fills_no_market_can_make(front, t, rtn):
    problems = []
    own = {'order_id', 'trades_list', 'trade_price', 'trade_id', 'FrontID_SessionID'}
    (first,) = t.insert_order(order('Buy', 'Open', front.quote('rb2705')['AskPrice1']))
    if not wait_for(lambda: t._OrderDict[first]['OrderStatus'] == '0' and len(t.get_trade_of_order(first)) == 1):
        return ['the first order did not fill']
    real = {k: v for k, v in t.get_trade_of_order(first)[0].items() if k not in own}
    start = t.get_position('rb2705')['pos_long']
    # The fill's follow-up account query is answered at its own pace: the Balance is compared from
    # the moment it is the front's (both book fees to the cent), when no answer can move it more.
    if not wait_for(lambda: abs(t.get_account()['Balance'] - front._in_process().account()['Balance']) < 1e-6, 10):
        problems.append('Balance %r never the front\'s %r' % (t.get_account()['Balance'],
                                                            front._in_process().account()['Balance']))
    balance = t.get_account()['Balance']
    # The next order takes the front's next exchange number and the session's next ref.
    session, ref = first.rsplit('_', 1)
    sys_next = str(int(real['OrderSysID']) + 1)
    fake = dict(real, OrderSysID=sys_next, OrderRef=str(int(ref) + 1), TradeID='9000001', Price=3200.0, Volume=50)
    front.inject_frame('OnRtnTrade', fake)
    if not wait_for(lambda: 'SHFE_%s_9000001' % sys_next in t._TradeDict, 10):
        problems.append('the fill before its order was never booked for its wait')
    (resting,) = t.insert_order(order('Buy', 'Open', 3200.0, volume=3))
    front.inject_frame('OnRtnTrade', dict(real, TradeID='9000002', InstrumentID='au2706'))
    theirs = front.inject_external_order('rb2705', '0', '0', price=3200.0, volume=2, fill=False)
    wait_for(lambda: any(o['OrderSysID'] == theirs for o in t._OrderDict.values()), 10)
    ref_theirs = next((o['OrderRef'] for o in t._OrderDict.values() if o['OrderSysID'] == theirs), '')
    for trade_id, price in (('9000003', 1e308), ('9000004', -3000.0)):
        front.inject_frame('OnRtnTrade', dict(real, OrderSysID=theirs, OrderRef=ref_theirs, TradeID=trade_id,
                                              Price=price, Volume=1))
    keys = ['SHFE_%s_9000001' % sys_next, '%s_%s_9000002' % (real['ExchangeID'], real['OrderSysID']),
            'SHFE_%s_9000003' % theirs, 'SHFE_%s_9000004' % theirs]
    log = lambda: open(os.path.join(t._logfile, time.strftime('%Y-%m-%d') + '.txt'), encoding='utf-8').read()
    if not wait_for(lambda: all(k in log() for k in keys), 40):
        problems.append('not every hostile fill was logged as refused')
    booked = [k for k in keys if k in t._TradeDict]
    if booked:
        problems.append('booked: %s' % ', '.join(booked))
    if t.get_position('rb2705')['pos_long'] != start or t.get_position('au2706')['pos_long'] != 0:
        problems.append('lots moved: rb2705 %d (was %d), au2706 %d' % (
            t.get_position('rb2705')['pos_long'], start, t.get_position('au2706')['pos_long']))
    if not math.isfinite(t.get_account()['Balance']) or t.get_account()['Balance'] != balance:
        problems.append('Balance %r, was %r' % (t.get_account()['Balance'], balance))
    t.cancel_order({'order_id': resting, 'OrderMemo': ''})
    (nxt,) = t.insert_order(order('Buy', 'Open', front.quote('rb2705')['AskPrice1']))
    if not wait_for(lambda: t._OrderDict[nxt]['OrderStatus'] == '0' and len(t.get_trade_of_order(nxt)) == 1
                    and t.get_position('rb2705')['pos_long'] == start + 1, 10):
        problems.append('the next order did not book: lots %d' % t.get_position('rb2705')['pos_long'])
    return problems


def rounds():
    import futgate
    from stratafold import mirachannel
    from stratafold import simfront as sim

    sim.set_api_settings(reconnect_ms=100)
    out = []
    for label, body in (('closes from the notice', closes_from_the_notice),
                        ('fills no market can make', fills_no_market_can_make)):
        with tempfile.TemporaryDirectory() as folder:
            front = sim.SimFront(quick_world(folder), tick_ms=0)
            front.start()
            try:
                ans, rtn = mirachannel.ThreadChan(), mirachannel.ThreadChan()
                t = futgate.TraderApi(**front.connect_args(), Notify={'ans_queue': ans, 'rtn_queue': rtn},
                                      _FTDmaxsize=dict(FAST, OrderInsert=200), flowfile=os.path.join(folder, 'trader'))
                try:
                    if ans.get(timeout=60) is not True:
                        out.append((label, ['the trader did not come ready']))
                        continue
                    out.append((label, body(front, t, rtn)))
                finally:
                    t.close()
            finally:
                front.stop()
    return out


if __name__ == '__main__':
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    sys.exit(script_rounds.main(__file__, __doc__, rounds))
