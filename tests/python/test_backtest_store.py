"""BackTest over its C++ store, with real polars over the shipped sample: members round trip and
read as copies, the replay sources and time axis made from data_dfs, the first rows the quote
look-up falls back on, equity points, and what a back-test gateway's binding sees of a BackTest,
of a subclass and of any other object that has the members."""
import collections.abc
import copy
import datetime as dt
import gc
import operator
import pickle
import random
import os
import pathlib
import types

import numpy as np
import polars as pl
import pytest

import stratafold.backtest

from stratafold.backtest import BackTest, load_backtest_data
from stratafold.libs import _fgvalues

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(REPO, 'data', 'backtest', 'sample')
MEMBERS = ('push_draw_data', 'calculate_risk_metrics', 'finish_backtest')


@pytest.fixture(scope='module')
def sample():
    return load_backtest_data(SAMPLE)


@pytest.fixture
def bt(sample):
    return BackTest(**sample)


def same_frame(a, b):
    return a.schema == b.schema and a.equals(b)


# ------------------------------------------------------------------ members


@pytest.mark.parametrize('member, given, read', [
    ('balance', 2000000, 2000000),
    ('balance', 1.5, 1.5),
    ('draw_line', 1, True),
    ('draw_line', '', False),
    ('result_file', pathlib.Path('/tmp/results'), '/tmp/results'),
    ('result_file', None, ''),
    ('start_datetime', dt.datetime(2026, 12, 11, 21, 0, 0, 500), dt.datetime(2026, 12, 11, 21, 0, 0, 500)),
    ('end_datetime', None, None),
    ('symbol_infos', {'b': {'PriceTick': 1}, 'a': {'PriceTick': 0.2}},
     {'b': {'PriceTick': 1}, 'a': {'PriceTick': 0.2}}),
    ('union_time', pl.Series('datetime', [dt.datetime(2026, 12, 14, 9)]),
     pl.DataFrame({'datetime': [dt.datetime(2026, 12, 14, 9)]})),
], ids=lambda v: type(v).__name__)
def test_a_member_reads_back_what_was_assigned(bt, member, given, read):
    setattr(bt, member, given)
    value = getattr(bt, member)
    if isinstance(read, pl.DataFrame):
        assert same_frame(value, read)
    else:
        assert value == read and type(value) is type(read)
        if isinstance(read, dict):
            assert list(value) == list(read)


def test_construction_holds_the_sample_and_reads_give_copies(sample):
    start, end = dt.datetime(2026, 12, 11, 21), dt.datetime(2026, 12, 15, 15)
    bt = BackTest(**sample, start_datetime=start, end_datetime=end, result_file='out',
                  draw_line=True)
    infos = bt.symbol_infos
    assert infos == sample['symbol_infos'] and list(infos) == list(sample['symbol_infos'])
    assert type(bt.balance) is float and bt.balance == 2000000.0
    assert (bt.start_datetime, bt.end_datetime, bt.result_file, bt.draw_line) == (
        start, end, 'out', True)
    frames = bt.data_dfs
    assert all(same_frame(a, b) for a, b in zip(frames, sample['data_dfs']))
    # Changing what a read gave changes nothing held.
    infos['rb2705']['ExchangeID'] = 'XXX'
    frames.clear()
    assert bt.symbol_infos['rb2705']['ExchangeID'] == 'SHFE'
    assert len(bt.data_dfs) == len(sample['data_dfs'])


def test_a_member_of_the_wrong_kind_is_refused_and_the_store_kept(bt, sample):
    for member, bad, error in [('data_dfs', [{'InstrumentID': 'x'}], TypeError),
                               ('symbol_infos', ['rb2705'], TypeError),
                               ('union_time', [1, 2], TypeError)]:
        with pytest.raises(error):
            setattr(bt, member, bad)
    assert len(bt.data_dfs) == len(sample['data_dfs'])
    assert bt.union_time.height == 236 and list(bt.symbol_infos) == list(sample['symbol_infos'])
    # The axis needs a datetime column in every frame: refused by name before any alignment.
    with pytest.raises(ValueError, match=r'^data_dfs\[0\] \(rb2705\) has no column datetime'):
        BackTest(data_dfs=[sample['data_dfs'][0].drop('datetime')])


# ------------------------------------------------------------------ frames held in place

STAMPS = [dt.datetime(2026, 12, 14, 9, 0, s, 250) for s in range(4)]
LENT = []  # the numpy arrays a row below lends polars; the test writes them after BackTest() returns


def lent(name, values):
    array = np.array(values)
    LENT.append(array)
    return pl.Series(name, array)  # polars reads the array's memory without a copy


IN_PLACE = [
    # (name, columns, bytes copied): the store reads texts, bools and nulls from the frame's own
    # buffers and copies cells of fixed width (their owner may be a numpy array that stays
    # writable), with the validity bits of a column that has nulls. Every frame has LastPrice and
    # datetime beside: 4 x 8 + 4 x 8 = 64 bytes.
    ('ints of every width', lambda: [pl.Series('i%d' % i, [1, None, -3, 4], dtype=t)
                                     for i, t in enumerate((pl.Int8, pl.Int16, pl.Int32, pl.Int64))]
     + [pl.Series('u%d' % i, [1, 2, None, 250], dtype=t) for i, t in enumerate((pl.UInt8, pl.UInt16, pl.UInt32))],
     4 * (1 + 2 + 4 + 8) + 4 + 4 * (1 + 2 + 4) + 3 + 64),
    ('floats of both widths', lambda: [pl.Series('f', [1.5, None, float('nan'), -0.25], dtype=pl.Float32),
                                       pl.Series('g', [0.1, 2.0, None, float('inf')])],
     4 * 4 + 1 + 4 * 8 + 1 + 64),
    # Texts up to 12 bytes sit in their views, longer ones in the data buffers.
    ('texts short, long, empty, null', lambda: [pl.Series('s', ['rb2705', 'a text longer than twelve', '', None])],
     64),
    ('bools, dates, stamps, nulls', lambda: [pl.Series('b', [True, None, False, True]),
                                             pl.Series('d', [dt.date(2026, 12, 14), None, dt.date(1969, 12, 31), dt.date(2027, 1, 1)]),
                                             pl.Series('datetime', STAMPS), pl.Series('n', [None] * 4)],
     4 * 4 + 1 + 64),
    ('numbers lent by numpy arrays', lambda: [lent('np_g', [0.5, 1.5, 2.5, 3.5]), lent('np_l', [1, 2, 3, 4])],
     4 * 8 + 4 * 8 + 64),
]
CONVERTED = [
    # (name, series): no Arrow layout the store reads; converted once, as any frame column.
    ('a categorical', pl.Series('c', ['x', 'y', None, 'x'], dtype=pl.Categorical)),
    ('date-times in nanoseconds', pl.Series('ns', STAMPS, dtype=pl.Datetime('ns'))),
    ('lists', pl.Series('l', [[1, 2], [], None, [3]])),
]


def frame_of(columns):
    # The columns under test beside those every back-test frame needs.
    frame = pl.DataFrame(columns)
    needed = [pl.Series('InstrumentID', ['rb2705'] * 4), pl.Series('TradingDay', ['20261214'] * 4),
              pl.Series('LastPrice', [3500.0] * 4), pl.Series('datetime', STAMPS)]
    return frame.hstack([s for s in needed if s.name not in frame.columns])


@pytest.mark.parametrize('name, columns, copied', IN_PLACE, ids=[c[0] for c in IN_PLACE])
def test_a_column_of_a_readable_type_is_read_as_polars_gives_its_rows(name, columns, copied):
    LENT.clear()
    frame = frame_of(columns())
    # Given as a replay source, as a sliced frame (its arrays start at an offset) and as a frame
    # of several chunks (made one first).
    later = frame.with_columns(pl.col('datetime') + pl.duration(seconds=10))  # stays in time order
    sliced = pl.concat([frame, later], rechunk=True).slice(3, 4)
    assert sliced.n_chunks() == 1
    chunked = pl.concat([frame.head(1), frame.tail(3)], rechunk=False)
    assert chunked.n_chunks() == 2
    held = []
    for given in (frame, sliced, chunked):
        bt = BackTest(quote_dfs=[given], data_dfs=[given])
        # Compared as texts: values, their kinds and NaN alike.
        rows = repr(given.to_dicts())
        assert repr(list(bt.quote_dfs[0])) == rows
        # Polars' own array made of each field in several chunks is a copy, counted, and read
        # as it is; else only the cells of fixed width are copied.
        copies = given.rechunk().estimated_size() if given is chunked else copied
        assert bt._store.converted_bytes == 2 * copies  # held once as a source, once in data_dfs
        # The frames read back are the frames given (clones over the same buffers).
        frames, = bt.data_dfs
        assert frames is not given and same_frame(frames, given)
        held.append((bt, rows))
    # Nothing the caller does to its arrays after BackTest() returns reaches the replay.
    for array in LENT:
        array[:] = -7
    if LENT:
        assert frame['np_l'].to_list() == [-7] * 4  # the arrays were polars' buffers
    for bt, rows in held:
        assert repr(list(bt.quote_dfs[0])) == rows


@pytest.mark.parametrize('name, series', CONVERTED, ids=[c[0] for c in CONVERTED])
def test_a_column_of_another_type_is_converted_once_and_counted(name, series):
    frame = frame_of([pl.Series('InstrumentID', ['a', 'b', 'c', 'd']), series])
    before = BackTest(quote_dfs=[frame.drop(series.name)])
    bt = BackTest(quote_dfs=[frame], data_dfs=[frame])
    assert before._store.converted_bytes == 64  # LastPrice and datetime, 4 x 8 bytes each, copied
    # One conversion, though the frame is both a replay source and a data frame.
    single = BackTest(quote_dfs=[frame])._store.converted_bytes
    assert single > 64 and bt._store.converted_bytes == 2 * single  # two frames held, one each
    rows = list(bt.quote_dfs[0])
    assert [row['InstrumentID'] for row in rows] == ['a', 'b', 'c', 'd']
    assert [row[series.name] for row in rows] == [row[series.name] for row in frame.to_dicts()]


def test_a_frame_read_in_place_outlives_the_frame_given_and_replays_as_before(sample, tmp_path):
    # The caller's frames may go: the store holds their buffers.
    frames = [f.clone() for f in sample['data_dfs']]
    bt = BackTest(symbol_infos=sample['symbol_infos'], balance=sample['balance'], data_dfs=frames)
    want = BackTest(**sample)
    del frames
    gc.collect()
    # Only the cells of fixed width are copies (with their validity where a column has nulls).
    width = {pl.Int64: 8, pl.Int32: 4, pl.Float64: 8, pl.Date: 4, pl.Datetime('us'): 8}
    assert bt._store.converted_bytes == sum(
        f.height * width[s.dtype] + (s.null_count() and (f.height + 7) // 8)
        for f in sample['data_dfs'] for s in f.get_columns() if s.dtype in width)
    assert all(list(a) == list(b) for a, b in zip(bt.quote_dfs, want.quote_dfs))
    assert [bt._store.first_row(i) for i in sample['symbol_infos']] == \
        [want._store.first_row(i) for i in sample['symbol_infos']]


# ------------------------------------------------------------------ replay sources and axis


def test_union_time_is_the_sorted_distinct_instants_of_all_frames(bt, sample):
    expected = (pl.concat([f.select('datetime') for f in sample['data_dfs']])
                .unique().sort('datetime'))
    assert same_frame(bt.union_time, expected)
    assert bt.union_time.height > sample['data_dfs'][0].height  # the frames' instants differ


def test_each_frame_is_a_source_aligned_on_the_axis_with_blank_rows(bt, sample):
    axis = bt.union_time
    sources = bt.quote_dfs
    assert len(sources) == len(sample['data_dfs'])
    assert all(isinstance(source, collections.abc.Sequence) for source in sources)
    blanks = 0
    for frame, source in zip(sample['data_dfs'], sources):
        # polars' own alignment: the axis joined with the frame, an empty id where none matched.
        aligned = (axis.join(frame, on='datetime', how='left', coalesce=True)
                   .with_columns(pl.col('InstrumentID').fill_null(''))
                   .select(frame.columns))
        rows = aligned.to_dicts()
        assert len(source) == axis.height
        assert list(source) == rows
        # Read by index, from the end, by slice: the same rows.
        assert [source[0], source[-1], source[len(source) // 2]] == [rows[0], rows[-1], rows[len(rows) // 2]]
        assert source[10:14] == rows[10:14] and source[::50] == rows[::50] and source[5:2] == []
        blanks += sum(row['InstrumentID'] == '' for row in source)
    assert blanks == len(sources) * axis.height - sum(f.height for f in sample['data_dfs']) > 0
    with pytest.raises(IndexError):
        sources[0][axis.height]
    with pytest.raises(IndexError):
        sources[0][-axis.height - 1]
    # The replay reads the same rows step by step.
    store = bt._store
    assert store.step_count == axis.height
    for s in (0, 1, axis.height // 2, axis.height - 1):
        assert store.step(s) == [source[s] for source in sources]
    with pytest.raises(IndexError):
        store.step(axis.height)


def test_quote_dfs_is_read_without_making_its_rows(sample):
    # Frames whose stamps all differ: laid out densely, 40 sources on an axis of 40 x 500
    # instants would be 800,000 rows; reading quote_dfs makes none of them, and a row is made
    # when asked for.
    base = dt.datetime(2026, 12, 14, 9)
    frames = [pl.DataFrame({'InstrumentID': ['i%d' % k] * 500, 'TradingDay': ['20261214'] * 500,
                            'LastPrice': [float(r) for r in range(500)],
                            'datetime': [base + dt.timedelta(milliseconds=40 * r + k) for r in range(500)]})
              for k in range(40)]
    bt = BackTest(data_dfs=frames)
    sources = bt.quote_dfs
    assert len(sources) == 40 and all(len(source) == 20000 for source in sources)
    assert sources[3][40 * 7 + 3] == {'InstrumentID': 'i3', 'TradingDay': '20261214', 'LastPrice': 7.0,
                                      'datetime': base + dt.timedelta(milliseconds=283)}
    assert sources[3][40 * 7 + 4] == {'InstrumentID': '', 'TradingDay': None, 'LastPrice': None,
                                      'datetime': base + dt.timedelta(milliseconds=284)}


IN_PLACE_CHANGES = [
    # (name, what a reader does to a read of quote_dfs): each would be lost without a word, so
    # each is refused with a message that says how to change the replay.
    ('a row changed', lambda bt: operator.setitem(bt.quote_dfs[0][0], 'LastPrice', 1.0)),
    ('a row updated', lambda bt: bt.quote_dfs[0][0].update(LastPrice=1.0)),
    ('a field taken from a row', lambda bt: bt.quote_dfs[0][5].pop('LastPrice')),
    ('a row of a slice cleared', lambda bt: bt.quote_dfs[0][0:3][1].clear()),
    ('a row of an iteration changed', lambda bt: operator.setitem(next(iter(bt.quote_dfs[1])), 'x', 1)),
    ('a row replaced in a source', lambda bt: operator.setitem(bt.quote_dfs[0], 0, {})),
    ('a row deleted from a source', lambda bt: operator.delitem(bt.quote_dfs[0], 0)),
    ('a source replaced', lambda bt: operator.setitem(bt.quote_dfs, 0, [])),
    ('a source appended', lambda bt: bt.quote_dfs.append([])),
    ('the sources cleared', lambda bt: bt.quote_dfs.clear()),
]


@pytest.mark.parametrize('name, change', IN_PLACE_CHANGES, ids=[c[0] for c in IN_PLACE_CHANGES])
def test_a_change_in_place_to_a_read_of_quote_dfs_is_refused(bt, name, change):
    first = [source[0] for source in bt.quote_dfs]
    with pytest.raises(TypeError, match=r'read-only views: assign bt\.quote_dfs = \[\.\.\.\]'):
        change(bt)
    assert [source[0] for source in bt.quote_dfs] == first and len(bt.quote_dfs) == len(first)


def test_a_source_is_read_by_step_and_its_rows_copy_to_plain_dicts(bt):
    source = bt.quote_dfs[0]
    with pytest.raises(TypeError, match=r"^a replay source is a sequence of rows, read by step, not by "
                                        r"column: bt\.quote_dfs\[k\]\[step\]\['LastPrice'\]"):
        source['LastPrice']
    with pytest.raises(TypeError, match='by step .* not by float'):
        source[1.0]
    row = source[0]
    assert row == source[-len(source)] and isinstance(row, dict)
    for copy_of in (dict, lambda r: r.copy(), copy.deepcopy, lambda r: pickle.loads(pickle.dumps(r))):
        mine = copy_of(row)
        assert type(mine) is dict and mine == row
        mine['LastPrice'] = -1.0
        assert source[0] == row
    # Assigning is the way to change the replay: a sequence added gives a list to assign, and a
    # source read back is taken as the rows it holds.
    k = len(bt.quote_dfs)
    bt.quote_dfs += [source]
    assert len(bt.quote_dfs) == k + 1 and list(bt.quote_dfs[k]) == list(source)


def test_random_frames_read_as_their_dense_layout_made_here():
    # Frames of random stamps (shared or not, repeated), empty frames:
    # each source reads, step by step, as the frame laid out on the axis by hand: the axis holds an
    # instant as often as the frame that holds it most often, a frame's j-th row of an instant
    # stands at its j-th step, else a row of nulls with the instant and an empty id.
    rng = random.Random(20261213)
    base = dt.datetime(2026, 12, 14, 9)
    for trial in range(60):
        frames = []
        for k in range(rng.randint(1, 6)):
            rows, pool = rng.choice([0, 1, 3, 12, 40]), rng.choice([5, 30, 200])
            # In time order with repeats: the data checks refuse nulls and a fall.
            stamps = sorted(base + dt.timedelta(seconds=rng.randrange(pool)) for _ in range(rows))
            frames.append(pl.DataFrame({'InstrumentID': ['i%d' % k] * rows, 'TradingDay': ['20261214'] * rows,
                                        'LastPrice': [float(n) for n in range(rows)], 'n': list(range(rows)),
                                        'datetime': pl.Series(stamps, dtype=pl.Datetime('us'))},
                                       schema_overrides={'TradingDay': pl.String, 'LastPrice': pl.Float64,
                                                         'InstrumentID': pl.String}))
        bt = BackTest(data_dfs=frames)
        most = collections.Counter()
        for f in frames:
            for t, n in collections.Counter(f['datetime'].to_list()).items():
                most[t] = max(most[t], n)
        axis = sorted(most.elements())
        assert bt.union_time['datetime'].to_list() == axis, trial
        for frame, source in zip(frames, bt.quote_dfs):
            at_instant = collections.defaultdict(list)
            for row in frame.to_dicts():
                at_instant[row['datetime']].append(row)
            blank = {'InstrumentID': '', 'TradingDay': None, 'LastPrice': None, 'n': None}
            rows = [at_instant[t][j] if j < len(at_instant[t]) else dict(blank, datetime=t)
                    for t, j in ((t, s - axis.index(t)) for s, t in enumerate(axis))]
            assert list(source) == rows, trial


def test_given_sources_and_axis_are_kept_as_they_are(sample):
    # A step where the first source has no quote: no InstrumentID, nothing else needed.
    rows = [{'InstrumentID': 'a', 'TradingDay': '20261214', 'datetime': dt.datetime(2026, 12, 14, 9),
             'LastPrice': 1.0},
            {'InstrumentID': None, 'TradingDay': None, 'datetime': None, 'LastPrice': None}]
    axis = pl.DataFrame({'datetime': [dt.datetime(2026, 12, 14, 9, 0, s) for s in range(3)]})
    second = sample['data_dfs'][0].head(2)
    bt = BackTest(quote_dfs=[rows, second], union_time=axis, data_dfs=sample['data_dfs'])
    assert list(bt.quote_dfs[0]) == rows
    assert list(bt.quote_dfs[1]) == second.to_dicts()
    assert same_frame(bt.union_time, axis)
    assert bt._store.step_count == 2
    # Only what was not given is made from the frames.
    made = BackTest(quote_dfs=[], data_dfs=sample['data_dfs'])
    assert made.quote_dfs == [] and made._store.step_count == 0
    assert made.union_time.height == 236


def test_emptying_data_dfs_empties_the_look_up_and_keeps_the_replay(bt, sample):
    ids = list(sample['symbol_infos'])
    sources = bt.quote_dfs
    bt.data_dfs = []
    assert bt.data_dfs == []
    assert all(bt._store.first_row(i) is None for i in ids)
    assert bt.union_time.height == 236
    assert all(list(a) == list(b) for a, b in zip(bt.quote_dfs, sources))
    empty = BackTest()
    assert empty.data_dfs == [] and empty.quote_dfs == [] and empty._store.step_count == 0
    assert empty.union_time.columns == ['datetime'] and empty.union_time.height == 0


# ------------------------------------------------------------------ first rows


def test_first_row_is_the_quote_look_ups_first_row_of_the_frame(bt, sample):
    for iid in sample['symbol_infos']:
        expected = next(f.head(1).to_dicts()[0] for f in sample['data_dfs']
                        if not f.is_empty() and f.head(1).to_dicts()[0]['InstrumentID'] == iid)
        assert bt._store.first_row(iid) == expected
    assert bt._store.first_row('zz9999') is None
    # An empty frame is passed over; one without InstrumentID is refused when assigned.
    first = sample['data_dfs'][0]
    with pytest.raises(ValueError, match=r'data_dfs\[1\] has no column InstrumentID'):
        bt.data_dfs = [first.clear(), first.drop('InstrumentID'), first]
    assert bt._store.first_row('rb2705') == first.row(0, named=True)
    bt.data_dfs = [first.clear(), first]
    assert bt._store.first_row('rb2705') == first.row(0, named=True)


# ------------------------------------------------------------------ equity points


def test_push_draw_data_keeps_points_and_the_closing_call_keeps_none(bt):
    when = dt.datetime(2026, 12, 14, 9, 30)
    bt.push_draw_data(current_datetime=when, current_balance=19994.0, pre_balance=20000.0,
                      current_risk_ratio=0.03)
    bt.push_draw_data(when, 19991.0, 20000.0, 0.0299)
    bt.push_draw_data(None, None, None, None)
    point = {'current_datetime': when, 'current_balance': 19994.0, 'pre_balance': 20000.0,
             'current_risk_ratio': 0.03}
    assert bt.points == [point, dict(point, current_balance=19991.0, current_risk_ratio=0.0299)]
    assert list(bt.points[0]) == list(point)


# ------------------------------------------------------------------ what a gateway's binding sees


class Drawing(BackTest):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.seen = []

    def push_draw_data(self, *args, **kwargs):
        self.seen.append(kwargs)


class Metrics(BackTest):
    def calculate_risk_metrics(self, result):
        return {'sharpe': 1.0}


def test_the_gateway_sees_which_members_python_overrides(sample):
    method_on_instance = BackTest(**sample)
    method_on_instance.finish_backtest = lambda result: None
    cases = [(BackTest(**sample), set()),
             (Drawing(**sample), {'push_draw_data'}),
             (Metrics(**sample), {'calculate_risk_metrics'}),
             (method_on_instance, {'finish_backtest'})]
    for backtest, overridden in cases:
        seen = _fgvalues.backtest_store_probe(backtest, 'au2706')
        assert {m for m in MEMBERS if seen[m]} == overridden, type(backtest).__name__
        assert seen['store'] == _fgvalues.backtest_store_probe(backtest, 'au2706')['store']
        assert seen['steps'] == 236 and seen['instruments'] == 7
        assert seen['first_row'] == sample['data_dfs'][1].row(0, named=True)
    drawing = cases[1][0]
    drawing.push_draw_data(current_balance=1.0)
    assert drawing.seen == [{'current_balance': 1.0}] and drawing.points == []


def test_any_object_with_the_members_gets_a_store_built_once(sample):
    class Members:
        def __init__(self, **members):
            self.__dict__.update(members)

    duck = Members(symbol_infos=sample['symbol_infos'], balance=5, quote_dfs=None,
                   data_dfs=sample['data_dfs'], draw_line=True, push_draw_data=lambda **kw: None)
    seen = _fgvalues.backtest_store_probe(duck, 'rb2705')
    assert (seen['balance'], seen['draw_line'], seen['steps'], seen['instruments']) == (5, True, 236, 7)
    assert seen['first_row'] == sample['data_dfs'][0].row(0, named=True)
    assert all(seen[m] for m in MEMBERS)  # its own members, whatever they are, are Python's
    again = _fgvalues.backtest_store_probe(duck, 'rb2705')
    assert again['store'] == seen['store']
    key = id(duck)
    del duck
    assert key not in stratafold.backtest._built  # nothing kept once the object is gone

    # One that takes no weak reference gets a store built at every call.
    plain = types.SimpleNamespace(symbol_infos={}, balance=1.0, quote_dfs=[])
    seen = _fgvalues.backtest_store_probe(plain, 'rb2705')
    assert (seen['balance'], seen['steps'], seen['first_row']) == (1.0, 0, None)

    with pytest.raises(AttributeError, match='quote_dfs'):
        _fgvalues.backtest_store_probe(types.SimpleNamespace(symbol_infos={}, balance=1.0), 'x')
