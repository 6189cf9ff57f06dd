"""Hostile back-test data over the shipped sample, with real polars: each data set off the recorded
format is refused when the BackTest is made (or a member assigned, or a gateway built over an
object with those members), with a text naming the frame or instrument and the field; the store
keeps what it held. The runs on legal but unusual data, which must give their report, are in
test_backtest_replay.py."""
import math
import os
import re
import types

import polars as pl
import pytest

import futgate
from stratafold.backtest import BackTest, load_backtest_data

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(REPO, 'data', 'backtest', 'sample')
NEEDS = ' (a back-test frame needs InstrumentID, TradingDay, datetime and LastPrice)'
TOGETHER = (' (a frame with price limits needs UpperLimitPrice, LowerLimitPrice and PreSettlementPrice: a price '
            'outside the limits is valued at PreSettlementPrice)')


@pytest.fixture(scope='module')
def sample():
    return load_backtest_data(SAMPLE)


def first(sample, change):
    """The sample with its first frame (rb2705) changed."""
    frames = list(sample['data_dfs'])
    frames[0] = change(frames[0])
    return dict(sample, data_dfs=frames)


def instrument(sample, iid, field, value):
    infos = {k: dict(v) for k, v in sample['symbol_infos'].items()}
    infos[iid][field] = value
    return dict(sample, symbol_infos=infos)


def null_at(frame, column, row):
    return frame.with_columns(pl.when(pl.int_range(pl.len()) == row).then(None).otherwise(pl.col(column))
                              .alias(column))


HOSTILE = [
    ('frame without InstrumentID', lambda s: first(s, lambda f: f.drop('InstrumentID')),
     ValueError, 'data_dfs[0] has no column InstrumentID' + NEEDS),
    ('frame without price columns', lambda s: first(s, lambda f: f.drop([c for c in f.columns if 'Price' in c])),
     ValueError, 'data_dfs[0] (rb2705) has no column LastPrice' + NEEDS),
    ('frame without TradingDay', lambda s: first(s, lambda f: f.drop('TradingDay')),
     ValueError, 'data_dfs[0] (rb2705) has no column TradingDay' + NEEDS),
    ('TradingDay of seven digits',
     lambda s: first(s, lambda f: f.with_columns((pl.col('TradingDay').cast(pl.Int64) // 10).alias('TradingDay'))),
     ValueError, 'data_dfs[0] (rb2705): column TradingDay holds 2026121 in row 0 (a day given as an integer has eight '
                 'digits, YYYYMMDD)'),
    ('text TradingDay of seven digits',
     lambda s: first(s, lambda f: f.with_columns(pl.col('TradingDay').str.slice(0, 7))),
     ValueError, "data_dfs[0] (rb2705): column TradingDay holds '2026121' in row 0 (a day given as a text has eight "
                 "digits, YYYYMMDD)"),
    ('text TradingDay with dashes',
     lambda s: first(s, lambda f: f.with_columns(pl.lit('2026-12-14').alias('TradingDay'))),
     ValueError, "data_dfs[0] (rb2705): column TradingDay holds '2026-12-14' in row 0 (a day given as a text has "
                 "eight digits, YYYYMMDD)"),
    ('float TradingDay', lambda s: first(s, lambda f: f.with_columns(pl.col('TradingDay').cast(pl.Float64))),
     TypeError, 'data_dfs[0] (rb2705): column TradingDay must be String or an integer type (YYYYMMDD), not Float64'),
    ('price limits without PreSettlementPrice', lambda s: first(s, lambda f: f.drop('PreSettlementPrice')),
     ValueError, 'data_dfs[0] (rb2705) has no column PreSettlementPrice' + TOGETHER),
    ('no upper limit', lambda s: first(s, lambda f: f.drop('UpperLimitPrice')),
     ValueError, 'data_dfs[0] (rb2705) has no column UpperLimitPrice' + TOGETHER),
    ('no lower limit', lambda s: first(s, lambda f: f.drop('LowerLimitPrice')),
     ValueError, 'data_dfs[0] (rb2705) has no column LowerLimitPrice' + TOGETHER),
    ('an empty quote_dfs source beside one with rows',
     lambda s: dict(s, quote_dfs=[pl.DataFrame(), s['data_dfs'][0]]),
     ValueError, 'quote_dfs[0] has no rows and quote_dfs[1] (rb2705) 80: the replay ends with the shortest source, '
                 'so nothing would be replayed'),
    ('text LastPrice', lambda s: first(s, lambda f: f.with_columns(pl.col('LastPrice').cast(pl.String))),
     TypeError, 'data_dfs[0] (rb2705): column LastPrice must be a number type (Float64 or Int64), not String'),
    ('frame without datetime', lambda s: first(s, lambda f: f.drop('datetime')),
     ValueError, 'data_dfs[0] (rb2705) has no column datetime' + NEEDS),
    ('null datetime', lambda s: first(s, lambda f: null_at(f, 'datetime', 3)),
     ValueError, 'data_dfs[0] (rb2705): datetime is null in row 3 (every quote needs its instant)'),
    ('unsorted frame', lambda s: first(s, lambda f: f.reverse()),
     ValueError, 'data_dfs[0] (rb2705): datetime is not in ascending order (row 1 lies before row 0); sort the '
                 'frame by datetime'),
    ('OpenRatioByMoney -1', lambda s: instrument(s, 'rb2705', 'OpenRatioByMoney', -1),
     ValueError, "instrument 'rb2705': OpenRatioByMoney must be a finite number not below 0, not -1"),
    ('VolumeMultiple NaN', lambda s: instrument(s, 'au2706', 'VolumeMultiple', math.nan),
     ValueError, "instrument 'au2706': VolumeMultiple must be a finite number above 0, not nan"),
    ('OpenRatioByVolume text', lambda s: instrument(s, 'm2705', 'OpenRatioByVolume', '1.51'),
     TypeError, "instrument 'm2705': OpenRatioByVolume must be a number, not str"),
    ("balance 'abc'", lambda s: dict(s, balance='abc'), TypeError, 'balance must be a number, not str'),
    ('balance -1', lambda s: dict(s, balance=-1), ValueError, 'balance must be a finite amount not below 0, not -1'),
    ('balance inf', lambda s: dict(s, balance=math.inf), ValueError,
     'balance must be a finite amount not below 0, not inf'),
]


@pytest.mark.parametrize('name, make, error, message', HOSTILE, ids=[c[0] for c in HOSTILE])
def test_a_data_set_off_the_format_is_refused_by_name(sample, tmp_path, name, make, error, message):
    members = make(sample)
    with pytest.raises(error, match='^' + re.escape(message) + '$'):
        BackTest(**members)
    # The same members on an object of another kind: refused when a gateway is built over it.
    other = types.SimpleNamespace(**dict({'quote_dfs': None}, **members))
    with pytest.raises(error, match='^' + re.escape(message) + '$'):
        futgate.TraderBackTestApi('', '', '', other, flowfile=str(tmp_path))


@pytest.mark.parametrize('member, make', [
    ('data_dfs', lambda s: [s['data_dfs'][0].drop('TradingDay')]),
    ('quote_dfs', lambda s: [s['data_dfs'][0], s['data_dfs'][1].drop('LastPrice')]),
    ('symbol_infos', lambda s: instrument(s, 'rb2705', 'PriceTick', -0.5)['symbol_infos']),
    ('balance', lambda s: math.nan),
])
def test_a_refused_assignment_leaves_the_member_as_it_was(sample, member, make):
    bt = BackTest(**sample)
    before = getattr(bt, member)
    with pytest.raises((ValueError, TypeError)):
        setattr(bt, member, make(sample))
    after = getattr(bt, member)
    if member == 'data_dfs':
        assert len(after) == len(before) and all(a.equals(b) for a, b in zip(after, before))
    elif member == 'quote_dfs':  # sources read row by row
        assert len(after) == len(before) and all(list(a) == list(b) for a, b in zip(after, before))
    else:
        assert after == before


def test_legal_variants_of_the_format_pass(sample):
    # Whole-number prices, a text ctp_datetime, an empty frame, a frame without rows or columns,
    # balance 0 and no frames at all (the runs of thin frames: test_backtest_derived_columns.py).
    BackTest(**first(sample, lambda f: f.with_columns(pl.col('LastPrice').round().cast(pl.Int64))))
    BackTest(**first(sample, lambda f: f.with_columns(pl.col('ctp_datetime').cast(pl.String))))
    BackTest(**first(sample, lambda f: f.clear()))
    BackTest(**dict(sample, data_dfs=[pl.DataFrame()] + sample['data_dfs']))
    BackTest(**dict(sample, balance=0))
    BackTest(symbol_infos=sample['symbol_infos'], balance=1000.0, data_dfs=[])
