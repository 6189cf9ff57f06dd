"""The trader's frame helpers on real polars frames (sorting trades by date-time, instruments by
expiry, aligning and stacking two frames), and the core's own sorts of the same frames agreeing
with them."""
import datetime as dt

import polars as pl
import pytest

import futgate
from stratafold.libs import _fgvalues as fv

T = futgate.TraderApi   # the helpers read nothing of the trader: called here without one


def trades():
    return pl.DataFrame({
        'TradeID': ['5', '6', '3', '7'],
        'TradeDate': ['20250110', '20250110', '20250109', '20250111'],
        'TradeTime': ['22:31:49', '09:00:01', '23:59:59', '00:00:00'],
        'Price': [1.0, 2.0, 3.0, 4.0],
    })


def test_sort_by_datetime_orders_rows_by_date_then_time():
    df = trades()
    out = T.sort_by_datetime(None, df)
    assert out['TradeID'].to_list() == ['3', '6', '5', '7']
    assert out.columns == df.columns and out.schema == df.schema
    assert df['TradeID'].to_list() == ['5', '6', '3', '7']   # the input frame is left alone
    # A column of its own named "datetime" is replaced by the temporary one and dropped with it.
    with_own = df.with_columns(pl.lit('mine').alias('datetime'))
    assert T.sort_by_datetime(None, with_own).columns == df.columns
    # Other columns: a lot frame by OpenDate and a time column of its own.
    lots = df.rename({'TradeDate': 'OpenDate', 'TradeTime': 'OpenTime'})
    assert T.sort_by_datetime(None, lots, date_col='OpenDate', time_col='OpenTime')['TradeID'].to_list() == \
        ['3', '6', '5', '7']
    assert T.sort_by_datetime(None, df.clear()).height == 0
    with pytest.raises(Exception):   # no guard: a value that does not parse reaches the caller
        T.sort_by_datetime(None, df.with_columns(pl.lit('9:00').alias('TradeTime')))


def test_sort_by_date_converts_and_sorts_unless_empty_or_blank():
    empty = pl.DataFrame({'x': []})
    assert T.sort_by_date(None, empty) is empty   # before the column is looked for
    blank = pl.DataFrame({'InstrumentID': ['b', 'a'], 'ExpireDate': ['20270115', '']})
    assert T.sort_by_date(None, blank) is blank
    df = pl.DataFrame({'InstrumentID': ['b', 'a', 'c'], 'ExpireDate': ['20270115', '20261214', '20280101']})
    out = T.sort_by_date(None, df)
    assert out['InstrumentID'].to_list() == ['a', 'b', 'c']
    assert out.schema['ExpireDate'] == pl.Date and out['ExpireDate'][0] == dt.date(2026, 12, 14)
    ints = pl.DataFrame({'LastDate': [20251024, 20240101]})   # integers are read as text first
    assert T.sort_by_date(None, ints, date_col='LastDate')['LastDate'].to_list() == \
        [dt.date(2024, 1, 1), dt.date(2025, 10, 24)]


@pytest.mark.parametrize('cls, kept', [(futgate.TraderApi, True), (futgate.TraderBackTestApi, False)])
def test_sort_by_date_of_an_empty_frame_under_each_trader(cls, kept):
    # The live trader hands an empty frame back as it came; the back-test trader's goes through
    # the conversion, so its date column comes back as dates, and a frame without the column
    # fails on the missing column.
    empty = pl.DataFrame({'ExpireDate': pl.Series([], dtype=pl.String)})
    out = cls.sort_by_date(None, empty)
    assert out.height == 0 and (out is empty) == kept
    assert out.schema['ExpireDate'] == (pl.String if kept else pl.Date)
    bare = pl.DataFrame({'x': []})
    if kept:
        assert cls.sort_by_date(None, bare) is bare
    else:
        with pytest.raises(pl.exceptions.ColumnNotFoundError):
            cls.sort_by_date(None, bare)
    # The rest is one rule: a blank date leaves the frame as it is, otherwise rows by date.
    blank = pl.DataFrame({'ExpireDate': ['20270115', '']})
    assert cls.sort_by_date(None, blank) is blank
    ints = pl.DataFrame({'ExpireDate': [20250714, 20250612]})
    assert cls.sort_by_date(None, ints)['ExpireDate'].to_list() == [dt.date(2025, 6, 12), dt.date(2025, 7, 14)]


@pytest.mark.parametrize('df1, df2, expected', [
    # The wider frame is the base; the other gets the base's missing columns with their defaults.
    (pl.DataFrame({'a': [1], 'b': ['x'], 'c': [True]}), pl.DataFrame({'c': [False], 'a': [2]}),
     pl.DataFrame({'a': [1, 2], 'b': ['x', ''], 'c': [True, False]})),
    # Same columns, another order: reordered and stacked below, nothing added.
    (pl.DataFrame({'a': [1], 'b': ['x']}), pl.DataFrame({'b': ['y'], 'a': [2]}),
     pl.DataFrame({'a': [1, 2], 'b': ['x', 'y']})),
    # Equal widths: df1 is the base, df2's own columns are dropped.
    (pl.DataFrame({'a': [1.5], 'b': [True]}), pl.DataFrame({'a': [2.5], 'z': ['gone']}),
     pl.DataFrame({'a': [1.5, 2.5], 'b': [True, False]})),
    # df2 wider: it is the base and its rows come first; numbers take 0.
    (pl.DataFrame({'b': ['y']}), pl.DataFrame({'a': [7], 'b': ['x'], 'f': [0.5]}),
     pl.DataFrame({'a': [7, 0], 'b': ['x', 'y'], 'f': [0.5, 0.0]})),
    # Dates, datetimes and numbers of other widths are filled with null, not 0.
    (pl.DataFrame({'d': [dt.datetime(2025, 1, 1)], 'i': pl.Series([3], dtype=pl.Int32),
                   'g': pl.Series([1.0], dtype=pl.Float32), 'k': ['x']}),
     pl.DataFrame({'k': ['y']}),
     pl.DataFrame({'d': [dt.datetime(2025, 1, 1), None], 'i': pl.Series([3, None], dtype=pl.Int32),
                   'g': pl.Series([1.0, None], dtype=pl.Float32), 'k': ['x', 'y']})),
])
def test_align_and_vstack(df1, df2, expected):
    out = T.align_and_vstack(None, df1, df2)
    assert out.schema == expected.schema
    assert out.equals(expected)


def test_align_and_vstack_does_not_cast_shared_columns():
    with pytest.raises(Exception):
        T.align_and_vstack(None, pl.DataFrame({'a': [1]}), pl.DataFrame({'a': ['1']}))
    assert T.align_and_vstack.__doc__.splitlines()[0].isascii()
    assert '\n        对齐两个DataFrame的列结构' in T.align_and_vstack.__doc__


def test_the_cores_sorts_agree_with_the_helpers():
    df = trades().with_columns(pl.Series('Volume', [1, None, 3, 4]))
    assert fv.table_sort_by_datetime(df).equals(T.sort_by_datetime(None, df))
    lots = df.rename({'TradeDate': 'OpenDate'})
    assert fv.table_sort_by_datetime(lots, 'OpenDate', 'TradeTime').equals(
        T.sort_by_datetime(None, lots, 'OpenDate', 'TradeTime'))
    # A null date or time sorts first in both.
    with_null = df.with_columns(pl.when(pl.col('TradeID') == '7').then(None).otherwise(pl.col('TradeTime'))
                                .alias('TradeTime'))
    assert fv.table_sort_by_datetime(with_null)['TradeID'].to_list() == \
        T.sort_by_datetime(None, with_null)['TradeID'].to_list() == ['7', '3', '6', '5']
    expiries = pl.DataFrame({'InstrumentID': ['b', 'a', 'c'], 'ExpireDate': ['20270115', '20261214', '20280101']})
    assert fv.table_sort_by_date(expiries).equals(T.sort_by_date(None, expiries))
    blank = expiries.with_columns(pl.Series('ExpireDate', ['20270115', '', '20280101']))
    assert fv.table_sort_by_date(blank).equals(T.sort_by_date(None, blank))
