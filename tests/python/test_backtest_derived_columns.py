"""Thin and unusual frames replayed end to end over the shipped sample (real threads, real polars,
real files): a strategy buys one rb2705 lot at the LastPrice of its first rb2705 quote and holds
it. Every frame the data checks take replays to the Balance worked by hand for its data; the
columns the engine reads and a frame lacks are derived from what it holds (ctp_datetime and a
blank UpdateTime from datetime, no limits and no pre-settlement price where none are given), so
the lot is never valued at a price the data did not give. The frames the checks refuse are in
test_backtest_data_checks.py."""
import datetime as dt
import json
import math
import os

import polars as pl
import pytest

import futgate
from stratafold import mirachannel
from stratafold.backtest import BackTest, load_backtest_data

from helpers import eventually, replay_with_orders

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(REPO, 'data', 'backtest', 'sample')
END = {'backtestfinished': 'backtestfinished', 'return': True}
REQUIRED = ['InstrumentID', 'TradingDay', 'datetime', 'LastPrice']

# Worked by hand from quotes/rb2705.csv: bought at the first LastPrice, 3300.0; VolumeMultiple 10;
# the open fee of one lot (OpenRatioByVolume) 3.3; Balance 2,000,000.
HELD_TO_THE_END = 2_000_000 + (3306.0 - 3300.0) * 10 - 3.3  # the last LastPrice, 3306.0: 2,000,056.7
HELD_20_STEPS = 2_000_000 + (3297.0 - 3300.0) * 10 - 3.3  # row 20 of rb2705, 3297.0: 1,999,966.7
# Every column of the sample but the four required and the three that come together (the price
# limits and PreSettlementPrice, refused alone: test_backtest_data_checks.py).
TOGETHER = ['UpperLimitPrice', 'LowerLimitPrice', 'PreSettlementPrice']
with open(os.path.join(SAMPLE, 'dataset.json'), encoding='utf-8') as _f:
    OPTIONAL = [c for c in json.load(_f)['columns'] if c not in REQUIRED + TOGETHER]


@pytest.fixture(scope='module')
def sample():
    return load_backtest_data(SAMPLE)


def frames_of(sample, change):
    return [change(f) for f in sample['data_dfs']]


def blank_update_time(frame):
    """UpdateTime blank ("") in every other row, null in every fifth."""
    n = pl.int_range(pl.len())
    return frame.with_columns(pl.when(n % 5 == 0).then(None).when(n % 2 == 0).then(pl.lit(''))
                              .otherwise(pl.col('UpdateTime')).alias('UpdateTime'))


def hms(when):
    return when.strftime('%H:%M:%S')


def run(bt, tmp_path):
    """Buys one rb2705 lot at the LastPrice of the first rb2705 quote (its ExchangeID from the
    instrument table: a thin frame has none), takes every quote notice up to the end notice and
    waits for the report. The answer to the order, (UpdateTime, datetime) of each rb2705 quote
    notice as it came, the final account and the trader's result rows and log."""
    notify = {name: mirachannel.ThreadChan() for name in ('ans_queue', 'rtn_queue', 'quote_queue')}
    req = mirachannel.ThreadChan()
    trader = futgate.TraderBackTestApi('', '', '', bt, Reqqueue=req, Notify=notify,
                                       quote_queue=mirachannel.ThreadChan(), flowfile=str(tmp_path))
    try:
        assert notify['ans_queue'].get(timeout=20) is True
        answer, stamps = None, []
        while True:
            n = notify['quote_queue'].get(timeout=20)
            if n == END:
                break
            q = n['quote']
            if q['InstrumentID'] != 'rb2705':
                continue
            stamps.append((q['UpdateTime'], q['datetime']))
            if answer is None:
                req.put({'reqfuncname': 'insert_order', 'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE',
                         'LimitPrice': q['LastPrice'], 'Volume': 1, 'Direction': 'Buy', 'Offset': 'Open',
                         'HedgeFlag': '1', '_signal_quote': q, 'ReqID': 1})
                answer = notify['ans_queue'].get(timeout=20)
        assert eventually(lambda: not trader.testquote.is_alive())
        return {'answer': answer, 'stamps': stamps, 'balance': trader.get_account()['Balance'],
                'rows': list(trader._result_data), 'trading_day': trader.TradingDay,
                'log': logged(trader._logfile)}
    finally:
        req.put('exception')
        trader.close()


def logged(folder):
    """The text of every log file the trader wrote ('' when none)."""
    text = ''
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), encoding='utf-8') as f:
            text += f.read()
    return text


def with_data(sample, tmp_path, data_dfs, **more):
    return BackTest(symbol_infos=sample['symbol_infos'], balance=sample['balance'], data_dfs=data_dfs,
                    result_file=str(tmp_path), **more)


def nulls_every_second_row(frame, *columns):
    """The columns null in rows 1, 3, 5, ..."""
    odd = pl.int_range(pl.len()) % 2 == 1
    return frame.with_columns(pl.when(odd).then(None).otherwise(pl.col(c)).alias(c) for c in columns)


def day_rows(rows):
    return [r['TradingDay'] for r in rows if r['ctp_datetime'] is not None and r['Direction'] == '']


LEGAL = [
    ('the full sample', lambda s: {}, HELD_TO_THE_END),
    ('the required columns alone', lambda s: {'data_dfs': frames_of(s, lambda f: f.select(REQUIRED))},
     HELD_TO_THE_END),
    ('the required columns and ctp_datetime',
     lambda s: {'data_dfs': frames_of(s, lambda f: f.select(REQUIRED + ['ctp_datetime']))}, HELD_TO_THE_END),
    ('the required columns and the price limits with PreSettlementPrice',
     lambda s: {'data_dfs': frames_of(s, lambda f: f.select(REQUIRED + TOGETHER))}, HELD_TO_THE_END),
    ('the sample without the price limits and PreSettlementPrice',
     lambda s: {'data_dfs': frames_of(s, lambda f: f.drop(TOGETHER))}, HELD_TO_THE_END),
    ('UpdateTime blank or null in some rows', lambda s: {'data_dfs': frames_of(s, blank_update_time)},
     HELD_TO_THE_END),
    ('an integer TradingDay and ActionDay',
     lambda s: {'data_dfs': frames_of(s, lambda f: f.with_columns(pl.col('TradingDay', 'ActionDay').cast(pl.Int64)))},
     HELD_TO_THE_END),
    ('a data_dfs frame without rows or columns first',
     lambda s: {'data_dfs': [pl.DataFrame()] + s['data_dfs']}, HELD_TO_THE_END),
    ('quote_dfs of 80 and 20 rows', lambda s: {'quote_dfs': [s['data_dfs'][0], s['data_dfs'][2].head(20)]},
     HELD_20_STEPS),
    # A null cell is that figure absent for its row (limits +inf/-inf, PreSettlementPrice NaN):
    # no row is passed over for it.
    ('the price limits all null',
     lambda s: {'data_dfs': frames_of(s, lambda f: f.with_columns(pl.lit(None, pl.Float64).alias('UpperLimitPrice'),
                                                                  pl.lit(None, pl.Float64).alias('LowerLimitPrice')))},
     HELD_TO_THE_END),
    ('the price limits of the Null type', lambda s: {'data_dfs': frames_of(
        s, lambda f: f.with_columns(pl.lit(None).alias('UpperLimitPrice'), pl.lit(None).alias('LowerLimitPrice')))},
     HELD_TO_THE_END),
    ('PreSettlementPrice null in every second row',
     lambda s: {'data_dfs': frames_of(s, lambda f: nulls_every_second_row(f, 'PreSettlementPrice'))}, HELD_TO_THE_END),
    ('the price limits and PreSettlementPrice null in every second row',
     lambda s: {'data_dfs': frames_of(s, lambda f: nulls_every_second_row(f, *TOGETHER))}, HELD_TO_THE_END),
] + [('without ' + c, lambda s, c=c: {'data_dfs': frames_of(s, lambda f: f.drop(c))}, HELD_TO_THE_END)
     for c in OPTIONAL]


@pytest.mark.parametrize('name, make, balance', LEGAL, ids=[c[0] for c in LEGAL])
def test_a_frame_the_checks_take_replays_to_the_balance_of_its_data(sample, tmp_path, name, make, balance):
    members = make(sample)
    bt = with_data(sample, tmp_path, members.pop('data_dfs', sample['data_dfs']), **members)
    seen = run(bt, tmp_path)
    assert isinstance(seen['answer'][1], dict), seen['answer']  # filled, not refused
    assert math.isclose(seen['balance'], balance, rel_tol=0, abs_tol=1e-6), (seen['balance'], balance)
    assert '出错' not in seen['log'] and '丢弃' not in seen['log'], seen['log']
    # The replayed time comes from the data: UpdateTime is HH:MM:SS of the quote's datetime.
    assert seen['stamps'] and all(u == hms(t) for u, t in seen['stamps']), seen['stamps'][:5]
    # No row is passed over: the strategy sees every rb2705 row, in order (the 10th quote is row 9).
    rb = sample['data_dfs'][0]['datetime'].to_list()
    assert [t for _, t in seen['stamps']] == (rb[:20] if name.startswith('quote_dfs') else rb)
    # Trading days are texts in the books, the result rows and the file.
    days = ['20261214'] if name.startswith('quote_dfs') else ['20261214', '20261215']
    assert day_rows(seen['rows']) == days + days[-1:]  # and the end row, the last day's
    assert seen['trading_day'] == days[-1]
    written = pl.read_csv(tmp_path / 'backtest_result.csv', schema_overrides={'TradingDay': pl.String})
    assert set(written['TradingDay'].to_list()) == set(days)


def test_a_combination_then_a_future_on_the_required_columns_alone(sample, tmp_path):
    # No book levels: the combination is valued at its legs' LastPrice spread, never NaN. Worked by
    # hand from the quotes: each row of 'SP m2705&m2709' is one notice (its legs' rows move its
    # cached price without one), so its 4th notice is its row 4 at 2949 - 3053 = -104.0; bought
    # there, its legs at those rows' prices: both legs' fees, 1.51 + 1.51, and the larger of their
    # margins, 0.09 x 2949 x 10 = 2654.1 (m2705 long) or 0.09 x 3053 x 10 = 2747.7 (m2709 short),
    # held: 2747.7 (its own ratio, 0.0, holds nothing). rb2705 bought at its 20th row,
    # 3297.0 (3.3 of fee, margin 0.09 x 3297 x 10 = 2967.3). At the end the legs stand at 2953 and
    # 3033 (-80.0) and rb2705 at 3306.0: position profits 240 and 90.
    frames = frames_of(sample, lambda f: f.select(REQUIRED))
    seen = replay_with_orders(with_data(sample, tmp_path, frames), tmp_path,
                              [('SP m2705&m2709', 4, 'Buy', 'Open', 1), ('rb2705', 20, 'Buy', 'Open', 1)])
    assert [isinstance(a, dict) for a in seen['answers']] == [True, True], seen['answers']
    assert [next(iter(a.values()))['LimitPrice'] for a in seen['answers']] == [-104.0, 3297.0]
    assert seen['positions']['SP m2705&m2709']['position_profit_long'] == pytest.approx(240.0, abs=1e-9)
    assert seen['positions']['rb2705']['position_profit_long'] == pytest.approx(90.0, abs=1e-9)
    a = seen['account']
    assert a['CurrMargin'] == pytest.approx(2967.3 + 2747.7, abs=1e-9)  # 5,715.0
    assert a['Balance'] == pytest.approx(2_000_000 + 240 + 90 - 3.02 - 3.3, abs=1e-6)  # 2,000,323.68
    assert a['Available'] == pytest.approx(2_000_323.68 - 330 - 5715.0, abs=1e-6)  # 1,994,278.68
    figures = seen['accounts'] + [(r['Balance'], r['Available']) for r in seen['rows']]
    assert figures and all(not math.isnan(b) and not math.isnan(v) for b, v in figures), figures


def test_the_rows_read_back_are_the_frames_own(sample):
    # The quotes carry the derived columns (above); quote_dfs and data_dfs read as given.
    rb = sample['data_dfs'][0].select(REQUIRED).with_columns(pl.col('TradingDay').cast(pl.Int64))
    bt = BackTest(symbol_infos=sample['symbol_infos'], balance=1.0, data_dfs=[rb])
    assert bt.quote_dfs[0][1] == rb.row(1, named=True)
    assert bt.data_dfs[0].equals(rb)
    first = bt._store.first_row('rb2705')  # the quote a look-up falls back on is a quote
    assert (first['TradingDay'], first['UpdateTime']) == ('20261214', '21:00:00')
    assert first['ctp_datetime'] == first['datetime'] == dt.datetime(2026, 12, 11, 21, 0)
    assert (first['UpperLimitPrice'], first['LowerLimitPrice']) == (math.inf, -math.inf)
    assert math.isnan(first['PreSettlementPrice']) and math.isnan(first['AskPrice1'])
