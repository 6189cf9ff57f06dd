"""Back-test data and reporting object handed to the back-test gateways."""
import collections.abc
import json
import os
import weakref

from stratafold.libs._backtest import BackTestStore as _Store

__all__ = ['BackTest', 'load_backtest_data']


def _plain(mapping):
    """A Mapping of instruments as a dict of dicts (the store takes dicts; it refuses what is no
    mapping)."""
    if not isinstance(mapping, collections.abc.Mapping):
        return mapping
    return {key: dict(fields) if isinstance(fields, collections.abc.Mapping) and
            not isinstance(fields, dict) else fields for key, fields in mapping.items()}


def _frame(source):
    """A replay source as a polars frame: a frame as it is, any other sequence of row maps as
    the frame polars builds from all of its rows."""
    import polars as pl
    if isinstance(source, pl.DataFrame):
        return source
    return pl.DataFrame(list(source), infer_schema_length=None)


def _axis(union_time):
    import polars as pl
    return union_time.to_frame() if isinstance(union_time, pl.Series) else union_time


def _folder(result_file):
    return '' if result_file is None else os.fsdecode(result_file)


class BackTest:
    """Recorded data of one back-test and its reporting.

    Holds the instrument table (`symbol_infos`), the starting capital (`balance`), the replay
    sources (`quote_dfs`), the per-instrument frames (`data_dfs`), the common time axis
    (`union_time`), the period (`start_datetime`, `end_datetime`), the folder of the result
    file (`result_file`), the chart switch (`draw_line`) and the equity points kept so far
    (`points`).

    The members live in a C++ store that the back-test gateways read on their own threads: a
    frame is converted once, when it is assigned, and every read gives a copy (frames as new
    polars frames), so changing what a read gave changes nothing here; assign to change.

    Without `quote_dfs` there is one replay source per `data_dfs` frame, in order, and without
    `union_time` the time axis is the sorted distinct `datetime` values of all `data_dfs` frames
    (a frame of one column `datetime`): step s of a source is its frame's row at the s-th instant
    of the axis, or, where the frame has none, a row whose columns are null but `datetime` (the
    instant) and `InstrumentID` (""). Both are made at construction; assigning `data_dfs` later
    (the replay empties it when it ends) leaves them as they are.
    """

    def __new__(cls, *args, **kwargs):
        self = super().__new__(cls)
        object.__setattr__(self, '_store', _Store())  # before any __init__ assigns a member
        return self

    def __init__(self, symbol_infos=None, balance=0.0, quote_dfs=None, data_dfs=None,
                 union_time=None, start_datetime=None, end_datetime=None, result_file='',
                 draw_line=False):
        self.symbol_infos = {} if symbol_infos is None else symbol_infos
        self.balance = balance
        self.data_dfs = [] if data_dfs is None else data_dfs
        if quote_dfs is not None:
            self.quote_dfs = quote_dfs
        if union_time is not None:
            self.union_time = union_time
        self._store.derive_replay(quote_dfs is None, union_time is None)
        self.start_datetime = start_datetime
        self.end_datetime = end_datetime
        self.result_file = result_file
        self.draw_line = draw_line

    symbol_infos = property(lambda self: self._store.symbol_infos,
                            lambda self, value: setattr(self._store, 'symbol_infos', _plain(value)),
                            doc='Instrument id -> its fields (CTP instrument-field names).')
    balance = property(lambda self: self._store.balance,
                       lambda self, value: setattr(self._store, 'balance', value),
                       doc='The starting capital.')
    quote_dfs = property(lambda self: self._store.quote_dfs,
                         lambda self, value: setattr(self._store, 'quote_dfs',
                                                     [_frame(s) for s in value]),
                         doc='The replay sources, one polars frame of a row per step each.')
    data_dfs = property(lambda self: self._store.data_dfs,
                        lambda self, value: setattr(self._store, 'data_dfs', list(value)),
                        doc='The per-instrument polars frames.')
    union_time = property(lambda self: self._store.union_time,
                          lambda self, value: setattr(self._store, 'union_time', _axis(value)),
                          doc='The common time axis, a polars frame (one row per replay step).')
    start_datetime = property(lambda self: self._store.start_datetime,
                              lambda self, value: setattr(self._store, 'start_datetime', value),
                              doc='First instant of the evaluated period.')
    end_datetime = property(lambda self: self._store.end_datetime,
                            lambda self, value: setattr(self._store, 'end_datetime', value),
                            doc='End of the evaluated period.')
    result_file = property(lambda self: self._store.result_file,
                           lambda self, value: setattr(self._store, 'result_file', _folder(value)),
                           doc='The folder that receives the result file (a path text).')
    draw_line = property(lambda self: self._store.draw_line,
                         lambda self, value: setattr(self._store, 'draw_line', value),
                         doc='True while a live equity chart is drawn.')
    points = property(lambda self: self._store.points,
                      doc='The equity points kept so far, as dicts, in order.')

    def push_draw_data(self, current_datetime=None, current_balance=None, pre_balance=None,
                       current_risk_ratio=None):
        """Keeps one point of the equity chart (no chart is drawn by this object). The call with
        four None values that ends a replay keeps nothing."""
        point = {'current_datetime': current_datetime, 'current_balance': current_balance,
                 'pre_balance': pre_balance, 'current_risk_ratio': current_risk_ratio}
        if any(value is not None for value in point.values()):
            self._store.add_point(point)

    def calculate_risk_metrics(self, result):
        """Risk metrics of a result table; none are computed by this object."""
        return {}

    def finish_backtest(self, result):
        """End of the replay."""


# Stores built for objects that are no BackTest: id -> (weak reference, store).
_built = {}


def _store_of(backtest):
    """The store the back-test gateways read for `backtest`: a BackTest's own; for any other
    object one built from its members (symbol_infos, balance and quote_dfs must be there; a None
    quote_dfs or union_time is made from data_dfs as BackTest does), the same one for as long
    as the object lives."""
    if isinstance(backtest, BackTest):
        return backtest._store
    key = id(backtest)
    held = _built.get(key)
    if held is not None and held[0]() is backtest:
        return held[1]
    view = BackTest(symbol_infos=backtest.symbol_infos, balance=backtest.balance,
                    quote_dfs=backtest.quote_dfs,
                    data_dfs=getattr(backtest, 'data_dfs', None),
                    union_time=getattr(backtest, 'union_time', None),
                    start_datetime=getattr(backtest, 'start_datetime', None),
                    end_datetime=getattr(backtest, 'end_datetime', None),
                    result_file=getattr(backtest, 'result_file', ''),
                    draw_line=getattr(backtest, 'draw_line', False))
    try:
        ref = weakref.ref(backtest, lambda _, key=key: _built.pop(key, None))
    except TypeError:  # takes no weak reference: nothing to keep the store by
        return view._store
    _built[key] = (ref, view._store)
    return view._store


def _overrides(backtest, member):
    """Whether `member` of `backtest` is other than BackTest's own method (then it is called in
    Python)."""
    method = getattr(backtest, member, None)
    return getattr(method, '__func__', None) is not getattr(BackTest, member)


def _inside(folder, name):
    """The path of a file the data set names, which must lie inside its folder: a name that is
    absolute or climbs out with '..' is refused (ValueError), whoever wrote the data set."""
    parts = name.replace('\\', '/').split('/')
    if os.path.isabs(name) or '..' in parts or '' in parts:
        raise ValueError('the data set names a file outside its folder: %r' % (name,))
    return os.path.join(folder, *parts)


def load_backtest_data(folder):
    """Reads a data set written by ``futgate-simfront --record FOLDER`` (its README.md tells the
    format) into the members a `BackTest` takes: a dict with `symbol_infos` (instrument id to its
    fields, in the table's order), `data_dfs` (one polars frame per instrument, rows in time
    order, `datetime` and `ctp_datetime` as Datetime("us")) and `balance`, so that
    ``BackTest(**load_backtest_data(folder))`` holds it."""
    import polars as pl

    kinds = {'String': pl.String, 'Int64': pl.Int64, 'Float64': pl.Float64,
             'Datetime': pl.Datetime('us')}
    with open(os.path.join(folder, 'dataset.json'), encoding='utf-8') as f:
        dataset = json.load(f)
    with open(_inside(folder, dataset['instruments']), encoding='utf-8') as f:
        symbol_infos = json.load(f)
    schema = {name: kinds[kind] for name, kind in dataset['columns'].items()}
    data_dfs = [pl.read_csv(_inside(folder, entry['file']), schema=schema)
                for entry in dataset['quotes']]
    return {'symbol_infos': symbol_infos, 'data_dfs': data_dfs, 'balance': dataset['balance']}
