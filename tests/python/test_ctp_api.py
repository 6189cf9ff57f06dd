"""The Python wrappers of the trading and market-data APIs (stratafold.libs.thosttraderapi and
thostmduserapi): field records, constants, callback classes, and the raw API driven against the
simulated front on 127.0.0.1."""
import gc
import inspect
import math
import re
import sys
import textwrap
import threading
import weakref

import pytest

from stratafold.libs import thostmduserapi as md
from stratafold.libs import thosttraderapi as td

from helpers import run_python

WAIT = 30.0  # generous: the machine may be loaded
DISCONNECT_REASONS = (0x1001, 0x1002, 0x2001, 0x2002, 0x2003)

TRADER_CALLBACKS = [
    'OnFrontConnected', 'OnFrontDisconnected', 'OnHeartBeatWarning', 'OnRspAuthenticate',
    'OnRspUserLogin', 'OnRspQrySettlementInfo', 'OnRspSettlementInfoConfirm',
    'OnRspQryInvestorPosition', 'OnRspQryInvestorPositionDetail',
    'OnRspQryInvestorPositionCombineDetail', 'OnRspQryInstrument', 'OnRspQryTradingAccount',
    'OnRspQryOrder', 'OnRspQryTrade', 'OnErrRtnOrderInsert', 'OnRspOrderInsert',
    'OnErrRtnOrderAction', 'OnRspOrderAction', 'OnRtnOrder', 'OnRtnTrade',
    'OnRspQryInstrumentMarginRate', 'OnRspQryInstrumentCommissionRate', 'OnRspQryDepthMarketData',
    'OnRspQryBrokerTradingParams', 'OnRspQryOptionInstrTradeCost', 'OnRspQryOptionInstrCommRate',
    'OnRtnTradingNotice', 'OnRspError', 'OnErrRtnQuoteAction', 'OnRspQryInvestorProductGroupMargin',
    'OnRspQryExchangeMarginRate', 'OnRtnExecOrder', 'OnRtnBulletin', 'OnRtnInstrumentStatus',
    'OnRspQryMaxOrderVolume', 'OnRspQryClassifiedInstrument', 'OnRspUserLogout',
]
MD_CALLBACKS = [
    'OnFrontConnected', 'OnFrontDisconnected', 'OnHeartBeatWarning', 'OnRspUserLogin', 'OnRspError',
    'OnRspSubMarketData', 'OnRspUnSubMarketData', 'OnRtnDepthMarketData',
]
TRADER_REQUESTS = {
    'ReqAuthenticate': 'CThostFtdcReqAuthenticateField',
    'ReqUserLogin': 'CThostFtdcReqUserLoginField',
    'ReqUserLogout': 'CThostFtdcUserLogoutField',
    'ReqQrySettlementInfo': 'CThostFtdcQrySettlementInfoField',
    'ReqSettlementInfoConfirm': 'CThostFtdcSettlementInfoConfirmField',
    'ReqQryInstrument': 'CThostFtdcQryInstrumentField',
    'ReqQryClassifiedInstrument': 'CThostFtdcQryClassifiedInstrumentField',
    'ReqQryTradingAccount': 'CThostFtdcQryTradingAccountField',
    'ReqQryInvestorPositionDetail': 'CThostFtdcQryInvestorPositionDetailField',
    'ReqQryInvestorPosition': 'CThostFtdcQryInvestorPositionField',
    'ReqQryInvestorPositionCombineDetail': 'CThostFtdcQryInvestorPositionCombineDetailField',
    'ReqQryDepthMarketData': 'CThostFtdcQryDepthMarketDataField',
    'ReqQryOrder': 'CThostFtdcQryOrderField',
    'ReqQryTrade': 'CThostFtdcQryTradeField',
    'ReqOrderInsert': 'CThostFtdcInputOrderField',
    'ReqOrderAction': 'CThostFtdcInputOrderActionField',
    'ReqQryInstrumentMarginRate': 'CThostFtdcQryInstrumentMarginRateField',
    'ReqQryInstrumentCommissionRate': 'CThostFtdcQryInstrumentCommissionRateField',
    'ReqQryBrokerTradingParams': 'CThostFtdcQryBrokerTradingParamsField',
    'ReqQryOptionInstrTradeCost': 'CThostFtdcQryOptionInstrTradeCostField',
    'ReqQryOptionInstrCommRate': 'CThostFtdcQryOptionInstrCommRateField',
}


def record_classes(module):
    return [getattr(module, n) for n in dir(module) if n.startswith('CThostFtdc') and n.endswith('Field')]


def upper_members(obj):
    """What the trader's record conversion lists: upper-case members, via inspect.getmembers."""
    return [name for name, _ in inspect.getmembers(obj) if name[:1].isupper()]


def all_members(obj):
    return [name for name, v in inspect.getmembers(obj)
            if not name.startswith('_') and not callable(v)]


def kind_of(value):
    if isinstance(value, float):
        return 'float'
    if isinstance(value, int):
        return 'int'
    return 'flag' if value == '\x00' else 'text'


# ---------------------------------------------------------------- field records

@pytest.mark.parametrize('module', [td, md], ids=['td', 'md'])
def test_every_record_starts_zeroed_and_lists_its_members_sorted(module):
    classes = record_classes(module)
    assert len(classes) >= 50
    for cls in classes:
        rec = cls()
        names = upper_members(rec)
        assert names and names == sorted(names), cls.__name__
        for name in all_members(rec):
            value = getattr(rec, name)
            assert type(value) in (str, int, float), (cls.__name__, name)
            assert value in ('', '\x00', 0) and not (type(value) is str and len(value) > 1)
        assert repr(rec).startswith(cls.__name__ + '(')


@pytest.mark.parametrize('module', [td, md], ids=['td', 'md'])
def test_every_member_keeps_its_own_value(module):
    # Each member gets a value of its own; reading all back shows no two members share storage.
    for cls in record_classes(module):
        rec = cls()
        names = all_members(rec)
        kinds = {n: kind_of(getattr(rec, n)) for n in names}
        expect = {}
        for i, n in enumerate(names):
            v = {'float': i + 0.25, 'int': -(i + 1),
                 'flag': chr(ord('A') + i % 26), 'text': 'v%d' % i}[kinds[n]]
            if kinds[n] == 'text':
                try:
                    setattr(rec, n, v)
                except ValueError:      # a text of one or two bytes of room
                    v = chr(ord('a') + i % 26)
                    setattr(rec, n, v)
            else:
                setattr(rec, n, v)
            expect[n] = v
        got = {n: getattr(rec, n) for n in names}
        assert got == expect, cls.__name__


TEXT_CASES = [
    # record, member, room in bytes
    ('CThostFtdcInstrumentField', 'InstrumentID', 80),
    ('CThostFtdcInputOrderField', 'OrderRef', 12),
    ('CThostFtdcInputOrderField', 'CombOffsetFlag', 4),
    ('CThostFtdcReqUserLoginField', 'BrokerID', 10),
    ('CThostFtdcOrderField', 'ExchangeID', 8),
    ('CThostFtdcRspInfoField', 'ErrorMsg', 80),
]


@pytest.mark.parametrize('module', [td, md], ids=['td', 'md'])
@pytest.mark.parametrize('cls_name,member,room', TEXT_CASES)
def test_text_members_hold_their_room_and_refuse_more(module, cls_name, member, room):
    rec = getattr(module, cls_name)()
    setattr(rec, member, 'k' * room)
    assert getattr(rec, member) == 'k' * room
    setattr(rec, member, 'ok')
    for too_long in ['x' * (room + 1), '螺' * (room // 3 + 1)]:
        with pytest.raises(ValueError):
            setattr(rec, member, too_long)
        assert getattr(rec, member) == 'ok'          # unchanged, never cut short
    fits = '螺' * (room // 3)                        # three bytes each in UTF-8
    setattr(rec, member, fits)
    assert getattr(rec, member) == fits
    setattr(rec, member, '')                        # shorter text leaves nothing stale behind
    assert getattr(rec, member) == ''


SET_CASES = [
    # member of CThostFtdcInputOrderField, value set, value read back (or the error raised)
    ('InstrumentID', 'rb2410', 'rb2410'),
    ('InstrumentID', b'ag2412', 'ag2412'),
    ('InstrumentID', 'a\x00b', ValueError),
    ('InstrumentID', 5, TypeError),
    ('InstrumentID', None, TypeError),
    ('Direction', '1', '1'),
    ('Direction', '', '\x00'),
    ('Direction', '\x00', '\x00'),
    ('Direction', '01', ValueError),
    ('Direction', 0, TypeError),
    ('VolumeTotalOriginal', 7, 7),
    ('VolumeTotalOriginal', -2147483648, -2147483648),
    ('VolumeTotalOriginal', True, 1),
    ('VolumeTotalOriginal', 2 ** 31, OverflowError),
    ('VolumeTotalOriginal', 1.0, TypeError),
    ('VolumeTotalOriginal', '1', TypeError),
    ('LimitPrice', 3500, 3500.0),
    ('LimitPrice', 1e-05, 1e-05),
    ('LimitPrice', -0.5, -0.5),
    ('LimitPrice', '3500', TypeError),
    ('LimitPrice', None, TypeError),
]


@pytest.mark.parametrize('module', [td, md], ids=['td', 'md'])
@pytest.mark.parametrize('member,value,expect', SET_CASES)
def test_member_set_and_get(module, member, value, expect):
    rec = module.CThostFtdcInputOrderField()
    before = getattr(rec, member)
    if isinstance(expect, type) and issubclass(expect, Exception):
        with pytest.raises(expect):
            setattr(rec, member, value)
        assert getattr(rec, member) == before
    else:
        setattr(rec, member, value)
        got = getattr(rec, member)
        assert got == expect and type(got) is type(expect)


def test_float_members_keep_nan_and_infinity():
    rec = td.CThostFtdcDepthMarketDataField()
    rec.LastPrice = float('nan')
    rec.UpperLimitPrice = float('inf')
    assert math.isnan(rec.LastPrice) and rec.UpperLimitPrice == float('inf')


def test_unknown_attribute_is_refused():
    rec = td.CThostFtdcInputOrderField()
    with pytest.raises(AttributeError):
        rec.NoSuchMember = 1


def test_repr_shows_members_and_hides_secrets():
    login = td.CThostFtdcReqUserLoginField()
    login.UserID = 'u1'
    login.Password = 'pw-secret'
    auth = md.CThostFtdcReqAuthenticateField()
    auth.AuthCode = 'code-secret'
    auth.AppID = 'app'
    text = repr(login) + repr(auth)
    assert "UserID='u1'" in text and "AppID='app'" in text and "Password='***'" in text
    assert 'secret' not in text
    assert 'reserve1' not in repr(td.CThostFtdcOrderField())
    assert "OneTimePassword=''" in repr(login)


def test_record_classes_of_the_two_modules_are_their_own():
    assert td.CThostFtdcReqUserLoginField is not md.CThostFtdcReqUserLoginField
    assert [c.__name__ for c in record_classes(td)] == [c.__name__ for c in record_classes(md)]


@pytest.mark.parametrize('module', [td, md], ids=['td', 'md'])
def test_constants(module):
    assert (module.THOST_TERT_RESTART, module.THOST_TERT_RESUME, module.THOST_TERT_QUICK,
            module.THOST_TERT_NONE) == (0, 1, 2, 3)
    flags = {n: getattr(module, n) for n in dir(module) if n.startswith('THOST_FTDC_')}
    assert len(flags) > 150
    assert all(type(v) is str and len(v) == 1 for v in flags.values())
    for name, value in [('THOST_FTDC_D_Buy', '0'), ('THOST_FTDC_D_Sell', '1'),
                        ('THOST_FTDC_OF_CloseToday', '3'), ('THOST_FTDC_OPT_LimitPrice', '2'),
                        ('THOST_FTDC_OST_Canceled', '5'), ('THOST_FTDC_OST_Unknown', 'a'),
                        ('THOST_FTDC_TRDT_SplitCombination', '#'), ('THOST_FTDC_AF_Delete', '0'),
                        ('THOST_FTDC_HF_Speculation', '1'), ('THOST_FTDC_CC_Immediately', '1')]:
        assert flags[name] == value


# ---------------------------------------------------------------- callback classes

@pytest.mark.parametrize('module,spi_name,names', [
    (td, 'CThostFtdcTraderSpi', TRADER_CALLBACKS), (md, 'CThostFtdcMdSpi', MD_CALLBACKS)])
def test_callback_base_classes(module, spi_name, names):
    base = getattr(module, spi_name)
    assert {n for n in dir(base) if n.startswith('On')} == set(names)
    spi = base()
    # The base callbacks do nothing and take None for every record.
    for n in names:
        sig = getattr(base, n).__doc__.splitlines()[0]
        params = re.findall(r'[(,] (\w+):', sig.replace('(self', '('))
        args = [None if p.startswith('p') else (1 if p.startswith('n') else True) for p in params]
        assert getattr(spi, n)(*args) is None


def test_python_subclass_overrides_and_calls_the_base():
    seen = []

    class Spi(td.CThostFtdcTraderSpi):
        def OnRtnOrder(self, pOrder):
            seen.append(pOrder.OrderRef)
            super().OnRtnOrder(pOrder)

    order = td.CThostFtdcOrderField()
    order.OrderRef = '12'
    Spi().OnRtnOrder(order)
    assert seen == ['12']
    assert isinstance(Spi(), td.CThostFtdcTraderSpi)


def test_register_spi_checks_its_argument():
    api = td.CThostFtdcTraderApi.CreateFtdcTraderApi('')
    try:
        class NotInitialised(td.CThostFtdcTraderSpi):
            def __init__(self):
                pass

        with pytest.raises(TypeError, match='__init__'):
            api.RegisterSpi(NotInitialised())
        with pytest.raises(TypeError):
            api.RegisterSpi(md.CThostFtdcMdSpi())
        api.RegisterSpi(None)
    finally:
        api.Release()


def test_api_objects_offer_the_vendor_calls():
    for name in ['CreateFtdcTraderApi', 'GetApiVersion', 'Release', 'Init', 'Join', 'GetTradingDay',
                 'GetFrontInfo', 'RegisterFront', 'RegisterSpi', 'SubscribePrivateTopic',
                 'SubscribePublicTopic', *TRADER_REQUESTS]:
        assert callable(getattr(td.CThostFtdcTraderApi, name)), name
    for name in ['CreateFtdcMdApi', 'GetApiVersion', 'Release', 'Init', 'Join', 'GetTradingDay',
                 'RegisterFront', 'RegisterSpi', 'SubscribeMarketData', 'UnSubscribeMarketData',
                 'ReqUserLogin']:
        assert callable(getattr(md.CThostFtdcMdApi, name)), name
    assert isinstance(td.CThostFtdcTraderApi.GetApiVersion(), str)
    assert isinstance(md.CThostFtdcMdApi.GetApiVersion(), str)
    with pytest.raises(TypeError):
        td.CThostFtdcTraderApi()


def test_calls_on_an_unconnected_or_released_api():
    api = td.CThostFtdcTraderApi.CreateFtdcTraderApi('flow/', False)
    assert api.GetTradingDay() == ''
    with pytest.raises(TypeError):
        api.ReqQryInstrument(td.CThostFtdcQryTradingAccountField(), 1)   # wrong record class
    with pytest.raises(TypeError):
        api.ReqQryInstrument(md.CThostFtdcQryInstrumentField(), 1)       # the other module's
    with pytest.raises(ValueError):
        api.SubscribePrivateTopic(7)
    for name, cls_name in TRADER_REQUESTS.items():
        assert getattr(api, name)(getattr(td, cls_name)(), 1) == -1, name
    api.Release()
    api.Release()                                   # twice is harmless
    assert api.Join() == 0
    assert api.ReqQryInstrument(td.CThostFtdcQryInstrumentField(), 2) == -1
    info = td.CThostFtdcFrontInfoField()
    api.GetFrontInfo(info)
    api.Init()                                      # after Release: nothing starts
    assert api.Join() == 0

    m = md.CThostFtdcMdApi.CreateFtdcMdApi('', False, False)
    m4 = md.CThostFtdcMdApi.CreateFtdcMdApi('', False, False, True)
    for bad, exc in [('rb2410', TypeError), (5, TypeError), ([1], TypeError)]:
        with pytest.raises(exc):
            m.SubscribeMarketData(bad, 1)
    with pytest.raises(ValueError):
        m.SubscribeMarketData(['rb2410'], 2)
    with pytest.raises(ValueError):
        m.UnSubscribeMarketData(['rb2410'], -1)
    assert m.SubscribeMarketData([b'rb2410', 'ag2412'], 2) == -1   # not connected
    assert m.ReqUserLogin(md.CThostFtdcReqUserLoginField(), 1) == -1
    m.Release()
    m4.Release()


# ---------------------------------------------------------------- against the simulated front

class Recorder:
    """Every callback of one SPI object as (name, args), in arrival order."""

    def __init__(self):
        self.cond = threading.Condition()
        self.events = []
        self.taken = set()

    def add(self, name, args):
        with self.cond:
            self.events.append((name, args))
            self.cond.notify_all()

    def names(self):
        with self.cond:
            return [n for n, _ in self.events]

    def wait(self, name, pred=None, timeout=WAIT):
        """Arguments of the first callback `name` (matching `pred`) not taken before."""
        deadline = _now() + timeout
        with self.cond:
            while True:
                for i, (n, a) in enumerate(self.events):
                    if i not in self.taken and n == name and (pred is None or pred(*a)):
                        self.taken.add(i)
                        return a
                left = deadline - _now()
                if left <= 0:
                    raise AssertionError('no %s within %ss; callbacks: %s' % (name, timeout, self.names()))
                self.cond.wait(left)

    def answers(self, name, request_id, timeout=WAIT):
        """All answers `name` to one request, up to the one with bIsLast."""
        out = []
        while True:
            a = self.wait(name, lambda *x: x[-2] == request_id, timeout)
            out.append(a)
            if a[-1]:
                return out

    def index(self, name, pred):
        with self.cond:
            return [i for i, (n, a) in enumerate(self.events) if n == name and pred(*a)]


def _now():
    import time
    return time.monotonic()


def recording_spi(base, names):
    cls = type('Recording' + base.__name__, (base,), {})

    def init(self):
        base.__init__(self)
        self.rec = Recorder()

    cls.__init__ = init
    for n in names:
        setattr(cls, n, lambda self, *a, _n=n: self.rec.add(_n, a))
    return cls


TraderRecorder = recording_spi(td.CThostFtdcTraderSpi, TRADER_CALLBACKS)
MdRecorder = recording_spi(md.CThostFtdcMdSpi, MD_CALLBACKS)


def ok(info):
    return info is None or info.ErrorID == 0


def fields(rec):
    return {n: getattr(rec, n) for n in upper_members(rec)}


@pytest.fixture
def fast_reconnect():
    from stratafold import simfront as sf
    old = sf.api_settings()
    sf.set_api_settings(reconnect_ms=100)
    yield
    sf.set_api_settings(**old)


class Trader:
    """A raw trading API with a recording callback object, connected to a front."""

    def __init__(self, front, spi=None):
        self.world = None if front.subprocess else front.world()
        self.api = td.CThostFtdcTraderApi.CreateFtdcTraderApi('')
        self.spi = spi if spi is not None else TraderRecorder()
        self.rec = self.spi.rec
        self.api.RegisterSpi(self.spi)
        self.api.RegisterFront(front.trade_address)
        self.api.SubscribePrivateTopic(td.THOST_TERT_QUICK)
        self.api.SubscribePublicTopic(td.THOST_TERT_QUICK)
        self.last_id = 0
        self.order_ref = 0
        self.api.Init()

    def request(self, method, **members):
        rec = getattr(td, TRADER_REQUESTS[method])()
        for k, v in members.items():
            setattr(rec, k, v)
        self.last_id += 1
        assert getattr(self.api, method)(rec, self.last_id) == 0
        return self.last_id

    def authenticate(self, auth_code=None):
        w = self.world
        rid = self.request('ReqAuthenticate', BrokerID=w['broker_id'], UserID=w['investor_id'],
                           AppID=w['app_id'], AuthCode=w['auth_code'] if auth_code is None else auth_code)
        return self.rec.wait('OnRspAuthenticate', lambda *a: a[2] == rid)

    def login(self, password=None):
        w = self.world
        user = w['investor_id']
        rid = self.request('ReqUserLogin', BrokerID=w['broker_id'], UserID=user,
                           Password=w['passwords'][user] if password is None else password)
        return self.rec.wait('OnRspUserLogin', lambda *a: a[2] == rid)

    def start_session(self):
        self.rec.wait('OnFrontConnected')
        assert ok(self.authenticate()[1])
        r, info, _, last = self.login()
        assert ok(info) and last
        self.order_ref = int(r.MaxOrderRef or 0)
        self.front_id, self.session_id = r.FrontID, r.SessionID
        rid = self.request('ReqSettlementInfoConfirm', BrokerID=self.world['broker_id'],
                           InvestorID=self.world['investor_id'])
        assert ok(self.rec.wait('OnRspSettlementInfoConfirm', lambda *a: a[2] == rid)[1])
        return r

    def insert(self, instrument, direction, price, volume=1, offset='0'):
        inst = next(i for i in self.world['instruments'] if i['InstrumentID'] == instrument)
        self.order_ref += 1
        ref = str(self.order_ref)
        self.request('ReqOrderInsert', BrokerID=self.world['broker_id'],
                     InvestorID=self.world['investor_id'], UserID=self.world['investor_id'],
                     InstrumentID=instrument, ExchangeID=inst['ExchangeID'], OrderRef=ref,
                     Direction=direction, CombOffsetFlag=offset,
                     CombHedgeFlag=td.THOST_FTDC_HF_Speculation,
                     OrderPriceType=td.THOST_FTDC_OPT_LimitPrice, LimitPrice=price,
                     VolumeTotalOriginal=volume, TimeCondition=td.THOST_FTDC_TC_GFD,
                     VolumeCondition=td.THOST_FTDC_VC_AV,
                     ContingentCondition=td.THOST_FTDC_CC_Immediately,
                     ForceCloseReason=td.THOST_FTDC_FCC_NotForceClose)
        return ref

    def close(self):
        self.api.Release()


class Md:
    """A raw market-data API with a recording callback object, connected to a front."""

    def __init__(self, front):
        self.world = front.world()
        self.api = md.CThostFtdcMdApi.CreateFtdcMdApi('', False, False)
        self.spi = MdRecorder()
        self.rec = self.spi.rec
        self.api.RegisterSpi(self.spi)
        self.api.RegisterFront(front.md_address)
        self.api.Init()

    def login(self, password=None):
        w = self.world
        user = w['investor_id']
        rec = md.CThostFtdcReqUserLoginField()
        rec.BrokerID = w['broker_id']
        rec.UserID = user
        rec.Password = w['passwords'][user] if password is None else password
        assert self.api.ReqUserLogin(rec, 7) == 0
        return self.rec.wait('OnRspUserLogin', lambda *a: a[2] == 7)

    def close(self):
        self.api.Release()


@pytest.fixture
def trader(simfront, fast_reconnect):
    t = Trader(simfront)
    yield t
    t.close()


@pytest.fixture
def session(trader):
    trader.start_session()
    return trader


def future_id(world):
    return next(i['InstrumentID'] for i in world['instruments'] if i['ProductClass'] == '1')


def test_session_and_queries(simfront, trader):
    w = trader.world
    trader.rec.wait('OnFrontConnected')
    auth, info, _, last = trader.authenticate()
    assert ok(info) and last and isinstance(auth, td.CThostFtdcRspAuthenticateField)
    login, info, _, last = trader.login()
    assert ok(info) and last
    assert login.TradingDay == w['trading_day'] == trader.api.GetTradingDay()
    assert login.FrontID == w['front_id'] and login.SessionID != 0
    front_info = td.CThostFtdcFrontInfoField()
    trader.api.GetFrontInfo(front_info)
    assert (front_info.FTDPkgFreq, front_info.QryFreq) == (w['ftd_pkg_freq'], w['qry_freq'])
    assert front_info.FrontAddr == simfront.trade_address

    rid = trader.request('ReqSettlementInfoConfirm', BrokerID=w['broker_id'], InvestorID=w['investor_id'])
    confirm, info, _, last = trader.rec.wait('OnRspSettlementInfoConfirm', lambda *a: a[2] == rid)
    assert ok(info) and last and confirm.InvestorID == w['investor_id']

    rid = trader.request('ReqQryInstrument')
    answers = trader.rec.answers('OnRspQryInstrument', rid)
    assert [a[3] for a in answers] == [False] * (len(answers) - 1) + [True]
    assert all(type(a[0]) is td.CThostFtdcInstrumentField and ok(a[1]) for a in answers)
    assert [fields(a[0]) for a in answers] == w['instruments']

    rid = trader.request('ReqQryTradingAccount', BrokerID=w['broker_id'], InvestorID=w['investor_id'])
    (account, info, _, last), = trader.rec.answers('OnRspQryTradingAccount', rid)
    assert ok(info) and last
    assert account.AccountID == w['account']['AccountID'] and account.Balance > 0

    rid = trader.request('ReqQryInvestorPosition', BrokerID=w['broker_id'], InvestorID=w['investor_id'])
    positions = [a[0] for a in trader.rec.answers('OnRspQryInvestorPosition', rid)]
    assert {p.InstrumentID for p in positions} >= {d['InstrumentID'] for d in w['position_details']}
    assert all(p.InvestorID == w['investor_id'] for p in positions)


def test_order_trades_and_a_resting_order_is_cancelled(simfront, session):
    inst = future_id(session.world)
    quote = simfront.quote(inst)
    rec = session.rec

    ref = session.insert(inst, td.THOST_FTDC_D_Buy, quote['AskPrice1'])   # marketable
    trade, = rec.wait('OnRtnTrade', lambda t: t.OrderRef == ref)
    assert type(trade) is td.CThostFtdcTradeField and trade.Volume == 1
    assert trade.Price == quote['AskPrice1'] and trade.Direction == td.THOST_FTDC_D_Buy
    first_order = rec.index('OnRtnOrder', lambda o: o.OrderRef == ref)[0]
    assert first_order < rec.index('OnRtnTrade', lambda t: t.OrderRef == ref)[0]
    rec.wait('OnRtnOrder', lambda o: o.OrderRef == ref and o.OrderStatus == td.THOST_FTDC_OST_AllTraded)

    ref = session.insert(inst, td.THOST_FTDC_D_Buy, quote['LowerLimitPrice'])  # rests
    order, = rec.wait('OnRtnOrder', lambda o: o.OrderRef == ref
                      and o.OrderStatus == td.THOST_FTDC_OST_NoTradeQueueing)
    assert order.OrderSysID.strip() and order.FrontID == session.front_id
    assert order.SessionID == session.session_id
    session.request('ReqOrderAction', BrokerID=order.BrokerID, InvestorID=order.InvestorID,
                    UserID=order.UserID, ExchangeID=order.ExchangeID, InstrumentID=inst,
                    OrderRef=ref, FrontID=order.FrontID, SessionID=order.SessionID,
                    OrderSysID=order.OrderSysID, ActionFlag=td.THOST_FTDC_AF_Delete)
    rec.wait('OnRtnOrder', lambda o: o.OrderRef == ref and o.OrderStatus == td.THOST_FTDC_OST_Canceled)
    assert not rec.index('OnRtnTrade', lambda t: t.OrderRef == ref)


def test_depth_pushes_follow_subscriptions(simfront, fast_reconnect):
    w = simfront.world()
    a, b = [i['InstrumentID'] for i in w['instruments'] if i['ProductClass'] == '1'][:2]
    m = Md(simfront)
    try:
        m.rec.wait('OnFrontConnected')
        login, info, _, last = m.login()
        assert ok(info) and last and login.TradingDay == w['trading_day']
        assert m.api.SubscribeMarketData([a, b.encode()], 2) == 0
        subs = [m.rec.wait('OnRspSubMarketData', lambda p, i, n, l, _id=x: p.InstrumentID == _id)
                for x in (a, b)]
        assert [s[3] for s in subs] == [False, True] and all(ok(s[1]) for s in subs)

        price = simfront.quote(a)['LastPrice'] + 2 * 1.0
        simfront.push_depth(a, LastPrice=price)
        depth, = m.rec.wait('OnRtnDepthMarketData', lambda d: d.InstrumentID == a
                            and d.LastPrice == price)
        assert type(depth) is md.CThostFtdcDepthMarketDataField and depth.TradingDay == w['trading_day']

        assert m.api.UnSubscribeMarketData([a], 1) == 0
        unsub = m.rec.wait('OnRspUnSubMarketData')
        assert unsub[0].InstrumentID == a and ok(unsub[1]) and unsub[3]
        simfront.push_depth(a, LastPrice=price + 1)
        b_price = simfront.quote(b)['LastPrice'] + 1
        simfront.push_depth(b, LastPrice=b_price)
        m.rec.wait('OnRtnDepthMarketData', lambda d: d.InstrumentID == b and d.LastPrice == b_price)
        assert not m.rec.index('OnRtnDepthMarketData', lambda d: d.LastPrice == price + 1
                               and d.InstrumentID == a)
    finally:
        m.close()


@pytest.mark.parametrize('step', ['authenticate', 'login'])
def test_wrong_credentials_get_an_error_answer(simfront, fast_reconnect, step):
    t = Trader(simfront)
    try:
        t.rec.wait('OnFrontConnected')
        if step == 'authenticate':
            _, info, _, last = t.authenticate(auth_code='WRONG')
        else:
            assert ok(t.authenticate()[1])
            _, info, _, last = t.login(password='wrong')
            assert t.api.GetTradingDay() == ''
        assert info is not None and info.ErrorID != 0 and info.ErrorMsg and last
    finally:
        t.close()


@pytest.mark.parametrize('which', ['td', 'md'])
def test_front_stop_and_restart_are_reported(simfront, fast_reconnect, which):
    client = Trader(simfront) if which == 'td' else Md(simfront)
    try:
        client.rec.wait('OnFrontConnected')
        simfront.stop()
        reason, = client.rec.wait('OnFrontDisconnected')
        assert reason in DISCONNECT_REASONS
        simfront.start()
        client.rec.wait('OnFrontConnected')
    finally:
        client.close()


@pytest.mark.parametrize('reason', [0x1001, 0x1002, 0x2003])
def test_dropped_connection_reports_the_reason(simfront, trader, reason):
    trader.rec.wait('OnFrontConnected')
    trader.authenticate()                # a round trip: the front holds the connection now
    assert simfront.drop_connections(reason, 'trade') == 1
    assert trader.rec.wait('OnFrontDisconnected') == (reason,)
    trader.rec.wait('OnFrontConnected')


def test_a_logout_is_answered_and_the_front_ends_the_link(simfront, session):
    """A logout ends the session and the link after its answer, as a broker's front does: the API
    connects again, and the new link takes a login that answers the front's trading day."""
    w = session.world
    rid = session.request('ReqUserLogout', BrokerID=w['broker_id'], UserID=w['investor_id'])
    r, info, n, last = session.rec.wait('OnRspUserLogout')
    assert ok(info) and (r.BrokerID, r.UserID, n, last) == (w['broker_id'], w['investor_id'], rid, True)
    assert session.rec.wait('OnFrontDisconnected') == (0x1001,)
    session.start_session()
    assert session.api.GetTradingDay() == w['trading_day']
    assert (simfront.received('ReqUserLogout'), simfront.received('ReqUserLogin')) == (1, 2)


def test_a_front_starts_the_next_day_with_its_links_kept(simfront, session):
    """The front's next trading day on a live link: the session goes on, a day order working
    from the day before has expired, and every return from then on carries the new day; a day not
    later than the front's is refused."""
    rest = session.insert('rb2705', '0', 3200.0)
    working = lambda *a: a[0].OrderRef == rest and a[0].OrderStatus == '3'
    assert session.rec.wait('OnRtnOrder', working)[0].TradingDay == '20261214'
    for bad in ('20261214', '20261213', '2026121', '2026121x'):
        with pytest.raises(ValueError):
            simfront.next_trading_day(bad)
    simfront.next_trading_day('20261215')
    assert simfront.logged_in_count('trade') == 1
    assert [o['OrderStatus'] for o in simfront.world()['orders'] if o['OrderRef'].strip() == rest] == ['5']
    again = session.insert('rb2705', '0', 3200.0)
    got = session.rec.wait('OnRtnOrder', lambda *a: a[0].OrderRef == again and a[0].OrderStatus == '3')[0]
    assert (got.TradingDay, got.InsertDate) == ('20261215', '20261215')
    assert simfront.connection_count('trade') == 1


def test_quotes_carry_the_new_day_from_the_change_on(simfront, session):
    """After the front's next trading day the quotes are the new day's: the depth pushes on a
    market-data link kept over the change and the depth query's answers, a spread's too."""
    w = session.world
    inst = future_id(w)
    m = Md(simfront)
    try:
        m.rec.wait('OnFrontConnected')
        assert ok(m.login()[1])
        assert m.api.SubscribeMarketData([inst], 1) == 0
        m.rec.wait('OnRspSubMarketData', lambda p, i, n, l: p.InstrumentID == inst)

        def step():
            """The quote the front's next step pushes: every push before it is taken first (one
            at the subscription included, which the link hands over before the step's)."""
            price = simfront.quote(inst)['LastPrice']
            simfront.push_depth(inst, LastPrice=price)  # a marker behind anything pushed so far
            m.rec.wait('OnRtnDepthMarketData', lambda d: d.InstrumentID == inst and d.LastPrice == price)
            with m.rec.cond:
                m.rec.taken.update(m.rec.index('OnRtnDepthMarketData', lambda d: True))
            simfront.tick(1)
            return m.rec.wait('OnRtnDepthMarketData', lambda d: d.InstrumentID == inst)[0]

        before = step()
        assert (before.TradingDay, before.ActionDay) == ('20261214', '20261214')
        simfront.next_trading_day('20261215')
        pushed = step()
        assert (pushed.TradingDay, pushed.ActionDay) == ('20261215', '20261215')
        rid = session.request('ReqQryDepthMarketData')
        answers = [a[0] for a in session.rec.answers('OnRspQryDepthMarketData', rid)]
        assert {a.InstrumentID for a in answers} >= {inst} | {
            i['InstrumentID'] for i in w['instruments'] if i['ProductClass'] == '3'}
        assert {(a.TradingDay, a.ActionDay) for a in answers} == {('20261215', '20261215')}
    finally:
        m.close()


@pytest.mark.parametrize('kind,code', [('ReqQryInstrument', -2), ('', -3)])
def test_refused_sends_return_the_code(simfront, trader, kind, code):
    trader.rec.wait('OnFrontConnected')
    trader.authenticate()                # a round trip: the front holds the connection now
    assert simfront.refuse_sends(kind, code, 1) == 1
    assert trader.api.ReqQryInstrument(td.CThostFtdcQryInstrumentField(), 1) == code
    assert trader.api.ReqQryInstrument(td.CThostFtdcQryInstrumentField(), 2) == 0


def test_scripted_answers(simfront, session):
    w = session.world
    simfront.answer_error('ReqQryTradingAccount', 90, 'CTP:查询未就绪', count=1)
    rid = session.request('ReqQryTradingAccount', BrokerID=w['broker_id'], InvestorID=w['investor_id'])
    (_, info, _, last), = session.rec.answers('OnRspQryTradingAccount', rid)
    assert (info.ErrorID, info.ErrorMsg, last) == (90, 'CTP:查询未就绪', True)

    simfront.answer_empty('ReqQryOrder')
    rid = session.request('ReqQryOrder', BrokerID=w['broker_id'], InvestorID=w['investor_id'])
    (order, info, _, last), = session.rec.answers('OnRspQryOrder', rid)
    assert order is None and ok(info) and last is True

    simfront.answer_late('ReqQryTrade', 200)
    rid = session.request('ReqQryTrade', BrokerID=w['broker_id'], InvestorID=w['investor_id'])
    assert session.rec.answers('OnRspQryTrade', rid)[-1][3] is True
    assert simfront.received('ReqQryTrade') == 1

    simfront.push_trading_notice('盘后通知')
    notice, = session.rec.wait('OnRtnTradingNotice')
    assert notice.FieldContent == '盘后通知'


@pytest.mark.parametrize('script', ['pad_ids', 'nul_trade_type', 'nul_char_trade_type',
                                    'trade_before_order'])
def test_scripted_returns(simfront, session, script):
    inst = future_id(session.world)
    quote = simfront.quote(inst)
    if script == 'pad_ids':
        simfront.set_pad_ids(True)
    elif script == 'nul_trade_type':
        simfront.set_trade_type('')
    elif script == 'nul_char_trade_type':
        simfront.set_trade_type('\x00')  # as the docstring offers
    else:
        simfront.set_trade_before_order(True)
    ref = session.insert(inst, td.THOST_FTDC_D_Buy, quote['AskPrice1'])
    trade, = session.rec.wait('OnRtnTrade', lambda t: t.OrderRef == ref)
    order, = session.rec.wait('OnRtnOrder', lambda o: o.OrderRef == ref
                              and o.OrderStatus == td.THOST_FTDC_OST_AllTraded)
    if script == 'pad_ids':
        assert len(trade.TradeID) == 12 and trade.TradeID.startswith(' ')
        assert len(order.OrderSysID) == 12 and order.OrderSysID.startswith(' ')
    elif script in ('nul_trade_type', 'nul_char_trade_type'):
        assert trade.TradeType == '\x00'
    else:
        assert session.rec.index('OnRtnTrade', lambda t: t.OrderRef == ref)[0] < \
            session.rec.index('OnRtnOrder', lambda o: o.OrderRef == ref)[0]


def test_external_order_reaches_the_session(simfront, session):
    inst = future_id(session.world)
    price = simfront.quote(inst)['AskPrice1']
    sysid = simfront.inject_external_order(inst, direction='0', offset='0', price=price, volume=1,
                                           fill=True)
    assert sysid
    order, = session.rec.wait('OnRtnOrder', lambda o: o.OrderSysID == sysid)
    assert order.SessionID != session.session_id
    session.rec.wait('OnRtnTrade', lambda t: t.OrderSysID == sysid)


# ---------------------------------------------------------------- callbacks, threads, lifetime

def test_an_exception_in_a_callback_does_not_stop_later_callbacks(session, monkeypatch):
    trader = session
    reported = []
    monkeypatch.setattr(sys, 'unraisablehook',
                        lambda u: reported.append((u.exc_type, str(u.exc_value),
                                                   threading.current_thread() is threading.main_thread())))
    calls = []

    def failing(self, *a):
        calls.append(a)
        self.rec.add('OnRspQryInstrument', a)
        if len(calls) == 1:
            raise RuntimeError('first packet refused')

    monkeypatch.setattr(TraderRecorder, 'OnRspQryInstrument', failing)
    rid = trader.request('ReqQryInstrument')
    answers = trader.rec.answers('OnRspQryInstrument', rid)
    assert len(answers) == len(trader.world['instruments']) > 1
    assert reported == [(RuntimeError, 'first packet refused', False)]


def test_join_lets_other_threads_run_and_release_ends_it(simfront, trader):
    joined = []
    t = threading.Thread(target=lambda: joined.append(trader.api.Join()))
    t.start()
    trader.start_session()               # callbacks need the GIL while Join waits
    assert t.is_alive()
    trader.api.Release()
    t.join(WAIT)
    assert joined == [0]


def test_release_inside_a_callback(simfront, fast_reconnect):
    class Spi(TraderRecorder):
        def OnRspQryTradingAccount(self, *a):
            self.rec.add('OnRspQryTradingAccount', a)
            self.api.Release()
            self.released_inside = True

    spi = Spi()
    t = Trader(simfront, spi)
    spi.api = t.api
    t.start_session()
    rid = t.request('ReqQryTradingAccount', BrokerID=t.world['broker_id'],
                    InvestorID=t.world['investor_id'])
    t.rec.wait('OnRspQryTradingAccount', lambda *a: a[2] == rid)
    assert t.api.Join() == 0
    assert spi.released_inside
    count = len(t.rec.names())
    assert t.rec.names()[-1] == 'OnRspQryTradingAccount'
    assert t.api.ReqQryInstrument(td.CThostFtdcQryInstrumentField(), 99) == -1
    simfront.stop()                      # no disconnect callback after Release
    simfront.start()
    assert len(t.rec.names()) == count
    t.close()                            # a second Release is harmless


def test_registered_callback_object_is_kept_alive_while_registered(simfront, fast_reconnect):
    api = td.CThostFtdcTraderApi.CreateFtdcTraderApi('')
    spi = TraderRecorder()
    rec, alive = spi.rec, weakref.ref(spi)
    api.RegisterSpi(spi)
    api.RegisterFront(simfront.trade_address)
    del spi
    gc.collect()
    assert alive() is not None
    api.Init()
    rec.wait('OnFrontConnected')
    api.Release()
    gc.collect()
    assert alive() is None


def test_api_without_python_reference_keeps_running(simfront, fast_reconnect):
    spi = TraderRecorder()
    api = td.CThostFtdcTraderApi.CreateFtdcTraderApi('')
    api.RegisterSpi(spi)
    api.RegisterFront(simfront.trade_address)
    api.Init()
    spi.rec.wait('OnFrontConnected')
    del api
    gc.collect()
    simfront.stop()
    spi.rec.wait('OnFrontDisconnected')
    simfront.start()
    spi.rec.wait('OnFrontConnected')     # it is released at exit


EXIT_SCRIPT = textwrap.dedent('''
    import sys, threading, time
    from stratafold.libs import thosttraderapi as td, thostmduserapi as md
    trade_address, md_address, mode = sys.argv[1:4]
    connected = threading.Semaphore(0)
    class T(td.CThostFtdcTraderSpi):
        def OnFrontConnected(self):
            connected.release()
        def OnRspQryInstrument(self, *a):
            time.sleep(0.02)               # callbacks still running when the process ends
    class M(md.CThostFtdcMdSpi):
        def OnFrontConnected(self):
            connected.release()
    t, m = T(), M()
    tapi = td.CThostFtdcTraderApi.CreateFtdcTraderApi('')
    tapi.RegisterSpi(t); tapi.RegisterFront(trade_address); tapi.Init()
    mapi = md.CThostFtdcMdApi.CreateFtdcMdApi('', False, False)
    mapi.RegisterSpi(m); mapi.RegisterFront(md_address); mapi.Init()
    assert connected.acquire(timeout=60) and connected.acquire(timeout=60)
    assert tapi.ReqQryInstrument(td.CThostFtdcQryInstrumentField(), 1) == 0
    if mode == 'join-thread':
        threading.Thread(target=tapi.Join, daemon=True).start()
    print('connected', flush=True)
''')


@pytest.mark.parametrize('mode', ['plain', 'join-thread'])
def test_process_exit_with_live_apis(simfront, mode):
    r = run_python(EXIT_SCRIPT, simfront.trade_address, simfront.md_address, mode)
    assert r.returncode == 0, r.stderr
    assert r.stdout == 'connected\n'
    assert 'terminate' not in r.stderr and 'Fatal' not in r.stderr
    if mode == 'plain':
        # (A thread parked in Join at exit still holds its API object, which nanobind reports.)
        assert 'leaked' not in r.stderr


def test_front_as_a_subprocess(fast_reconnect):
    from stratafold.simfront import SimFront
    front = SimFront(subprocess=True)
    with front:
        assert front.running and front.trade_port > 0 and front.md_port > 0
        t = Trader(front)
        try:
            t.rec.wait('OnFrontConnected')
            front.stop()
            assert t.rec.wait('OnFrontDisconnected')[0] in DISCONNECT_REASONS
            front.start()                # the same ports again
            t.rec.wait('OnFrontConnected')
        finally:
            t.close()
        with pytest.raises(RuntimeError):
            front.drop_connections(0x1001)
    assert not front.running


@pytest.mark.parametrize('subprocess', [False, True])
def test_front_serves_another_loopback_address(subprocess):
    """A preset's front address (127.0.0.3 here) can be served locally, in-process or as the
    executable; the handle's addresses name that host."""
    import socket
    from stratafold.simfront import SimFront
    with SimFront(host='127.0.0.3', subprocess=subprocess) as front:
        assert front.trade_address == 'tcp://127.0.0.3:%d' % front.trade_port
        assert front.md_address == 'tcp://127.0.0.3:%d' % front.md_port
        with socket.create_connection(('127.0.0.3', front.trade_port), timeout=5):
            pass
