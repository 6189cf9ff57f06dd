"""Order entry from Python against the simulated front: the table of checks with their edge values
(the text with its timestamp masked, the request dict afterwards, nothing sent), orders through
Reqqueue (accepted, refused by flow control, sent past the funds with ctp_error) and the pending
form when the front holds the send thread's send past the reply wait. A trader and an MdApi
share quote_queue, so quotes pushed at the front reach the trader's quote cache."""
import json
import math
import re
import textwrap
import threading
import time

import pytest

import futgate
from stratafold import mirachannel
from helpers import SCRIPT_WITH_A_FRONT, eventually, quick_world, read_log, run_python, still_front

PASSWORD = 'sim-100001-pass'
FAST = {'Session': 100, 'ReqQry': 100, 'OrderInsert': 100, 'OrderAction': 100, 'order_exe': 100,
        'ex_order_exe': 100}
STAMP = re.compile(r'^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})? -')
NO_ASK = 1.7976931348623157e308   # an empty side, as a front sends it


@pytest.fixture
def front(tmp_path):
    yield from still_front(quick_world(tmp_path))


def rb2705_near_450(world):
    """The shipped world with rb2705's day about 448 (limits 394.24 to 501.76 from the front), so
    that the quotes of the checks below, limits 400 to 500, lie inside the day's limits the
    trader holds from the front's first quote."""
    world['quotes']['rb2705'].update({'PreSettlementPrice': 448.0, 'PreClosePrice': 448.0, 'LimitRatio': 0.12})


@pytest.fixture
def front_near_450(tmp_path):
    yield from still_front(quick_world(tmp_path, edit=rb2705_near_450))


class Rig:
    def __init__(self, front, tmp_path, limits=FAST):
        self.front = front
        self.ans, self.rtn = mirachannel.ThreadChan(), mirachannel.ThreadChan()
        self.req, self.quotes, self.subs = mirachannel.ThreadChan(), mirachannel.ThreadChan(), mirachannel.ThreadChan()
        self.md_ans = mirachannel.ThreadChan()
        self.trader = futgate.TraderApi(
            '9999', '100001', PASSWORD, AppID='simfront_client_1.0', AuthCode='SF0000000000SIM1',
            TradeFrontAddr=front.trade_address, _FTDmaxsize=dict(limits), Reqqueue=self.req,
            Notify={'ans_queue': self.ans, 'rtn_queue': self.rtn}, Subscribequeue=self.subs,
            quote_queue=self.quotes, flowfile=str(tmp_path / 'trader'))
        assert self.ans.get(timeout=60) is True
        self.md = futgate.MdApi('9999', '100001', 'pw', AuthCode='0' * 16, MdFrontAddr=front.md_address,
                                quote_queue=self.quotes, Subscribequeue=self.subs,
                                Notify={'ans_queue': self.md_ans}, flowfile=str(tmp_path / 'md'))
        assert self.md_ans.get(timeout=30) is True
        self.subscribed = set()

    def close(self):
        self.md.close()
        self.trader.close()

    def quote(self, instrument_id, **members):
        """Makes the front's quote of the instrument these members and waits until the trader's
        quote cache shows them."""
        if instrument_id not in self.subscribed:
            self.subs.put({'Subscribe': [instrument_id]})
            self.subscribed.add(instrument_id)
        members.setdefault('BandingUpperPrice', 0.0)
        members.setdefault('BandingLowerPrice', 0.0)
        # A new volume makes it a new quote for the market-data gateway.
        members['Volume'] = self.front.quote(instrument_id)['Volume'] + 1
        self.front.push_depth(instrument_id, **members)

        def shown():
            q = self.trader._Quote.get(instrument_id)
            return q is not None and all(same(q.get(k), v) for k, v in members.items())
        assert eventually(shown, 10), (instrument_id, members)

    def operate(self, item):
        self.req.put(item)
        while True:
            a = self.ans.get(timeout=30)
            if item['ReqID'] in a:
                return a[item['ReqID']]


def same(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a):
        return math.isnan(b)
    return a == b


@pytest.fixture
def rig(front_near_450, tmp_path):
    r = Rig(front_near_450, tmp_path)
    yield r
    r.close()


@pytest.fixture
def one_per_second(front_near_450, tmp_path):
    """A rig whose rate gate lets one order a second through: an order right behind another
    waits on the order road's send thread instead of going out on its caller's thread."""
    r = Rig(front_near_450, tmp_path, dict(FAST, OrderInsert=1))
    yield r
    r.close()


def masked(text):
    return STAMP.sub('T -', text)


def request(**over):
    i = {'reqfuncname': 'insert_order', 'ReqID': 1, 'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE',
         'LimitPrice': 450.0, 'Volume': 1, 'Direction': 'Buy', 'Offset': 'Open', 'avoid_self_trade': False,
         'HedgeFlag': '1', 'advanced': None, 'OrderMemo': 'table', '_signal_quote': {'LastPrice': 1.0}}
    i.update(over)
    return i


# rb2705 (SHFE, tick 1, limit volumes 1 to 500, market 1 to 500) holds 3 long lots of earlier days
# and 2 short lots of today; a sell "Close" of 4 is refused by the closable-volume check, which
# shows that the checks before it passed.
LIMITS = dict(UpperLimitPrice=500.0, LowerLimitPrice=400.0, BidPrice1=450.0, AskPrice1=451.0, LastPrice=450.0,
              PreSettlementPrice=448.0)
PASSED = 'T -报单:多头平昨仓数量超过可用昨持仓量,可用:3,报单参数:{}\n'
CLOSE4 = dict(Direction='Sell', Offset='Close', Volume=4)
# Limits of 500 to 500: the last price, the bid and the ask at 500, no volume deeper in the book.
AT_500 = dict(LIMITS, UpperLimitPrice=500.0, LowerLimitPrice=500.0, LastPrice=500.0, BidPrice1=500.0,
              AskPrice1=500.0, **{f'{side}Volume{n}': 0 for side in ('Bid', 'Ask') for n in range(2, 6)})

# (why, quote members of rb2705, request changes, expected text with {} for the request text after)
TABLE = [
    ('the upper limit itself passes', LIMITS, dict(CLOSE4, LimitPrice=500.0), PASSED),
    ('above the upper limit', LIMITS, dict(LimitPrice=500.5),
     'T -报单:报单价格超过停板价范围,涨停价:500.0,跌停价:400.0,报单参数:{}\n'),
    ('below the lower limit', LIMITS, dict(LimitPrice=399.0),
     'T -报单:报单价格超过停板价范围,涨停价:500.0,跌停价:400.0,报单参数:{}\n'),
    ('off the tick', LIMITS, dict(LimitPrice=450.5),
     'T -报单:报单价格不是最小变动价位整数倍,最小变动价位:1.0,报单参数:{}\n'),
    ('band 440-460: 440 passes', dict(LIMITS, BandingUpperPrice=460.0, BandingLowerPrice=440.0),
     dict(CLOSE4, LimitPrice=440.0), PASSED),
    ('band 440-460: 439 refused by the band', dict(LIMITS, BandingUpperPrice=460.0, BandingLowerPrice=440.0),
     dict(LimitPrice=439.0), 'T -报单:报单价格超过上下带价范围,上带价:460.0,下带价:440.0,报单参数:{}\n'),
    ('band 440-460: 461 refused by the band', dict(LIMITS, BandingUpperPrice=460.0, BandingLowerPrice=440.0),
     dict(LimitPrice=461.0), 'T -报单:报单价格超过上下带价范围,上带价:460.0,下带价:440.0,报单参数:{}\n'),
    ('over the limit-order volume', LIMITS, dict(Volume=501),
     'T -报单:报单数量超过限价单最大下单量,限价单最大下单量:500,报单参数:{}\n'),
    ('volume 0: the minimum refuses, not the type check', LIMITS, dict(Volume=0),
     'T -报单:报单数量小于限价单最小下单量,限价单最小下单量:1,报单参数:{}\n'),
    ('a text price', LIMITS, dict(LimitPrice='450'), 'T -报单:输入价格或下单数量错误,报单参数:{}\n'),
    ('market order over the market volume', LIMITS, dict(LimitPrice=None, Volume=501),
     'T -报单:报单数量超过市价单最大下单量,市价单最大下单量:500,报单参数:{}\n'),
    ('market order of 0 lots', LIMITS, dict(LimitPrice=None, Volume=0),
     'T -报单:报单数量小于市价单最小下单量,市价单最小下单量:1,报单参数:{}\n'),
    ('SHFE Close meets the earlier days\' lots', LIMITS, dict(Direction='Buy', Offset='Close', Volume=1),
     'T -报单:空头平昨仓数量超过可用昨持仓量,可用:0,报单参数:{}\n'),
    ('SHFE CloseToday meets today\'s lots', LIMITS, dict(Direction='Buy', Offset='CloseToday', Volume=3),
     'T -报单:空头平今仓数量超过可用今持仓量,可用:2,报单参数:{}\n'),
    # What the front can only refuse: refused here, after the checks above and before the legs.
    ('advanced in lower case', LIMITS, dict(advanced='fak'),
     "T -报单:报单类型不合法,advanced应为None、'FAK'或'FOK',advanced:'fak',报单参数:{}\n"),
    ('FOK on a market order', LIMITS, dict(LimitPrice=None, advanced='FOK'),
     "T -报单:市价单不支持FAK/FOK,advanced:'FOK',报单参数:{}\n"),
    ('a blank hedge flag', LIMITS, dict(HedgeFlag=''),
     "T -报单:投机套保标志不合法,应为'1'、'2'或'3',HedgeFlag:'',报单参数:{}\n"),
    ('hedge flag x', LIMITS, dict(HedgeFlag='x'),
     "T -报单:投机套保标志不合法,应为'1'、'2'或'3',HedgeFlag:'x',报单参数:{}\n"),
    ('hedge flag 11', LIMITS, dict(HedgeFlag='11'),
     "T -报单:投机套保标志不合法,应为'1'、'2'或'3',HedgeFlag:'11',报单参数:{}\n"),
    ('MinVolume 2**70', LIMITS, dict(MinVolume=2 ** 70),
     'T -报单:最小成交量不合法,应为1到报单数量1之间的整数,MinVolume:1180591620717411303424,报单参数:{}\n'),
    ('MinVolume as text', LIMITS, dict(MinVolume='1'),
     "T -报单:最小成交量不合法,应为1到报单数量1之间的整数,MinVolume:'1',报单参数:{}\n"),
    ('MinVolume above Volume', LIMITS, dict(MinVolume=2),
     'T -报单:最小成交量不合法,应为1到报单数量1之间的整数,MinVolume:2,报单参数:{}\n'),
    # The day's limits narrowed to 500 (a quote outside the limits the trader holds is not taken,
    # so none at 400 to 500 could follow): the market stands at 500. The quote of limits 0/0
    # after them bounds nothing, so the quotes after the table are taken again.
    ('U = L = 500: 499 passes the limits', AT_500, dict(CLOSE4, LimitPrice=499.0), PASSED),
    ('U = L = 500: 500 is refused', AT_500,
     dict(LimitPrice=500.0), 'T -报单:报单价格超过停板价范围,涨停价:500.0,跌停价:500.0,报单参数:{}\n'),
    ('a negative price before the first quote (limits 0/0)', dict(AT_500, UpperLimitPrice=0.0, LowerLimitPrice=0.0),
     dict(LimitPrice=-450.0), 'T -报单:报单价格超过停板价范围,涨停价:0.0,跌停价:0.0,报单参数:{}\n'),
]


def check_row(rig, why, i, expected, keeps_signal=False):
    given = dict(i)
    sent = rig.front.received('ReqOrderInsert')
    got = rig.trader.insert_order(i)
    assert isinstance(got, str), (why, got)
    after = {k: v for k, v in given.items() if keeps_signal or k != '_signal_quote'}
    after['wait_return'] = True
    assert i == after, why
    assert list(i) == list(after), why
    assert masked(got) == expected.format(repr(after)), why
    assert rig.front.received('ReqOrderInsert') == sent, why
    return got


def test_the_checks_in_order_against_the_front(rig):
    counts = rig.trader.get_order_risk('rb2705')['order_count']
    for why, members, change, expected in TABLE:
        rig.quote('rb2705', **members)
        check_row(rig, why, request(**change), expected)
    # None of them counts in the order statistics the trader keeps.
    assert rig.trader.get_order_risk('rb2705')['order_count'] == counts
    log = read_log(rig.trader)
    assert "'_signal_quote'" not in log

    # An unknown instrument: the request stays as it was.
    i = request(InstrumentID='zz999')
    given = dict(i)
    assert masked(rig.trader.insert_order(i)) == 'T -报单失败,不支持的合约zz999\n'
    assert i == given

    # Invalid parameters: three fragments joined by ",", no line end, the signal quote kept. The
    # log's next line names the fields at fault with the values given.
    rig.quote('rb2705', **LIMITS)
    frame = ('T -报单失败,输入参数不合法,价格:{},数量:{},最小限价单数量:1,最大限价单数量:500,最小市价单数量:1, '
             '最大市价单数量:500, ,跌停价:400.0,涨停价:500.0,价格最小跳:1.0,交易方向:{},开平:{},合约交易所:SHFE')
    for change, faults in ((dict(LimitPrice=math.nan), 'LimitPrice:nan(不可为NaN)'),
                           (dict(Volume=2.0), 'Volume:2.0(应为整数)'),
                           (dict(Volume=1.5), 'Volume:1.5(应为整数)'),
                           (dict(Direction='buy'), "Direction:'buy'(应为'Buy'或'Sell')"),
                           (dict(Offset='open'), "Offset:'open'(应为'Open','Close'或'CloseToday')"),
                           (dict(Offset='CloseYesterday'),
                            "Offset:'CloseYesterday'(应为'Open','Close'或'CloseToday')"),
                           (dict(ExchangeID='DCE'), "ExchangeID:'DCE'(合约交易所为SHFE)"),
                           (dict(Direction='sell', ExchangeID='SSE'),
                            "Direction:'sell'(应为'Buy'或'Sell'),ExchangeID:'SSE'(合约交易所为SHFE)")):
        i = request(**change)
        shown = frame.format(i['LimitPrice'], i['Volume'], i['Direction'], i['Offset'])
        got = rig.trader.insert_order(i)
        assert masked(got) == shown, change
        assert i['_signal_quote'] == {'LastPrice': 1.0} and i['wait_return'] is True
        # Each entry of the daily log is followed by a line of 30 dashes.
        separator = re.escape('\n' + '-' * 30 + '\n')
        next_line = (re.escape(got) + separator + STAMP.pattern[1:] +
                     re.escape('报单失败,不合法的参数:' + faults) + separator)
        assert re.search(next_line, read_log(rig.trader)), (change, read_log(rig.trader)[-2000:])

    # DCE: CloseToday meets the whole short position (5 lots of earlier days).
    rig.quote('m2705', UpperLimitPrice=3300.0, LowerLimitPrice=2900.0, BidPrice1=3100.0, AskPrice1=3101.0,
              LastPrice=3100.0)
    check_row(rig, 'DCE CloseToday', request(InstrumentID='m2705', ExchangeID='DCE', LimitPrice=3100.0,
                                             Offset='CloseToday', Volume=6),
              'T -报单:空头平仓数量超过可用持仓量,可用:5,报单参数:{}\n')

    # The funds: 500 lots of gold far beyond the account.
    rig.quote('au2706', UpperLimitPrice=950.0, LowerLimitPrice=810.0, BidPrice1=880.0, AskPrice1=880.02,
              LastPrice=880.0)
    i = request(InstrumentID='au2706', LimitPrice=880.0, Volume=500)
    got = rig.trader.insert_order(i)
    m = re.fullmatch(r'T -报单:可用资金不足,可用资金:([0-9.e+-]+),下单保证金/权利金([0-9.e+-]+),下单参数:(.*)\n',
                     masked(got))
    assert m and float(m.group(2)) > float(m.group(1)) > 0 and m.group(3) == repr(i)

    # A market order on a combination, whatever its volume.
    i = request(InstrumentID='SPD TA705&TA709', ExchangeID='CZCE', LimitPrice=None, Volume=10000)
    assert masked(rig.trader.insert_order(i)) == 'T -组合合约不支持市价单,报单参数:%r\n' % i

    # The CZCE spread: its second leg has no ask; the first leg passed (funds checked), the second
    # is named.
    rig.quote('TA705', UpperLimitPrice=5300.0, LowerLimitPrice=4700.0, AskPrice1=5002.0, BidPrice1=5000.0,
              LastPrice=5000.0)
    rig.quote('TA709', UpperLimitPrice=5342.0, LowerLimitPrice=4738.0, AskPrice1=NO_ASK, BidPrice1=4900.0,
              LastPrice=4900.0)
    spread = request(InstrumentID='SPD TA705&TA709', ExchangeID='CZCE', LimitPrice=100.0)
    check_row(rig, 'CZCE leg without an ask', spread,
              'T -报单:CZCE的组合合约子合约TA709双边无报价或停板不允许报单,报单参数:{}\n')
    assert rig.front.received('ReqOrderInsert') == 0


def test_self_trade_guard_against_an_own_resting_order(rig):
    # The order-return consumer stops first: a return handled before the order road books the
    # placeholder would stand in the book and in the answer.
    rig.trader._OnRtnOrderqueue.put('exception')
    rig.quote('rb2705', **LIMITS)
    own = rig.trader.insert_order(request(LimitPrice=450.0, Volume=2, Direction='Buy', avoid_self_trade=True))
    assert isinstance(own, dict) and list(own.values())[0]['OrderStatus'] == 'a', own
    assert eventually(lambda: rig.front.received('ReqOrderInsert') == 1)
    check_row(rig, 'sell at the bid where the own buy rests', request(avoid_self_trade=True, **CLOSE4),
              'T -报单:买一价450.0存在未成交的挂单,未成交数量2,有自成交可能,报单参数:{}\n')
    # The guard off: the same sell passes on to the closable-volume check.
    check_row(rig, 'guard off', request(avoid_self_trade=False, **CLOSE4), PASSED)
    # The own buy no longer at the best bid: no self-trade possible at this price.
    rig.quote('rb2705', **dict(LIMITS, BidPrice1=451.0, AskPrice1=452.0))
    check_row(rig, 'own buy below the bid', request(avoid_self_trade=True, **CLOSE4), PASSED)


def test_orders_through_reqqueue(rig):
    # The order-return consumer stops first: a return handled before the order road books the
    # placeholder would stand in the book and in the answer.
    rig.trader._OnRtnOrderqueue.put('exception')
    rig.quote('rb2705', **LIMITS)
    answer = rig.operate(request(ReqID='a1', LimitPrice=449.0))
    (oid, order), = answer.items()
    assert order['OrderStatus'] == 'a' and order['order_id'] == oid and order['OrderMemo'] == 'table'
    assert eventually(lambda: rig.front.received('ReqOrderInsert') == 1)
    got = rig.front.last_request('ReqOrderInsert')
    assert (got['InstrumentID'], got['Direction'], got['CombOffsetFlag'], got['LimitPrice'],
            got['VolumeTotalOriginal']) == ('rb2705', '0', '0', 449.0, 1)

    # A send refused by flow control: the road's own text is the answer; logged, not printed.
    assert rig.front.refuse_sends('ReqOrderInsert', -3, 1) == 1
    text = rig.operate(request(ReqID='a2', LimitPrice=449.0))
    assert isinstance(text, str) and ' -报单:表示每秒发送请求数超过许可数,nRequestID:' in text, text
    assert ' -报单错误,错误信息:' + text + ',参数:' in read_log(rig.trader)
    assert rig.front.received('ReqOrderInsert') == 1

    # ctp_error: an order far beyond the funds goes to the front anyway.
    rig.quote('au2706', UpperLimitPrice=950.0, LowerLimitPrice=810.0, BidPrice1=880.0, AskPrice1=880.02,
              LastPrice=880.0)
    answer = rig.operate(request(ReqID='a3', InstrumentID='au2706', LimitPrice=880.0, Volume=500,
                                 ctp_error=True))
    assert isinstance(answer, dict), answer
    assert eventually(lambda: rig.front.received('ReqOrderInsert') == 2)

    # What the checks leave open is refused with its cause, nothing sent, the dispatcher goes on.
    i = request(ReqID='a4')
    del i['Volume']
    text = rig.operate(i)
    assert masked(text).startswith('T -报单:报单参数缺少Volume,报单参数:'), text
    assert masked(rig.trader.insert_order(['not', 'a', 'dict'])).startswith('T -报单:报单参数应为字典')
    for odd in (request(InstrumentID=['rb2705']), request(InstrumentID=None)):
        assert masked(rig.trader.insert_order(odd)).startswith('T -报单'), odd
    assert rig.front.received('ReqOrderInsert') == 2


def test_an_order_put_on_an_idle_road_is_answered_within_the_put(rig):
    """An order put on Reqqueue (a ThreadChan) while the dispatcher is idle runs on the putting
    thread: its answer is on ans_queue when the put returns. An order that needs a quote the trader
    has yet to fetch is handed to the dispatcher instead and answered the same way, after it."""
    # The order-return consumer stops first: a return handled before the order road books the
    # placeholder would stand in the book and in the answer.
    rig.trader._OnRtnOrderqueue.put('exception')
    rig.quote('rb2705', **LIMITS)
    rig.req.put(request(ReqID='p1', LimitPrice=449.0))
    answer = rig.ans.get(block=False)
    (oid, order), = answer['p1'].items()
    assert order['OrderStatus'] == 'a' and order['order_id'] == oid and order['LimitPrice'] == 449.0
    assert rig.trader._OrderDict[oid]['OrderMemo'] == 'table'

    # TA705 was never quoted: its quote (and rates) are queried first, on the dispatcher's thread.
    rig.req.put(request(ReqID='p2', InstrumentID='TA705', ExchangeID='CZCE', LimitPrice=5000.0))
    rig.req.put(request(ReqID='p3', LimitPrice=448.0))
    got = [rig.ans.get(timeout=30), rig.ans.get(timeout=30)]
    assert [list(a)[0] for a in got] == ['p2', 'p3']
    (_, second), = got[0]['p2'].items()
    (_, third), = got[1]['p3'].items()
    assert (second['InstrumentID'], second['OrderStatus']) == ('TA705', 'a')
    assert (third['LimitPrice'], third['OrderStatus']) == (448.0, 'a')
    assert int(second['OrderRef']) + 1 == int(third['OrderRef'])
    assert eventually(lambda: rig.front.received('ReqOrderInsert') == 3)


def order_notices(rtn):
    """The order notices on the push channel until it is quiet: order_id -> statuses in order."""
    seen = {}
    while True:
        try:
            n = rtn.get(timeout=0.5)
        except Exception:
            return seen
        if isinstance(n, dict):
            assert n.get('return') is True
            for k, rec in n.get('order', {}).items():
                seen.setdefault(k, []).append(rec['OrderStatus'])


def test_front_returns_reach_the_book_in_order(rig):
    rig.quote('rb2705', **LIMITS)
    answer = rig.operate(request(ReqID='r1', LimitPrice=449.0))
    (oid, order), = answer.items()
    # The placeholder, unless the front's own return overtook its booking (the loopback front
    # can answer before the native call has returned): the book then answers with that record.
    assert order['OrderStatus'] in ('a', '3')
    assert eventually(lambda: rig.trader._OrderDict[oid]['OrderStatus'] == '3')
    assert rig.trader._OrderDict[oid]['OrderSysID']
    # ctp_error past the funds: the front rejects it and the rejection turns it "5" with the
    # front's message.
    rig.quote('au2706', UpperLimitPrice=950.0, LowerLimitPrice=810.0, BidPrice1=880.0, AskPrice1=880.02,
              LastPrice=880.0)
    answer = rig.operate(request(ReqID='r2', InstrumentID='au2706', LimitPrice=880.0, Volume=500,
                                 ctp_error=True))
    (oid2, _), = answer.items()
    assert eventually(lambda: rig.trader._OrderDict[oid2]['OrderStatus'] == '5')
    assert 'CTP:资金不足' in rig.trader._OrderDict[oid2]['StatusMsg']
    # Each order's notices arrive in the order of its returns and end in its status (notices
    # leave after the book is written: a loaded machine may keep the channel quiet for a while).
    seen, deadline = {}, time.monotonic() + 10
    while time.monotonic() < deadline:
        for k, statuses in order_notices(rig.rtn).items():
            seen.setdefault(k, []).extend(statuses)
        if seen.get(oid, [''])[-1] == '3' and seen.get(oid2, [''])[-1] == '5':
            break
    assert seen[oid][-1] == '3' and seen[oid2][-1] == '5', seen


def test_order_csv_reads_back_without_trades_list(rig):
    import os
    import polars as pl
    rig.quote('rb2705', **LIMITS)
    answer = rig.operate(request(ReqID='s1', LimitPrice=449.0))
    (oid, _), = answer.items()
    assert eventually(lambda: rig.trader._OrderDict[oid]['OrderStatus'] == '3')
    path = os.path.join(rig.trader._logfile, 'order.csv')

    # The file is written after the book, from the tokens each return leaves: the placeholder's
    # row may be there before the final state's.
    def written():
        if not os.path.exists(path):
            return False
        rows = pl.read_csv(path).filter(pl.col('order_id') == oid)
        return rows.height == 1 and rows['OrderStatus'][0] == 3
    assert eventually(written, 10)
    frame = pl.read_csv(path)
    assert 'trades_list' not in frame.columns
    row = frame.filter(pl.col('order_id') == oid).to_dicts()[0]
    assert row['OrderStatus'] == 3 and row['InstrumentID'] == 'rb2705'


# The memo an order goes out with fills a field of 12 bytes: longer ones are refused by the same
# check on both roads, before anything is numbered; a blank one goes out as the default memo. The
# order record reads the memo and hedge flag it went out with, live (the front's echo) and in the
# back-test (its own record), in the answer, get_symbol_order and order.csv.
MEMOS = [
    ('abcdefghijklm', '报单备注过长,OrderMemo: text of 13 bytes exceeds 12'),
    ('这是五个字', '报单备注过长,OrderMemo: text of 15 bytes exceeds 12'),
    ('tag1', 'tag1'),
    ('', 'roruz'),
]


def _cause(text):
    """The refusal's cause: between ' -报单:' and ',报单参数:'."""
    assert isinstance(text, str), text
    return text.split(' -报单:', 1)[1].split(',报单参数:', 1)[0]


def _memo_outcomes(insert, book, csv_path, answers):
    """For each memo of MEMOS: the refusal's cause, or the memo and hedge flag of the booked
    order, whether get_symbol_order(OrderMemo=...) finds it, and order.csv's row's (read as text).
    The orders answered are appended to `answers`."""
    import os
    import polars as pl
    got = []
    for memo, _ in MEMOS:
        answer = insert(memo)
        if isinstance(answer, str):
            got.append(_cause(answer))
            continue
        (oid, order), = answer.items()
        answers.append(order)
        # Live, the answer may be the placeholder; the book reads the front's return.
        assert eventually(lambda: book(oid)['OrderMemo'] != '', 10), (memo, order)
        order = book(oid)
        found = [o['order_id'] for o in book(None)(memo or 'roruz')]

        def row():
            if not os.path.exists(csv_path):
                return None
            rows = pl.read_csv(csv_path, infer_schema=False).filter(pl.col('order_id') == oid)
            return rows.to_dicts()[0] if rows.height == 1 else None
        assert eventually(lambda: row() is not None, 10), oid
        got.append((order['OrderMemo'], order['CombHedgeFlag'], oid in found, row()['OrderMemo'],
                    row()['CombHedgeFlag']))
    return got


def test_an_orders_memo_gets_the_same_check_and_record_live_and_in_the_back_test(rig, tmp_path):
    from stratafold.backtest import BackTest, load_backtest_data
    import os
    expected = [cause if cause.startswith('报单') else (cause, '1', True, cause, '1') for _, cause in MEMOS]

    rig.quote('rb2705', **LIMITS)
    live = rig.trader

    def live_book(oid):
        if oid is None:
            return lambda memo: live.get_symbol_order('rb2705', OrderMemo=memo)
        return live._OrderDict[oid]

    def live_insert(memo):
        return rig.operate(request(ReqID='m' + memo, LimitPrice=449.0, OrderMemo=memo))
    assert _memo_outcomes(live_insert, live_book, os.path.join(live._logfile, 'order.csv'), []) == expected

    sample = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                          'data', 'backtest', 'sample')
    bt = futgate.TraderBackTestApi('', '', '', BackTest(**load_backtest_data(sample)),
                                   flowfile=str(tmp_path / 'backtest'))
    try:
        rb = bt.get_quote({'InstrumentID': 'rb2705'})

        def bt_book(oid):
            if oid is None:
                return lambda memo: bt.get_symbol_order('rb2705', OrderMemo=memo)
            return bt._OrderDict[oid]

        def bt_insert(memo):
            return bt.insert_order({'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'LimitPrice': rb['AskPrice1'],
                                    'Volume': 1, 'Direction': 'Buy', 'Offset': 'Open', 'HedgeFlag': '1',
                                    'avoid_self_trade': False, 'advanced': None, 'OrderMemo': memo,
                                    '_signal_quote': rb})
        answers = []
        assert _memo_outcomes(bt_insert, bt_book, os.path.join(bt._logfile, 'order.csv'), answers) == expected
        assert [(o['OrderMemo'], o['CombHedgeFlag']) for o in answers] == [('tag1', '1'), ('roruz', '1')]
        # Refused before anything was numbered: two orders booked, the filled ones.
        assert sorted(o['OrderMemo'] for o in bt._OrderDict.values()) == ['roruz', 'tag1']
    finally:
        bt.close()


def test_pending_form_when_the_send_is_held(one_per_second):
    rig = one_per_second
    futgate.MdApi._settings.reply_timeout_s = 0.3
    try:
        rig.quote('rb2705', **LIMITS)
        first = rig.trader.insert_order(request(LimitPrice=448.0))
        assert isinstance(first, dict), first
        # The next order waits for the gate on the send thread, whose send the front then holds.
        assert rig.front.hold_sends('ReqOrderInsert', 1500) == 1
        i = request(LimitPrice=449.0)
        # The GIL is released for the whole wait: another Python thread never stalls meanwhile.
        gap, stop = [0.0], threading.Event()

        def count():
            last = time.monotonic()
            while not stop.is_set():
                now = time.monotonic()
                gap[0] = max(gap[0], now - last)
                last = now
        counter = threading.Thread(target=count)
        counter.start()
        got = rig.trader.insert_order(i)
        stop.set()
        counter.join()
        assert gap[0] < 0.1, gap
        (oid, pending), = got.items()
        assert oid == i['order_id']
        assert pending['order_id'] == oid and pending['pending'] is True
        assert masked(pending['StatusMsg']) == 'T -报单错误,获取回报超时,参数:%r请检查网络\n' % i
        # The held send goes out later and the order is booked under the same order_id.
        assert eventually(lambda: oid in rig.trader._OrderDict, 10)
        assert eventually(lambda: rig.trader._OrderDict[oid]['OrderStatus'] == '3', 10)
        assert eventually(lambda: rig.front.received('ReqOrderInsert') == 2)
    finally:
        futgate.MdApi._settings.reset()


# ---- orders the road cannot send, answered at once as not sent (each run as a script of its own)

# With the trading front stopped (the loss logged), three orders of 1 lot of gold; then the front
# is started again. The funds figure of the check is read from the refusal of 20 lots (1.76
# million) before the loss, while the front is away and after the new login.
ORDERS_WHILE_THE_LINK_IS_DOWN = SCRIPT_WITH_A_FRONT + textwrap.dedent("""
    ans = mirachannel.ThreadChan()
    trader = futgate.TraderApi(**front.connect_args(), Notify={'ans_queue': ans}, flowfile=sys.argv[1])
    assert ans.get(timeout=60) is True

    def funds():
        big = trader.insert_order(order('au2706', 'SHFE', 20, memo='big'))
        return float(re.search(r'可用资金:([-0-9.e+]+),', big).group(1))

    up = funds()
    front.stop()
    wait_for(lambda: trader.Disconnected)
    down = []
    for _ in range(3):
        i = order('au2706', 'SHFE', memo='down')
        t0 = time.monotonic()
        got = trader.insert_order(i)
        down.append([time.monotonic() - t0, got, i.get('order_id')])
    while_down = funds()
    front.start()
    assert ans.get(timeout=60) is True
    after = funds()
    at_front = {'%d_%d_%s' % (o['FrontID'], o['SessionID'], o['OrderRef'].strip()) for o in front.world()['orders']}
    booked = [oid for _, _, oid in down if oid in trader._OrderDict or oid in at_front]
    available = front._in_process().account()['Available']
    trader.close()
    front.stop()
    print(json.dumps({'down': down, 'funds': [up, while_down, after], 'booked': booked,
                      'Available': available}, ensure_ascii=False))
""")


def test_an_order_while_the_link_is_down_is_answered_at_once_as_not_sent(tmp_path):
    """Put while the link is known to be down, an order is answered at once with the road's
    not-sent text, holds nothing (the check's funds figure stays the one from before, while the
    front is away and after the new login, where it equals the front's Available) and reaches
    neither the book nor the front."""
    done = run_python(ORDERS_WHILE_THE_LINK_IS_DOWN, str(tmp_path))
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr
    result = json.loads(done.stdout.strip().splitlines()[-1])
    for took, got, oid in result['down']:
        assert took < 2, result['down']
        assert isinstance(got, str) and ' -报单:连接已断开,请求未发送,nRequestID:' in got, got
        assert oid and ("'order_id': '%s'" % oid) in got
    up, while_down, after = result['funds']
    assert while_down == up and after == up, result['funds']
    assert abs(after - result['Available']) < 0.005, result
    assert result['booked'] == [], result


# An order (or a cancel of the resting order) made after close(): by the script itself once its
# close() returned, or inside its own channel's put (Notify['rtn_queue'], called by the
# order-return worker on the second order's notice) right after a close() there. It prints the
# answer and how long the call took.
AFTER_CLOSE = SCRIPT_WITH_A_FRONT + textwrap.dedent("""
    case = sys.argv[2]
    armed, answered, result = threading.Event(), threading.Event(), {}

    def late_call():
        t0 = time.monotonic()
        if case == 'cancel':
            got = trader.cancel_order({'order_id': resting, 'OrderMemo': ''})
        else:
            got = trader.insert_order(order('m2705', 'DCE', price=bid - 20, memo='late'))
        result.update(took=time.monotonic() - t0, answer=got)

    class Notices:
        def put(self, item):
            # The resting order's own notice may come after the arming: only the second's counts.
            if armed.is_set() and 'order' in item and resting not in item['order'] and not answered.is_set():
                answered.set()
                trader.close()
                late_call()

    ans = mirachannel.ThreadChan()
    trader = futgate.TraderApi(**front.connect_args(), Notify={'ans_queue': ans, 'rtn_queue': Notices()},
                               flowfile=sys.argv[1])
    assert ans.get(timeout=60) is True
    bid = front.quote('m2705')['BidPrice1']
    (resting, _), = trader.insert_order(order('m2705', 'DCE', price=bid - 20, memo='resting')).items()
    if case == 'put':
        armed.set()
        trader.insert_order(order('m2705', 'DCE', price=bid - 20, memo='second'))
        assert answered.wait(30)
        wait_for(lambda: 'took' in result)
    else:
        trader.close()
        late_call()
    trader.close()
    result['sent'] = front.received('ReqOrderInsert') + front.received('ReqOrderAction')
    front.stop()
    print(json.dumps(result, ensure_ascii=False))
""")


@pytest.mark.parametrize('case, what, sent', [
    ('direct', '报单', 1),   # the script's insert_order after its close() returned
    ('cancel', '撤单', 1),   # its cancel_order of the resting order then
    ('put', '报单', 2),      # insert_order right after a close() inside its channel's put
])
def test_an_order_after_close_is_answered_as_not_sent(tmp_path, case, what, sent):
    """Nothing is sent after close(), and the answer says so at once: the trader stopped, the
    request was not sent (never the pending form, whose time-out text sends the script to check
    its network)."""
    done = run_python(AFTER_CLOSE, str(tmp_path), case)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result['took'] < 1, result
    got = result['answer']
    assert isinstance(got, str) and (' -%s:交易接口已停止,请求未发送,nRequestID:' % what) in got, got
    assert result['sent'] == sent, result


def test_orders_put_on_reqqueue_alone_are_checked_one_after_the_other(one_per_second):
    """With no other thread's order on the order road, the channel's orders go one at a time even
    while the gate holds them: a sell put right behind an own resting buy at the bid meets the
    self-trade guard, which sees the buy booked."""
    rig = one_per_second
    rig.quote('rb2705', **LIMITS)
    assert isinstance(rig.trader.insert_order(request(LimitPrice=440.0)), dict)  # the gate is shut now
    rig.req.put(request(ReqID='buy', LimitPrice=450.0, Volume=2, avoid_self_trade=True))
    rig.req.put(request(ReqID='sell', LimitPrice=450.0, avoid_self_trade=True, **CLOSE4))
    answers = {}
    while len(answers) < 2:
        answers.update({k: v for k, v in rig.ans.get(timeout=30).items() if k != 'return'})
    assert isinstance(answers['buy'], dict), answers['buy']
    assert masked(answers['sell']).startswith('T -报单:买一价450.0存在未成交的挂单,未成交数量2,有自成交可能'), answers
    # The buy's answer may come before the front has read its request off the socket.
    assert eventually(lambda: rig.front.received('ReqOrderInsert') == 2, 10), rig.front.received('ReqOrderInsert')


# ---- both order roads at once: orders put on Reqqueue beside threads calling insert_order

WIDE_OPEN = {k: 1000000 for k in FAST}


def both_roads(rig, putters, callers, per_thread, deadline=60.0):
    """`putters` threads each put `per_thread` orders on Reqqueue back to back while `callers`
    threads each call insert_order `per_thread` times. Returns ([(put-to-answer s, answer)] of the
    channel, [(call s, result)] of the direct calls), after every answer came (deadline)."""
    put_at, answered, direct = {}, {}, []
    start = threading.Barrier(putters + callers)

    def put(k):
        start.wait()
        for j in range(per_thread):
            rid = 'p%d-%d' % (k, j)
            put_at[rid] = time.monotonic()
            rig.req.put(request(ReqID=rid, LimitPrice=440.0, OrderMemo='both'))

    def call(k):
        start.wait()
        for _ in range(per_thread):
            t0 = time.monotonic()
            got = rig.trader.insert_order(request(LimitPrice=440.0, OrderMemo='both'))
            direct.append((time.monotonic() - t0, got))

    threads = [threading.Thread(target=put, args=(k,)) for k in range(putters)]
    threads += [threading.Thread(target=call, args=(k,)) for k in range(callers)]
    for t in threads:
        t.start()
    end = time.monotonic() + deadline
    while len(answered) < putters * per_thread and time.monotonic() < end:
        try:
            a = rig.ans.get(timeout=0.2)
        except Exception:
            continue
        for rid, got in a.items():
            if rid != 'return':
                answered[rid] = (time.monotonic(), got)
    for t in threads:
        t.join(max(0.1, end - time.monotonic()))
    assert sorted(answered) == sorted(put_at), '%d of %d channel orders answered' % (len(answered), len(put_at))
    assert len(direct) == callers * per_thread
    return [(answered[r][0] - put_at[r], answered[r][1]) for r in put_at], direct


def order_ids(results):
    ids = []
    for _, got in results:
        assert isinstance(got, dict), got
        ids.extend(got)
    return ids


@pytest.fixture
def wide_open(tmp_path):
    """A rig whose gate and front take every order at once, with funds for all of them."""
    def rich(w):
        w['front'].update({'QryFreq': 1000000, 'FTDPkgFreq': 1000000})
        w['account']['PreBalance'] = 1e12
        rb2705_near_450(w)
    gen = still_front(quick_world(tmp_path, edit=rich))
    r = Rig(next(gen), tmp_path, WIDE_OPEN)
    yield r
    r.close()
    gen.close()


def test_both_roads_at_once_answer_every_order_and_match_the_front(wide_open):
    """Four threads put 100 orders each on Reqqueue while four threads call insert_order 100
    times each: every order is answered with its order, no order_id is handed out twice, and the
    trader's book holds each order as the front does.

    A stalled road answers an order only when something after it comes: a later order, or its
    reply wait's time-out. The last orders of each road have nothing after them, and the reply
    time-out is set far beyond the test's deadline, so every answer counted came with its reply
    (how soon is the benchmark's figure)."""
    rig = wide_open
    rig.quote('rb2705', **LIMITS)
    futgate.MdApi._settings.reply_timeout_s = 3600
    try:
        channel, direct = both_roads(rig, 4, 4, 100)
    finally:
        futgate.MdApi._settings.reset()
    ids = order_ids(channel) + order_ids(direct)
    assert len(ids) == len(set(ids)) == 800

    def front_orders():
        return {'%d_%d_%s' % (o['FrontID'], o['SessionID'], o['OrderRef'].strip()): o
                for o in rig.front.world()['orders']}

    def same_as_front():
        held, book = front_orders(), rig.trader._OrderDict
        return all(i in held and i in book and book[i]['OrderStatus'] == held[i]['OrderStatus'] == '3' and
                   book[i]['OrderSysID'] == held[i]['OrderSysID'] for i in ids)
    assert eventually(same_as_front, 30)
    assert rig.front.received('ReqOrderInsert') == 800


def test_orders_put_on_reqqueue_take_their_turn_at_the_gate(tmp_path, front_near_450):
    """With the gate letting 20 orders a second through, 40 orders put on Reqqueue at once and 40
    orders of four threads calling insert_order reach the order road in the order they were
    made: the channel's orders are queued as soon as they are checked, not one at a time behind
    each one's own wait at the gate (which would give the channel one send in five while the
    four callers are busy)."""
    rig = Rig(front_near_450, tmp_path, dict(FAST, OrderInsert=20))
    try:
        rig.quote('rb2705', **LIMITS)
        # A second's worth of orders first: the gate is shut when both roads start, so every
        # order of the round waits its turn on the road (none leaves in an opening burst).
        for _ in range(20):
            assert isinstance(rig.trader.insert_order(request(LimitPrice=440.0, OrderMemo='before')), dict)
        channel, direct = both_roads(rig, 4, 4, 10)
        mine = set(order_ids(channel))
        sent = sorted(mine | set(order_ids(direct)), key=lambda i: int(i.split('_')[2]))
        first_half = sent[:len(sent) // 2]
        on_channel = sum(i in mine for i in first_half)
        # Put at once, the channel's 40 orders are queued at once: most of the first 40 sent.
        assert on_channel >= 24, (on_channel, [s for s, _ in channel])
    finally:
        rig.close()


# ---- an order waiting at the gate counts in the checks of every later order

# rb2705 quoted about 3300 (limits 3100 to 3500), so that an order of 40% of the funds fits the
# 500-lot volume limit. The funds at login, by hand from the shipped world: Balance 2,006,490.95
# (PreBalance 2,000,000 + CloseProfit 1,900 + PositionProfit 1,640 - Commission 49.05 + CashIn
# 3,000) - PositionProfit 1,640 - CurrMargin 359,261.40 - the frozen margin 75,000 and fee 20 of
# the sc2703 buy resting in the world = 1,570,569.55. A lot bought at 3200 costs 3200 * 10 * 0.09
# margin + 3200 * 10 * 0.0001 fee = 2,883.20, 218 lots 628,537.60 (40.0%). Two fit (1,257,075.20),
# leaving 313,494.35 for each of the four after them; the other thread's one order or two in
# flight (87,010 each) change neither count.
NEAR_3300 = dict(UpperLimitPrice=3500.0, LowerLimitPrice=3100.0, BidPrice1=3300.0, AskPrice1=3301.0,
                 LastPrice=3300.0, PreSettlementPrice=3300.0)
FUNDS_LOTS = 218


def unrelated_thread(rig, stop, ids):
    """A thread of the strategy's own calling insert_order on au2706 until `stop`: FAK buys below
    the market, which the front cancels at once. One thread calling in a loop keeps an order of
    its own waiting at the rate gate (until the strategy's orders leave it no funds)."""
    def run():
        while not stop.is_set():
            got = rig.trader.insert_order(request(InstrumentID='au2706', LimitPrice=870.0, advanced='FAK',
                                                  OrderMemo='other'))
            if isinstance(got, dict):
                ids.extend(got)
    t = threading.Thread(target=run)
    t.start()
    return t


def guard_pairs(rig, pairs):
    """Puts `pairs` pairs on Reqqueue, each a buy at the bid then a sell at the same price, both with
    avoid_self_trade, the bid moved down a tick per pair so that only a pair's own buy rests at the
    touch when its sell is checked. Every answer, by ReqID."""
    answers = {}
    for k in range(pairs):
        bid = 3300.0 - k
        rig.quote('rb2705', **dict(NEAR_3300, BidPrice1=bid, AskPrice1=bid + 1, LastPrice=bid))
        for rid, direction in (('b%d' % k, 'Buy'), ('s%d' % k, 'Sell')):
            rig.req.put(request(ReqID=rid, LimitPrice=bid, Direction=direction, avoid_self_trade=True))
        while len(answers) < 2 * (k + 1):
            answers.update({r: v for r, v in rig.ans.get(timeout=30).items() if r != 'return'})
    return answers


def funds_orders(rig, n):
    """Puts `n` buys of FUNDS_LOTS at 3200 on Reqqueue at once. Every answer, by ReqID."""
    a = rig.trader.get_account()
    for key, figure in (('Balance', 2006490.95), ('PositionProfit', 1640.0), ('CurrMargin', 359261.4)):
        assert abs(a[key] - figure) < 0.005, (key, a[key])
    for k in range(n):
        rig.req.put(request(ReqID='f%d' % k, LimitPrice=3200.0, Volume=FUNDS_LOTS))
    answers = {}
    while len(answers) < n:
        answers.update({r: v for r, v in rig.ans.get(timeout=30).items() if r != 'return'})
    return answers


def funds_calls(rig, n):
    """`n` threads call insert_order with a buy of FUNDS_LOTS at 3200 at the same moment. Every
    result, by thread."""
    start, results = threading.Barrier(n), {}

    def call(k):
        start.wait()
        results['t%d' % k] = rig.trader.insert_order(request(LimitPrice=3200.0, Volume=FUNDS_LOTS))
    threads = [threading.Thread(target=call, args=(k,)) for k in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    return results


ORDERS = {'guard pairs': lambda rig: guard_pairs(rig, 12), 'funds orders': lambda rig: funds_orders(rig, 6),
          'funds orders of six calling threads': lambda rig: funds_calls(rig, 6)}

# (orders, the other thread on, expected: orders sent, refusals by the self-trade guard, refusals
# for the funds)
CHECKS_ON_BOTH_ROADS = [
    ('guard pairs', False, 12, 12, 0),
    ('guard pairs', True, 12, 12, 0),
    ('funds orders', False, 2, 0, 4),
    ('funds orders', True, 2, 0, 4),
    # Direct callers: each checks its order on its own thread, all at once.
    ('funds orders of six calling threads', False, 2, 0, 4),
]


@pytest.mark.parametrize('orders, other, sent, guarded, no_funds', CHECKS_ON_BOTH_ROADS)
def test_an_order_waiting_at_the_gate_counts_in_the_checks_of_the_next(tmp_path, front, orders, other, sent,
                                                                        guarded, no_funds):
    """The strategy's orders on Reqqueue at the trader's default order rate (6 a second), alone and
    beside an unrelated thread calling insert_order: that thread keeps an order at the gate, so the
    dispatcher queues each of the strategy's orders and checks the next before the one before is
    sent. The checks count the one waiting as a sent one: every crossing sell meets the guard and
    the funds refuse as many as alone; so do they for threads calling insert_order at once. The
    books then equal the front's, no id given twice."""
    rig = Rig(front, tmp_path, dict(FAST, OrderInsert=6))
    stop, other_ids, thread = threading.Event(), [], None
    try:
        rig.quote('rb2705', **NEAR_3300)
        rig.quote('au2706', UpperLimitPrice=950.0, LowerLimitPrice=810.0, BidPrice1=880.0, AskPrice1=880.02,
                  LastPrice=880.0)
        if other:
            thread = unrelated_thread(rig, stop, other_ids)

            def working_gold():
                return sum(1 for o in list(rig.trader._OrderDict.values())
                           if o['InstrumentID'] == 'au2706' and o['OrderStatus'] in ('1', '3', 'a'))
            # A second of the gate's turns taken, so that from here on its orders wait there, and
            # the burst of that second cancelled by the front (each holds funds until then): at
            # most its current order works.
            assert eventually(lambda: len(other_ids) >= 6 and working_gold() <= 1, 30)
        answers = ORDERS[orders](rig)
        stop.set()
        if thread:
            thread.join(30)
        texts = [masked(v) for v in answers.values() if isinstance(v, str)]
        mine = [oid for v in answers.values() if isinstance(v, dict) for oid in v]
        assert len(mine) == sent, texts
        assert sum('有自成交可能' in t for t in texts) == guarded, texts
        assert sum('报单:可用资金不足' in t for t in texts) == no_funds, texts
        assert len(texts) == guarded + no_funds, texts
        if orders == 'guard pairs':
            assert all(isinstance(answers['b%d' % k], dict) for k in range(12))
            for k in range(12):
                assert masked(answers['s%d' % k]).startswith(
                    'T -报单:买一价%r存在未成交的挂单,未成交数量1,有自成交可能' % (3300.0 - k)), answers['s%d' % k]
        ids = mine + other_ids
        assert len(ids) == len(set(ids))

        def same_as_front():
            held = {'%d_%d_%s' % (o['FrontID'], o['SessionID'], o['OrderRef'].strip()): o
                    for o in rig.front.world()['orders']}
            book = rig.trader._OrderDict
            return all(i in held and i in book and book[i]['OrderStatus'] == held[i]['OrderStatus'] and
                       book[i]['OrderSysID'] == held[i]['OrderSysID'] for i in ids)
        assert eventually(same_as_front, 30)
    finally:
        stop.set()
        if thread:
            thread.join(30)
        rig.close()
