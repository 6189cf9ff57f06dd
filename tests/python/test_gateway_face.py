"""The Python face of futgate.TraderApi and futgate.MdApi: every attribute, operation and callback
is there and of its kind, calling a callback runs the core's handling, a subclass's override is
called on the native thread and its super() call reaches the core; against the simulated front on
127.0.0.1."""
import inspect
import os
import json
import os
import queue
import threading
import traceback

import pytest

import futgate
from stratafold import mirachannel
from stratafold import simfront as sim
from stratafold.backtest import BackTest
from stratafold.libs import thostmduserapi as mdapi
from stratafold.libs import thosttraderapi as tdapi

from helpers import eventually, kind_of, read_log

PASSWORD = 'sim-100001-pass'
WAIT = 60.0


def world_file(tmp_path):
    """A copy of the shipped world with a quick query limit."""
    with open(sim.default_data_file(), encoding='utf-8') as f:
        w = json.load(f)
    w['front'].update({'QryFreq': 50})
    path = tmp_path / 'world.json'
    path.write_text(json.dumps(w, ensure_ascii=False), encoding='utf-8')
    return str(path)


@pytest.fixture
def front(tmp_path):
    f = sim.SimFront(world_file(tmp_path), tick_ms=0)
    f.start()
    yield f
    f.stop()


@pytest.fixture
def make_trader(tmp_path):
    """Builds traders (of TraderApi or a subclass) on tmp_path; each is closed after the test."""
    made = []

    def make(front_addr, cls=futgate.TraderApi, **kw):
        kw.setdefault('AppID', 'simfront_client_1.0')
        kw.setdefault('AuthCode', 'SF0000000000SIM1')
        kw.setdefault('flowfile', str(tmp_path))
        t = cls('9999', '100001', PASSWORD, TradeFrontAddr=front_addr, **kw)
        made.append(t)
        return t
    yield make
    for t in made:
        t.close()


@pytest.fixture
def make_md(tmp_path):
    made = []

    def make(front_addr, cls=futgate.MdApi, **kw):
        kw.setdefault('AuthCode', '0' * 16)
        kw.setdefault('flowfile', str(tmp_path))
        api = cls('9999', '100001', 'pw-secret', MdFrontAddr=front_addr, **kw)
        made.append(api)
        return api
    yield make
    for api in made:
        api.close()


# ------------------------------------------------------------------ every name, of its kind

def future_id(front):
    return next(i['InstrumentID'] for i in front.world()['instruments'] if i['ProductClass'] == '1')


def callback_params(cls, name):
    return list(inspect.signature(getattr(cls, name)).parameters)[1:]


ANSWER = ['pRspInfo', 'nRequestID', 'bIsLast']

# (name, kind) of the trader's attribute tables, native API wrappers, worker targets and
# interfaces; then its callbacks with their parameters.
TRADER_NAMES = [
    ('_BrokerID', 'str'), ('_UserID', 'str'), ('_Password', 'str'), ('_AppID', 'str'),
    ('_AuthCode', 'str'), ('lat', 'float'), ('_TradeFrontAddr', 'str'), ('_PrivateTopic', 'int'),
    ('_PublicTopic', 'int'), ('_nRequestID', 'int'), ('_nRequestID_req', 'list'),
    ('_nRequestID_order', 'list'), ('_FrontID', 'int'), ('_SessionID', 'int'), ('_OrderRef', 'int'),
    ('_OrderActionRef', 'int'), ('_Reqqueue', 'channel'), ('_Notify', 'dict'), ('_Quote', 'dict'),
    ('_UnsubQuote', 'set'), ('_Position', 'dict'), ('TradingParams', 'dict'),
    ('_FTDmaxsize', 'RateTable'), ('_Subscribequeue', 'channel'), ('_quote_queue', 'channel'),
    ('_MarketDataqueue', 'list'),
    ('_TimeFrequency', 'channel'), ('_RoadOne', 'channel'), ('_sendReqQryqueue', 'channel'),
    ('_sendReqQryqueue_order', 'channel'), ('_sendOnRspqueue', 'channel'),
    ('_OnRtnOrderqueue', 'channel'), ('_OnRtnTradequeue', 'channel'),
    # Waited outcomes and answers are tied to their request numbers (views, not FIFO channels).
    ('_BackSuccFail', 'replies'), ('_ReturnData', 'replies'), ('_ReturnData_order', 'replies'),
    ('_save_data_queue', 'channel'),
    ('_is_login', 'bool'), ('_DepthMarketData', 'dict'), ('_ProductPropertyDict', 'dict'),
    ('_ProductPropertyData', 'frame'), ('_AccountDict', 'dict'), ('_AccountData', 'frame'),
    ('_PositionDict', 'dict'), ('_PositionData', 'frame'), ('_PositionDetailDict', 'dict'),
    ('_PositionDetailData', 'frame'), ('_PositionCombineDetailDict', 'dict'),
    ('_PositionCombineDetailData', 'frame'), ('_OrderDict', 'dict'), ('_OrderData', 'frame'),
    ('_TradeDict', 'dict'), ('_TradeData', 'frame'), ('_MiDdict', 'dict'),
    ('threads', 'list'), ('_exception_queue', 'channel'), ('_QVexception_queue', 'channel'),
    ('_ReqID', 'dict'), ('data_lock', 'lock'), ('Disconnected', 'bool'), ('progresss', 'bool'),
    ('_s', 'str'), ('_flowfile', 'str'), ('_logfile', 'str'), ('flowTrader', 'str'),
    ('blsProductionMode', 'bool'), ('CTradeApi', 'native api'),
    ('sendreqqry', 'worker'), ('sendreqqry_order', 'worker'), ('sendrsp', 'worker'),
    ('sendOnRtnOrder', 'worker'), ('sendOnRtnTrade', 'worker'), ('newquote', 'worker'),
    ('init_queue', 'worker'), ('exception', 'worker'), ('reqoperation', 'worker'),
    ('savedata', 'worker'),
    ('_RegisterFront', 'method'), ('_RegisterSpi', 'method'), ('_SubscribePrivateTopic', 'method'),
    ('_SubscribePublicTopic', 'method'), ('_Init', 'method'), ('_Join', 'method'),
    ('_GetTradingDay', 'method'), ('_GetFrontInfo', 'method'), ('Release', 'method'),
    ('_whilereq', 'method'), ('_whilereq_order', 'method'), ('_checkrsp', 'method'),
    ('_ReqOperation', 'method'), ('ReqBack', 'method'), ('init_notify', 'method'),
    ('exception_thread_td', 'method'), ('log_json', 'method'), ('to_dict', 'method'),
    ('sendreq', 'method'),
]

TRADER_CALLBACKS = [
    ('OnFrontConnected', []), ('OnFrontDisconnected', ['nReason']),
    ('OnHeartBeatWarning', ['nTimeLapse']),
    ('OnRspAuthenticate', ['pRspAuthenticateField'] + ANSWER),
    ('OnRspUserLogin', ['pRspUserLogin'] + ANSWER),
    ('OnRspQrySettlementInfo', ['pSettlementInfo'] + ANSWER),
    ('OnRspSettlementInfoConfirm', ['pSettlementInfoConfirm'] + ANSWER),
    ('OnRspQryInvestorPosition', ['pInvestorPosition'] + ANSWER),
    ('OnRspQryInvestorPositionDetail', ['pInvestorPositionDetail'] + ANSWER),
    ('OnRspQryInvestorPositionCombineDetail', ['pInvestorPositionCombineDetail'] + ANSWER),
    ('OnRspQryInstrument', ['pInstrument'] + ANSWER),
    ('OnRspQryTradingAccount', ['pTradingAccount'] + ANSWER),
    ('OnRspQryOrder', ['pOrder'] + ANSWER), ('OnRspQryTrade', ['pTrade'] + ANSWER),
    ('OnErrRtnOrderInsert', ['pInputOrder', 'pRspInfo']),
    ('OnRspOrderInsert', ['pInputOrder'] + ANSWER),
    ('OnErrRtnOrderAction', ['pOrderAction', 'pRspInfo']),
    ('OnRspOrderAction', ['pInputOrderAction'] + ANSWER),
    ('OnRtnOrder', ['pOrder']), ('OnRtnTrade', ['pTrade']),
    ('OnRspQryInstrumentMarginRate', ['pInstrumentMarginRate'] + ANSWER),
    ('OnRspQryInstrumentCommissionRate', ['pInstrumentCommissionRate'] + ANSWER),
    ('OnRspQryDepthMarketData', ['pDepthMarketData'] + ANSWER),
    ('OnRspQryBrokerTradingParams', ['pBrokerTradingParams'] + ANSWER),
    ('OnRspQryOptionInstrTradeCost', ['pOptionInstrTradeCost'] + ANSWER),
    ('OnRspQryOptionInstrCommRate', ['pOptionInstrCommRate'] + ANSWER),
    ('OnRtnTradingNotice', ['pTradingNoticeInfo']),
    ('OnRspError', ANSWER),
    ('OnErrRtnQuoteAction', ['pQuoteAction', 'pRspInfo']),
    ('OnRspQryInvestorProductGroupMargin', ['pInvestorProductGroupMargin'] + ANSWER),
    ('OnRspQryExchangeMarginRate', ['pExchangeMarginRate'] + ANSWER),
    ('OnRtnExecOrder', ['pExecOrder']), ('OnRtnBulletin', ['pBulletin']),
    ('OnRtnInstrumentStatus', ['pInstrumentStatus']),
    ('OnRspQryMaxOrderVolume', ['pQryMaxOrderVolume'] + ANSWER),
    ('OnRspQryClassifiedInstrument', ['pInstrument'] + ANSWER),
]

MD_NAMES = [
    ('_BrokerID', 'str'), ('_UserID', 'str'), ('_Password', 'str'), ('_AppID', 'str'),
    ('_AuthCode', 'str'), ('_MdFrontAddr', 'str'), ('lat', 'float'), ('_nRequestID', 'int'),
    ('_quote_queue', 'channel'), ('_Subscribequeue', 'channel'), ('_Notify', 'dict'), ('_s', 'str'),
    ('_FTDmaxsize', 'RateTable'), ('_TimeFrequency', 'channel'), ('_sendReqQryqueue', 'channel'),
    ('_is_login', 'bool'), ('_Quote', 'dict'), ('_UnsubQuote', 'set'), ('threads', 'list'),
    ('_exception_queue', 'channel'), ('Disconnected', 'bool'), ('_nReason', 'dict'),
    ('_flowfile', 'str'), ('_logfile', 'str'), ('flowTrader', 'str'), ('blsProductionMode', 'bool'),
    ('CMdApi', 'native api'), ('init_queue', 'worker'), ('exception', 'worker'),
    ('CheckSubscribeMarketData', 'worker'), ('sendreqqry', 'worker'), ('TradingDay', 'str'),
    ('_RegisterFront', 'method'), ('_RegisterSpi', 'method'), ('_Init', 'method'),
    ('_Join', 'method'), ('Release', 'method'), ('init_notify', 'method'),
    ('exception_thread_md', 'method'), ('ReqBack', 'method'), ('_SubscribeMarketData', 'method'),
    ('_whilereq', 'method'), ('SubscribeMarketData', 'method'), ('UnSubscribeMarketData', 'method'),
    ('_volume_zero', 'method'), ('sendreq', 'method'), ('to_dict', 'method'),
]

SPECIFIC = ['pSpecificInstrument'] + ANSWER
MD_CALLBACKS = [
    ('OnFrontConnected', []), ('OnFrontDisconnected', ['nReason']),
    ('OnRspUserLogin', ['pRspUserLogin'] + ANSWER), ('OnRtnDepthMarketData', ['pDepthMarketData']),
    ('OnRspSubMarketData', SPECIFIC), ('OnRspUnSubMarketData', SPECIFIC), ('OnRspError', ANSWER),
]


def test_every_name_of_both_gateways_is_there_and_of_its_kind(front, make_trader, make_md):
    ans = queue.Queue()
    t = make_trader(front.trade_address, Reqqueue=mirachannel.ThreadChan(),
                    Subscribequeue=mirachannel.ThreadChan(), quote_queue=mirachannel.ThreadChan(),
                    QVexception_queue=mirachannel.ThreadChan(), Notify={'ans_queue': ans})
    md = make_md(front.md_address, quote_queue=mirachannel.ThreadChan(),
                 Subscribequeue=mirachannel.ThreadChan(), Notify={'ans_queue': ans})
    assert ans.get(timeout=WAIT) is True and ans.get(timeout=WAIT) is True
    assert eventually(lambda: md._is_login and t._is_login)
    table = ([(t, n, k) for n, k in TRADER_NAMES] + [(md, n, k) for n, k in MD_NAMES] +
             [(t, n, 'method') for n, _ in TRADER_CALLBACKS] +
             [(md, n, 'method') for n, _ in MD_CALLBACKS])
    wrong = [(type(g).__name__, n, k, kind_of(g, n)) for g, n, k in table if kind_of(g, n) != k]
    assert wrong == []
    params = ([(futgate.TraderApi, n, p) for n, p in TRADER_CALLBACKS] +
              [(futgate.MdApi, n, p) for n, p in MD_CALLBACKS])
    assert [(c.__name__, n) for c, n, p in params if callback_params(c, n) != p] == []
    # The internal channels are the core's own: what the trader put there shows from Python.
    assert t._TimeFrequency.maxsize == 1 and t._TimeFrequency.maxlen is t._FTDmaxsize
    assert isinstance(t._GetFrontInfo(), tdapi.CThostFtdcFrontInfoField)
    assert t._GetFrontInfo().QryFreq == 50


# ------------------------------------------------------------------ calling a callback acts

def test_the_operation_table_and_the_python_methods_take_the_same_arguments():
    """An operation is named once, in the core's table; the Python method of that name (or the
    helper with a leading underscore) takes the table's arguments, so a channel request's keys and
    a direct call's parameters are the same names, and every channel operation is a method."""
    core = futgate.TraderApi._core_type
    rows = core.operations
    assert [name for name, _, on_channel in rows if on_channel] == list(core.operation_names)
    matched = set()
    for name, params, on_channel in rows:
        method = getattr(futgate.TraderApi, name, None) or getattr(futgate.TraderApi, '_' + name, None)
        if method is None:
            assert not on_channel or name == '_get_trading_day', name
            continue
        assert list(inspect.signature(method).parameters)[1:] == params, name
        matched.add(name)
    assert {'get_position', 'insert_order', 'check_price', 'calculate_trade_commission'} <= matched


def test_operations_called_wrongly_raise_type_error_and_leave_the_trader_serving(front, make_trader):
    t = make_trader(front.trade_address)
    assert eventually(lambda: t._is_login)
    with pytest.raises(TypeError):
        t._core.get_symbol_trade()
    with pytest.raises(TypeError):
        t._core.get_account(1)
    with pytest.raises(TypeError):
        t.get_quote(['not', 'a', 'dict'])
    assert isinstance(t.insert_order(['not', 'a', 'dict']), str)
    assert isinstance(t.get_symbol_trade(''), list)


def test_front_events_called_from_python_run_the_traders_handling(front, make_trader):
    ans = queue.Queue()
    t = make_trader(front.trade_address, Notify={'ans_queue': ans})
    assert ans.get(timeout=WAIT) is True
    t.OnFrontDisconnected(8193)
    t.OnFrontDisconnected(4098)
    assert t.Disconnected is True and t._is_login is False
    lines = [l for l in read_log(t).splitlines() if '交易连接失败' in l]
    assert len(lines) == 1 and lines[0].endswith(' -交易连接失败,错误原因:8193-接收心跳超时')
    # A connect runs the whole initialisation again: a new ready signal.
    t.OnFrontConnected()
    assert t.Disconnected is False
    assert ans.get(timeout=WAIT) is True


@pytest.mark.parametrize('after_a_frame', [False, True])
@pytest.mark.parametrize('make_notice', [
    lambda: _record(tdapi.CThostFtdcTradingNoticeInfoField, SendTime='09:30:00', FieldContent='盘前通知'),
    lambda: {'SendTime': '09:30:00', 'FieldContent': '盘前通知'},
])
def test_trading_notice_called_from_python_prints_its_line(front, make_trader, capfd, make_notice, after_a_frame):
    t = make_trader(front.trade_address)
    out = []

    def printed():
        """Standard output so far, every capture joined: a line may end in a later capture."""
        out.append(capfd.readouterr().out)
        return ''.join(out)
    # The start-up spinner's frame ends inside its line, without a line end: a notice written
    # while it turns (as on a busy machine, where the caller comes late) must not continue it.
    assert eventually(lambda: not after_a_frame or '初始化中' in printed(), WAIT)
    t.OnRtnTradingNotice(make_notice())
    # The trader's own start-up lines may come out beside it; the notice is there once, whole and
    # on a line of its own.
    line = '发送时间: 09:30:00 消息正文: 盘前通知'
    assert eventually(lambda: line in printed().split('\n'))
    assert printed().split('\n').count(line) == 1


def _record(cls, **members):
    r = cls()
    for k, v in members.items():
        setattr(r, k, v)
    return r


def test_to_dict_from_python_routes_the_item_as_the_callbacks_do(front, make_trader):
    t = make_trader(front.trade_address)
    t.close()  # its consumers no longer take from the channels
    rec = _record(tdapi.CThostFtdcTradeField, InstrumentID='rb2601', Volume=2)
    t.to_dict(rec, None, None, None, 'OnRtnTrade', {'reqfunc': 'OrderInsert', 'reqoper': '成交单回报'})
    t.to_dict(None, {'ErrorID': 3, 'ErrorMsg': 'x', 'lower': 1}, 5, True, 'OnRspError')
    trade = t._OnRtnTradequeue.get(timeout=5)
    assert list(trade) == ['rsp', 'pRspInfo', 'nRequestID', 'bIsLast', 'reqfunc', 'kw']
    assert list(trade['rsp']) == sorted(trade['rsp']) and trade['rsp']['Volume'] == 2
    assert trade['rsp']['InstrumentID'] == 'rb2601' and trade['pRspInfo'] is None
    err = t._sendOnRspqueue.get(timeout=5)
    while err['reqfunc'] != 'OnRspError':  # answers that came before the close
        err = t._sendOnRspqueue.get(timeout=5)
    assert err == {'rsp': None, 'pRspInfo': {'ErrorID': 3, 'ErrorMsg': 'x'}, 'nRequestID': 5,
                   'bIsLast': True, 'reqfunc': 'OnRspError', 'kw': {'reqfunc': ''}}


def test_depth_called_from_python_on_the_md_gateway_reaches_the_quote_channel(front, make_md):
    quotes, sub, ans = mirachannel.ThreadChan(), mirachannel.ThreadChan(), queue.Queue()
    md = make_md(front.md_address, quote_queue=quotes, Subscribequeue=sub, Notify={'ans_queue': ans})
    assert ans.get(timeout=WAIT) is True
    inst = future_id(front)
    sub.put({'Subscribe': [inst]})
    assert eventually(lambda: inst in md._core.wanted)
    front.push_depth(inst)
    first = quotes.get(timeout=WAIT)
    while first['InstrumentID'] != inst:
        first = quotes.get(timeout=WAIT)
    # The subscription's snapshot and the pushed depth both come: take whatever else the front
    # sent before the record called from Python, so the next quote out is that record's.
    while True:
        try:
            later = quotes.get(timeout=0.5)
        except queue.Empty:
            break
        if later['InstrumentID'] == inst:
            first = later
    rec = _record(mdapi.CThostFtdcDepthMarketDataField,
                  **{k: v for k, v in first.items() if k[0].isupper() and v == v})
    rec.LastPrice = first['LastPrice'] + 1.0
    md.OnRtnDepthMarketData(rec)
    q = quotes.get(timeout=5)
    assert q['InstrumentID'] == inst and q['LastPrice'] == first['LastPrice'] + 1.0
    assert md._Quote[inst]['LastPrice'] == q['LastPrice']


# ------------------------------------------------------------------ subclasses that override

class SeesOrders(futgate.TraderApi):
    """Keeps every order return and settlement answer, then hands each on."""

    def __init__(self, *args, **kw):
        self.orders = []
        self.settlements = []
        self.threads_seen = set()
        super().__init__(*args, **kw)

    def OnRtnOrder(self, pOrder):
        self.orders.append(pOrder)
        self.threads_seen.add(threading.get_ident())
        super().OnRtnOrder(pOrder)

    def OnRspQrySettlementInfo(self, pSettlementInfo, pRspInfo, nRequestID, bIsLast):
        self.settlements.append((nRequestID, bIsLast))
        super().OnRspQrySettlementInfo(pSettlementInfo, pRspInfo, nRequestID, bIsLast)


def test_a_subclass_override_sees_every_order_return_and_super_reaches_the_order_book(
        front, make_trader):
    ans = queue.Queue()
    t = make_trader(front.trade_address, cls=SeesOrders, Notify={'ans_queue': ans})
    assert ans.get(timeout=WAIT) is True
    assert t._core.callback_relayed('OnRtnOrder') and not t._core.callback_relayed('OnRtnTrade')
    # Stop the order-return consumer with its token, so the returns stay on its channel.
    t._OnRtnOrderqueue.put('exception')
    t.sendOnRtnOrder.join(WAIT)
    inst = future_id(front)
    sys_id = front.inject_external_order(inst, price=front.quote(inst)['AskPrice1'], volume=1,
                                         fill=True)
    assert sys_id
    assert eventually(lambda: any(o.OrderSysID == sys_id and o.OrderStatus == '0' for o in t.orders))
    mine = [o for o in t.orders if o.OrderSysID == sys_id]
    assert all(isinstance(o, tdapi.CThostFtdcOrderField) for o in mine)
    assert threading.get_ident() not in t.threads_seen  # the native API's thread called it
    # super() handed each return on to the order channel, as the trader's own handling does.
    items = []
    while not t._OnRtnOrderqueue.empty():
        items.append(t._OnRtnOrderqueue.get(timeout=5))
    handed = [i for i in items if i['reqfunc'] == 'OnRtnOrder' and i['rsp']['OrderSysID'] == sys_id]
    assert [i['rsp']['OrderStatus'] for i in handed] == [o.OrderStatus for o in mine]
    assert handed[0]['kw'] == {'reqfunc': 'OrderInsert', 'reqoper': '委托单回报'}


def test_a_raw_request_through_the_native_api_is_answered_through_the_traders_callback(
        front, make_trader):
    ans = queue.Queue()
    t = make_trader(front.trade_address, cls=SeesOrders, Notify={'ans_queue': ans})
    assert ans.get(timeout=WAIT) is True
    assert isinstance(t.CTradeApi, tdapi.CThostFtdcTraderApi)
    f = _record(tdapi.CThostFtdcQrySettlementInfoField, BrokerID='9999', InvestorID='100001')
    assert t.CTradeApi.ReqQrySettlementInfo(f, 900001) == 0
    assert eventually(lambda: (900001, True) in t.settlements)
    # The trader's callbacks stay its own; the API's Release is the trader's (once).
    with pytest.raises(TypeError, match='belongs to a gateway'):
        t.CTradeApi.RegisterSpi(t)
    t.CTradeApi.Release()
    t.CTradeApi.Release()
    assert t._Join() == 0


def test_an_item_put_from_python_on_the_query_channel_is_sent(front, make_trader):
    ans = queue.Queue()
    t = make_trader(front.trade_address, cls=SeesOrders, Notify={'ans_queue': ans})
    assert ans.get(timeout=WAIT) is True
    before = front.received('ReqQrySettlementInfo')
    f = _record(tdapi.CThostFtdcQrySettlementInfoField, BrokerID='9999', InvestorID='100001')
    t._sendReqQryqueue.put((t.CTradeApi.ReqQrySettlementInfo, f, '请求查询结算单',
                            {'no_log': True, 'tag': 'mine'}))
    assert eventually(lambda: front.received('ReqQrySettlementInfo') == before + 1)
    n, = [n for n, r in t._ReqID.items() if r.get('tag') == 'mine']
    assert t._ReqID[n]['reqfunc'] == 'ReqQry'
    assert eventually(lambda: (n, True) in t.settlements)
    # The plain form (kind name, field dict) is taken as well; the query road goes on.
    t._sendReqQryqueue.put(('ReqQrySettlementInfo', {'BrokerID': '9999', 'InvestorID': '100001'},
                            '请求查询结算单', {}))
    assert eventually(lambda: front.received('ReqQrySettlementInfo') == before + 2)
    assert t.sendreqqry.is_alive()


class CountsQuotes(futgate.MdApi):
    def __init__(self, *args, **kw):
        self.seen = []
        super().__init__(*args, **kw)

    def OnRtnDepthMarketData(self, pDepthMarketData):
        self.seen.append(pDepthMarketData.InstrumentID)
        super().OnRtnDepthMarketData(pDepthMarketData)


def test_an_md_subclass_override_sees_the_quotes_and_super_forwards_them(front, make_md):
    quotes, sub, ans = mirachannel.ThreadChan(), mirachannel.ThreadChan(), queue.Queue()
    md = make_md(front.md_address, cls=CountsQuotes, quote_queue=quotes, Subscribequeue=sub,
                 Notify={'ans_queue': ans})
    assert ans.get(timeout=WAIT) is True  # OnRspUserLogin stayed in the core
    inst = future_id(front)
    sub.put({'Subscribe': [inst]})
    assert eventually(lambda: inst in md._core.wanted)
    front.push_depth(inst, LastPrice=front.quote(inst)['LastPrice'] + 1.0)
    q = quotes.get(timeout=WAIT)
    assert q['InstrumentID'] == inst and inst in md.seen


# ------------------------------------------------------------------ replies to Python channels

def test_req_back_puts_a_deep_copy_on_a_plain_channel_and_on_a_core_channel(front, make_trader, tmp_path):
    """What leaves through ReqBack is the strategy's own: the caller's object, and the lists in
    it, are not handed over, whatever kind of channel the owner gave (both trader classes)."""
    plain, core = queue.Queue(), mirachannel.ThreadChan()
    t = make_trader(front.trade_address, Notify={'ans_queue': plain, 'rtn_queue': core})
    assert plain.get(timeout=WAIT) is True
    bt_plain = queue.Queue()
    bt = futgate.TraderBackTestApi('', '', '', BackTest(symbol_infos={}, balance=1000, quote_dfs=[]),
                                   Notify={'ans_queue': bt_plain, 'rtn_queue': queue.Queue()},
                                   flowfile=str(tmp_path))
    try:
        assert bt_plain.get(timeout=WAIT) is True
        for trader, ans in ((t, plain), (bt, bt_plain)):
            data = {'x': [1, 2]}
            trader.ReqBack(data, False)
            got = ans.get(timeout=5)
            assert got == {'x': [1, 2]} and got is not data and got['x'] is not data['x']
            data['x'].append(3)
            assert got == {'x': [1, 2]}
        data = {'x': [1, 2]}
        t.ReqBack(data, True)
        while (got := core.get(timeout=5)) != data:  # notices of the books may come first
            pass
        assert got is not data
    finally:
        bt.close()


class SeesConnects(futgate.TraderApi):
    """Overrides a front event and a notice; the notice override fails."""

    def __init__(self, *args, **kw):
        self.connects = 0
        super().__init__(*args, **kw)

    def OnFrontConnected(self):
        self.connects += 1
        super().OnFrontConnected()

    def OnRtnTradingNotice(self, pTradingNoticeInfo):
        raise RuntimeError('a strategy bug')


def test_overrides_take_callbacks_from_the_first_connect_and_a_failing_one_stops_nothing(
        front, make_trader, capfd):
    import sys
    ans = queue.Queue()
    unraisable = []
    saved, sys.unraisablehook = sys.unraisablehook, unraisable.append
    try:
        t = make_trader(front.trade_address, cls=SeesConnects, Notify={'ans_queue': ans})
        # The relay is registered before the native API starts: the first connect came to it,
        # and its super() call started the initialisation.
        assert ans.get(timeout=WAIT) is True and t.connects == 1
        front.push_trading_notice('盘中通知')
        assert eventually(lambda: len(unraisable) == 1)
        assert 'a strategy bug' in str(unraisable[0].exc_value)
        assert '盘中通知' not in capfd.readouterr().out  # the failing override replaced the line
        # The native thread goes on: a loss and a reconnect still reach the override and the core.
        front.drop_connections(0x1001, front='trade')
        assert ans.get(timeout=WAIT) is True and t.connects == 2
    finally:
        sys.unraisablehook = saved


def test_a_closed_trader_with_overrides_can_be_collected(front, tmp_path):
    import gc
    import weakref
    t = SeesConnects('9999', '100001', PASSWORD, AppID='simfront_client_1.0',
                     AuthCode='SF0000000000SIM1', TradeFrontAddr=front.trade_address,
                     flowfile=str(tmp_path))
    ref = weakref.ref(t)
    # While it runs, the native thread may call it: it is kept alive without the caller.
    t.close()
    del t
    gc.collect()
    assert ref() is None


def one_row_backtest():
    import datetime as dt
    import polars as pl
    frame = pl.DataFrame({'InstrumentID': ['rb2705'], 'TradingDay': ['20261214'], 'LastPrice': [3500.0],
                          'datetime': [dt.datetime(2026, 12, 14, 9)]})
    return BackTest(symbol_infos={}, data_dfs=[frame])


# Each gateway given a flowfile holding a NUL: the path the system calls would see ends at the
# NUL (a folder "root" made, a gateway left without its logs).
FLOWFILE_GATEWAYS = {
    'TraderApi': lambda front, flowfile: futgate.TraderApi(
        '9999', '100001', PASSWORD, AppID='simfront_client_1.0', AuthCode='SF0000000000SIM1',
        TradeFrontAddr=front.trade_address, flowfile=flowfile),
    'MdApi': lambda front, flowfile: futgate.MdApi(
        '9999', '100001', 'pw-secret', AuthCode='0' * 16, MdFrontAddr=front.md_address, flowfile=flowfile),
    'TraderBackTestApi': lambda front, flowfile: futgate.TraderBackTestApi(
        '', '', '', one_row_backtest(), flowfile=flowfile),
    'MdBackTestApi': lambda front, flowfile: futgate.MdBackTestApi(one_row_backtest(), flowfile=flowfile),
}


@pytest.mark.parametrize('gateway', list(FLOWFILE_GATEWAYS))
def test_a_flowfile_holding_a_nul_is_refused_at_construction(front, tmp_path, gateway):
    flowfile = str(tmp_path / 'root') + '\x00tail'
    built = None
    try:
        with pytest.raises(ValueError) as refused:
            built = FLOWFILE_GATEWAYS[gateway](front, flowfile)
    finally:
        if built is not None:
            built.close()
    assert str(refused.value) == 'flowfile may not hold a NUL character (it names a folder)'
    assert sorted(os.listdir(tmp_path)) == ['world.json']  # no folder made, cut or whole


def test_repr_says_a_closed_gateway_is_closed(front, make_trader, make_md, tmp_path):
    answers, md_answers = queue.Queue(), queue.Queue()
    t = make_trader(front.trade_address, Notify={'ans_queue': answers})
    md = make_md(front.md_address, Notify={'ans_queue': md_answers})
    bt = futgate.TraderBackTestApi('', '', '', one_row_backtest(), flowfile=str(tmp_path / 'bt'))
    assert answers.get(timeout=WAIT) is True and md_answers.get(timeout=WAIT) is True
    trade, quotes = front.trade_address, front.md_address
    assert repr(t) == "<futgate.TraderApi BrokerID='9999' UserID='100001' front=%r logged in>" % trade
    assert repr(md) == "<futgate.MdApi BrokerID='9999' UserID='100001' front=%r logged in>" % quotes
    assert repr(bt) == '<futgate.TraderBackTestApi logfile=%r logged in>' % bt._logfile
    for gateway in (t, md, bt):
        gateway.close()
    assert repr(t) == "<futgate.TraderApi BrokerID='9999' UserID='100001' front=%r closed>" % trade
    assert repr(md) == "<futgate.MdApi BrokerID='9999' UserID='100001' front=%r closed>" % quotes
    assert repr(bt) == '<futgate.TraderBackTestApi logfile=%r closed>' % bt._logfile


@pytest.mark.parametrize('cls, front_argument', [(futgate.TraderApi, 'TradeFrontAddr'),
                                                   (futgate.MdApi, 'MdFrontAddr')])
@pytest.mark.parametrize('address', ['tcp://127.0.0.1', '127.0.0.1'])
def test_a_front_address_without_a_port_is_refused_saying_so(tmp_path, cls, front_argument, address):
    with pytest.raises(ValueError) as refused:
        cls('9999', '100001', PASSWORD, AuthCode='SF0000000000SIM1', flowfile=str(tmp_path),
            **{front_argument: address})
    assert str(refused.value) == ("front address %r has no port: it must be host:port "
                                  "(tcp://host:port)" % address)


def test_md_sendreq_and_its_send_channel_reach_the_front_and_to_dict_returns_the_item(
        front, make_md):
    quotes, ans = mirachannel.ThreadChan(), queue.Queue()
    md = make_md(front.md_address, quote_queue=quotes, Notify={'ans_queue': ans})
    assert ans.get(timeout=WAIT) is True
    a, b = [i['InstrumentID'] for i in front.world()['instruments'] if i['ProductClass'] == '1'][:2]
    md.sendreq('SubscribeMarketData', {'InstrumentIDList': [a]})
    md._sendReqQryqueue.put(('SubscribeMarketData', '订阅行情', {'InstrumentIDList': [b]}))
    got = set()
    base = {inst: front.quote(inst)['LastPrice'] for inst in (a, b)}
    pushes = []

    def both_quoted():  # the sends pass the rate gate one a second; push until both subscribed
        pushes.append(1)
        for inst in (a, b):  # a changed price each time, inside the day's limits
            front.push_depth(inst, LastPrice=base[inst] + 1.0 + len(pushes) % 2)
        while not quotes.empty():
            got.add(quotes.get()['InstrumentID'])
        return got == {a, b}
    assert eventually(both_quoted)
    with pytest.raises(ValueError):
        md.sendreq('ReqQryOrder', {'InstrumentIDList': [a]})
    info = _record(mdapi.CThostFtdcRspInfoField, ErrorID=0, ErrorMsg='ok')
    assert md.to_dict({'InstrumentID': a, 'low': 1}, info, 3, True, 'OnRspSubMarketData') == {
        'rsp': {'InstrumentID': a}, 'pRspInfo': {'ErrorID': 0, 'ErrorMsg': 'ok'}, 'nRequestID': 3,
        'bIsLast': True, 'reqfunc': 'OnRspSubMarketData', 'kw': {'reqfunc': ''}}


# ------------------------------------------------------------------ errors that say what to do

@pytest.mark.parametrize('cls,front_argument', [(futgate.TraderApi, 'TradeFrontAddr'),
                                                (futgate.MdApi, 'MdFrontAddr')],
                         ids=['trader', 'md'])
def test_an_unknown_broker_preset_names_the_presets_and_what_serves_instead(
        tmp_path, cls, front_argument):
    with pytest.raises(KeyError) as e:
        cls('9999', '100001', PASSWORD, flowfile=str(tmp_path))
    text = str(e.value)
    assert text.startswith("'9999' names no broker preset") and 'give AuthCode' in text
    assert front_argument in text and all(repr(p) in text for p in futgate.BrokerID_Account)
    # The class's source ships with the package: the traceback shows the line that raised.
    shown = ''.join(traceback.format_exception(e.type, e.value, e.tb))
    assert 'raise self._preset_error(BrokerID, AuthCode, %r)' % front_argument in shown
    assert shown.rstrip().endswith('KeyError: ' + text)

    with pytest.raises(KeyError) as e:
        cls('9999', '100001', PASSWORD, AuthCode='SF0000000000SIM1', flowfile=str(tmp_path))
    assert '%s must give the front' % front_argument in str(e.value)


def test_an_argument_of_the_wrong_type_is_named_under_the_public_method(front, make_trader, tmp_path):
    ans = queue.Queue()
    t = make_trader(front.trade_address, Notify={'ans_queue': ans})
    assert ans.get(timeout=WAIT) is True
    cases = [
        (lambda: t.get_quote('rb2705'), 'TraderApi.get_quote(): i must be dict, not str'),
        (lambda: t.get_market_data('rb2705'), 'TraderApi.get_market_data(): i must be dict, '
                                              'not str'),
        (lambda: t.cancel_order('1_1_1'), 'TraderApi.cancel_order(): i must be dict, not str'),
        (lambda: futgate.TraderApi('9999', 100001, PASSWORD, flowfile=str(tmp_path)),
         'TraderApi(): UserID must be str, not int'),
        (lambda: futgate.MdApi('9999', '100001', PASSWORD, AuthCode=7, flowfile=str(tmp_path)),
         'MdApi(): AuthCode must be str, not int'),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value).startswith(text) and '_native' not in str(e.value), str(e.value)


# ------------------------------------------------------------------ misspelt names

SAMPLE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                      'data', 'backtest', 'sample')
TRADER_FEEDS = "it feeds 'ans_queue', 'rtn_queue' and 'quote_queue'"
MD_FEEDS = "it feeds 'ans_queue' and 'rtn_queue' (and takes 'quote_queue' of a Notify shared with a trader)"


@pytest.fixture
def make_gateway(front, tmp_path):
    """Builds a gateway of the class named ('TraderApi', 'MdApi', 'TraderBackTestApi' or
    'MdBackTestApi') with its folders under tmp_path/flows, on the test's front or a few rows of the
    back-test sample; each is closed after the test."""
    from stratafold.backtest import load_backtest_data
    made = []

    def make(name, **kw):
        kw['flowfile'] = str(tmp_path / 'flows')
        if name == 'TraderApi':
            g = futgate.TraderApi('9999', '100001', PASSWORD, 'simfront_client_1.0', 'SF0000000000SIM1',
                                  front.trade_address, **kw)
        elif name == 'MdApi':
            g = futgate.MdApi('9999', '100001', 'pw', '', '0' * 16, front.md_address, **kw)
        else:
            data = load_backtest_data(SAMPLE)
            data['data_dfs'] = [f.head(3) for f in data['data_dfs']]
            bt = BackTest(result_file=str(tmp_path), **data)
            g = (futgate.TraderBackTestApi('', '', '', bt, **kw) if name == 'TraderBackTestApi'
                 else futgate.MdBackTestApi(bt, **kw))
        made.append(g)
        return g
    yield make
    for g in made:
        g.close()


# A key no gateway feeds is refused before anything is made, naming it and the keys that gateway
# feeds; the market-data gateway takes the trader's 'quote_queue' of a Notify given to both.
@pytest.mark.parametrize('name,notify,refusal', [
    ('TraderApi', {'ans_queue': 0, 'rtn_queu': 0},
     "Notify['rtn_queu']: TraderApi feeds no channel of that name; " + TRADER_FEEDS),
    ('TraderBackTestApi', {1: 0}, "Notify[1]: TraderBackTestApi feeds no channel of that name; " + TRADER_FEEDS),
    ('MdApi', {'ans_queu': 0}, "Notify['ans_queu']: MdApi feeds no channel of that name; " + MD_FEEDS),
    ('MdBackTestApi', {'quote': 0}, "Notify['quote']: MdBackTestApi feeds no channel of that name; " + MD_FEEDS),
    ('MdApi', {'ans_queue': 0, 'rtn_queue': 0, 'quote_queue': 0}, None),
    ('MdBackTestApi', {'ans_queue': 0, 'rtn_queue': 0, 'quote_queue': 0}, None),
])
def test_a_notify_key_the_gateway_does_not_feed_is_refused_naming_it(make_gateway, tmp_path, name, notify,
                                                                     refusal):
    notify = {k: mirachannel.ThreadChan() for k in notify}
    if refusal is None:
        make_gateway(name, Notify=notify)
        assert notify['ans_queue'].get(timeout=WAIT) is True
        return
    with pytest.raises(ValueError) as e:
        make_gateway(name, Notify=notify)
    assert str(e.value) == refusal
    assert not (tmp_path / 'flows').exists()


# Keywords the constructor does not use are taken, and said once in one warning line of the log.
@pytest.mark.parametrize('name', ['TraderApi', 'MdApi', 'TraderBackTestApi', 'MdBackTestApi'])
@pytest.mark.parametrize('kw,lines', [
    ({}, []),
    ({'Notfy': {}}, ["-警告:{} 不使用参数 'Notfy',已忽略(参数名是否拼错?)"]),
    ({'Notfy': {}, 'flowfle': 'x'}, ["-警告:{} 不使用参数 'Notfy', 'flowfle',已忽略(参数名是否拼错?)"]),
], ids=['none', 'one', 'two'])
def test_a_keyword_the_constructor_does_not_use_is_logged_once_as_a_warning(make_gateway, name, kw, lines):
    g = make_gateway(name, **kw)
    log = read_log(g) if os.listdir(g._logfile) else ''  # a gateway may not have logged yet
    warned = [line[line.index(' -') + 1:] for line in log.splitlines() if '警告' in line]
    assert warned == [line.format(name) for line in lines]
