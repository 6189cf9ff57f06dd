"""Frames a trader never asked for, run as a strategy would meet them.

One round each, on a simulated front in this process (the shipped world) and a trader on it:
  - an order return of the trader's own session under OrderRef 999999999999, then an open and a
    close of rb2705;
  - a login whose answer gives MaxOrderRef 999999999999, then an open and a close;
  - 1,000 au2706 lots in a position-detail answer under a request number never used, then an
    open;
  - a 100-lot trade of the trader's filled 1-lot order in a trades answer under a number never
    used, in an answer under the number of the login's trades query (its answer over) and in an
    answer to a trades query of the trader's that waits for it, then an open;
  - after the ready signal, 1,000 au2706 lots under the login's own lots-query number and an
    order of another session under its order-query number (both answers over), then an open;
  - every account answer left without its last packet, get_account_ctp with reply_timeout_s at
    1 s (answer_timeout_s at 600 s): it returns None within 30 s twice, a depth snapshot after it
    is answered, and once the front ends its answers again the account is;
  - the login's order answer left without its last packet once (the login goes on) and every
    time (the login fails), with login_query_timeout_s at 1 s.
A round is sound when the books stay those of the real frames, every order is taken, the
login ends as said and every look-up returns in its time. Prints one line per round; exits 1 when a round is not sound.

    scripts/dev-env.sh dev python3 scenarios/frames_no_request_made.py            # the rounds once
    scripts/dev-env.sh dev python3 scenarios/frames_no_request_made.py --runs 5   # each run in a subprocess
"""
import contextlib
import os
import tempfile
import time

import script_rounds
from simfront_books_differential import FAST, quick_world, wait_for
from script_rounds import read_log

import futgate
from stratafold import mirachannel
from stratafold import simfront as sim


@contextlib.contextmanager
def front_and_trader(folder, edit=None, unended=0):
    """A front on the shipped world (changed by `edit`), its next `unended` order answers left
    without their last packet, and a trader on it: (front, trader, ans, qv), the trader's first
    answer not taken yet."""
    sim.set_api_settings(reconnect_ms=100)
    front = sim.SimFront(quick_world(folder, edit), tick_ms=0)
    front.start()
    try:
        if unended:
            front.answer_unended('ReqQryOrder', count=unended)
        ans, qv = mirachannel.ThreadChan(), mirachannel.ThreadChan()
        trader = futgate.TraderApi(**front.connect_args(), Notify={'ans_queue': ans}, QVexception_queue=qv,
                                   _FTDmaxsize=dict(FAST), flowfile=os.path.join(folder, 'trader'))
        try:
            yield front, trader, ans, qv
        finally:
            trader.close()
    finally:
        front.stop()


def trade(t, front, direction, offset):
    """A 1-lot rb2705 order at the touch (it fills at once): a problem line, or None."""
    q = front.quote('rb2705')
    got = t.insert_order({'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'Volume': 1, 'Direction': direction,
                          'LimitPrice': q['AskPrice1'] if direction == 'Buy' else q['BidPrice1'],
                          'Offset': offset, 'HedgeFlag': '1', 'advanced': None, 'OrderMemo': 'frames',
                          'avoid_self_trade': False})
    if not isinstance(got, dict):
        return '%s %s refused: %r' % (direction, offset, got)
    (oid,) = got
    if not wait_for(lambda: t._OrderDict[oid]['OrderStatus'] == '0' and len(t.get_trade_of_order(oid)) == 1):
        return '%s %s never filled: %r' % (direction, offset, t._OrderDict.get(oid))
    return None


def open_and_close(t, front):
    return [p for p in (trade(t, front, 'Buy', 'Open'), trade(t, front, 'Sell', 'Close')) if p]


def order_return_at_the_end_of_the_field(folder):
    with front_and_trader(folder) as (front, t, ans, _):
        if ans.get(timeout=60) is not True:
            return ['no ready signal']
        problems = open_and_close(t, front)
        first = next(o for o in t._OrderDict.values() if o.get('OrderMemo') == 'frames')
        members = {k: v for k, v in first.items() if k not in ('order_id', 'trades_list', 'trade_price', 'OrderMemo')}
        front.inject_frame('OnRtnOrder', dict(members, OrderRef='999999999999', OrderSysID='7000001'))
        if not wait_for(lambda: '%s_%s_999999999999' % (t._FrontID, t._SessionID) in t._OrderDict, 10):
            problems.append('the reported order was not booked under its own key')
        return problems + open_and_close(t, front)


def login_at_the_end_of_the_field(folder):
    def edit(w):
        w['orders'][0]['OrderRef'] = '999999999999'
    with front_and_trader(folder, edit) as (front, t, ans, _):
        if ans.get(timeout=60) is not True:
            return ['no ready signal']
        return open_and_close(t, front)


def answers_to_no_request(folder):
    with front_and_trader(folder) as (front, t, ans, _):
        if ans.get(timeout=60) is not True:
            return ['no ready signal']
        problems = [p for p in (trade(t, front, 'Buy', 'Open'),) if p]
        oid = next(k for k, o in t._OrderDict.items() if o.get('OrderMemo') == 'frames')
        real = t.get_trade_of_order(oid)[0]
        au = sorted((k, v['Volume']) for k, v in t._PositionDetailDict.items() if v['InstrumentID'] == 'au2706')
        lot = dict(BrokerID='9999', InvestorID='100001', InstrumentID='au2706', ExchangeID='SHFE', HedgeFlag='1',
                   Direction='0', OpenDate=t.TradingDay, TradingDay=t.TradingDay, TradeID='9100001', Volume=1000,
                   OpenPrice=1.0, TradeType='0')
        forged = {k: v for k, v in real.items() if k not in ('trade_id', 'FrontID_SessionID')}
        forged.update(TradeID='9000001', Volume=100)
        over = min(n for n, r in t._ReqID.items() if r['reqfuncname'] == 'ReqQryTrade')
        front.inject_frame('OnRspQryInvestorPositionDetail', lot, 7777777)
        front.inject_frame('OnRspQryTrade', forged, 7777778)
        front.inject_frame('OnRspQryTrade', forged, over)
        # A trades query of ours that waits: the front holds its answer back, the forged one ends it.
        front.answer_never('ReqQryTrade', count=1)
        sent = front.received('ReqQryTrade')
        t.sendreq('ReqQryTrade', {'no_back': True})
        if not wait_for(lambda: front.received('ReqQryTrade') == sent + 1, 10):
            return problems + ['our trades query was not sent']
        waiting = max(n for n, r in t._ReqID.items() if r['reqfuncname'] == 'ReqQryTrade')
        front.inject_frame('OnRspQryTrade', forged, waiting)
        if not wait_for(lambda: read_log(t).count('应答不属于本交易端的请求') >= 2 and '应答所属请求已结束或未发送' in
                        read_log(t) and '成交不合理,未入账' in read_log(t), 10):
            problems.append('a forged answer was not logged as dropped or refused')
        problems += [p for p in (trade(t, front, 'Buy', 'Open'),) if p]
        if sorted((k, v['Volume']) for k, v in t._PositionDetailDict.items() if v['InstrumentID'] == 'au2706') != au:
            problems.append('the au2706 lots changed')
        if [x['Volume'] for x in t.get_trade_of_order(oid)] != [1]:
            problems.append('the trades of our order: %r' % t.get_trade_of_order(oid))
        if any(x['TradeID'] == '9000001' for x in t._TradeDict.values()):
            problems.append('the forged trade was booked')
        return problems


def answers_after_their_end(folder):
    with front_and_trader(folder) as (front, t, ans, _):
        if ans.get(timeout=60) is not True:
            return ['no ready signal']
        orders = len(t._OrderDict)
        au = sorted((k, v['Volume']) for k, v in t._PositionDetailDict.items() if v['InstrumentID'] == 'au2706')
        login = {kind: min(n for n, r in t._ReqID.items() if r['reqfuncname'] == kind)
                 for kind in ('ReqQryInvestorPositionDetail', 'ReqQryOrder')}
        lot = dict(BrokerID='9999', InvestorID='100001', InstrumentID='au2706', ExchangeID='SHFE', HedgeFlag='1',
                   Direction='0', OpenDate=t.TradingDay, TradingDay=t.TradingDay, TradeID='9100001', Volume=1000,
                   OpenPrice=1.0, TradeType='0')
        order = dict(BrokerID='9999', InvestorID='100001', InstrumentID='rb2705', ExchangeID='SHFE', FrontID=9,
                     SessionID=99, OrderRef='1', OrderSysID='9900001', Direction='0', CombOffsetFlag='0',
                     CombHedgeFlag='1', LimitPrice=front.quote('rb2705')['AskPrice1'], VolumeTotalOriginal=49,
                     VolumeTraded=49, VolumeTotal=0, OrderStatus='0', TradingDay=t.TradingDay,
                     InsertDate=t.TradingDay, InsertTime='09:00:00')
        front.inject_frame('OnRspQryInvestorPositionDetail', lot, login['ReqQryInvestorPositionDetail'])
        front.inject_frame('OnRspQryOrder', order, login['ReqQryOrder'])
        problems = []
        if not wait_for(lambda: read_log(t).count('应答所属请求已结束或未发送') >= 2, 10):
            problems.append('the answers after their end were not logged as dropped')
        problems += [p for p in (trade(t, front, 'Buy', 'Open'),) if p]
        if sorted((k, v['Volume']) for k, v in t._PositionDetailDict.items() if v['InstrumentID'] == 'au2706') != au:
            problems.append('the au2706 lots changed')
        if any(o.get('SessionID') == 99 for o in t._OrderDict.values()) or len(t._OrderDict) != orders + 1:
            problems.append('the orders are not ours alone: %d' % len(t._OrderDict))
        return problems


def account_answers_that_never_end(folder):
    settings = futgate.MdApi._settings
    settings.reply_timeout_s = 1.0
    settings.answer_timeout_s = 600.0
    try:
        with front_and_trader(folder) as (front, t, ans, _):
            if ans.get(timeout=60) is not True:
                return ['no ready signal']
            front.answer_unended('ReqQryTradingAccount')
            problems = []
            for k in range(2):
                began = time.monotonic()
                got = t.get_account_ctp({})
                took = time.monotonic() - began
                if got is not None or took > 30:
                    problems.append('get_account_ctp %d: %r after %.1f s' % (k + 1, got, took))
            quote = t.get_market_data({'InstrumentID': 'rb2705'})
            if not quote or quote.get('InstrumentID') != 'rb2705':
                problems.append('the depth snapshot after it: %r' % (quote,))
            front.answer_normal('ReqQryTradingAccount')
            account = t.get_account_ctp({})
            if not account or 'Balance' not in account:
                problems.append('the account once answered again: %r' % (account,))
            return problems
    finally:
        settings.reset()


def unended_order_answer(folder, times):
    sim_settings = futgate.MdApi._settings
    sim_settings.login_query_timeout_s = 1.0
    try:
        with front_and_trader(folder, unended=times) as (front, t, ans, qv):
            if times < 3:
                if ans.get(timeout=60) is not True:
                    return ['no ready signal after the order query was asked again']
            elif qv.get(timeout=60) != 'exception' or ans.get(timeout=10) is not False:
                return ['the login was not reported failed']
            asks = read_log(t).count(' -查询委托单:1.0秒内未收到完整应答')
            return [] if asks == times else ['%d asks logged, %d expected' % (asks, times)]
    finally:
        sim_settings.reset()


ROUNDS = [
    ('an order return at OrderRef 999999999999', order_return_at_the_end_of_the_field),
    ('a login at MaxOrderRef 999999999999', login_at_the_end_of_the_field),
    ('lots and trades answers to no request of ours', answers_to_no_request),
    ('lots and orders under the login\'s queries after their answers ended', answers_after_their_end),
    ('account answers that never end', account_answers_that_never_end),
    ('the login order answer unended once', lambda folder: unended_order_answer(folder, 1)),
    ('the login order answer unended every time', lambda folder: unended_order_answer(folder, 3)),
]


def rounds():
    found = []
    for label, run in ROUNDS:
        with tempfile.TemporaryDirectory() as folder:
            try:
                found.append((label, run(folder)))
            except Exception as e:  # a round that broke is not sound
                found.append((label, ['%s: %s' % (type(e).__name__, e)]))
    return found


if __name__ == '__main__':
    import sys
    sys.exit(script_rounds.main(__file__, __doc__, rounds))
