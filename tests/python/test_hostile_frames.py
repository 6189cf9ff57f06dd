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
from helpers import SCRIPT_WITH_A_FRONT, check_closed_in_time, eventually, finish_child, quick_world, read_log, still_front

PASSWORD = 'sim-100001-pass'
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
    ans, rtn = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    t = futgate.TraderApi('9999', '100001', PASSWORD, AppID='simfront_client_1.0',
                          AuthCode='SF0000000000SIM1', TradeFrontAddr=front.trade_address,
                          _FTDmaxsize=dict(FAST), Notify={'ans_queue': ans, 'rtn_queue': rtn},
                          flowfile=str(tmp_path / 'trader'))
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
    # another session resting at 3200), members changed, lots after it (pos_long, today, his)
    ('50 lots on our 1-lot order', 'ours', dict(Volume=50), None),
    ('Price NaN and Volume INT_MAX on our order', 'ours', dict(Price=NAN, Volume=INT_MAX), None),
    ('1 more lot on our all-traded order', 'ours', dict(Volume=1), None),
    ('INT_MAX lots on their 2-lot order', 'theirs', dict(Volume=INT_MAX), None),
    ('-5 lots on their order', 'theirs', dict(Volume=-5), None),
    ('0 lots on their order', 'theirs', dict(Volume=0), None),
    ('3 lots on their 2-lot order', 'theirs', dict(Volume=3), None),
    ('an infinite price on their order', 'theirs', dict(Volume=1, Price=INF), None),
    # Another session's fill within its order is booked as today's.
    ('2 lots on their 2-lot order', 'theirs', dict(Volume=2), (6, 3, 3)),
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
    assert front.inject_frame('OnRtnTrade', members) == 1
    if booked:
        lots_reach(t, booked)
        assert t._TradeDict[key]['Volume'] == 2
        # 3 lots of earlier days and 1 at 3301, then 2 at 3200: (3262.75 x 4 + 3200 x 2) / 6.
        assert t.get_position('rb2705')['open_price_long'] == pytest.approx(19451.0 / 6)
    else:
        assert eventually(lambda: ' -成交不合理,未入账:' in read_log(t) and key in read_log(t), 10), why
        assert key not in t._TradeDict
        lots_reach(t, (4, 1, 3))
        assert t.get_position('rb2705')['open_price_long'] == 3262.75
    # Our own order still finds its real trade, and the next order is booked as usual.
    assert [x['TradeID'] for x in t.get_trade_of_order(FIRST)] == [real['TradeID']]
    assert buy(t, front) == NEXT
    filled(t, NEXT)
    after = booked or (4, 1, 3)
    lots_reach(t, (after[0] + 1, after[1] + 1, after[2]))
    assert math.isfinite(t.get_account()['Balance'])


# ------------------------------------------------------------------ order refs

REFS = [
    # why, FrontID, SessionID, OrderRef of a filled order the front reports, our next order
    ('our session, the ref we would use next', 1, 100002, '9', '1_100002_10'),
    ('our session, a ref well past it', 1, 100002, '40', '1_100002_41'),
    ('our session, a ref below the counter', 1, 100002, '5', NEXT),
    ('another session, the ref we would use next', 1, 100099, '9', NEXT),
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
    ans, rtn = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    t = futgate.TraderApi('9999', '100001', PASSWORD, AppID='simfront_client_1.0',
                          AuthCode='SF0000000000SIM1', TradeFrontAddr=front.trade_address,
                          _FTDmaxsize=dict(FAST), Notify={'ans_queue': ans, 'rtn_queue': rtn},
                          flowfile=str(tmp_path / 'trader'))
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
        members = dict(front.quote('rb2705'), **change)
        for _ in range(2):
            assert front.inject_frame('MdOnRtnDepthMarketData', members) == 1
        assert eventually(lambda: line in read_log(md)
                          or t._Quote['rb2705']['LastPrice'] != 3320.0, 10), why
        assert t._Quote['rb2705']['LastPrice'] == 3320.0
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
