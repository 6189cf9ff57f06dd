"""Records belong to their trading day: a trader kept running while its front starts the next
trading day and numbers its orders and trades from the same start again
(scenarios/numbers_across_a_day.py runs the same case many times); one trade return of a later day
on the live link, which moves nothing; and the orders working at the day's change, which leave
today's books each with a final notice (scenarios/orders_across_a_killed_day.py kills the front
with orders on their way)."""
import csv
import os
import time

import pytest

from helpers import eventually, quick_world, read_log, script_module, still_front, trader_on


def read_csv(path):
    with open(path, encoding='utf-8-sig') as f:
        return list(csv.DictReader(f))


day = script_module('numbers_across_a_day')

# Each day's orders on m2705 (DCE), on a world without lots, orders or trades: ('fill', n) buys n
# to open at the ask, ('rest', n) rests n at the lower limit and is cancelled. The front numbers
# OrderSysIDs and TradeIDs from 100001 on each day, so the second day's ids are worked by hand:
#  - OrderSysID repeats: day 1 gives order 100001 no trade, order 100002 trade 100001. Day 2's
#    order 100001 fills as trade 100001 (a new key, DCE_100001_100001, but the link of day 1's
#    cancelled order), and its order 100002 fills 2 as trade 100002 under the link of day 1's
#    order 100002, all traded: measured against that old order, the fill was refused (2 > 0).
#  - OrderSysID and TradeID repeat: day 2's order 100001 fills as trade 100001, the key
#    DCE_100001_100001 of day 1's fill: it was dropped as a replay of the old trade.
# Day 2's books: the day's trades only, and the lots of both days (day 1's as yesterday's); day 1's
# trades and orders in its own files.
CASES = [
    ('OrderSysID repeats', [('rest', 1), ('fill', 1)], [('fill', 2), ('fill', 2)],
     {'DCE_100001_100001': 2, 'DCE_100002_100002': 2}, {'DCE_100002_100001': 1}, ['100001', '100002'], (5, 4, 1)),
    ('OrderSysID and TradeID repeat', [('fill', 1)], [('fill', 2)],
     {'DCE_100001_100001': 2}, {'DCE_100001_100001': 1}, ['100001'], (3, 2, 1)),
]


# A fill of day 1 parked for an order that never came (a return the front never sent, under the
# ids 100001 the front gives day 2's first order and fill), then day 2's fill of that key and
# link, and a login that stores day 2's order again (which wakes the fills parked for its link):
# day 2's fill is booked once, on its own (it was dropped as a replay of the parked trade), and
# the parked fill stays day 1's. Were the parked fill finished on day 2's trade, the new session
# would keep its lot out and only a second notice of day 2's fill would show it: the intake's own
# case (AFillParkedOnAnEarlierDayNeverFinishesOnANewDaysTrade) counts the notices.
def test_a_fill_parked_on_an_earlier_day_never_takes_a_new_days_trade(tmp_path, fast_api, settings):
    settings.reply_timeout_s = 0.5
    run = day.one_run(str(tmp_path), [('foreign', 1)], [('fill', 2), ('relogin', 0)])
    assert run['trades'] == {'DCE_100001_100001': 2}, run
    assert run['refused'] == [], run
    assert run['long'] == (2, 2, 0), run
    assert run['earlier_trades'] == {'DCE_100001_100001': 1}, run
    # Besides day 1's fill the front never made, the books are the front's.
    assert [line for line in run['differences'] if not line.startswith('trades of 20261214')] == [], run


@pytest.mark.parametrize('name, first, second, trades, earlier, earlier_orders, long_side', CASES,
                         ids=[c[0] for c in CASES])
def test_a_new_days_numbers_never_meet_the_earlier_days_records(tmp_path, fast_api, name, first, second, trades,
                                                                  earlier, earlier_orders, long_side):
    run = day.one_run(str(tmp_path), first, second)
    # Today's trades are the day's fills, each with its own volume; nothing refused or dropped.
    assert run['trades'] == trades, run
    assert run['refused'] == [], run
    # The trader's lots, positions and account are the front's.
    assert run['differences'] == [], run
    assert run['long'] == long_side, run
    # The earlier day's trades and orders stay readable as that day's, in its own files.
    assert run['earlier_trades'] == earlier, run
    assert run['earlier_order_ids'] == earlier_orders, run


# ------------------------------------------------------------------ one frame of a later day

# The shipped world: rb2705 (SHFE, limits 3102 to 3498) held long 3 lots from earlier days; the
# trader's session is front 1, session 100002, trading day 20261214, its orders numbered from ref 8.
FAST = {'Session': 100, 'ReqQry': 100, 'OrderInsert': 6, 'OrderAction': 6, 'order_exe': 10, 'ex_order_exe': 10}
OWN_KEYS = {'order_id', 'trades_list', 'trade_price', 'trade_id', 'FrontID_SessionID'}


@pytest.fixture
def front(tmp_path):
    yield from still_front(quick_world(tmp_path))


@pytest.fixture
def trader(front, tmp_path):
    t, ans, rtn = trader_on(front, tmp_path / 'trader', FAST)
    try:
        assert ans.get(timeout=60) is True
        assert (t._FrontID, t._SessionID, t.TradingDay) == (1, 100002, '20261214')
        yield t, rtn
    finally:
        t.close()


def rb(t, direction, offset, price):
    got = t.insert_order({'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'Volume': 1, 'LimitPrice': price,
                          'Direction': direction, 'Offset': offset, 'HedgeFlag': '1', 'advanced': None,
                          'OrderMemo': 'mine', 'avoid_self_trade': False})
    assert isinstance(got, dict), got
    (order_id,) = got
    return order_id


def status_reaches(t, order_id, status):
    assert eventually(lambda: t._OrderDict.get(order_id, {}).get('OrderStatus') == status, 10), \
        t._OrderDict.get(order_id)


def lots(t):
    p = t.get_position('rb2705')
    return p['pos_long'], p['pos_long_today'], p['pos_long_his']


def front_long(front):
    return sum(d['Volume'] for d in front.world()['position_details']
               if d['InstrumentID'] == 'rb2705' and d['Direction'] == '0')


LATER_DAY_FILLS = [
    # why, the order the fill names ('none': an exchange number no order has; 'resting': our
    # resting order), its TradingDay
    ('the next day, naming no order', 'none', '20261215'),
    ('20991231, naming no order', 'none', '20991231'),
    ('the next day, naming our resting order', 'resting', '20261215'),
]


@pytest.mark.parametrize('why,whose,day', LATER_DAY_FILLS, ids=[c[0] for c in LATER_DAY_FILLS])
def test_one_trade_return_of_a_later_day_moves_nothing(front, trader, why, whose, day):
    """A trade return dated a later trading day, sent on the live link between two real fills:
    the books' day stays, the return is held apart and logged, and today's orders, closes and
    cancels go on as without it."""
    t, rtn = trader
    bought = rb(t, 'Buy', 'Open', front.quote('rb2705')['AskPrice1'])
    assert bought == '1_100002_8'
    status_reaches(t, bought, '0')
    assert eventually(lambda: lots(t) == (4, 1, 3), 10), lots(t)
    resting = rb(t, 'Buy', 'Open', 3200.0)
    status_reaches(t, resting, '3')
    real = t.get_trade_of_order(bought)[0]
    members = dict({k: v for k, v in real.items() if k not in OWN_KEYS}, TradeID='9000001', TradingDay=day,
                   TradeDate=day)
    if whose == 'resting':
        members.update(OrderSysID=t._OrderDict[resting]['OrderSysID'], OrderRef='9', Price=3200.0)
    else:
        members.update(OrderSysID='7777777')
    key = 'SHFE_%s_9000001' % members['OrderSysID']
    assert front.inject_frame('OnRtnTrade', members) == 1
    line = ' -成交属于较晚交易日,暂存至该交易日开始:%s,交易日:%s' % (key, day)
    assert eventually(lambda: line in read_log(t), 10), why
    # Nothing of today moved: the day, the filled order and its fill, the resting order.
    assert t.TradingDay == '20261214'
    assert ' -交易日已换为' not in read_log(t)
    assert key not in t._TradeDict
    assert t.get_id_order('', bought)['OrderStatus'] == '0'
    assert [x['trade_id'] for x in t.get_trade_of_order(bought)] == [real['trade_id']]
    assert t._OrderDict[resting]['VolumeTraded'] == 0
    # A close of an earlier day's lot, a new order and the cancel of the resting order, as usual.
    closed = rb(t, 'Sell', 'Close', front.quote('rb2705')['BidPrice1'])
    assert closed == '1_100002_10'
    status_reaches(t, closed, '0')
    assert eventually(lambda: lots(t) == (3, 1, 2), 10), lots(t)
    again = rb(t, 'Buy', 'Open', front.quote('rb2705')['AskPrice1'])
    assert again == '1_100002_11'
    status_reaches(t, again, '0')
    assert eventually(lambda: lots(t) == (4, 2, 2), 10), lots(t)
    cancelled = t.cancel_order({'order_id': resting, 'OrderMemo': ''})
    assert isinstance(cancelled, dict), cancelled
    status_reaches(t, resting, '5')
    assert front_long(front) == 4
    assert [t._OrderDict[k]['OrderStatus'] for k in (bought, resting, closed, again)] == ['0', '5', '0', '0']
    assert key not in t._TradeDict
    assert read_log(t).count(line) == 1


# ------------------------------------------------------------------ one frame whose day is not a date

DAYLESS_FILLS = [
    # why, the TradingDay of a 1-lot fill of our resting order, its Price, booked. rb2705's limits
    # of the day are 3102 and 3498. Read as today's, a fill whose day is not a date meets the
    # day's limits: outside them it is refused, inside them booked among today's lots with the
    # books' day, as the last row, dated today, is.
    ('2026121X at -3000', '2026121X', -3000.0, False),
    ('2026121X at 1e200', '2026121X', 1e200, False),
    ('x at -3000', 'x', -3000.0, False),
    ('x at 1e200', 'x', 1e200, False),
    ('undated at -3000', '', -3000.0, False),
    ('undated at 1e200', '', 1e200, False),
    ('2026121X at 3200', '2026121X', 3200.0, True),
    ('x at the upper limit 3498', 'x', 3498.0, True),
    ('undated at 3200', '', 3200.0, True),
    ('dated today at 3200', '20261214', 3200.0, True),
]


@pytest.mark.parametrize('why,day,price,booked', DAYLESS_FILLS, ids=[c[0] for c in DAYLESS_FILLS])
def test_a_fill_whose_day_is_not_a_date_meets_the_days_limits(front, trader, why, day, price, booked):
    """A trade return of our resting order whose TradingDay is not a date is today's: it is held
    to the day's limits as a fill dated today is, and one within them is booked today."""
    t, rtn = trader
    resting = rb(t, 'Buy', 'Open', 3200.0)
    status_reaches(t, resting, '3')
    order = t._OrderDict[resting]
    members = dict(BrokerID='9999', InvestorID='100001', InstrumentID='rb2705', ExchangeID='SHFE',
                   OrderSysID=order['OrderSysID'], OrderRef=order['OrderRef'], TradeID='9000001', Direction='0',
                   OffsetFlag='0', HedgeFlag='1', Price=price, Volume=1, TradeDate=day, TradeTime='10:00:00',
                   TradingDay=day, TradeType='0')
    key = 'SHFE_%s_9000001' % order['OrderSysID']
    balance, opened = t.get_account()['Balance'], t.get_position('rb2705')['open_price_long']
    assert front.inject_frame('OnRtnTrade', members) == 1
    if booked:
        assert eventually(lambda: lots(t) == (4, 1, 3), 10), (why, lots(t), read_log(t))
        assert (t._TradeDict[key]['Price'], t._TradeDict[key]['TradingDay']) == (price, '20261214')
    else:
        line = ' -成交不合理,未入账:%s,原因:成交价格超出当日涨跌停价:%r,跌停价:3102.0,涨停价:3498.0' % (key, price)
        assert eventually(lambda: line in read_log(t), 10), (why, read_log(t))
        assert key not in t._TradeDict
        assert lots(t) == (3, 0, 3)
        assert t.get_position('rb2705')['open_price_long'] == opened
        assert t.get_account()['Balance'] == balance
    assert t.TradingDay == '20261214'


# ------------------------------------------------------------------ an order across the change

def order_notices_taken(rtn):
    """Takes every notice off `rtn`; (order_id, order) for each order its order notices carry, in
    the order they came."""
    while True:
        try:
            n = rtn.get(timeout=0.01)
        except Exception:
            return
        if isinstance(n, dict):
            yield from (n.get('order') or {}).items()


def order_notices(rtn, seen):
    """Takes every notice off `rtn`, noting in `seen` (order_id: statuses) the statuses the order
    notices of its orders carry; `seen`."""
    for oid, order in order_notices_taken(rtn):
        if oid in seen:
            seen[oid].append(order['OrderStatus'])
    return seen


def test_orders_of_the_day_leave_at_its_change_each_with_a_final_notice(tmp_path):
    """A day order resting when the front starts the next trading day, and one sent as the front
    went away and never acknowledged (the new day's front numbers its sessions afresh, so the
    trader's new session has the old one's key): before either leaves today's books its final
    state reaches the order notices and the earlier day's order file; a look-up by id answers
    empty and says where it went; the new day's books hold neither."""
    from stratafold import simfront as sim
    saved = sim.api_settings()
    sim.set_api_settings(reconnect_ms=100)
    world = quick_world(tmp_path)
    numbering = str(tmp_path / 'numbering.json')
    front = sim.SimFront(world, tick_ms=0, numbering_file=numbering, trading_day='20261214')
    front.start()
    t = None
    try:
        t, ans, rtn = trader_on(front, tmp_path / 'trader', FAST)
        assert ans.get(timeout=60) is True
        resting = rb(t, 'Buy', 'Open', 3200.0)
        status_reaches(t, resting, '3')
        front.answer_never('ReqOrderInsert', 1)
        unanswered = rb(t, 'Buy', 'Open', 3201.0)
        seen = order_notices(rtn, {resting: [], unanswered: []})
        assert seen[resting][-1] == '3' and t._OrderDict[unanswered]['OrderStatus'] == 'a', (seen, t._OrderDict[unanswered])
        session = t._SessionID
        ports = front.trade_port, front.md_port
        front.stop()
        assert eventually(lambda: t.Disconnected, 30)
        front = sim.SimFront(world, trade_port=ports[0], md_port=ports[1], tick_ms=0, numbering_file=numbering,
                             trading_day='20261215', renumber_each_day=True)
        front.start()
        assert ans.get(timeout=60) is True
        assert (t.TradingDay, t._SessionID) == ('20261215', session)
        # Each order's notices end in a final state: cancelled by the day's end, told once.
        for oid in seen:
            assert eventually(lambda: order_notices(rtn, seen)[oid][-1:] == ['5'], 10), (oid, seen)
            assert seen[oid].count('5') == 1, seen
        kept = {x['order_id']: x for x in read_csv(os.path.join(t._logfile, 'order_20261214.csv'))}
        for oid in seen:
            assert oid not in t._OrderDict
            assert [o for o in t.get_symbol_order('') if o['order_id'] == oid] == []
            assert t.get_id_order('', oid) == []
            assert eventually(lambda: ' -委托单属于较早交易日20261214,已归入该日记录(order_20261214.csv),今日委托中没有:%s'
                              % oid in read_log(t), 10)
            assert (kept[oid]['OrderStatus'], kept[oid]['StatusMsg']) == ('5', '交易日已结束,委托未见终态,已置为撤单')
        # The new day's first order is booked under its own key, and a cancel of all leaves
        # nothing of the earlier day working.
        nxt = rb(t, 'Buy', 'Open', 3200.0)
        status_reaches(t, nxt, '3')
        assert t._OrderDict[nxt]['TradingDay'] == '20261215'
        assert [o['order_id'] for o in t._OrderDict.values() if o['OrderStatus'] in ('a', '1', '3')
                and o.get('TradingDay') != '20261215'] == []
    finally:
        if t is not None:
            t.close()
        front.stop()
        sim.set_api_settings(**saved)


# ------------------------------------------------------------------ a front that keeps its link

DAY_END = '交易日已结束,委托未见终态,已置为撤单'
ASKED = ' -本会话的委托回报属于较晚交易日20261215,重新登录以确认交易日'


def notices_of(rtn, seen):
    """Takes every notice off `rtn`, noting in `seen` (order_id: [(status, StatusMsg)]) what the
    order notices of its orders carry; `seen`."""
    for oid, order in order_notices_taken(rtn):
        if oid in seen:
            seen[oid].append((order['OrderStatus'], order.get('StatusMsg')))
    return seen


def test_a_front_that_keeps_its_link_across_the_day_change_is_logged_into_again(front, trader):
    """The front starts 20261215 with the trader's link up and logged in. Three orders go on the
    new day under the session of 20261214 (the front takes each 0.5 s late, so all three are on
    their way before the first return comes): a buy that fills, a buy resting at 3200, a close of
    one of the earlier days' lots. Their returns, dated 20261215, have the trader log in again
    at once: within the deadline its books are the new day's and the front's, and each order's
    notices run to its real state, never through the day's end, nor into the earlier day's file."""
    t, rtn = trader
    front.next_trading_day('20261215')
    front.answer_late('ReqOrderInsert', 500, 3)
    quote = front.quote('rb2705')
    bought = rb(t, 'Buy', 'Open', quote['AskPrice1'])
    resting = rb(t, 'Buy', 'Open', 3200.0)
    sold = rb(t, 'Sell', 'Close', quote['BidPrice1'])
    assert (bought, resting, sold) == ('1_100002_8', '1_100002_9', '1_100002_10')
    seen = {bought: [], resting: [], sold: []}
    # One login more, answering the new day, in seconds.
    assert eventually(lambda: front.received('ReqUserLogin') == 2 and t._is_login and t.TradingDay == '20261215',
                      30), (front.received('ReqUserLogin'), t.TradingDay)
    for oid, status in ((bought, '0'), (resting, '3'), (sold, '0')):
        status_reaches(t, oid, status)
        assert t._OrderDict[oid]['TradingDay'] == '20261215'
    # The books are the front's: 3 lots held + 1 bought - 1 closed, today's trades its two fills.
    assert eventually(lambda: lots(t)[0] == front_long(front) == 3, 10), (lots(t), front_long(front))
    front_trades = {'%s_%s_%s' % (x['ExchangeID'], x['OrderSysID'], x['TradeID']): x['Volume']
                    for x in front.world()['trades'] if x['TradingDay'] == '20261215'}
    assert len(front_trades) == 2
    assert eventually(lambda: {k: x['Volume'] for k, x in t._TradeDict.items()} == front_trades, 10), t._TradeDict
    # Each order's notices end in its real state and never carry the day's end.
    for oid, status in ((bought, '0'), (resting, '3'), (sold, '0')):
        assert eventually(lambda: notices_of(rtn, seen)[oid][-1:] and seen[oid][-1][0] == status, 10), (oid, seen)
        assert [s for s in seen[oid] if s[1] == DAY_END or s[0] == '5'] == [], (oid, seen)
    kept = read_csv(os.path.join(t._logfile, 'order_20261214.csv')) if os.path.exists(
        os.path.join(t._logfile, 'order_20261214.csv')) else []
    assert [x['order_id'] for x in kept if x['order_id'] in seen] == []
    log = read_log(t)
    assert log.count(ASKED) == 1, log
    assert [oid for oid in seen if '已置为撤单并归入该日记录:' + oid in log] == [], log
    assert front.received('ReqUserLogout') == 1


# Orders sent while the trader's books are on 20261214 and acknowledged by the front on 20261215,
# on the kept link: a buy of one lot at the ask or at the lower limit, the request the strategy
# makes, and each state its notices carry, in order, worked from the front's returns (accepted 'a',
# queueing '3', then all traded or cancelled); an order sent on a front that stays on its day
# answers the same.
ACROSS_THE_CHANGE = [
    # why, InstrumentID, ExchangeID, advanced, price ('ask', 'low'), the states told
    ('a FAK future filled', 'rb2705', 'SHFE', 'FAK', 'ask', [('a', 0), ('3', 0), ('0', 1)]),
    ('a future filled', 'rb2705', 'SHFE', None, 'ask', [('a', 0), ('3', 0), ('0', 1)]),
    ('an option filled', 'm2709-P-3000', 'DCE', None, 'ask', [('a', 0), ('3', 0), ('0', 1)]),
    ('a spread FAK filled', 'SP m2705&m2709', 'DCE', 'FAK', 'ask', [('a', 0), ('3', 0), ('0', 1)]),
    ('a FAK future cancelled unfilled', 'rb2705', 'SHFE', 'FAK', 'low', [('a', 0), ('3', 0), ('5', 0)]),
]


def states_told(rtn, seen):
    """Takes every notice off `rtn`, noting in `seen` (order_id: [(OrderStatus, VolumeTraded)]) the
    state each order notice carries; `seen`."""
    for oid, order in order_notices_taken(rtn):
        seen.setdefault(oid, []).append((order['OrderStatus'], order['VolumeTraded']))
    return seen


@pytest.mark.parametrize('why,iid,exchange,advanced,at,told', ACROSS_THE_CHANGE, ids=[c[0] for c in ACROSS_THE_CHANGE])
def test_an_order_acknowledged_on_the_new_day_tells_each_state_once_in_order(front, trader, why, iid, exchange,
                                                                              advanced, at, told):
    """The front starts 20261215 keeping the link; the trader, told nothing, sends one order, which
    the front takes 0.3 s late, so its returns, all dated 20261215, are on the link before the
    first is read. The trader logs in again and its books move to the new day; the order's notices
    carry each of its states once, in order: never its final state twice, never without its 'a'
    and '3', never the day's end."""
    t, rtn = trader
    states_told(rtn, {})
    front.next_trading_day('20261215')
    front.answer_late('ReqOrderInsert', 300, 1)
    quote = front.quote(iid)
    got = t.insert_order({'InstrumentID': iid, 'ExchangeID': exchange, 'Volume': 1,
                          'LimitPrice': quote['AskPrice1'] if at == 'ask' else quote['LowerLimitPrice'],
                          'Direction': 'Buy', 'Offset': 'Open', 'HedgeFlag': '1', 'advanced': advanced,
                          'OrderMemo': 'mine', 'avoid_self_trade': False})
    assert isinstance(got, dict), got
    (oid,) = got
    final = told[-1][0]
    # The order reads its final state on the new day, and the ready signal of that login is in.
    assert eventually(lambda: t._is_login and t.TradingDay == '20261215'
                      and t._OrderDict.get(oid, {}).get('OrderStatus') == final
                      and front.received('ReqUserLogin') == 2, 30), (t.TradingDay, t._OrderDict.get(oid), read_log(t)[-3000:])
    seen = {}
    assert eventually(lambda: states_told(rtn, seen).get(oid, [])[-1:] == [told[-1]], 10), (seen.get(oid), read_log(t)[-3000:])
    # Whatever else comes has come: an order sent now is answered behind it.
    after = rb(t, 'Buy', 'Open', 3200.0)
    assert eventually(lambda: states_told(rtn, seen).get(after, [])[-1:] == [('3', 0)], 10), (seen, read_log(t)[-3000:])
    assert seen[oid] == told, (seen[oid], read_log(t)[-3000:])
    assert t._OrderDict[oid]['TradingDay'] == '20261215'


RANK = {'a': 0, '3': 1, '1': 2, '0': 3, '5': 3}


@pytest.mark.parametrize('why,at,state', [('resting', 'low', ('3', 0)), ('filled', 'ask', ('0', 1))],
                         ids=['resting', 'filled'])
def test_an_order_in_flight_as_the_link_drops_after_the_change_is_the_new_days(front, trader, why, at, state):
    """The front starts 20261215 keeping the link; the trader, told nothing, sends a buy of one
    rb2705 that the front holds 1 s, and the link drops while it is held. The trader logs in
    again and its books move to the new day before the order is answered; the front takes it
    dated 20261215, and the login's order answer lists it. It is the new day's: the day's end
    never ends it, and its notices carry each of its states once, in order, ending in the
    front's."""
    t, rtn = trader
    states_told(rtn, {})
    front.next_trading_day('20261215')
    front.answer_late('ReqOrderInsert', 1000, 1)
    quote = front.quote('rb2705')
    oid = rb(t, 'Buy', 'Open', quote['AskPrice1'] if at == 'ask' else quote['LowerLimitPrice'])
    assert eventually(lambda: front.received('ReqOrderInsert') == 1, 10)
    assert front.drop_connections(0x1001, 'trade') == 1
    assert eventually(lambda: t._is_login and t.TradingDay == '20261215' and front.received('ReqUserLogin') == 2
                      and t._OrderDict.get(oid, {}).get('OrderStatus') == state[0], 30), (
        t.TradingDay, t._OrderDict.get(oid), read_log(t)[-3000:])
    seen = {}
    # Whatever else comes has come: an order sent now is answered behind it.
    after = rb(t, 'Buy', 'Open', 3200.0)
    assert eventually(lambda: states_told(rtn, seen).get(after, [])[-1:] == [('3', 0)], 10), (seen, read_log(t)[-3000:])
    told = seen.get(oid, [])
    assert told and told[-1] == state, (told, read_log(t)[-3000:])
    assert all(RANK[a[0]] < RANK[b[0]] for a, b in zip(told, told[1:])), told
    assert '已置为撤单并归入该日记录:' + oid not in read_log(t)
    assert t._OrderDict[oid]['TradingDay'] == '20261215'
    assert lots(t)[1] == state[1]


def test_the_earlier_days_close_profit_stays_with_that_day(front, trader):
    """Lots closed on 20261214, which the front no longer lists once it has started 20261215: the
    shipped world's au2706 lot closed that day before the trader started (1900.0), and one the
    trader opens and closes (a buy at the ask, then a close of today at the bid: a loss of one
    spread, -10.0 on rb2705's 10 a point). After the trader has logged in on the new day its lots hold no close profit
    of the earlier day: summed, their CloseProfitByDate is the front's CloseProfit of the new day,
    0.0, so an account summed from the lots after a new day's fill is the front's."""
    t, rtn = trader
    q = front.quote('rb2705')
    assert q['AskPrice1'] - q['BidPrice1'] == 1.0, q
    bought = rb(t, 'Buy', 'Open', q['AskPrice1'])
    status_reaches(t, bought, '0')
    closed = rb(t, 'Sell', 'CloseToday', q['BidPrice1'])
    status_reaches(t, closed, '0')
    assert eventually(lambda: sum(d['CloseProfitByDate'] for d in t._PositionDetailDict.values()) == 1890.0, 10), \
        [d for d in t._PositionDetailDict.values() if d['CloseProfitByDate']]
    front.next_trading_day('20261215')
    oid = rb(t, 'Buy', 'Open', q['AskPrice1'])
    assert eventually(lambda: t._is_login and t.TradingDay == '20261215' and front.received('ReqUserLogin') == 2
                      and t._OrderDict.get(oid, {}).get('OrderStatus') == '0', 30), read_log(t)[-3000:]
    assert front.world()['account']['CloseProfit'] == 0.0
    assert [(d['InstrumentID'], d['TradeID'], d['CloseProfitByDate']) for d in t._PositionDetailDict.values()
            if d['CloseProfitByDate'] or d['CloseProfitByTrade']] == []


def test_a_later_days_return_the_login_does_not_confirm_costs_that_one_login(front, trader):
    """An order return of the trader's own session dated 20261215, forged on the live link of a
    front still on 20261214: the trader logs in again, the login answers 20261214, and nothing
    moves (the day, the resting order, no earlier day's file, no day's end). A second one of that
    day, under the new session, asks nothing more: one logout, one login more, no loop."""
    t, rtn = trader
    resting = rb(t, 'Buy', 'Open', 3200.0)
    status_reaches(t, resting, '3')

    def forge(session, ref):
        members = dict(BrokerID='9999', InvestorID='100001', InstrumentID='rb2705', ExchangeID='SHFE',
                       FrontID=1, SessionID=session, OrderRef=ref, OrderSysID='77' + ref, OrderStatus='3',
                       Direction='0', CombOffsetFlag='0', CombHedgeFlag='1', LimitPrice=3200.0,
                       VolumeTotalOriginal=1, VolumeTotal=1, TradingDay='20261215', InsertDate='20261215')
        assert front.inject_frame('OnRtnOrder', members) == 1
        held = ' -委托回报属于较晚交易日,暂存至该交易日开始:1_%d_%s,交易日:20261215' % (session, ref)
        assert eventually(lambda: held in read_log(t), 10)

    forge(100002, '900')
    assert eventually(lambda: front.received('ReqUserLogin') == 2 and t._is_login and t._SessionID != 100002, 30), \
        front.received('ReqUserLogin')
    assert t.TradingDay == '20261214'
    forge(t._SessionID, '901')
    # An order of the new session behind the second forged return: once it is booked, whatever
    # that return set off has been set off.
    after = rb(t, 'Buy', 'Open', 3201.0)
    status_reaches(t, after, '3')
    assert (front.received('ReqUserLogout'), front.received('ReqUserLogin')) == (1, 2)
    log = read_log(t)
    assert log.count(ASKED) == 1 and ' -交易日已换为' not in log and '已置为撤单并归入该日记录' not in log, log
    assert t.TradingDay == '20261214'
    assert t._OrderDict[resting]['OrderStatus'] == '3'
    assert [k for k in t._OrderDict if k.endswith(('_900', '_901'))] == []
    assert not os.path.exists(os.path.join(t._logfile, 'order_20261214.csv'))


# ------------------------------------------------------------------ asking for the broker's word

ASKED_BY_ACCOUNT = ' -资金查询应答属于较晚交易日20261215,重新登录以确认交易日'
ENDED_HERE = ' -交易前置未断开登出后的连接,本端断开连接并重新登录'
LOST = '请求账户登出:执行出错,数据丢失'
STOPPED = ('初始化无法完成', '交易接口已停止')

# What the front does with the trader's logout: how to script it, and whether the trader has to
# end the link itself.
LOGOUTS = [
    ('answers it and ends the link', None, False),
    ('answers it and keeps the link', lambda f: f.answer_keeping_link('ReqUserLogout'), True),
    ('never answers it', lambda f: f.answer_never('ReqUserLogout'), True),
    ('refuses it', lambda f: f.answer_error('ReqUserLogout', 90, 'CTP:登出被拒绝'), True),
]


@pytest.mark.parametrize('why, script, ended_here', LOGOUTS, ids=[c[0] for c in LOGOUTS])
def test_the_trader_logs_in_again_whatever_the_front_does_with_its_logout(front, trader, settings, why, script,
                                                                           ended_here):
    """The front starts 20261215 keeping the trader's link; an order sent then comes back dated
    20261215, and the trader logs out to ask for the broker's word. Whatever the front does with
    the logout, the trader is logged in again within the logout's answer wait (3 s here) and a few
    seconds, on the new day, ending the link itself where the front leaves it up; a direct
    insert_order made while it is logged out returns within its own wait, the trader never stops
    itself, and no line says data was lost."""
    t, rtn = trader
    settings.answer_timeout_s = 3.0
    settings.account_watch_s = 3600.0  # only the order's return asks here
    if script:
        script(front)
    front.next_trading_day('20261215')
    resting = rb(t, 'Buy', 'Open', 3200.0)
    assert eventually(lambda: ASKED in read_log(t), 10), read_log(t)[-3000:]
    # Logged out now (or logged in again already, where the front ended the link at once).
    started = time.monotonic()
    got = t.insert_order({'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'Volume': 1, 'LimitPrice': 3201.0,
                          'Direction': 'Buy', 'Offset': 'Open', 'HedgeFlag': '1', 'advanced': None,
                          'OrderMemo': 'mine', 'avoid_self_trade': False})
    assert time.monotonic() - started < settings.reply_timeout_s + 5, got
    assert eventually(lambda: front.received('ReqUserLogin') == 2 and t._is_login and t.TradingDay == '20261215',
                      20), (front.received('ReqUserLogin'), t.TradingDay, read_log(t)[-3000:])
    status_reaches(t, resting, '3')
    assert t._OrderDict[resting]['TradingDay'] == '20261215'
    log = read_log(t)
    assert (ENDED_HERE in log) == ended_here, log[-3000:]
    assert LOST not in log and not any(s in log for s in STOPPED), log[-3000:]
    assert front.received('ReqUserLogout') == 1 and log.count(ASKED) == 1, log[-3000:]


def test_a_later_day_the_login_did_not_confirm_is_asked_again_while_its_returns_keep_coming(front, trader,
                                                                                            settings):
    """A forged return of the trader's own session dated 20261215 has it log in again, and the
    login answers 20261214. Later the front really starts 20261215 on the same link: the orders
    the trader keeps sending come back dated 20261215, and once the pace (the reply time-out, 2 s
    here) has passed since the first ask, one of them asks again: the trader logs in on the new
    day."""
    t, rtn = trader
    settings.reply_timeout_s = 2.0
    settings.account_watch_s = 3600.0  # only the returns ask here
    members = dict(BrokerID='9999', InvestorID='100001', InstrumentID='rb2705', ExchangeID='SHFE', FrontID=1,
                   SessionID=100002, OrderRef='900', OrderSysID='77900', OrderStatus='3', Direction='0',
                   CombOffsetFlag='0', CombHedgeFlag='1', LimitPrice=3200.0, VolumeTotalOriginal=1, VolumeTotal=1,
                   TradingDay='20261215', InsertDate='20261215')
    assert front.inject_frame('OnRtnOrder', members) == 1
    assert eventually(lambda: front.received('ReqUserLogin') == 2 and t._is_login and t._SessionID != 100002, 30), \
        read_log(t)[-3000:]
    assert t.TradingDay == '20261214'
    front.next_trading_day('20261215')
    sent = []

    def logged_in_on_the_new_day():
        if t._is_login and t.TradingDay == '20261215':
            return True
        if t._is_login and len(sent) < 60:
            sent.append(rb(t, 'Buy', 'Open', 3200.0 + len(sent)))
        time.sleep(0.25)
        return False

    assert eventually(logged_in_on_the_new_day, 30), (sent, read_log(t)[-3000:])
    assert front.received('ReqUserLogin') == 3
    assert read_log(t).count(ASKED) == 2


def test_a_quiet_trader_learns_of_the_new_day_from_its_account_query(front, trader, settings):
    """A resting day order of 20261214; the front starts 20261215 keeping the link, and the
    strategy sends nothing. Within the account watch (1 s here) the trader's own account query
    answers 20261215, and the trader logs in again: the order reads '5' (the front expired
    it at the change), and cancelling it answers as a cancelled order does."""
    t, rtn = trader
    resting = rb(t, 'Buy', 'Open', 3200.0)
    status_reaches(t, resting, '3')
    seen = notices_of(rtn, {resting: []})
    settings.account_watch_s = 1.0
    front.next_trading_day('20261215')
    assert eventually(lambda: front.received('ReqUserLogin') == 2 and t._is_login and t.TradingDay == '20261215',
                      20), (front.received('ReqUserLogin'), t.TradingDay, read_log(t)[-3000:])
    assert ASKED_BY_ACCOUNT in read_log(t)
    assert eventually(lambda: notices_of(rtn, seen)[resting][-1:] and seen[resting][-1][0] == '5', 10), seen
    got = t.cancel_order({'order_id': resting, 'OrderMemo': 'mine'})
    assert isinstance(got, str) and '委托单已结束,不可重复撤单' in got, got
