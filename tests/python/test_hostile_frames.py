"""Frames a trader did not ask for, handed to it by the simulated front (inject_frame) as a faulty
or hostile link could: a login answer to no login request of this connection, fills no market can
make, an order of this session under the ref the trader would use next, a final order reported in
the other final state, and quotes no market can have or older than the one held. Each is logged
and changes nothing it should not; the books stay those of the real frames, the next order goes
on as before and close() ends in good time."""
import json
import math
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import futgate
from stratafold import mirachannel
from helpers import SCRIPT_WITH_A_FRONT, check_closed_in_time, eventually, finish_child, quick_world, read_log, still_front, trader_on

FAST = {'Session': 100, 'ReqQry': 100, 'OrderInsert': 6, 'OrderAction': 6, 'order_exe': 10,
        'ex_order_exe': 10}
INT_MAX = 2147483647
NAN, INF = float('nan'), float('inf')

# The shipped world: rb2705 (SHFE) held long 3 lots from earlier days; the trader's session is
# front 1, session 100002, trading day 20261214, and its orders are numbered from ref 8 (the
# login's MaxOrderRef 7 raised by one).
SESSION = (1, 100002, '20261214')
FIRST, NEXT = '1_100002_8', '1_100002_9'


@pytest.fixture
def front(tmp_path):
    yield from still_front(quick_world(tmp_path))


def close_in_time(*gateways):
    """close() of each gateway, each on a thread of its own: every one ends within 10 s."""
    for g in gateways:
        th = threading.Thread(target=g.close, daemon=True)
        th.start()
        th.join(10)
        assert not th.is_alive(), 'close() of %r did not end' % type(g).__name__


@pytest.fixture
def trader(front, tmp_path):
    t, ans, rtn = trader_on(front, tmp_path / 'trader', FAST)
    try:
        assert ans.get(timeout=60) is True
        assert (t._FrontID, t._SessionID, t.TradingDay) == SESSION
        yield t
    finally:
        close_in_time(t)


def buy(t, front, price=None):
    """A 1-lot buy of rb2705 at the best ask (it fills at once) or at `price`; its order_id."""
    got = t.insert_order({'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'Volume': 1,
                          'LimitPrice': front.quote('rb2705')['AskPrice1'] if price is None else price,
                          'Direction': 'Buy', 'Offset': 'Open', 'HedgeFlag': '1', 'advanced': None,
                          'OrderMemo': 'mine', 'avoid_self_trade': False})
    assert isinstance(got, dict), got
    (order_id,) = got
    return order_id


def filled(t, order_id):
    """Waits until the order is booked all traded with its one trade; that trade."""
    assert eventually(lambda: t._OrderDict[order_id]['OrderStatus'] == '0'
                      and len(t.get_trade_of_order(order_id)) == 1, 10), t._OrderDict.get(order_id)
    return t.get_trade_of_order(order_id)[0]


def lots(t):
    p = t.get_position('rb2705')
    return p['pos_long'], p['pos_long_today'], p['pos_long_his']


def lots_reach(t, expected):
    """Waits until rb2705's lots (pos_long, today, his) are `expected` (a fill's lot may follow
    its trade by a moment)."""
    assert eventually(lambda: lots(t) == expected, 10), (lots(t), expected)


def settled_balance(t, front):
    """The trader's Balance once the answers that move it are in: a fill's follow-up account
    query is answered at its own pace, so a figure read before it lands may still move. Waits
    until the trader's Balance is the front's (both book fees to the cent)."""
    assert eventually(lambda: abs(t.get_account()['Balance'] - front._in_process().account()['Balance']) < 1e-6, 10), \
        (t.get_account()['Balance'], front._in_process().account()['Balance'])
    return t.get_account()['Balance']


def as_members(record, drop=()):
    """A booked record as the members of a frame: the trader's own keys left out."""
    own = {'order_id', 'trades_list', 'trade_price', 'trade_id', 'FrontID_SessionID'}
    return {k: v for k, v in record.items() if k not in own and k not in drop}


# ------------------------------------------------------------------ login answers

REAL_LOGIN = dict(BrokerID='9999', UserID='100001', TradingDay='20261214', FrontID=1,
                  SessionID=100002, MaxOrderRef='8')
LOGIN_ANSWERS = [
    # why, request id (None: the trader's own login request, answered already), members changed
    ('request id 0', 0, dict(FrontID=4, SessionID=101002, TradingDay='20261215')),
    ('an id never issued', 777, dict(FrontID=4, SessionID=101002, TradingDay='20261215')),
    ('the login id again, naming another session', None, dict(FrontID=4, SessionID=101002)),
    ('the login id again, only a later trading day', None, dict(TradingDay='20261215')),
]


@pytest.mark.parametrize('why,request_id,change', LOGIN_ANSWERS, ids=[c[0] for c in LOGIN_ANSWERS])
def test_a_login_answer_to_no_login_request_of_this_connection_changes_nothing(
        front, trader, why, request_id, change):
    t = trader
    assert buy(t, front) == FIRST
    filled(t, FIRST)
    lots_reach(t, (4, 1, 3))
    login = [n for n, r in t._ReqID.items() if r['reqfuncname'] == 'ReqUserLogin']
    assert login == [2]
    n = 2 if request_id is None else request_id
    assert front.inject_frame('OnRspUserLogin', dict(REAL_LOGIN, **change), n) == 1
    line = ' -登录应答不属于本连接的登录请求,已丢弃,nRequestID:%d,' % n
    assert eventually(lambda: line in read_log(t), 10), why
    assert (t._FrontID, t._SessionID, t.TradingDay) == SESSION
    # The next order: our session's next ref, its returns booked on it, today's lots today's.
    assert buy(t, front) == NEXT
    filled(t, NEXT)
    assert [k for k in t._OrderDict if not k.startswith('1_')] == []
    lots_reach(t, (5, 2, 3))
    assert read_log(t).count(line) == 1
    assert front.received('ReqSettlementInfoConfirm') == 1


# ------------------------------------------------------------------ fills

FILLS = [
    # why, the order named ('ours': our 1-lot order, all traded; 'theirs': a 2-lot order of
    # another session resting at 3200), members changed, lots after it (pos_long, today, his) and
    # rb2705's open price then, None when the fill is refused. rb2705's limits of the day are
    # 3102 and 3498.
    ('50 lots on our 1-lot order', 'ours', dict(Volume=50), None),
    ('Price NaN and Volume INT_MAX on our order', 'ours', dict(Price=NAN, Volume=INT_MAX), None),
    ('1 more lot on our all-traded order', 'ours', dict(Volume=1), None),
    ('INT_MAX lots on their 2-lot order', 'theirs', dict(Volume=INT_MAX), None),
    ('-5 lots on their order', 'theirs', dict(Volume=-5), None),
    ('0 lots on their order', 'theirs', dict(Volume=0), None),
    ('3 lots on their 2-lot order', 'theirs', dict(Volume=3), None),
    ('an infinite price on their order', 'theirs', dict(Volume=1, Price=INF), None),
    ('au2706 named on our rb2705 order', 'ours', dict(InstrumentID='au2706'), None),
    ('au2706 named on their rb2705 order', 'theirs', dict(Volume=1, InstrumentID='au2706', Price=880.0), None),
    ('a price of 1e308 on their order', 'theirs', dict(Volume=1, Price=1e308), None),
    ('a price of -3000 on their order', 'theirs', dict(Volume=1, Price=-3000.0), None),
    ('a price a tick past the upper limit on their order', 'theirs', dict(Volume=1, Price=3499.0), None),
    ('a price a tick below the lower limit on their order', 'theirs', dict(Volume=1, Price=3101.0), None),
    # Another session's fill within its order is booked as today's: 3 lots of earlier days and 1
    # at 3301, then 2 at 3200: (3262.75 x 4 + 3200 x 2) / 6; at the lower limit 3102:
    # (13051 + 6204) / 6.
    ('2 lots on their 2-lot order', 'theirs', dict(Volume=2), ((6, 3, 3), 19451.0 / 6)),
    ('2 lots at the lower limit on their order', 'theirs', dict(Volume=2, Price=3102.0), ((6, 3, 3), 19255.0 / 6)),
]


@pytest.mark.parametrize('why,whose,change,booked', FILLS, ids=[c[0] for c in FILLS])
def test_a_fill_no_market_can_make_is_not_booked(front, trader, why, whose, change, booked):
    t = trader
    assert buy(t, front) == FIRST
    real = filled(t, FIRST)
    theirs = front.inject_external_order('rb2705', '0', '0', price=3200.0, volume=2, fill=False)
    assert theirs
    assert eventually(lambda: any(o['OrderSysID'] == theirs and o['OrderStatus'] == '3'
                                  for o in t._OrderDict.values()), 10)
    lots_reach(t, (4, 1, 3))
    members = dict(as_members(real), TradeID='9000001')
    if whose == 'theirs':
        order = next(o for o in t._OrderDict.values() if o['OrderSysID'] == theirs)
        members.update(OrderSysID=theirs, OrderRef=order['OrderRef'], Price=3200.0)
    members.update(change)
    key = 'SHFE_%s_9000001' % members['OrderSysID']
    balance = settled_balance(t, front)
    assert front.inject_frame('OnRtnTrade', members) == 1
    if booked:
        lots_reach(t, booked[0])
        assert t._TradeDict[key]['Volume'] == 2
        assert t.get_position('rb2705')['open_price_long'] == pytest.approx(booked[1])
    else:
        assert eventually(lambda: ' -成交不合理,未入账:' in read_log(t) and key in read_log(t), 10), why
        assert key not in t._TradeDict
        lots_reach(t, (4, 1, 3))
        assert t.get_position('rb2705')['open_price_long'] == 3262.75
        assert t.get_account()['Balance'] == balance
    # No other instrument took the fill.
    assert t.get_position('au2706')['pos_long'] == 0
    # Our own order still finds its real trade, and the next order is booked as usual.
    assert [x['TradeID'] for x in t.get_trade_of_order(FIRST)] == [real['TradeID']]
    assert buy(t, front) == NEXT
    filled(t, NEXT)
    after = booked[0] if booked else (4, 1, 3)
    lots_reach(t, (after[0] + 1, after[1] + 1, after[2]))
    assert math.isfinite(t.get_account()['Balance'])
    assert math.isfinite(t.get_account()['float_profit'])
    assert t.get_position('au2706')['pos_long'] == 0


BEFORE_ORDER = [
    # why, members changed over our first trade, lots after it (pos_long, today, his) or None
    ('50 lots on our resting 3-lot order', dict(Volume=50), None),
    ('au2706 named on our rb2705 order', dict(Volume=1, InstrumentID='au2706'), None),
    ('2 lots within our 3-lot order', dict(Volume=2), (6, 3, 3)),
]


@pytest.mark.parametrize('why,change,booked', BEFORE_ORDER, ids=[c[0] for c in BEFORE_ORDER])
def test_a_fill_that_comes_before_its_order_is_held_to_the_order_when_it_comes(front, trader, why, change, booked):
    """A fill naming our next order's exchange number reaches the trader before the order's
    first return that carries the number: it waits for its order, and is then measured against
    it as a fill of a booked order is."""
    t = trader
    assert buy(t, front) == FIRST
    real = filled(t, FIRST)
    lots_reach(t, (4, 1, 3))
    # The front numbers its orders one after the other: our first order took 2000008 (the
    # shipped world's last order is 2000007), the next takes 2000009.
    assert real['OrderSysID'] == '2000008'
    members = dict(as_members(real), OrderSysID='2000009', OrderRef='9', TradeID='9000001', Price=3200.0, **change)
    key = 'SHFE_2000009_9000001'
    assert front.inject_frame('OnRtnTrade', members) == 1
    # The fill is booked, waiting for its order, before the order is sent.
    assert eventually(lambda: key in t._TradeDict, 10)
    got = t.insert_order({'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'Volume': 3, 'LimitPrice': 3200.0,
                          'Direction': 'Buy', 'Offset': 'Open', 'HedgeFlag': '1', 'advanced': None,
                          'OrderMemo': 'mine', 'avoid_self_trade': False})
    assert list(got) == [NEXT]
    assert eventually(lambda: t._OrderDict[NEXT]['OrderSysID'] == '2000009', 10)
    if booked:
        lots_reach(t, booked)
        assert t._TradeDict[key]['Volume'] == 2
    else:
        assert eventually(lambda: ' -成交不合理,未入账:' in read_log(t) and key in read_log(t), 10), why
        assert key not in t._TradeDict
        lots_reach(t, (4, 1, 3))
        assert t.get_trade_of_order(NEXT) == []
    assert t.get_position('au2706')['pos_long'] == 0
    # The front never filled it: it rests with nothing traded, and is cancelled.
    assert t._OrderDict[NEXT]['VolumeTraded'] == 0
    assert t.cancel_order({'order_id': NEXT, 'OrderMemo': ''})
    assert eventually(lambda: t._OrderDict[NEXT]['OrderStatus'] == '5', 10)
    # The next order is booked as usual, on the books as they stand.
    after = booked or (4, 1, 3)
    nxt = buy(t, front)
    assert nxt == '1_100002_10'
    filled(t, nxt)
    lots_reach(t, (after[0] + 1, after[1] + 1, after[2]))
    assert math.isfinite(t.get_account()['Balance'])


# ------------------------------------------------------------------ order refs

REFS = [
    # why, FrontID, SessionID, OrderRef of a filled order the front reports, our next order
    ('our session, the ref we would use next', 1, 100002, '9', '1_100002_10'),
    ('our session, a ref well past it', 1, 100002, '40', '1_100002_41'),
    ('our session, a ref below the counter', 1, 100002, '5', NEXT),
    ('another session, the ref we would use next', 1, 100099, '9', NEXT),
    # The numbering follows a ref only up to 899,999,999,999: past it, the trader's own numbering
    # would run out of the 12 characters the field holds.
    ('our session, the highest ref the numbering follows', 1, 100002, '899999999999', '1_100002_900000000000'),
    ('our session, one past it', 1, 100002, '900000000000', NEXT),
    ('our session, the last ref the field holds', 1, 100002, '999999999999', NEXT),
]


@pytest.mark.parametrize('why,front_id,session_id,ref,next_id', REFS, ids=[c[0] for c in REFS])
def test_an_order_ref_seen_in_a_return_of_this_session_is_never_used_again(
        front, trader, why, front_id, session_id, ref, next_id):
    t = trader
    assert buy(t, front) == FIRST
    filled(t, FIRST)
    theirs = '%d_%d_%s' % (front_id, session_id, ref)
    members = dict(as_members(t._OrderDict[FIRST], drop=('OrderMemo',)), FrontID=front_id,
                   SessionID=session_id, OrderRef=ref, OrderSysID='7000001')
    assert front.inject_frame('OnRtnOrder', members) == 1
    assert eventually(lambda: theirs in t._OrderDict, 10), why
    assert buy(t, front) == next_id
    filled(t, next_id)
    # The reported order keeps its own record.
    assert t._OrderDict[theirs]['OrderSysID'] == '7000001'
    assert t._OrderDict[next_id]['OrderSysID'] != '7000001'
    lots_reach(t, (5, 2, 3))


def sell_close(t, front, instrument='rb2705'):
    """A 1-lot close of a long position at the best bid (it fills at once); its order_id."""
    got = t.insert_order({'InstrumentID': instrument, 'ExchangeID': 'SHFE', 'Volume': 1,
                          'LimitPrice': front.quote(instrument)['BidPrice1'], 'Direction': 'Sell',
                          'Offset': 'Close', 'HedgeFlag': '1', 'advanced': None, 'OrderMemo': 'mine',
                          'avoid_self_trade': False})
    assert isinstance(got, dict), got
    (order_id,) = got
    return order_id


def test_an_order_return_of_this_session_at_the_end_of_the_field_never_stops_trading(front, trader):
    t = trader
    assert buy(t, front) == FIRST
    filled(t, FIRST)
    phantom = '1_100002_999999999999'
    members = dict(as_members(t._OrderDict[FIRST], drop=('OrderMemo',)), OrderRef='999999999999',
                   OrderSysID='7000001')
    for _ in range(3):
        assert front.inject_frame('OnRtnOrder', members) == 1
    line = ' -本会话的委托回报OrderRef:999999999999不是本交易端发出的,超出编号范围,不用于编号'
    assert eventually(lambda: read_log(t).count(line) == 3, 10)
    assert t._OrderDict[phantom]['OrderSysID'] == '7000001'
    # Opens and closes go on under the trader's own numbers, after the last one it used.
    assert buy(t, front) == NEXT
    filled(t, NEXT)
    lots_reach(t, (5, 2, 3))
    # A close at SHFE takes a lot of earlier days.
    assert sell_close(t, front) == '1_100002_10'
    filled(t, '1_100002_10')
    lots_reach(t, (4, 2, 2))
    assert t._OrderDict[phantom]['OrderSysID'] == '7000001'
    assert [k for k in t._OrderDict if k.startswith('1_100002_')] == [FIRST, phantom, NEXT, '1_100002_10']


def an_earlier_order_numbered(ref):
    """A world edit: the front's first order of an earlier session carries OrderRef `ref`, so its
    login answers give MaxOrderRef `ref`."""
    def edit(w):
        w['orders'][0]['OrderRef'] = ref
    return edit


@pytest.mark.parametrize('max_ref,first,then,line', [
    # MaxOrderRef, the trader's first and second orders, the line logged (None: none)
    ('899999999999', '1_100002_900000000000', '1_100002_900000000001', None),
    ('999999999999', '1_100002_1', '1_100002_2',
     ' -登录应答的MaxOrderRef:999999999999超出本交易端的编号范围,不用于编号'),
], ids=['the highest ref the numbering follows', 'the last ref the field holds'])
def test_a_login_answer_at_the_end_of_the_field_never_stops_trading(tmp_path, max_ref, first, then, line):
    for f in still_front(quick_world(tmp_path, edit=an_earlier_order_numbered(max_ref))):
        ans = mirachannel.ThreadChan()
        t = futgate.TraderApi(**f.connect_args(), Notify={'ans_queue': ans}, _FTDmaxsize=dict(FAST),
                              flowfile=str(tmp_path / 'trader'))
        try:
            assert ans.get(timeout=60) is True
            assert (t._FrontID, t._SessionID, t.TradingDay) == SESSION
            if line:
                assert line in read_log(t)
            assert buy(t, f) == first
            filled(t, first)
            lots_reach(t, (4, 1, 3))
            assert sell_close(t, f) == then
            filled(t, then)
            lots_reach(t, (3, 1, 2))
        finally:
            close_in_time(t)


# ------------------------------------------------------------------ query answers

UNUSED = 7777777  # a request number the trader never reaches in a test
STRAY = ' -应答不属于本交易端的请求,已丢弃,%s,nRequestID:%d,'
OVER = ' -应答所属请求已结束或未发送,已丢弃,%s,nRequestID:%d,'
ANSWERS = [
    # why, the answer's kind, its number (UNUSED; ('login', kind): the number of the login's own
    # query of that kind, its answer over before the ready signal; ('last', kind): our last query
    # of that kind; ('waiting', kind): a query of that kind sent now, whose answer the front holds
    # back), what it brings ('lots': 1,000 au2706 lots at 1.0; 'trade': a 100-lot trade of our
    # all-traded 1-lot order; 'our trade': our order's real trade with 100 lots; 'order': a filled
    # 49-lot order of another session), the line logged ('stray', 'over', or the fill check's
    # refusal)
    ('1,000 lots under a number never used', 'OnRspQryInvestorPositionDetail', UNUSED, 'lots', 'stray'),
    ('1,000 lots under the number of our trades query', 'OnRspQryInvestorPositionDetail', ('last', 'ReqQryTrade'),
     'lots', 'stray'),
    ('a 100-lot trade under a number never used', 'OnRspQryTrade', UNUSED, 'trade', 'stray'),
    ('a 100-lot trade under the number of our account query', 'OnRspQryTrade', ('last', 'ReqQryTradingAccount'),
     'trade', 'stray'),
    # Answers under the numbers of the login's own queries, whose answers ended before the ready
    # signal: nothing waits for them any more.
    ('1,000 lots under the login\'s lots query', 'OnRspQryInvestorPositionDetail',
     ('login', 'ReqQryInvestorPositionDetail'), 'lots', 'over'),
    ('an order of another session under the login\'s order query', 'OnRspQryOrder', ('login', 'ReqQryOrder'),
     'order', 'over'),
    ('a 100-lot trade under the login\'s trades query', 'OnRspQryTrade', ('login', 'ReqQryTrade'), 'trade',
     'over'),
    # Answers to a trades query of ours that waits for them: each trade passes the fill check of a
    # trade return (our 1-lot order has 0 lots left, 1 besides the trade under its own key).
    ('a 100-lot trade of our order in our trades answer', 'OnRspQryTrade', ('waiting', 'ReqQryTrade'), 'trade',
     '成交数量超过委托剩余数量:100>0'),
    ('our trade with 100 lots in our trades answer', 'OnRspQryTrade', ('waiting', 'ReqQryTrade'), 'our trade',
     '成交数量超过委托剩余数量:100>1'),
]


def own_query(t, kind):
    """The number of the trader's last query of `kind`."""
    return max(n for n, r in t._ReqID.items() if r['reqfuncname'] == kind)


def login_query(t, kind):
    """The number of the login's own query of `kind` (the trader's first)."""
    return min(n for n, r in t._ReqID.items() if r['reqfuncname'] == kind)


def waiting_query(t, front, kind):
    """The number of a query of `kind` sent now, the front holding its answer back: it waits."""
    front.answer_never(kind, count=1)
    sent = front.received(kind)
    t.sendreq(kind, {'no_back': True})
    assert eventually(lambda: front.received(kind) == sent + 1, 10)
    return own_query(t, kind)


def au_lots(t):
    """The au2706 lots: (key, Volume) of each."""
    return sorted((k, v['Volume']) for k, v in t._PositionDetailDict.items() if v['InstrumentID'] == 'au2706')


def foreign_orders(t):
    """The orders of the forged order's session."""
    return [k for k, o in t._OrderDict.items() if o.get('SessionID') == 99]


@pytest.mark.parametrize('why,kind,number,brings,line', ANSWERS, ids=[c[0] for c in ANSWERS])
def test_an_answer_to_no_request_of_ours_or_a_trade_no_market_can_make_changes_no_book(
        front, trader, why, kind, number, brings, line):
    t = trader
    assert buy(t, front) == FIRST
    real = filled(t, FIRST)
    lots_reach(t, (4, 1, 3))
    au_before = au_lots(t)
    orders_before = len(t._OrderDict)
    account = settled_balance(t, front)
    if number == UNUSED:
        n = UNUSED
    elif number[0] == 'login':
        n = login_query(t, number[1])
    elif number[0] == 'last':
        n = own_query(t, number[1])
    else:
        n = waiting_query(t, front, number[1])
    if brings == 'lots':
        members = dict(BrokerID='9999', InvestorID='100001', InstrumentID='au2706', ExchangeID='SHFE',
                       HedgeFlag='1', Direction='0', OpenDate='20261214', TradingDay='20261214',
                       TradeID='9100001', Volume=1000, OpenPrice=1.0, TradeType='0')
    elif brings == 'order':
        members = dict(BrokerID='9999', InvestorID='100001', InstrumentID='rb2705', ExchangeID='SHFE',
                       FrontID=9, SessionID=99, OrderRef='1', OrderSysID='9900001', Direction='0',
                       CombOffsetFlag='0', CombHedgeFlag='1', LimitPrice=3301.0, VolumeTotalOriginal=49,
                       VolumeTraded=49, VolumeTotal=0, OrderStatus='0', TradingDay='20261214',
                       InsertDate='20261214', InsertTime='09:00:00')
    else:
        members = dict(as_members(real), Volume=100)
        if brings == 'trade':
            members['TradeID'] = '9000001'
    key = 'SHFE_%s_%s' % (members.get('OrderSysID', ''), members.get('TradeID', ''))
    assert front.inject_frame(kind, members, n) == 1
    if line in ('stray', 'over'):
        expected = (STRAY if line == 'stray' else OVER) % (kind, n)
    else:
        expected = ' -成交不合理,未入账:%s,原因:%s' % (key, line)
    assert eventually(lambda: expected in read_log(t) or au_lots(t) != au_before or foreign_orders(t)
                      or len(t.get_trade_of_order(FIRST)) != 1
                      or t._TradeDict[real['trade_id']]['Volume'] != 1, 10), why
    # The books are those of the real frames.
    assert au_lots(t) == au_before
    assert not any(v['TradeID'] == '9100001' for v in t._PositionDetailDict.values())
    assert '9000001' not in {v['TradeID'] for v in t._TradeDict.values()}
    assert foreign_orders(t) == [] and len(t._OrderDict) == orders_before
    assert [(x['TradeID'], x['Volume']) for x in t.get_trade_of_order(FIRST)] == [(real['TradeID'], 1)]
    assert t._TradeDict[real['trade_id']]['Volume'] == 1
    lots_reach(t, (4, 1, 3))
    assert t.get_account()['Balance'] == account
    # The next order is booked as usual.
    assert buy(t, front) == NEXT
    filled(t, NEXT)
    lots_reach(t, (5, 2, 3))
    assert au_lots(t) == au_before
    assert foreign_orders(t) == [] and len(t._OrderDict) == orders_before + 1
    assert read_log(t).count(expected) == 1, why


# ------------------------------------------------------------------ an answer that never ends

@pytest.fixture
def settings():
    """The gateways' run-time settings, back to their defaults after the test."""
    yield futgate.MdApi._settings
    futgate.MdApi._settings.reset()


@pytest.mark.parametrize('unended,outcome', [
    # order answers left unended (each without its last packet), how the login ends
    (1, 'ready'),
    (3, 'failed'),
], ids=['once: the second ask ends the login', 'every time: the login fails'])
def test_a_login_query_left_unended_is_asked_again_then_the_login_fails(front, tmp_path, settings,
                                                                       unended, outcome):
    settings.login_query_timeout_s = 1.0
    front.answer_unended('ReqQryOrder', count=unended)
    ans, qv = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    t = futgate.TraderApi(**front.connect_args(), Notify={'ans_queue': ans}, QVexception_queue=qv,
                          _FTDmaxsize=dict(FAST), flowfile=str(tmp_path / 'trader'))
    try:
        if outcome == 'ready':
            assert ans.get(timeout=60) is True
            # The second answer was whole: the front's orders are booked.
            assert len(t._OrderDict) == 7
            assert front.received('ReqQryOrder') == 2
        else:
            assert qv.get(timeout=60) == 'exception'
            assert ans.get(timeout=10) is False  # the end signal, no ready one
            assert not t._is_login
            assert front.received('ReqQryOrder') == 3
        log = read_log(t)
        asks = [line for line in log.splitlines() if ' -查询委托单:1.0秒内未收到完整应答,nRequestID:' in line]
        assert len(asks) == unended, log
        numbers = [int(line.split('nRequestID:')[1].split(',')[0]) for line in asks]
        for k, line in enumerate(asks, 1):
            if k < 3:
                # Asked again under a number of its own: the one the next ask's line names.
                again = int(line.split(',重新查询,nRequestID:')[1])
                assert line.endswith(',第%d次查询,重新查询,nRequestID:%d' % (k, again)), line
                assert again > numbers[k - 1]
                if k < len(asks):
                    assert numbers[k] == again
            else:
                assert line.endswith(',第3次查询,登录失败'), line
        if outcome == 'failed':
            assert ' -初始化无法完成:查询委托单查询3次均未收到完整应答' in log
        else:
            # The order query was asked again before the rest of the chain went on.
            assert log.index(asks[-1]) < log.index(' -查询成交单:发送成功')
    finally:
        close_in_time(t)


# ------------------------------------------------------------------ floods

def test_copies_of_a_booked_order_return_change_nothing_and_ask_nothing(front, trader):
    # 5,000 copies of our filled order's own return, then a return of another session's order as
    # a marker (returns are taken in order): the copies ask the front nothing (a final return
    # would ask for the account and the lots), log no line, and the books stay as they were.
    t = trader
    assert buy(t, front) == FIRST
    filled(t, FIRST)
    lots_reach(t, (4, 1, 3))
    requests = len(t._ReqID)
    statistics = read_log(t).count(' -OnRtnOrder合约')
    members = as_members(t._OrderDict[FIRST])
    for _ in range(5000):
        front.inject_frame('OnRtnOrder', members)
    marker = dict(members, SessionID=100099, OrderRef='3', OrderSysID='7000001', OrderStatus='3',
                  VolumeTraded=0, VolumeTotal=1)
    assert front.inject_frame('OnRtnOrder', marker) == 1
    assert eventually(lambda: '1_100099_3' in t._OrderDict, 60)
    # At most the real fill's own follow-up queries, still on their way, and the marker's account
    # query; each copy would have brought two.
    assert len(t._ReqID) - requests <= 4, len(t._ReqID) - requests
    assert read_log(t).count(' -OnRtnOrder合约') == statistics
    assert t._OrderDict[FIRST]['OrderStatus'] == '0'
    assert buy(t, front) == NEXT
    filled(t, NEXT)
    lots_reach(t, (5, 2, 3))


# An order of another session of our investor, cancelled: nothing frozen, nothing traded.
OTHER_ORDER = dict(BrokerID='9999', InvestorID='100001', UserID='100001', InstrumentID='rb2705', ExchangeID='SHFE',
                   FrontID=1, SessionID=100099, Direction='0', CombOffsetFlag='0', CombHedgeFlag='1',
                   OrderPriceType='2', TimeCondition='3', VolumeCondition='1', ContingentCondition='1',
                   LimitPrice=3200.0, VolumeTotalOriginal=1, VolumeTraded=0, VolumeTotal=1, OrderStatus='5',
                   OrderSubmitStatus='3', TradingDay='20261214', InsertDate='20261214', InsertTime='09:00:00')


def test_a_login_order_answer_brings_at_most_50000_orders(front, tmp_path, capfd):
    # The login's order answer holds 50,003 orders, each its own: the first 50,000 are booked, the
    # rest left out with one printed line, the login ends ready and the next order goes on.
    front.answer_with('ReqQryOrder', [dict(OTHER_ORDER, OrderRef=str(k), OrderSysID='%12d' % (80000000 + k))
                                      for k in range(1, 50004)])
    t, ans, rtn = trader_on(front, tmp_path / 'trader', FAST)
    try:
        assert ans.get(timeout=300) is True
        theirs = [k for k in t._OrderDict if k.startswith('1_100099_')]
        assert len(theirs) == 50000
        assert '1_100099_50000' in t._OrderDict and '1_100099_50001' not in t._OrderDict
        out = capfd.readouterr().out
        assert out.count('应答超过50000条记录,其余记录未采用') == 1, out[-2000:]
        assert ' -OnRspQryOrder应答超过50000条记录,其余记录未采用,请求编号:' in out
        order_id = buy(t, front)
        filled(t, order_id)
    finally:
        close_in_time(t)


# ------------------------------------------------------------------ final states

FINALS = [
    # why, our order ('filled' or 'cancelled'), status and VolumeTraded reported, the line
    ('all traded, then reported cancelled', 'filled', '5', 1, '已记录:0/1,报告:5/1'),
    ('cancelled, then reported all traded', 'cancelled', '0', 1, '已记录:5/0,报告:0/1'),
]


@pytest.mark.parametrize('why,ours,status,traded,shown', FINALS, ids=[c[0] for c in FINALS])
def test_a_final_order_stays_in_its_final_state(front, trader, why, ours, status, traded, shown):
    t = trader
    if ours == 'filled':
        assert buy(t, front) == FIRST
        filled(t, FIRST)
        kept, after = '0', (4, 1, 3)
    else:
        assert buy(t, front, price=3200.0) == FIRST
        assert eventually(lambda: t._OrderDict[FIRST]['OrderStatus'] == '3', 10)
        assert t.cancel_order({'order_id': FIRST, 'OrderMemo': ''})
        assert eventually(lambda: t._OrderDict[FIRST]['OrderStatus'] == '5', 10)
        kept, after = '5', (3, 0, 3)
    members = dict(as_members(t._OrderDict[FIRST], drop=('OrderMemo',)), OrderStatus=status,
                   VolumeTraded=traded, VolumeTotal=1 - traded)
    assert front.inject_frame('OnRtnOrder', members) == 1
    line = ' -委托回报早于已记录的委托状态,未采用,%s,委托单:%s' % (shown, FIRST)
    assert eventually(lambda: line in read_log(t), 10), why
    assert t._OrderDict[FIRST]['OrderStatus'] == kept
    lots_reach(t, after)
    assert buy(t, front) == NEXT
    filled(t, NEXT)
    assert t._OrderDict[FIRST]['OrderStatus'] == kept
    lots_reach(t, (after[0] + 1, after[1] + 1, after[2]))


# ------------------------------------------------------------------ quotes

QUOTES = [
    # why, members changed over the front's quote, the gateway's line
    ('infinite prices and limits',
     dict(LastPrice=INF, BidPrice1=INF, AskPrice1=INF, UpperLimitPrice=INF, LowerLimitPrice=-INF),
     ' -行情价格不是有限数,已丢弃:rb2705'),
    ('a NaN last price', dict(LastPrice=NAN), ' -行情价格不是有限数,已丢弃:rb2705'),
    ('dated 19700101 00:00:01',
     dict(TradingDay='19700101', ActionDay='19700101', UpdateTime='00:00:01', LastPrice=3250.0),
     ' -行情交易日早于已收到的行情,已丢弃:rb2705'),
    ('the trading day before, its close',
     dict(TradingDay='20261211', ActionDay='20261211', UpdateTime='14:59:59', LastPrice=3250.0),
     ' -行情交易日早于已收到的行情,已丢弃:rb2705'),
    ('LastPrice 0 with limits 0', dict(LastPrice=0.0, UpperLimitPrice=0.0, LowerLimitPrice=0.0),
     ' -行情成交价与涨跌停价均为0,已丢弃:rb2705'),
    # rb2705's limits of the day are 3102 to 3498 (3300 +-6%).
    ('4000 above the day\'s limits', dict(LastPrice=4000.0), ' -行情价格超出当日涨跌停价,已丢弃:rb2705,最新价:4000.0,'),
    ('4000 inside limits of 3500 to 4500 it states, outside the day\'s',
     dict(LastPrice=4000.0, UpperLimitPrice=4500.0, LowerLimitPrice=3500.0,
          **{f'{side}Price{n}': 4000.0 for side in ('Bid', 'Ask') for n in range(1, 6)}),
     ' -行情价格超出当日涨跌停价,已丢弃:rb2705,最新价:4000.0,涨停价:4500.0,'),
    ('LastPrice 3330 above the limits of 3200 to 3300 it states',
     dict(LastPrice=3330.0, UpperLimitPrice=3300.0, LowerLimitPrice=3200.0,
          **{f'{side}Volume{n}': 0 for side in ('Bid', 'Ask') for n in range(1, 6)}),
     ' -行情价格超出当日涨跌停价,已丢弃:rb2705,最新价:3330.0,涨停价:3300.0,跌停价:3200.0,'),
]


@pytest.mark.parametrize('why,change,line', QUOTES, ids=[c[0] for c in QUOTES])
def test_a_quote_no_market_can_have_or_older_than_the_one_held_is_not_taken(
        front, tmp_path, why, change, line):
    subscriptions, quotes, ans = mirachannel.ThreadChan(), mirachannel.ThreadChan(), mirachannel.ThreadChan()
    md_ans = mirachannel.ThreadChan()
    md = futgate.MdApi(**front.connect_args(md=True), Subscribequeue=subscriptions, quote_queue=quotes,
                       Notify={'ans_queue': md_ans}, flowfile=str(tmp_path / 'md'))
    # Logged in before the trader connects, it holds the front's first session.
    assert md_ans.get(timeout=60) is True
    t = futgate.TraderApi(**front.connect_args(), Notify={'ans_queue': ans}, Subscribequeue=subscriptions,
                          quote_queue=quotes, _FTDmaxsize=dict(FAST), flowfile=str(tmp_path / 'trader'))
    try:
        assert ans.get(timeout=60) is True
        # The held instrument is subscribed at the login; the front's next quote reaches the trader.
        assert eventually(lambda: front.received('SubscribeMarketData') >= 1, 10)
        front.push_depth('rb2705', LastPrice=3320.0, UpdateTime='09:00:05')
        assert eventually(lambda: t._Quote['rb2705']['LastPrice'] == 3320.0, 10)
        balance = t.get_account()['Balance']
        assert math.isfinite(balance)
        held = t.get_quote({'InstrumentID': 'rb2705'})
        def profit():
            p = t.get_position('rb2705')
            return p['position_profit_long'], p['position_profit_short']
        valued = profit()
        members = dict(front.quote('rb2705'), **change)
        for _ in range(2):
            assert front.inject_frame('MdOnRtnDepthMarketData', members) == 1
        assert eventually(lambda: line in read_log(md)
                          or t._Quote['rb2705']['LastPrice'] != 3320.0, 10), why
        assert t._Quote['rb2705']['LastPrice'] == 3320.0
        assert t.get_quote({'InstrumentID': 'rb2705'}) == held
        assert profit() == valued
        assert t.get_account()['Balance'] == balance
        # Logged once however often it comes; the next real quote is taken.
        front.push_depth('rb2705', LastPrice=3330.0, UpdateTime='09:00:06')
        assert eventually(lambda: t._Quote['rb2705']['LastPrice'] == 3330.0, 10)
        assert read_log(md).count(line) == 1
        assert math.isfinite(t.get_account()['Balance'])
        # The market-data gateway logged in first: the trader's is the front's second session.
        first = '1_100003_8'
        assert buy(t, front) == first
        filled(t, first)
        lots_reach(t, (4, 1, 3))
    finally:
        close_in_time(t, md)


# ------------------------------------------------------------------ as a user runs it

# One hostile frame of each kind against a trader and its market-data gateway in a script of
# their own, then the next order; it prints the books it ends with and writes how long each
# close() took (took.json).
HOSTILE_RUN = SCRIPT_WITH_A_FRONT + textwrap.dedent(r"""
    import os
    folder = sys.argv[1]
    subs, quotes, ans, md_ans = (mirachannel.ThreadChan() for _ in range(4))
    md = futgate.MdApi(**front.connect_args(md=True), Subscribequeue=subs, quote_queue=quotes,
                       Notify={'ans_queue': md_ans}, flowfile=os.path.join(folder, 'md'))
    assert md_ans.get(timeout=60) is True  # the front's first session, before the trader's
    t = futgate.TraderApi(**front.connect_args(), Notify={'ans_queue': ans}, Subscribequeue=subs,
                          quote_queue=quotes, flowfile=os.path.join(folder, 'trader'))
    assert ans.get(timeout=60) is True
    front.push_depth('rb2705', LastPrice=3320.0, UpdateTime='09:00:05')
    wait_for(lambda: t._Quote['rb2705']['LastPrice'] == 3320.0)
    session = '%s_%s_' % (t._FrontID, t._SessionID)

    def buy():
        (oid,) = t.insert_order(order('rb2705', 'SHFE', price=front.quote('rb2705')['AskPrice1']))
        wait_for(lambda: t._OrderDict[oid]['OrderStatus'] == '0' and len(t.get_trade_of_order(oid)) == 1)
        return oid

    first = buy()
    mine = {k: v for k, v in t._OrderDict[first].items()
            if k not in ('order_id', 'trades_list', 'trade_price', 'OrderMemo')}
    real = {k: v for k, v in t.get_trade_of_order(first)[0].items() if k not in ('trade_id', 'FrontID_SessionID')}
    front.inject_frame('OnRspUserLogin', dict(BrokerID='9999', UserID='100001', TradingDay='20261215',
                                              FrontID=4, SessionID=101002, MaxOrderRef='8'), 0)
    front.inject_frame('OnRtnTrade', dict(real, TradeID='9000001', Volume=50))
    front.inject_frame('OnRtnOrder', dict(mine, OrderRef=str(int(first.split('_')[2]) + 1), OrderSysID='7000001'))
    front.inject_frame('OnRtnOrder', dict(mine, OrderStatus='5'))
    front.inject_frame('MdOnRtnDepthMarketData', dict(front.quote('rb2705'), LastPrice=float('nan')))
    log = lambda g: open(os.path.join(g._logfile, time.strftime('%Y-%m-%d') + '.txt'), encoding='utf-8').read()
    wait_for(lambda: all(s in log(t) for s in ('登录应答不属于本连接的登录请求', '成交不合理,未入账', '委托回报早于已记录的委托状态'))
             and '行情价格不是有限数' in log(md))
    nxt = buy()
    p = t.get_position('rb2705')
    print(json.dumps({'session': [t._FrontID, t._SessionID, t.TradingDay], 'first': first[len(session):],
                      'next': nxt[len(session):], 'first_status': t._OrderDict[first]['OrderStatus'],
                      'foreign': sorted(k for k in t._OrderDict if not k.startswith('1_')),
                      'trades_of_first': [x['TradeID'] for x in t.get_trade_of_order(first)] == [real['TradeID']],
                      'last_price': t._Quote['rb2705']['LastPrice'], 'pos_long': p['pos_long']}))
    took = {}
    t0 = time.monotonic()
    md.close()
    took['inside'] = time.monotonic() - t0
    t0 = time.monotonic()
    t.close()
    took['script'] = time.monotonic() - t0
    took['done'] = time.time()
    with open(os.path.join(folder, 'took.json'), 'w') as f:
        json.dump(took, f)
""")


def test_a_run_of_hostile_frames_ends_on_the_real_books_and_exits_0(tmp_path):
    child = subprocess.Popen([sys.executable, '-c', HOSTILE_RUN, str(tmp_path)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err, ended = finish_child(child)
    check_closed_in_time(child.returncode, out, err, ended, tmp_path)
    books = json.loads(next(line for line in out.splitlines() if line.startswith('{"session"')))
    # The market-data gateway took the front's first session: the trader's is 100003.
    assert books == {'session': [1, 100003, '20261214'], 'first': '8', 'next': '10', 'first_status': '0',
                     'foreign': [], 'trades_of_first': True, 'last_price': 3320.0, 'pos_long': 5}
