"""The live trader's order-return thread against the simulated front: orders of another session
named by their side words, a FAK order that ends cancelled asking the front for exactly one account
and one position refresh, a refused cancel that changes nothing but the log, order.csv
equal to the book after a burst of returns, an order filled across a dropped link whose
held return never takes it back, and an order that reads all traded only with its fill in the
books (a close sent from that notice is admitted; a fill that never comes is waited for a
bounded time)."""
import json
import math
import os
import re
import time

import polars as pl
import pytest

import futgate
from stratafold.mirastruct import Order
from helpers import eventually, quick_world, read_log, script_module, still_front, trader_on

FAST = {'Session': 100, 'ReqQry': 100, 'OrderInsert': 6, 'OrderAction': 6, 'order_exe': 10,
        'ex_order_exe': 10}
WORLD = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'data', 'simworld_orders.json')


@pytest.fixture
def front(tmp_path):
    yield from still_front(quick_world(tmp_path, WORLD))


@pytest.fixture
def trader(front, tmp_path):
    t, ans, rtn = trader_on(front, tmp_path / 'trader', FAST)
    try:
        assert ans.get(timeout=60) is True
        yield t, rtn
    finally:
        t.close()


def order_notices(rtn):
    """The order notices waiting on rtn, in arrival order, as (order_id, record) pairs."""
    out = []
    while not rtn.empty():
        n = rtn.get(timeout=5)
        if 'order' in n and len(n['order']) == 1:
            assert n['return'] is True
            out.extend(n['order'].items())
    return out


def test_orders_of_another_session_are_booked_and_named_by_side(front, trader, capfd):
    t, rtn = trader
    sides = [('0', '0', '开多'), ('1', '0', '开空'), ('0', '1', '平空'), ('1', '3', '平多')]
    sys_ids = []
    for direction, offset, _ in sides:
        sys_ids.append(front.inject_external_order('rb2705', direction=direction, offset=offset,
                                                   price=3400.0, volume=2, fill=False))
    assert all(sys_ids)

    def booked():
        return [o for o in t.get_symbol_order('rb2705') if o['OrderSysID'] in sys_ids]
    assert eventually(lambda: len(booked()) == 4 and all(o['OrderStatus'] == '3' for o in booked()))
    for o in booked():
        assert o['order_id'] == '%s_%s_%s' % (o['FrontID'], o['SessionID'], o['OrderRef'])
        assert 'OrderMemo' in o and 'trades_list' not in o   # the return itself, not a placeholder
    out = capfd.readouterr().out
    lines = [line for line in out.splitlines() if ' -监测到外部下单,合约rb2705' in line]
    # One line per order, at its first return: the side word, the volume, the price.
    assert [line.split(' -', 1)[1] for line in lines] == [
        '监测到外部下单,合约rb2705,方向:%s,数量:2,价格:3400.0' % word for _, _, word in sides]
    assert '监测到外部下单' not in read_log(t)   # the console only
    # Every return reached the strategy, the book's record each time.
    # Every return reached the strategy (submitted, then queueing), the book's record each time.
    notices = order_notices(rtn)
    for o in booked():
        mine = [rec for oid, rec in notices if oid == o['order_id']]
        assert [rec['OrderStatus'] for rec in mine][-1] == '3' and len(mine) == 2
        assert mine[-1] == o


def test_fak_order_ending_cancelled_asks_for_one_account_and_one_position_refresh(front, trader):
    t, rtn = trader
    bid = front.quote('rb2705')['BidPrice1']
    front.reset_counts()
    kw = {'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'Direction': 'Buy', 'Offset': 'Open',
          'HedgeFlag': '1', 'LimitPrice': bid, 'Volume': 1, 'advanced': 'FAK', 'OrderMemo': 'fak'}
    t.sendreq('ReqOrderInsert', kw)
    oid = kw['order_id']
    assert eventually(lambda: (t.get_id_order('', oid) or {}).get('OrderStatus') == '5')
    # The order's working state asks for the account as its final state does; the second ask is
    # queued only when the first has already left the road, so the front sees one or two.
    assert eventually(lambda: front.received('ReqQryTradingAccount') >= 1
                      and front.received('ReqQryInvestorPosition') == 1)
    assert front.last_request('ReqQryInvestorPosition')['InstrumentID'] == 'rb2705'
    # The final state's notice comes after every ask of the order is queued, and a waited query
    # queued behind them is answered once the front has taken them all: nothing more follows.
    statuses = []
    assert eventually(lambda: statuses.extend(rec['OrderStatus'] for i, rec in order_notices(rtn) if i == oid)
                      or '5' in statuses)
    assert t.get_position_ctp('rb2705') is not None
    assert statuses[-1] == '5' and '3' in statuses
    # Each working state's ask is queued only when the one before has already left the road, and
    # the final state asks once: at most one ask per return, at least one in all.
    assert 1 <= front.received('ReqQryTradingAccount') <= len(statuses)
    assert front.received('ReqQryInvestorPosition') == 1
    log = read_log(t)
    assert ' -OnRtnOrder合约rb2705的报撤单统计:{\'cancel_count\': ' in log
    # Silent: the road writes no line for a query numbered after the order.
    sent_after = [int(m) for m in re.findall(r' -查询账户(?:资金|持仓汇总):[^\n]*?,nRequestID:(\d+),', log)
                  if int(m) > kw['nRequestID']]
    assert sent_after == []
    assert t.get_id_order('', oid)['OrderMemo'] == 'fak'   # the placeholder's keys stay


def test_refused_cancel_changes_only_the_log(front, trader):
    t, rtn = trader
    sys_id = front.inject_external_order('rb2705', price=3400.0, volume=1, fill=False)
    assert eventually(lambda: any(o['OrderSysID'] == sys_id and o['OrderStatus'] == '3'
                                  for o in t.get_symbol_order('rb2705')))
    order = next(o for o in t.get_symbol_order('rb2705') if o['OrderSysID'] == sys_id)
    order_notices(rtn)
    front.answer_error('ReqOrderAction', 26, 'CTP:报单已全成交或已撤销,不能再撤', count=1)
    assert t.cancel_order({'order_id': order['order_id'], 'OrderMemo': ''}) == \
        {order['order_id']: 'roruz撤单已报送'}
    assert eventually(lambda: ' -OnErrRtnOrderAction撤单失败,错误信息:CTP:报单已全成交或已撤销,不能再撤'
                      in read_log(t))
    log = read_log(t)
    assert ' -OnRspOrderAction撤单失败,错误信息:CTP:报单已全成交或已撤销,不能再撤,nRequestID:' in log
    assert ' -合约rb2705的报撤单统计:' in log
    time.sleep(0.2)
    assert t.get_id_order('', order['order_id']) == order
    assert order_notices(rtn) == []


def _same_cell(text, value):
    """Whether a CSV cell read back as text holds the book's value."""
    if value is None or value == '':
        return text in (None, '')
    if isinstance(value, bool):
        return text == str(value).lower()
    if isinstance(value, int):
        return text is not None and int(text) == value
    if isinstance(value, float):
        return text is not None and (float(text) == value or (math.isnan(value) and math.isnan(float(text))))
    return text == value


def test_after_a_burst_of_returns_order_csv_equals_the_book(front, trader):
    t, rtn = trader
    for n in range(500):   # each order of another session comes back twice: submitted, queueing
        assert front.inject_external_order('rb2705', direction=str(n % 2), price=3400.0 - n % 7,
                                           volume=1 + n % 3, fill=False)
    path = os.path.join(t._logfile, 'order.csv')

    def mismatch():
        """None when order.csv holds the book as it is now; else what differs."""
        book = t._OrderDict
        if sum(1 for o in book.values() if o.get('UserProductInfo') == 'external'
               and o.get('OrderStatus') == '3') < 500:
            return 'returns still coming'
        try:
            frame = pl.read_csv(path, infer_schema_length=0)   # every column as text
        except Exception as e:
            return repr(e)
        keys = []
        for record in book.values():
            keys.extend(k for k in record if k not in keys)
        if frame.columns != [k for k in keys if k != 'trades_list']:
            return ('columns', frame.columns)
        if frame.height != len(book):
            return ('rows', frame.height, len(book))
        for row, (oid, record) in zip(frame.iter_rows(named=True), book.items()):
            if row['order_id'] != oid:
                return ('order', row['order_id'], oid)
            for k, v in row.items():
                if not _same_cell(v, record.get(k)):
                    return (oid, k, v, record.get(k))
        return None
    assert eventually(lambda: mismatch() is None), mismatch()
    book = t._OrderDict
    assert eventually(lambda: t._OrderData.height == len(book))
    assert 'trades_list' in t._OrderData.columns


def test_refused_order_turns_its_placeholder_cancelled_with_the_fronts_message(front, trader):
    t, rtn = trader
    ask = front.quote('au2706')['AskPrice1']
    kw = {'InstrumentID': 'au2706', 'ExchangeID': 'SHFE', 'Direction': 'Buy', 'Offset': 'Open',
          'HedgeFlag': '1', 'LimitPrice': ask, 'Volume': 100, 'advanced': None, 'OrderMemo': 'big'}
    t.sendreq('ReqOrderInsert', kw)   # far beyond the funds: the front refuses it
    oid = kw['order_id']
    assert eventually(lambda: (t.get_id_order('', oid) or {}).get('OrderStatus') == '5')
    assert eventually(lambda: ' -OnErrRtnOrderInsert报单失败,错误信息:' in read_log(t))
    order = t.get_id_order('', oid)
    log = read_log(t)
    line = next(l for l in log.splitlines() if ' -OnRspOrderInsert报单失败,错误信息:' in l)
    message = line.split('错误信息:', 1)[1].split(',nRequestID:', 1)[0]
    assert message and order['StatusMsg'] == message
    assert line.endswith(',nRequestID:%d,参数:%s' % (kw['nRequestID'], json.dumps(t._ReqID[kw['nRequestID']],
                                                                                 ensure_ascii=False)))
    assert list(order) == Order.fields()   # only the order record's own keys were written
    assert (order['OrderMemo'], order['VolumeTotalOriginal']) == ('big', 100)
    assert ' -合约au2706的报撤单统计:' in log
    assert eventually(lambda: any(o == oid and rec['OrderStatus'] == '5' for o, rec in order_notices(rtn)))


def test_returns_replayed_before_the_first_login_are_handled_after_it_in_their_order(front, tmp_path):
    """A private topic asked from its start replays the day's order returns right after the
    login answer, while the initialisation still runs: they wait for the end of it and then
    reach the book and the strategy in the order the front sent them."""
    t, ans, rtn = trader_on(front, tmp_path / 'replay', FAST, PrivateTopic=futgate.tdapi.THOST_TERT_RESTART)
    try:
        assert ans.get(timeout=60) is True
        world = ['%s_%s_%s' % (o['FrontID'], o['SessionID'], o['OrderRef']) for o in front.world()['orders']]
        seen = []

        def all_seen():
            seen.extend(oid for oid, _ in order_notices(rtn))
            return len(seen) >= len(world)
        assert eventually(all_seen)
        assert seen == world
        assert all(t.get_id_order('', oid)['order_id'] == oid for oid in world)
    finally:
        t.close()


across_a_drop = script_module('order_state_across_a_drop')


# A resting 3-lot buy; the link drops right after the order return of a 1-lot fill; the other 2
# lots fill while the trader is away. The return held across the drop comes after the new
# session's order answer (all traded): the order stays all traded, in the book and in order.csv,
# and its cancel is answered by the trader, never sent.
@pytest.mark.parametrize('case', across_a_drop.CASES, ids=[iid for iid, _ in across_a_drop.CASES])
def test_an_order_filled_across_a_dropped_link_never_goes_back(tmp_path, fast_api, case):
    assert across_a_drop.one_round(str(tmp_path), [case]) == []


# ------------------------------------------------------------------ all traded with its fill booked

@pytest.fixture
def plain_front(tmp_path):
    yield from still_front(quick_world(tmp_path))


def notice_of(rtn, order_id, status, limit=30.0):
    """Takes notices off rtn until the order notice of `order_id` in `status` (a deadline of
    `limit` seconds); the order record it carries."""
    end = time.monotonic() + limit
    while True:
        left = end - time.monotonic()
        assert left > 0, 'no %r notice of %s' % (status, order_id)
        try:
            n = rtn.get(timeout=left)
        except Exception:
            continue
        rec = n.get('order', {}).get(order_id) if isinstance(n, dict) else None
        if rec is not None and rec['OrderStatus'] == status:
            return rec


def rb2705(direction, offset, price, memo):
    """A 1-lot order of rb2705 (SHFE) at `price`."""
    return {'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'Volume': 1, 'LimitPrice': price,
            'Direction': direction, 'Offset': offset, 'HedgeFlag': '1', 'advanced': None, 'OrderMemo': memo,
            'avoid_self_trade': False}


def test_a_close_sent_from_the_all_traded_notice_is_admitted_with_the_fill_in_the_books(plain_front, tmp_path):
    """As the README's order table is followed: each buy's order notices are read until it reads
    '0' (all traded), and right then its trade, its lot and its fee are in the books and a close
    of the lot is admitted by the trader's own check; 50 orders, each closed from its notice."""
    front = plain_front
    t, ans, rtn = trader_on(front, tmp_path / 'trader', dict(FAST, OrderInsert=200))
    try:
        assert ans.get(timeout=60) is True
        # rb2705 (SHFE) is held 3 lots long from earlier days; none of today.
        assert t.get_position('rb2705')['pos_long_today'] == 0
        seen = []
        for _ in range(50):
            commission = t.get_account()['Commission']
            got = t.insert_order(rb2705('Buy', 'Open', front.quote('rb2705')['AskPrice1'], 'open'))
            assert isinstance(got, dict), got
            (bought,) = got
            notice_of(rtn, bought, '0')
            # Read at the notice, before anything else: the fill is in every book.
            today = t.get_position('rb2705')['pos_long_today']
            trades = len(t.get_trade_of_order(bought))
            fee = t.get_account()['Commission'] > commission
            close = t.insert_order(rb2705('Sell', 'CloseToday', front.quote('rb2705')['BidPrice1'], 'close'))
            admitted = isinstance(close, dict)
            if not admitted:
                # A refused close: the lot is closed once the books hold it, for the next round.
                assert eventually(lambda: t.get_position('rb2705')['pos_long_today'] == 1, 10)
                close = t.insert_order(rb2705('Sell', 'CloseToday', front.quote('rb2705')['BidPrice1'], 'close'))
            (sold,) = close
            notice_of(rtn, sold, '0')
            # The close reads all traded with its lot closed too.
            seen.append((today, trades, fee, admitted, t.get_position('rb2705')['pos_long_today']))
            assert eventually(lambda: t.get_position('rb2705')['pos_long_today'] == 0, 10)
        assert seen == [(1, 1, True, True, 0)] * 50
        assert t.get_position('rb2705')['pos_long'] == 3
    finally:
        t.close()


def test_an_all_traded_return_whose_fills_never_come_is_taken_as_reported_after_a_bounded_wait(
        plain_front, tmp_path, settings):
    """A front says our resting order is all traded and never sends its fill: the order reads
    '0' once reply_timeout_s has passed, as the front reports it, with a line saying so; no lot
    comes of it."""
    front = plain_front
    settings.reply_timeout_s = 1.0
    t, ans, rtn = trader_on(front, tmp_path / 'trader', FAST)
    try:
        assert ans.get(timeout=60) is True
        (oid,) = t.insert_order(rb2705('Buy', 'Open', 3200.0, 'resting'))
        notice_of(rtn, oid, '3')
        own = ('order_id', 'trades_list', 'trade_price', 'OrderMemo')
        members = {k: v for k, v in t._OrderDict[oid].items() if k not in own}
        members.update(OrderStatus='0', VolumeTraded=1, VolumeTotal=0)
        sent = time.monotonic()
        assert front.inject_frame('OnRtnOrder', members) == 1
        rec = notice_of(rtn, oid, '0')
        assert time.monotonic() - sent >= 0.9
        assert (rec['VolumeTraded'], t._OrderDict[oid]['OrderStatus']) == (1, '0')
        line = ' -委托回报所计成交未在限时内全部入账,按前置报告处理,委托单:' + oid
        assert eventually(lambda: line in read_log(t), 10)
        assert t.get_trade_of_order(oid) == []
        assert t.get_position('rb2705')['pos_long'] == 3
    finally:
        t.close()
