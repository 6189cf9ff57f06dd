"""The live trader's order-return thread against the simulated front: orders of another session
named by their side words, a FAK order that ends cancelled asking the front for exactly one account
and one position refresh, and a refused cancel that changes nothing but the log."""
import os
import re
import time

import pytest

import futgate
from stratafold import mirachannel
from helpers import eventually, quick_world, read_log, still_front

PASSWORD = 'sim-100001-pass'
FAST = {'Session': 100, 'ReqQry': 100, 'OrderInsert': 6, 'OrderAction': 6, 'order_exe': 10,
        'ex_order_exe': 10}
WORLD = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'data', 'simworld_orders.json')


@pytest.fixture
def front(tmp_path):
    yield from still_front(quick_world(tmp_path, WORLD))


@pytest.fixture
def trader(front, tmp_path):
    ans, rtn = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    t = futgate.TraderApi('9999', '100001', PASSWORD, AppID='simfront_client_1.0',
                          AuthCode='SF0000000000SIM1', TradeFrontAddr=front.trade_address,
                          _FTDmaxsize=dict(FAST), Notify={'ans_queue': ans, 'rtn_queue': rtn},
                          flowfile=str(tmp_path / 'trader'))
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
    notices = order_notices(rtn)
    ids = {o['order_id'] for o in booked()}
    assert [oid for oid, _ in notices if oid in ids] and \
        all(rec['order_id'] == oid for oid, rec in notices)


def test_fak_order_ending_cancelled_asks_for_one_account_and_one_position_refresh(front, trader):
    t, rtn = trader
    bid = front.quote('rb2705')['BidPrice1']
    front.reset_counts()
    kw = {'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'Direction': 'Buy', 'Offset': 'Open',
          'HedgeFlag': '1', 'LimitPrice': bid, 'Volume': 1, 'advanced': 'FAK', 'OrderMemo': 'fak'}
    t.sendreq('ReqOrderInsert', kw)
    oid = kw['order_id']
    assert eventually(lambda: (t.get_id_order('', oid) or {}).get('OrderStatus') == '5')
    assert eventually(lambda: front.received('ReqQryTradingAccount') == 1
                      and front.received('ReqQryInvestorPosition') == 1)
    assert front.last_request('ReqQryInvestorPosition')['InstrumentID'] == 'rb2705'
    time.sleep(0.5)   # and nothing more follows
    assert (front.received('ReqQryTradingAccount'), front.received('ReqQryInvestorPosition')) == (1, 1)
    log = read_log(t)
    assert ' -OnRtnOrder合约rb2705的报撤单统计:{\'cancel_count\': ' in log
    # Silent: the road writes no line for a query numbered after the order.
    sent_after = [int(m) for m in re.findall(r' -查询账户(?:资金|持仓汇总):[^\n]*?,nRequestID:(\d+),', log)
                  if int(m) > kw['nRequestID']]
    assert sent_after == []
    statuses = [rec['OrderStatus'] for i, rec in order_notices(rtn) if i == oid]
    assert statuses[-1] == '5' and '3' in statuses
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
