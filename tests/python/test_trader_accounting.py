"""The trader's rate, premium, frozen-funds and trade-fee queries from Python against the
simulated front, each dict-based query beside its frame twin on real polars (the frame twins
read _OrderData / _TradeData with real polars expressions)."""
import json
import math
import subprocess
import sys
import textwrap

import polars as pl
import pytest

import futgate
from stratafold import mirachannel
from stratafold import simfront as sim
from helpers import quick_world

PASSWORD = 'sim-100001-pass'
FAST = {'Session': 100, 'ReqQry': 100, 'OrderInsert': 6, 'OrderAction': 6, 'order_exe': 10,
        'ex_order_exe': 10}
RATES = {'OpenRatioByMoney': 0.0, 'OpenRatioByVolume': 1.0, 'CloseRatioByMoney': 0.0,
         'CloseRatioByVolume': 1.0, 'CloseTodayRatioByMoney': 0.0, 'CloseTodayRatioByVolume': 3.0}


def trade(tid, ins, direction, flag, volume, time, price=3000.0):
    return {'TradeID': tid, 'OrderSysID': '9' + tid, 'OrderRef': tid, 'InstrumentID': ins,
            'Direction': direction, 'OffsetFlag': flag, 'HedgeFlag': '1', 'Price': price,
            'Volume': volume, 'TradeTime': time, 'TradeType': '0'}


def order(sys_id, ins, direction, flag, volume, price, status='3'):
    return {'OrderRef': sys_id, 'OrderSysID': sys_id, 'InstrumentID': ins, 'FrontID': 1,
            'SessionID': 88001, 'OrderPriceType': '2', 'Direction': direction,
            'CombOffsetFlag': flag, 'CombHedgeFlag': '1', 'LimitPrice': price,
            'VolumeTotalOriginal': volume, 'TimeCondition': '3', 'VolumeCondition': '1',
            'MinVolume': 1, 'ContingentCondition': '1', 'ForceCloseReason': '0',
            'OrderSubmitStatus': '3', 'OrderSource': '0', 'OrderStatus': status, 'OrderType': '0',
            'VolumeTraded': 0, 'VolumeTotal': volume, 'InsertTime': '09:00:00',
            'OrderMemo': 'roruz'}


def derived_world(tmp_path, trades=(), orders=(), commission=None):
    """The shipped world with these trades and orders and fee rates per instrument or product."""
    def edit(w):
        w['trades'] = list(trades)
        w['orders'] = list(orders)
        for ins, rates in (commission or {}).items():
            w['commission_rates'] = [r for r in w['commission_rates'] if r['InstrumentID'] != ins]
            w['commission_rates'].append(dict(rates, InvestorRange='1', InstrumentID=ins, BizType='1'))
    return quick_world(tmp_path, edit=edit)


@pytest.fixture
def trader_on(tmp_path):
    made = []
    saved = sim.api_settings()
    sim.set_api_settings(reconnect_ms=100)

    def make(world):
        front = sim.SimFront(world, tick_ms=0)
        front.start()
        ans = mirachannel.ThreadChan()
        t = futgate.TraderApi('9999', '100001', PASSWORD, AppID='simfront_client_1.0',
                              AuthCode='SF0000000000SIM1', TradeFrontAddr=front.trade_address,
                              _FTDmaxsize=dict(FAST), Notify={'ans_queue': ans},
                              flowfile=str(tmp_path / 'trader'))
        made.append((t, front))
        assert ans.get(timeout=60) is True
        return t, front
    yield make
    for t, front in made:
        t.close()
        front.stop()
    sim.set_api_settings(**saved)


FEE_TRADES = [
    trade('11', 'm2705', '0', '0', 2, '09:01:00'),   # DCE buy open 2
    trade('12', 'm2705', '1', '1', 3, '09:05:00'),   # sell close 3: 2 today, 1 older
    trade('21', 'rb2705', '0', '0', 2, '09:01:00'),  # SHFE: the flag decides
    trade('22', 'rb2705', '1', '3', 3, '09:05:00'),
    trade('23', 'rb2705', '1', '1', 3, '09:06:00'),
    trade('31', 'i2705', '0', '0', 1, '09:00:00', price=0.0),  # one open with a fee of 0.003
]
FEE_RATES = {'m': RATES, 'rb2705': RATES, 'i': dict(RATES, OpenRatioByVolume=0.003)}


def test_trade_fees_through_both_twins(tmp_path, trader_on):
    t, _ = trader_on(derived_world(tmp_path, FEE_TRADES, commission=FEE_RATES))
    assert t._TradeData.height == len(FEE_TRADES)
    # (InstrumentID, TradeID, dict twin, frame twin): one row per point where they agree or differ.
    cases = [
        ('m2705', '', 9.0, 9.0),        # open 2 x 1 + close 2 x 3 + 1 x 1
        ('m2705', '12', 7.0, 7.0),      # the replayed close
        ('m2705', '11', 2.0, 2.0),      # an open: no replay
        ('rb2705', '22', 9.0, 9.0),     # SHFE close today: 3 x 3
        ('rb2705', '23', 3.0, 3.0),     # SHFE close: 3 x 1
        ('', '12', 0.0, 7.0),           # a TradeID alone: nothing / every instrument's
        ('m2705', ' 12', 0.0, 0.0),     # compared with the stored text, blanks included
        ('i2705', '', 0.0, 0.003),      # rounded / not rounded
        ('', '', 23.0, 23.003),
    ]
    for ins, tid, by_dict, by_frame in cases:
        assert t.get_trade_commission(ins, tid) == by_dict, (ins, tid)
        assert t.get_trade_commission2(ins, tid) == pytest.approx(by_frame, abs=1e-12), (ins, tid)
    # An open's TradeID handed to the replay of its side: the side's close fees / a null value.
    m = t.get_symbol_commission('m2705')
    side = {k: v for k, v in t._TradeDict.items() if v['InstrumentID'] == 'm2705'}
    assert t._calculate_trade_commission(side, '0', '0', '11', 10, m) == 7.0
    assert t._calculate_trade_commission(side, '1', '0', '', 10, m) == 0
    frame = t._TradeData.filter(pl.col('InstrumentID') == 'm2705')
    long_side = ((pl.col('Direction') == '0') & (pl.col('OffsetFlag') == '0')) | \
                ((pl.col('Direction') != '0') & (pl.col('OffsetFlag') != '0'))
    close = pl.col('OffsetFlag') != '0'
    assert t._calculate_trade_commission2(frame, long_side, close, '11', 10, m) is None
    assert t._calculate_trade_commission2(frame, long_side, close, '', 10, m) == 7.0
    assert t._calculate_trade_commission2(frame, ~long_side, close, '', 10, m) == 0


def test_an_empty_trade_time_sorts_as_midnight_in_the_dict_twin_only():
    t = futgate.TraderApi.__new__(futgate.TraderApi)
    t._core = None
    rows = [dict(trade('41', 'm2709', '0', '0', 1, ''), TradeDate='20250110', ExchangeID='DCE'),
            dict(trade('42', 'm2709', '1', '1', 1, '09:00:00'), TradeDate='20250110', ExchangeID='DCE')]
    # The open at midnight comes first: the close is today's (3); the frame cannot parse it.
    frame = pl.DataFrame(rows)
    long_side = ((pl.col('Direction') == '0') & (pl.col('OffsetFlag') == '0')) | \
                ((pl.col('Direction') != '0') & (pl.col('OffsetFlag') != '0'))
    with pytest.raises(pl.exceptions.PolarsError):
        t._calculate_trade_commission2(frame, long_side, pl.col('OffsetFlag') != '0', '', 10, RATES)
    assert futgate.TraderApi.sort_by_datetime_and_tradeid(t, list(reversed(rows)), 'trade')[0] is rows[0]


def test_sort_reorders_the_callers_own_records():
    t = futgate.TraderApi.__new__(futgate.TraderApi)
    rows = [{'TradeDate': '20250110', 'TradeTime': '09:00:00', 'TradeID': '  100', '_TradeID': 1},
            {'TradeDate': '20250110', 'TradeTime': '09:00:00', 'TradeID': '   99'},
            {'TradeDate': '20250110', 'TradeTime': '', 'TradeID': '5'}]
    out = futgate.TraderApi.sort_by_datetime_and_tradeid(t, rows, 'trade')
    assert [r['TradeID'] for r in out] == ['5', '   99', '  100']
    assert all(a is b for a, b in zip(out, [rows[2], rows[1], rows[0]]))
    assert all('_TradeID' not in r for r in rows)
    assert [r['TradeID'] for r in rows] == ['  100', '   99', '5']
    with pytest.raises(ValueError):
        futgate.TraderApi.sort_by_datetime_and_tradeid(t, [{'OpenDate': 'x', 'TradeID': '1'}], 'pos')


def test_frozen_volumes_margin_and_fees_through_both_twins(tmp_path, trader_on):
    orders = [
        order('501', 'rb2705', '0', '2', 1, 100.0),    # SHFE forced close, buy side
        order('502', 'TA705', '0', '2', 2, 1.0),       # CZCE forced close
        order('503', 'm2705', '0', '0', 2, 1000.0),    # DCE working open orders
        order('504', 'm2705', '1', '0', 1, 9000.0),
        order('505', 'm2705', '1', '1', 3, 9000.0),    # a close: no margin, a fee
        order('506', 'm2705', '0', '0', 4, 1000.0, status='5'),
    ]
    t, _ = trader_on(derived_world(tmp_path, orders=orders, commission={'m': RATES}))
    assert t.get_frozen_pos('rb2705')['short_frozen_today'] == 1
    assert t.get_frozen_pos2('rb2705')['short_frozen_today'] == 0
    assert t.get_frozen_pos('TA705')['short_frozen_today'] == 2
    assert t.get_frozen_pos2('TA705')['short_frozen_today'] == 0
    assert t.get_frozen_pos('m2705') == t.get_frozen_pos2('m2705') == {
        'short_frozen_today': 0, 'long_frozen_today': 3, 'short_frozen_his': 0, 'long_frozen_his': 0}
    rates = t.get_symbol_marginrate('m2705')
    expect = 2 * (1000.0 * 10 * rates['LongMarginRatioByMoney'] + rates['LongMarginRatioByVolume']) + \
        1 * (9000.0 * 10 * rates['ShortMarginRatioByMoney'] + rates['ShortMarginRatioByVolume'])
    assert t.get_frozen_margin('m2705') == expect
    assert t.get_frozen_margin2('m2705') == pytest.approx(expect)
    assert isinstance(t.get_frozen_margin('m2705', True), float)
    # Fees: opens 3 lots x 1, the close at the larger rate per lot (3), 3 lots.
    assert t.get_frozen_commission('m2705') == 3 * 1.0 + 3 * 3.0
    assert t.get_frozen_commission2('m2705') == pytest.approx(12.0)
    assert t.get_frozen_commission('') == pytest.approx(
        t.get_frozen_commission('m2705') + t.get_frozen_commission('rb2705') + t.get_frozen_commission('TA705'))


def test_option_premium_and_margin_with_a_number_and_an_expression(tmp_path, trader_on):
    t, front = trader_on(derived_world(tmp_path))
    opt = 'm2705-C-3000'
    assert t.get_option_royalty(opt, 30) == 300
    rates = t.get_option_marginrate(opt, 30, block=False)
    assert list(rates)[:5] == ['FixedMargin', 'MiniMargin', 'Royalty', 'ExchFixedMargin', 'ExchMiniMargin']
    frame = pl.DataFrame({'LimitPrice': [50.0, 3.0, None, 0.5]})
    by_expr = frame.select(t.get_option_magin(opt, pl.col('LimitPrice')).alias('m'))['m'].to_list()
    for price, value in zip([50.0, 3.0, 0.5], [by_expr[0], by_expr[1], by_expr[3]]):
        assert value == t.get_option_magin(opt, price, block=False)
    premium = frame.select(t.get_option_royalty(opt, pl.col('LimitPrice')).alias('p'))['p'].to_list()
    assert premium[:2] == [500.0, 30.0]
    # An expression never reaches the front: the cache or the defaults answer.
    front.reset_counts()
    t.get_option_magin(opt, pl.col('LimitPrice'), block=True)
    assert front.received('ReqQryOptionInstrTradeCost') == 0
    with pytest.raises(KeyError):
        t.get_option_royalty('nope', 1)


def test_quote_queries_write_their_request_back(tmp_path, trader_on):
    t, front = trader_on(derived_world(tmp_path))
    i = {'InstrumentID': 'au2706'}
    snap = t.get_market_data(i)
    assert snap['InstrumentID'] == 'au2706'
    assert i['wait_return'] is True and i['reqfuncname'] == 'ReqQryDepthMarketData' and 'nRequestID' in i
    front.reset_counts()
    q = {'InstrumentID': 'au2706'}
    quote = t.get_quote(q)
    assert quote['InstrumentID'] == 'au2706' and 'wait_return' not in q
    assert front.received('ReqQryDepthMarketData') == 0
    acc = t.get_account_ctp({})
    assert 'Balance' in acc
    with pytest.raises(KeyError):
        t.get_quote({'InstrumentID': 'nope'})


# The scripts below run in a process of their own as a user runs them: a front of their own and a
# trader on it, ready; the script's lines between, one ROW line per finding; then both closed.
def run_on_a_ready_trader(lines):
    script = textwrap.dedent('''
        import sys, tempfile
        import futgate
        from stratafold import mirachannel
        from stratafold import simfront as sim
        front = sim.SimFront(tick_ms=0).start()
        ans = mirachannel.ThreadChan()
        t = futgate.TraderApi(**front.connect_args(), Notify={'ans_queue': ans}, flowfile=tempfile.mkdtemp())
        assert ans.get(timeout=30) is True
        front.reset_counts()
    ''') + textwrap.dedent(lines) + 't.close()\nfront.stop()\n'
    r = subprocess.run([sys.executable, '-c', script], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    # A row may follow the initialisation spinner's last frame on its line.
    return r, [line.split('ROW ', 1)[1] for line in r.stdout.splitlines() if 'ROW ' in line]


# A script's look at an instrument the trader does not know, run as a user would: get_quote and
# get_market_data raise KeyError at once (nothing sent, nothing logged) and say so; get_position
# answers {} after its " -不支持的合约持仓" line. Prints one row per call: its answer's kind, then
# whether its docstring names that answer.
UNKNOWN_INSTRUMENT_LINES = '''
    calls = [('get_quote', lambda: t.get_quote({'InstrumentID': 'xx9999'}), 'KeyError'),
             ('get_market_data', lambda: t.get_market_data({'InstrumentID': 'xx9999'}), 'KeyError'),
             ('get_position', lambda: t.get_position('xx9999'), '{}')]
    for name, call, named in calls:
        try:
            got = repr(call())
        except Exception as e:
            got = type(e).__name__
        print('ROW', name, got, named in getattr(t, name).__doc__, flush=True)
    print('ROW sent', front.received('ReqQryDepthMarketData'), flush=True)
'''


def test_an_unknown_instrument_raises_keyerror_from_the_quote_queries_as_their_docstrings_say():
    r, rows = run_on_a_ready_trader(UNKNOWN_INSTRUMENT_LINES)
    assert rows == ['get_quote KeyError True',
                    'get_market_data KeyError True',
                    'get_position {} True',
                    'sent 0'], r.stdout[-3000:]
    assert ' -不支持的合约持仓xx9999' in r.stdout


# m2705-C-3000 (strike 3000, 10 a lot; FixedMargin 2405, MiniMargin 1327.5 in the shipped world)
# is cached at login by a query at its strike: Royalty 3000 * 10 = 30,000 whatever InputPrice a
# later call names, while get_option_royalty and get_option_magin follow the price (premium
# price * 10; margin max(premium + 2405, 1327.5)). The docstring says Royalty is the cached
# answer's and where the premium at a price comes from.
ROYALTY_LINES = '''
    opt = 'm2705-C-3000'
    for price in (0, 50, 120.5, 3000):
        rates = t.get_option_marginrate(opt, price)
        print('ROW', price, rates['Royalty'], t.get_option_royalty(opt, price), t.get_option_magin(opt, price),
              flush=True)
    print('ROW sent', front.received('ReqQryOptionInstrTradeCost'), flush=True)
    doc = t.get_option_marginrate.__doc__
    print('ROW doc', all(w in doc for w in ('Royalty 是缓存应答的权利金', '不随之后传入的 InputPrice 变化',
                                           'get_option_royalty(InstrumentID, InputPrice)')), flush=True)
'''


def test_royalty_is_the_cached_answers_while_premium_and_margin_follow_the_price_asked():
    r, rows = run_on_a_ready_trader(ROYALTY_LINES)
    # price, Royalty, get_option_royalty, get_option_magin
    assert rows == ['0 30000.0 0 2405.0',
                    '50 30000.0 500 2905.0',
                    '120.5 30000.0 1205.0 3610.0',
                    '3000 30000.0 30000 32405.0',
                    'sent 0',
                    'doc True'], r.stdout[-3000:]


def test_rate_queries_against_scripted_answers(tmp_path, trader_on):
    # A world without the margin rates of product m: its futures stay uncached after login.
    path = derived_world(tmp_path)
    with open(path, encoding='utf-8') as f:
        w = json.load(f)
    w['margin_rates'] = [r for r in w['margin_rates'] if r['InstrumentID'] != 'm']
    with open(path, 'w', encoding='utf-8') as f:
        json.dump(w, f, ensure_ascii=False)
    t, front = trader_on(path)
    assert 'LongMarginRatioByMoney' not in t._ProductPropertyDict['m2709']
    front.reset_counts()
    assert t.get_symbol_marginrate('m2705', block=False)['LongMarginRatioByMoney'] == 0
    assert front.received('ReqQryInstrumentMarginRate') == 0
    # A per-product answer to one instrument's query fills every future of the product.
    front.answer_with('ReqQryInstrumentMarginRate', [
        {'InstrumentID': 'm', 'LongMarginRatioByMoney': 0.07, 'ShortMarginRatioByMoney': 0.08,
         'LongMarginRatioByVolume': 0.0, 'ShortMarginRatioByVolume': 0.0}])
    got = t.get_symbol_marginrate('m2705')
    assert list(got) == ['LongMarginRatioByMoney', 'ShortMarginRatioByMoney', 'LongMarginRatioByVolume',
                         'ShortMarginRatioByVolume', 'LongMarginRatio', 'ShortMarginRatio']
    assert (got['LongMarginRatioByMoney'], got['ShortMarginRatioByMoney']) == (0.07, 0.08)
    assert t.get_symbol_marginrate('m2709')['ShortMarginRatioByMoney'] == 0.08
    assert front.received('ReqQryInstrumentMarginRate') == 1
    with pytest.raises(ValueError):
        front.answer_with('ReqQryTrade', [])
    with pytest.raises(KeyError):
        t.get_symbol_commission('nope')


def test_position_margin_sums_the_position_book(tmp_path, trader_on):
    t, _ = trader_on(derived_world(tmp_path))
    book = t.get_position()
    assert book
    assert t.get_pos_margin() == pytest.approx(sum(r['margin'] for r in book.values()))
