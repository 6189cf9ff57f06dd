"""The frame-based position variants in real polars: the typed filter condition, the frame position
record of one instrument against the simulated front (a copy of the shipped world with a few lots
and orders of its own), and the frame revaluation of one instrument's lots on a fixture frame."""
import json
import math

import polars as pl
import pytest

import futgate
from stratafold import mirachannel
from stratafold import simfront as sim
from helpers import quick_world, same, still_front

PASSWORD = 'sim-100001-pass'
FAST = {'Session': 100, 'ReqQry': 100, 'OrderInsert': 6, 'OrderAction': 6, 'order_exe': 10,
        'ex_order_exe': 10}
TODAY = '20261214'  # the world's trading day

with open(sim.default_data_file(), encoding='utf-8') as _f:
    WORLD = json.load(_f)

# ---------------------------------------------------------------- typed filter condition

# Every class that offers the filter; the method reads nothing of its trader.
FILTER_OWNERS = [futgate.TraderApi]

LOTS = pl.DataFrame({'OpenDate': ['20261210', TODAY, '20261215'], 'Volume': [3, 1, 2]})
NO_ROWS = LOTS.head(0)


def selected(condition, frame=LOTS):
    return frame.filter(condition)['OpenDate'].to_list()


# (frame, column, value, operator, rows selected, printed line)
FILTER_CASES = {
    # A frame without rows looks at nothing: not the column, the value or the operator.
    'no rows, unknown column, "="': (NO_ROWS, 'Missing', 'x', '=', [], ''),
    'text equals text': (LOTS, 'OpenDate', TODAY, '==', [TODAY], ''),
    # The column is the left operand: later days than the value.
    'column greater than value': (LOTS, 'OpenDate', TODAY, '>', ['20261215'], ''),
    'column at most value': (LOTS, 'OpenDate', TODAY, '<=', ['20261210', TODAY], ''),
    'not equal': (LOTS, 'OpenDate', TODAY, '!=', ['20261210', '20261215'], ''),
    # The value is cast to the column's type: a text compares with an integer column.
    'text cast to the integer column': (LOTS, 'Volume', '2', '>=', ['20261210', '20261215'], ''),
    'refused cast warns once': (LOTS, 'Volume', 'abc', '==', [],
                                '警告：值 abc 无法转换为 Int64 类型，返回空结果\n'),
    # The operator is looked at only after a successful cast.
    'refused cast with an unknown operator': (LOTS, 'Volume', 'abc', '=', [],
                                              '警告：值 abc 无法转换为 Int64 类型，返回空结果\n'),
    # A value polars makes no literal of: constant false, nothing printed.
    'other failure is silent': (LOTS, 'Volume', object(), '==', [], ''),
}


@pytest.mark.parametrize('owner', FILTER_OWNERS, ids=lambda c: c.__name__)
@pytest.mark.parametrize('case', FILTER_CASES.values(), ids=FILTER_CASES.keys())
def test_filter_condition_cases(owner, case, capsys):
    frame, column, value, operator, rows, printed = case
    condition = owner.filter_with_auto_cast(None, frame, column, value, operator)
    assert isinstance(condition, pl.Expr)
    assert capsys.readouterr().out == printed
    assert selected(condition, LOTS if frame is NO_ROWS else frame) == rows
    if not rows:
        assert condition.meta.eq(pl.lit(False))


@pytest.mark.parametrize('owner', FILTER_OWNERS, ids=lambda c: c.__name__)
def test_filter_condition_default_operator_and_refusals(owner, capsys):
    assert selected(owner.filter_with_auto_cast(None, LOTS, 'OpenDate', TODAY)) == [TODAY]
    with pytest.raises(ValueError, match='^不支持的运算符：=$'):
        owner.filter_with_auto_cast(None, LOTS, 'OpenDate', TODAY, '=')
    for operator in ('==', '='):
        with pytest.raises(KeyError):
            owner.filter_with_auto_cast(None, LOTS, 'Missing', TODAY, operator)
    assert capsys.readouterr().out == ''


# ---------------------------------------------------------------- traders on the simulated front

def world_edit(w):
    """One more rb2705 lot (long, opened today) and a working buy close-today of one rb2705 lot,
    which freezes one short lot opened today (SHFE)."""
    w['position_details'].append({
        'InstrumentID': 'rb2705', 'HedgeFlag': '1', 'Direction': '0', 'OpenDate': TODAY,
        'TradeID': '3000102', 'Volume': 1, 'OpenPrice': 3320.0, 'TradeType': '0', 'CombInstrumentID': ''})
    order = dict(w['orders'][0])
    order.update({'OrderRef': '8', 'OrderSysID': '2000008', 'Direction': '0', 'CombOffsetFlag': '3',
                  'LimitPrice': 3200.0, 'VolumeTotalOriginal': 1, 'VolumeTraded': 0, 'VolumeTotal': 1,
                  'OrderStatus': '3', 'StatusMsg': '未成交', 'SequenceNo': 8, 'BrokerOrderSeq': 8,
                  'RequestID': 18, 'OrderLocalID': '           8', 'InsertTime': '10:01:00',
                  'UpdateTime': '10:01:00'})
    w['orders'].append(order)


def no_lots(w):
    w['position_details'] = []
    w['combine_details'] = []


def start_trader(front, tmp_path):
    ans = mirachannel.ThreadChan()
    t = futgate.TraderApi('9999', '100001', PASSWORD, AppID='simfront_client_1.0',
                          AuthCode='SF0000000000SIM1', TradeFrontAddr=front.trade_address,
                          _FTDmaxsize=dict(FAST), Notify={'ans_queue': ans},
                          flowfile=str(tmp_path / 'trader'))
    assert ans.get(timeout=60) is True
    return t


def started(tmp_path, edit, quoted=True):
    """(front, trader) on a copy of the shipped world changed by edit; with quoted false the
    depth snapshots come back empty, so the trader caches no quote."""
    fronts = still_front(quick_world(tmp_path, edit=edit))
    front = next(fronts)
    if not quoted:
        front.answer_empty('ReqQryDepthMarketData')
    try:
        trader = start_trader(front, tmp_path)
    except BaseException:
        fronts.close()
        raise
    front.answer_normal('ReqQryDepthMarketData')
    return fronts, front, trader


@pytest.fixture
def unquoted(tmp_path):
    fronts, front, trader = started(tmp_path, world_edit, quoted=False)
    yield front, trader
    trader.close()
    fronts.close()


@pytest.fixture
def lotless(tmp_path):
    fronts, front, trader = started(tmp_path, no_lots)
    yield front, trader
    trader.close()
    fronts.close()


def quote_now(front, trader, instrument_id, price):
    """Makes price the instrument's last price at the front and in the trader's quote cache."""
    front.push_depth(instrument_id, LastPrice=price)
    assert trader.get_market_data({'InstrumentID': instrument_id})['LastPrice'] == price
    assert trader._Quote[instrument_id]['LastPrice'] == price


# ---------------------------------------------------------------- frame position record

NAN = float('nan')
MONEY = ('margin', 'exch_margin', 'margin_long', 'margin_short')
KEYS = ['pos_long', 'pos_long_today', 'pos_long_his', 'open_price_long', 'position_price_long',
        'pos_short', 'pos_short_today', 'pos_short_his', 'open_price_short', 'position_price_short',
        'position_profit_long', 'float_profit_long', 'position_profit_short', 'float_profit_short',
        'margin', 'exch_margin', 'margin_long', 'margin_short', 'margin_rate_long',
        'margin_rate_short', 'margin_volume_long', 'margin_volume_short', 'instrument_id',
        'exchange_id', 'ins_class', 'strike_price', 'short_frozen_today', 'long_frozen_today',
        'short_frozen_his', 'long_frozen_his', 'OpenRatioByMoney', 'OpenRatioByVolume',
        'CloseRatioByMoney', 'CloseRatioByVolume', 'CloseTodayRatioByMoney',
        'CloseTodayRatioByVolume']
OPTION_KEYS = KEYS + ['StrikeRatioByMoney', 'StrikeRatioByVolume']


def check_record(got, want):
    """Key order, types (0 against 0.0) and values; NaN equals NaN; summed money to 1e-12."""
    assert list(got) == list(want)
    for k in want:
        if k in MONEY:
            assert type(got[k]) is float and got[k] == pytest.approx(want[k], rel=1e-12), k
        else:
            assert same(got[k], want[k]), (k, got[k], want[k])


def rb_record(mark, **changes):
    """rb2705 of the test world: long 3 lots at 3250 opened 20261210 (settled at 3300) and 1 lot
    at 3320 opened today, short 2 lots at 3310 opened today; margin 9% by money, exchange 7%."""
    vm = 10
    margin_long = 3 * (3300.0 * vm * 0.09) + 1 * (3320.0 * vm * 0.09)
    margin_short = 2 * (3310.0 * vm * 0.09)
    exch = 3 * (3300.0 * vm * 0.07) + 1 * (3320.0 * vm * 0.07) + 2 * (3310.0 * vm * 0.07)
    open_long = (3 * 3250.0 + 1 * 3320.0) / 4        # 3267.5
    holding_long = (3 * 3300.0 + 1 * 3320.0) / 4     # 3305.0
    record = {
        'pos_long': 4, 'pos_long_today': 1, 'pos_long_his': 3, 'open_price_long': open_long,
        'position_price_long': holding_long,
        'pos_short': 2, 'pos_short_today': 2, 'pos_short_his': 0, 'open_price_short': 3310.0,
        'position_price_short': 3310.0,
        'position_profit_long': (mark - holding_long) * 4 * vm,
        'float_profit_long': (mark - open_long) * 4 * vm,
        'position_profit_short': (3310.0 - mark) * 2 * vm,
        'float_profit_short': (3310.0 - mark) * 2 * vm,
        'margin': margin_long + margin_short, 'exch_margin': exch, 'margin_long': margin_long,
        'margin_short': margin_short,
        'margin_rate_long': 0.09, 'margin_rate_short': 0.09, 'margin_volume_long': 0.0,
        'margin_volume_short': 0.0,
        'instrument_id': 'rb2705', 'exchange_id': 'SHFE', 'ins_class': 'FUTURE', 'strike_price': NAN,
        'short_frozen_today': 1, 'long_frozen_today': 0, 'short_frozen_his': 0, 'long_frozen_his': 0,
        'OpenRatioByMoney': 0.0001, 'OpenRatioByVolume': 0.0, 'CloseRatioByMoney': 0.0001,
        'CloseRatioByVolume': 0.0, 'CloseTodayRatioByMoney': 0.0001, 'CloseTodayRatioByVolume': 0.0}
    record.update(changes)
    return record


def unheld(instrument_id, exchange_id, rates, fees, frozen=(0, 0, 0, 0), ins_class='FUTURE',
           strike=NAN):
    """The record of an instrument without lots: starting values, identity, rates."""
    record = dict.fromkeys(['pos_long', 'pos_long_today', 'pos_long_his'], 0)
    record.update(open_price_long=NAN, position_price_long=NAN, pos_short=0, pos_short_today=0,
                  pos_short_his=0, open_price_short=NAN, position_price_short=NAN,
                  position_profit_long=NAN, float_profit_long=NAN, position_profit_short=NAN,
                  float_profit_short=NAN, margin=0.0, exch_margin=0.0, margin_long=0.0,
                  margin_short=0.0)
    record.update(zip(['margin_rate_long', 'margin_rate_short', 'margin_volume_long',
                       'margin_volume_short'], rates))
    record.update(instrument_id=instrument_id, exchange_id=exchange_id, ins_class=ins_class,
                  strike_price=strike)
    record.update(zip(['short_frozen_today', 'long_frozen_today', 'short_frozen_his',
                       'long_frozen_his'], frozen))
    record.update(fees)
    return record


FUTURE_FEES_TA = dict(zip(KEYS[30:], [0.0, 3.0, 0.0, 3.0, 0.0, 3.0]))
OPTION_FEES_M = dict(zip(OPTION_KEYS[30:], [0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0]))


def test_frame_record_marks_at_the_settlement_until_quoted_then_at_the_quote(unquoted):
    front, t = unquoted
    assert 'rb2705' not in t._Quote
    # No quote: both sides are valued at the settlement price of the earliest rb2705 lot.
    got = t._get_position2('rb2705')
    assert len(got) == 36
    check_record(got, rb_record(3300.0))
    assert (got['position_profit_long'], got['float_profit_long'], got['position_profit_short']) == (
        -200.0, 1300.0, 200.0)
    quote_now(front, t, 'rb2705', 3330.0)
    got = t._get_position2('rb2705', block=False)
    check_record(got, rb_record(3330.0))
    assert (got['position_profit_long'], got['float_profit_long'], got['position_profit_short'],
            got['float_profit_short']) == (1000.0, 2500.0, -400.0, -400.0)
    # The record is the caller's: the books stay as they were.
    got['pos_long'] = -1
    assert t._get_position2('rb2705')['pos_long'] == 4


def test_frame_record_of_an_option_and_of_instruments_without_lots(unquoted):
    front, t = unquoted
    # A sold put opened today, not quoted: valued at its settlement price; 38 keys, the option
    # margin map's ratios (0) as margin rates. Its margin is the front's (the lot's own figure).
    mark = WORLD['quotes']['m2709-P-3000']['PreSettlementPrice']
    lot = next(d for d in t._PositionDetailDict.values() if d['InstrumentID'] == 'm2709-P-3000')
    want = unheld('m2709-P-3000', 'DCE', (0, 0, 0, 0), OPTION_FEES_M, ins_class='PUT', strike=3000.0)
    want.update(pos_short=5, pos_short_today=5, open_price_short=60.0, position_price_short=60.0,
                position_profit_short=(60.0 - mark) * 5 * 10, float_profit_short=(60.0 - mark) * 5 * 10,
                margin=lot['Margin'], exch_margin=lot['ExchMargin'], margin_short=lot['Margin'])
    got = t._get_position2('m2709-P-3000')
    assert list(got) == OPTION_KEYS
    check_record(got, want)
    # Options without lots: the margin look-up is priced at the quote's last price when the
    # option is quoted, else at its strike.
    quote_now(front, t, 'm2705-P-2900', 41.5)
    for option, strike, price in (('m2705-P-2900', 2900.0, 41.5), ('m2705-C-2900', 2900.0, 2900.0)):
        front.reset_counts()
        got = t._get_position2(option)
        check_record(got, unheld(option, 'DCE', (0, 0, 0, 0), OPTION_FEES_M,
                                 ins_class='PUT' if '-P-' in option else 'CALL', strike=strike))
        assert front.last_request('ReqQryOptionInstrTradeCost')['InputPrice'] == price, option
    # A future without lots (the frame has rows, none of them its own).
    check_record(t._get_position2('TA705'), unheld('TA705', 'CZCE', (0.08, 0.08, 0.0, 0.0), FUTURE_FEES_TA))
    with pytest.raises(KeyError):
        t._get_position2('zz9999')


def test_frame_record_over_an_empty_book(lotless):
    front, t = lotless
    assert t._PositionDetailData.height == 0
    quote_now(front, t, 'rb2705', 3330.0)
    want = unheld('rb2705', 'SHFE', (0.09, 0.09, 0.0, 0.0), dict(zip(KEYS[30:], [0.0001, 0.0] * 3)))
    got = t._get_position2('rb2705')
    assert len(got) == 36
    check_record(got, want)


# ---------------------------------------------------------------- frame revaluation

def revalue_args(instrument_id='rb2705', price=105.0):
    return ({'InstrumentID': instrument_id}, 10, price, pl.col('Volume') > 0,
            pl.col('OpenDate') == TODAY, pl.col('Direction') == '0')


# The revalued instrument's rows stand first and between other rows; every stored profit is an
# integer (lots opened by trade returns), so the columns are Int64 until revalued.
FIXTURE = pl.DataFrame({
    'InstrumentID': ['rb2705', 'm2705', 'rb2705', 'rb2705', 'rb2705', 'SR705'],
    'Direction': ['0', '1', '1', '0', '0', '0'],
    'OpenDate': ['20261210', '20261210', '20261210', TODAY, '20261210', '20261211'],
    'Volume': [2, 1, 2, 3, 0, 4],
    'OpenPrice': [100.0, 2980.0, 100.0, 104.0, 100.0, 5780.0],
    'LastSettlementPrice': [102.0, 2950.0, 102.0, 102.0, 102.0, 5800.0],
    'PositionProfitByDate': [0, 7, 0, 0, 0, 11],
    'PositionProfitByTrade': [0, 8, 0, 0, 0, 12],
})


def profits(frame):
    return list(zip(frame['InstrumentID'], frame['PositionProfitByDate'], frame['PositionProfitByTrade']))


def timing_line(out):
    """The one printed line, split at its spaces."""
    lines = out.splitlines()
    assert len(lines) == 1, out
    return lines[0].split(' ')


def test_revaluation_of_one_instrument_moves_its_rows_last(unquoted, capsys):
    _, t = unquoted
    t._core.replace_detail_twin(FIXTURE, 0.0, 0.0)
    # Older long lot (100, settled 102, 2 lots, x10 at 105): 60 by date, 100 by trade; the same
    # lot short -60 and -100; a long lot opened today (104) 30 both; a lot without volume 0.
    want = [('m2705', 7.0, 8.0), ('SR705', 11.0, 12.0), ('rb2705', 60.0, 100.0),
            ('rb2705', -60.0, -100.0), ('rb2705', 30.0, 30.0), ('rb2705', 0.0, 0.0)]
    for _ in range(2):  # a second call finds the rows at the end and leaves them there
        assert t._calculate_positiondetail(*revalue_args()) is None
        frame = t._PositionDetailData
        assert profits(frame) == want
        assert frame.columns == FIXTURE.columns
        assert frame.schema['PositionProfitByDate'] == frame.schema['PositionProfitByTrade'] == pl.Float64
        assert frame.drop('PositionProfitByDate', 'PositionProfitByTrade').equals(
            pl.concat([FIXTURE[[1, 5]], FIXTURE[[0, 2, 3, 4]]]).drop('PositionProfitByDate',
                                                                     'PositionProfitByTrade'))
        account = t._AccountDict
        assert (account['PositionProfit'], account['float_profit']) == (48.0, 50.0)
        label, seconds, instrument, position_profit, float_profit = timing_line(capsys.readouterr().out)
        assert label == '_calculate_positiondetail耗时2:' and float(seconds) >= 0.0
        assert (instrument, position_profit, float_profit) == ('"rb2705"', '48.0', '50.0')


def test_revaluation_without_rows_and_at_a_price_that_is_no_number(unquoted, capsys):
    _, t = unquoted
    t._core.replace_detail_twin(FIXTURE, 0.0, 0.0)
    # No rows of the instrument: the frame keeps its order; the totals are its column sums. A
    # caller already holding data_lock may call it.
    with t.data_lock:
        t._calculate_positiondetail(*revalue_args('TA705'))
    assert profits(t._PositionDetailData) == [(i, float(d), float(r)) for i, d, r in profits(FIXTURE)]
    assert (t._AccountDict['PositionProfit'], t._AccountDict['float_profit']) == (18.0, 20.0)
    assert timing_line(capsys.readouterr().out)[2:] == ['"TA705"', '18.0', '20.0']
    # NaN: every lot of the instrument with volume, and with them both totals.
    t._calculate_positiondetail(*revalue_args(price=NAN))
    got = profits(t._PositionDetailData)
    assert [math.isnan(d) for _, d, _ in got] == [False, False, True, True, True, False]
    assert math.isnan(t._AccountDict['PositionProfit']) and math.isnan(t._AccountDict['float_profit'])
    # A frame without rows that still has its columns: totals of 0.
    t._core.replace_detail_twin(FIXTURE.head(0), 1.0, 1.0)
    t._calculate_positiondetail(*revalue_args())
    assert t._PositionDetailData.columns == FIXTURE.columns and t._PositionDetailData.height == 0
    assert (t._AccountDict['PositionProfit'], t._AccountDict['float_profit']) == (0.0, 0.0)


def test_failing_revaluation_changes_nothing_and_prints_nothing(unquoted, lotless, capsys):
    _, t = unquoted
    before_twin = t._core.detail_twin()
    before_account = t._AccountDict
    # A quote without InstrumentID.
    with pytest.raises(KeyError):
        t._calculate_positiondetail({}, *revalue_args()[1:])
    assert t._core.detail_twin().same(before_twin) and same(t._AccountDict, before_account)
    # A trader whose twin has no columns (no lot at all): polars' own error at the filter.
    _, empty = lotless
    twin, account = empty._core.detail_twin(), empty._AccountDict
    assert empty._PositionDetailData.width == 0
    with pytest.raises(pl.exceptions.ColumnNotFoundError):
        empty._calculate_positiondetail(*revalue_args())
    assert empty._core.detail_twin().same(twin) and same(empty._AccountDict, account)
    assert capsys.readouterr().out == ''


def test_revaluation_of_the_twin_the_front_gave(unquoted, capsys):
    _, t = unquoted
    before = t._PositionDetailData
    t._calculate_positiondetail({'InstrumentID': 'rb2705'}, 10, 3330.0, pl.col('Volume') > 0,
                                pl.col('OpenDate') == t.TradingDay, pl.col('Direction') == '0')
    after = t._PositionDetailData
    assert after.columns == before.columns and after.height == before.height
    rb = after.filter(pl.col('InstrumentID') == 'rb2705')
    assert after.tail(rb.height).equals(rb)
    # Long 3 at 3250 settled 3300 (older), long 1 at 3320 and short 2 at 3310 opened today.
    assert sorted(zip(rb['PositionProfitByDate'], rb['PositionProfitByTrade'])) == [
        (-400.0, -400.0), (100.0, 100.0), (900.0, 2400.0)]
    others = before.filter(pl.col('InstrumentID') != 'rb2705')
    assert t._AccountDict['PositionProfit'] == others['PositionProfitByDate'].sum() + 600.0
    capsys.readouterr()
