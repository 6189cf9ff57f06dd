"""The live trader's order side from Python against the simulated front: cancellation by direct
call and through Reqqueue (keys written back, what the front receives, refusals), the order and
trade lookups with their copies, the order-risk statistics and the price check."""
import decimal
import math
import os

import pytest

import futgate
from stratafold import mirachannel
from stratafold import simfront as sim
from helpers import eventually, quick_world, read_log, still_front

PASSWORD = 'sim-100001-pass'
FAST = {'Session': 100, 'ReqQry': 100, 'OrderInsert': 6, 'OrderAction': 6, 'order_exe': 10,
        'ex_order_exe': 10}
WORLD = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'data', 'simworld_orders.json')
SENT = 'roruz撤单已报送'


@pytest.fixture
def front(tmp_path):
    """The orders world (orders in every status, resting orders 1_88001_16 to 18 of an earlier
    session) with a quick query limit."""
    yield from still_front(quick_world(tmp_path, WORLD))


@pytest.fixture
def trader(front, tmp_path):
    ans, req = mirachannel.ThreadChan(), mirachannel.ThreadChan()
    t = futgate.TraderApi('9999', '100001', PASSWORD, AppID='simfront_client_1.0',
                          AuthCode='SF0000000000SIM1', TradeFrontAddr=front.trade_address,
                          _FTDmaxsize=dict(FAST), Reqqueue=req, Notify={'ans_queue': ans},
                          flowfile=str(tmp_path / 'trader'))
    try:
        assert ans.get(timeout=60) is True
        yield t, req, ans
    finally:
        t.close()


def operate(req, ans, item):
    req.put(item)
    while True:
        a = ans.get(timeout=30)
        if item['ReqID'] in a:
            return a[item['ReqID']]


def front_status(front, ref):
    for o in front.world()['orders']:
        if o['SessionID'] == 88001 and o['OrderRef'] == ref:
            return o['OrderStatus']


def test_cancel_by_direct_call_and_through_the_channel(front, trader):
    t, req, ans = trader
    i = {'order_id': '1_88001_16', 'OrderMemo': ''}
    assert t.cancel_order(i) == {'1_88001_16': SENT}
    assert (i['InstrumentID'], i['ExchangeID'], i['OrderSysID'], i['wait_return']) == \
        ('sc2703', 'INE', '2100016', True)
    assert i['reqfuncname'] == 'ReqOrderAction' and isinstance(i['nRequestID'], int)
    assert eventually(lambda: front.received('ReqOrderAction') == 1)   # it left; the front takes it
    got = front.last_request('ReqOrderAction')
    assert (got['FrontID'], got['SessionID'], got['OrderRef'], got['OrderSysID'], got['ActionFlag'],
            got['OrderMemo']) == (1, 88001, '16', '2100016', '0', 'roruz')
    assert eventually(lambda: front_status(front, '16') == '5')

    answer = operate(req, ans, {'reqfuncname': 'cancel_order', 'ReqID': 'c1', 'order_id': '1_88001_17',
                                'OrderMemo': 'mine'})
    assert answer == {'1_88001_17': SENT}
    assert eventually(lambda: front.received('ReqOrderAction') == 2)
    assert front.last_request('ReqOrderAction')['OrderMemo'] == 'mine'

    # Finished in the book: refused with the request as given, nothing sent.
    i = {'order_id': '1_88001_3', 'OrderMemo': ''}
    text = t.cancel_order(i)
    assert text.endswith(" -委托单已结束,不可重复撤单,参数:{'order_id': '1_88001_3', 'OrderMemo': ''}\n")
    assert i == {'order_id': '1_88001_3', 'OrderMemo': ''}
    # A send refused by flow control returns the send thread's line.
    assert front.refuse_sends('ReqOrderAction', -3, 1) == 1
    text = t.cancel_order({'order_id': '1_88001_18', 'OrderMemo': ''})
    assert ' -撤单:表示每秒发送请求数超过许可数,nRequestID:' in text
    assert ' -撤单错误,错误信息:' in read_log(t)
    # Malformed requests through the channel are refused and the dispatcher goes on.
    for n, bad in enumerate([{'OrderMemo': ''}, {'order_id': 'nope', 'OrderMemo': ''},
                             {'order_id': '1_88001_18'}]):
        answer = operate(req, ans, dict(bad, reqfuncname='cancel_order', ReqID=n))
        assert isinstance(answer, str) and ' -撤单错误,' in answer
    assert front.received('ReqOrderAction') == 2
    assert operate(req, ans, {'reqfuncname': 'cancel_order', 'ReqID': 'c2', 'order_id': '1_88001_18',
                              'OrderMemo': ''}) == {'1_88001_18': SENT}


def test_lookups_return_copies(trader):
    t, req, ans = trader
    alive = t.get_symbol_order('rb2705', 'Alive')
    assert [o['order_id'] for o in alive] == ['1_88001_2', '1_88001_4', '1_88001_18']
    assert t.get_symbol_order(OrderStatus='0') == []
    assert [o['order_id'] for o in t.get_symbol_order('', 'Finished', 'Close')] == ['1_88001_3']
    listed = len(alive[0]['trades_list'])
    alive[0]['OrderStatus'] = '5'
    alive[0]['trades_list'].append({'Volume': 99})
    again = t.get_id_order('', '1_88001_2')
    assert again['OrderStatus'] == '1' and len(again['trades_list']) == listed
    again['OrderStatus'] = '0'   # a copy: the book keeps its own
    assert t.get_id_order(InstrumentID='', order_id='1_88001_2')['OrderStatus'] == '1'
    assert t.get_id_order('rb2705', 'missing') == []
    assert [o['order_id'] for o in t.get_id_order('', '', 'keep-1')] == ['1_88001_16']

    assert len(t.get_trade_of_order('1_88001_7')) == 2        # combination: both legs
    assert t.get_trade_of_order('1_88001_15') == []           # trades below VolumeTraded
    assert t.get_order_of_trade('DCE_2100013_5000')['order_id'] == '1_88001_13'
    assert t.get_order_of_trade('nope') == {}
    assert len(t.get_symbol_trade('TA705')) == 4
    assert [r['TradeID'] for r in t.get_symbol_trade2('TA705')] != []
    assert len(t.get_symbol_order2('rb2705', 'Alive', 'bogus')) == 3   # unknown word: no filter
    assert len(t.get_trade_of_order2('1_88001_1')) == 2


def test_order_risk(trader):
    t, req, ans = trader
    risk = t.get_order_risk('TA705')
    assert list(risk) == ['cancel_count', 'open_volume', 'order_count', 'self_trade_count', 'order_exe',
                          'otr', 'repeat', 'repeat_open', 'repeat_close']
    assert risk['self_trade_count'] == 2 and risk['otr'] == 0.0 and isinstance(risk['otr'], float)
    assert t.get_order_risk(InstrumentID='i2705')['self_trade_count'] == 1
    assert t.get_order_risk('m2705-C-3000')['order_count'] == 2     # m2705's calls and puts pooled
    with pytest.raises(KeyError):
        t.get_order_risk('zz')
    assert operate(req, ans, {'reqfuncname': 'get_order_risk', 'ReqID': 1, 'InstrumentID': 'TA705'}) == risk
    assert list(t.get_order_risk2('i2705')) == list(risk)[:7]
    assert t.get_order_risk.__doc__.splitlines()[0].isascii()
    assert '\n        获取合约委托单风控统计' in t.get_order_risk.__doc__
    assert '合约代码,如rb2601' in t.get_order_risk2.__doc__


def test_check_price(trader):
    t, req, ans = trader
    q = {'InstrumentID': 'rb2705', 'BidPrice1': 3500.0, 'AskPrice1': 3501.0, 'UpperLimitPrice': 3700.0,
         'LowerLimitPrice': 3300.0, 'BandingUpperPrice': 0.0, 'BandingLowerPrice': 0.0}
    assert t.check_price(q) is True
    assert t.check_price(dict(q, AskPrice1=math.nan)) is False
    assert t.check_price(dict(q, BidPrice1=3700.0, AskPrice1=math.nan)) is True
    assert t.check_price(q, 3500) is True
    assert t.check_price(q, 3701.0) is False
    assert t.check_price(q, '3500') is False
    assert t.check_price(q, math.nan) is False
    with pytest.raises(KeyError):
        t.check_price(dict(q, InstrumentID='zz'), 3500.0)
