"""Back-test data and reporting object handed to the back-test gateways."""
import collections.abc
import json
import math
import os
import stat
import weakref

from stratafold.libs._backtest import BackTestStore as _Store
from stratafold.libs._backtest import console_line, remove_stale_temporaries, temporary_path

__all__ = ['BackTest', 'QuoteRow', 'QuoteSource', 'QuoteSources', 'load_backtest_data']


def _plain(mapping):
    """A Mapping of instruments as a dict of dicts (the store takes dicts; it refuses what is no
    mapping)."""
    if not isinstance(mapping, collections.abc.Mapping):
        return mapping
    return {key: dict(fields) if isinstance(fields, collections.abc.Mapping) and
            not isinstance(fields, dict) else fields for key, fields in mapping.items()}


def _frame(source):
    """A replay source as a polars frame: a frame as it is, any other sequence of row maps (a
    QuoteSource among them) as the frame polars builds from all of its rows."""
    import polars as pl
    if isinstance(source, pl.DataFrame):
        return source
    return pl.DataFrame(list(source), infer_schema_length=None)


# What a change to a read of quote_dfs meets: the reads are views made for the reader, so a change
# to them would be lost without a word.
_READ_ONLY = ('the replay sources read from BackTest.quote_dfs and their rows are read-only views: '
              'assign bt.quote_dfs = [...] (polars frames or sequences of row dicts) to change the replay; '
              'dict(row) gives a row of your own')


def _refuse(self, *args, **kwargs):
    raise TypeError(_READ_ONLY)


class QuoteRow(dict):
    """A row read from a replay source: a dict that refuses changes (a change would reach nothing
    held). Copies of it (dict(row), row.copy(), copy.deepcopy, pickling) are plain dicts."""

    __slots__ = ()
    __setitem__ = __delitem__ = __ior__ = _refuse
    clear = pop = popitem = setdefault = update = _refuse

    def __reduce__(self):
        return dict, (dict(self),)


class QuoteSources(list):
    """The replay sources of a `BackTest` as read from `quote_dfs`: a list of QuoteSource that
    refuses changes with a message saying to assign `quote_dfs`. `bt.quote_dfs += [frame]`
    assigns the longer list (`+=` makes a new list here). Copies of it are plain lists."""

    __slots__ = ()
    __setitem__ = __delitem__ = __imul__ = _refuse
    append = clear = extend = insert = pop = remove = reverse = sort = _refuse

    def __iadd__(self, other):
        return list(self) + list(other)

    def __reduce__(self):
        return list, (list(self),)


def _rows(rows):
    return [QuoteRow(r) for r in rows]


class QuoteSource(collections.abc.Sequence):
    """One replay source of a `BackTest`: a sequence of rows (read-only dicts), one per step of the
    replay, read by step (`source[s]['LastPrice']`). Its rows are made when they are read, from the
    rows the source holds (an aligned source's blank rows included); the view keeps the sources held
    when it was taken."""

    __slots__ = ('_rows', '_k')
    _CHUNK = 1024  # rows made at a time while iterating
    __setitem__ = __delitem__ = _refuse

    def __init__(self, rows, k):
        self._rows = rows
        self._k = k

    def __len__(self):
        return self._rows.steps(self._k)

    def __getitem__(self, index):
        n = len(self)
        if isinstance(index, slice):
            start, stop, stride = index.indices(n)
            if stride == 1:
                return _rows(self._rows.rows(self._k, start, max(start, stop)))
            return [QuoteRow(self._rows.row(self._k, s)) for s in range(start, stop, stride)]
        if isinstance(index, str):
            raise TypeError('a replay source is a sequence of rows, read by step, not by column: '
                            'bt.quote_dfs[k][step][%r] reads a field of one row (bt.data_dfs holds '
                            'the frames by column)' % index)
        try:
            s = index.__index__()
        except AttributeError:
            raise TypeError('a replay source is read by step (an integer) or by a slice of steps, '
                            'not by %s' % type(index).__name__) from None
        if s < 0:
            s += n
        if not 0 <= s < n:
            raise IndexError('replay step out of range')
        return QuoteRow(self._rows.row(self._k, s))

    def __iter__(self):
        n = len(self)
        for start in range(0, n, self._CHUNK):
            yield from _rows(self._rows.rows(self._k, start, min(n, start + self._CHUNK)))

    def __repr__(self):
        return '<QuoteSource %d of %d rows>' % (self._k, len(self))


def _axis(union_time):
    import polars as pl
    return union_time.to_frame() if isinstance(union_time, pl.Series) else union_time


def _span(frames):
    """The first and the last `datetime` of the frames (None, None when none has one)."""
    import polars as pl
    times = [f['datetime'] for f in frames
             if isinstance(f, pl.DataFrame) and 'datetime' in f.columns and f['datetime'].null_count() < f.height]
    if not times:
        return None, None
    return min(t.min() for t in times), max(t.max() for t in times)


def _folder(result_file):
    return '' if result_file is None else os.fsdecode(result_file)


class BackTest:
    """Recorded data of one back-test and its reporting.

    Holds the instrument table (`symbol_infos`), the starting capital (`balance`), the replay
    sources (`quote_dfs`), the per-instrument frames (`data_dfs`), the common time axis
    (`union_time`), the period (`start_datetime`, `end_datetime`), the folder of the result
    file (`result_file`), the chart switch (`draw_line`) and the equity points kept so far
    (`points`).

    Each assignment is checked against the format of the recorded data sets (their README.md):
    `balance` a finite number not below 0, instrument figures finite numbers not below 0
    (`VolumeMultiple` above 0), every frame with rows with an InstrumentID text, a TradingDay
    text (or its eight-digit integer), a `datetime` without nulls in ascending order and a number
    column LastPrice (the other named columns, when there, in their kinds; the price limits with
    PreSettlementPrice or none of them). A refusal (ValueError or TypeError) names the frame or
    instrument and the field, and leaves the member as it was. The quote columns the engine reads
    and a frame lacks are derived from what it holds, as the README says (ctp_datetime from
    datetime, a blank UpdateTime from datetime, an integer TradingDay as its text, no limits and
    NaN prices where none are given), in every quote the replay and the look-ups give (the rows
    read back from `quote_dfs` stay as given). A `data_dfs` frame without rows is passed over;
    `quote_dfs` may differ in length: the replay ends with the shortest (a source without rows
    beside one with rows is refused).

    The members live in a C++ store that the back-test gateways read on their own threads: a
    frame assigned is held as its columns, its Arrow buffers of texts, bools and nulls read in
    place, those of integers, floats, dates and naive microsecond date-times copied once (polars
    may hold them only on loan, from a numpy array its owner can still write) and any other
    column converted once (`_store.converted_bytes` counts the copies and conversions), so that
    nothing done to what was given changes the replay once the assignment returns. Every read
    gives a copy: frames as clones of the frames given, replay sources as read-only views whose
    rows are made when read (a change to them is refused); assign to change.

    Without `start_datetime` or `end_datetime` the period starts or ends with the first or the
    last `datetime` of the `data_dfs` frames given (None when they have none).

    Without `quote_dfs` there is one replay source per `data_dfs` frame, in order, and without
    `union_time` the time axis is the sorted `datetime` values of all `data_dfs` frames, each
    instant as often as the frame that holds it most often holds it (a frame of one column
    `datetime`): step s of a source is its frame's row at the s-th step of the axis (its j-th row
    of an instant at that instant's j-th step, so every row is replayed, rows of one instant in
    the frame's order), or, where the frame has none, a row whose columns are null but `datetime`
    (the instant) and `InstrumentID` (""). Both are made at construction; assigning `data_dfs` later
    (the replay empties it when it ends) leaves them as they are. A source keeps only its own
    frame's rows and the step of each: its blank rows are made when read, so memory follows the
    frames, not the axis times the number of frames.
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
        if start_datetime is None or end_datetime is None:
            # Without a period given, the period is the one the data_dfs frames span.
            first, last = _span(data_dfs or [])
            start_datetime = first if start_datetime is None else start_datetime
            end_datetime = last if end_datetime is None else end_datetime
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
    @property
    def quote_dfs(self):
        """The replay sources: a QuoteSources of QuoteSource, each a sequence of rows (dicts) on
        the replay's steps. Reading it makes no row; a row is made when it is read. Both are
        read-only views: assign quote_dfs to change the replay."""
        rows = self._store.quote_dfs
        return QuoteSources(QuoteSource(rows, k) for k in range(len(rows)))

    @quote_dfs.setter
    def quote_dfs(self, value):
        self._store.quote_dfs = [_frame(s) for s in value]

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
        """Keeps one point of the equity chart. The call with four None values that ends a
        replay keeps nothing; while `draw_line` is set it writes the chart of the points kept
        (see `finish_backtest`)."""
        point = {'current_datetime': current_datetime, 'current_balance': current_balance,
                 'pre_balance': pre_balance, 'current_risk_ratio': current_risk_ratio}
        if any(value is not None for value in point.values()):
            self._store.add_point(point)
        elif self.draw_line:
            points = [p for p in self.points if p['current_balance'] is not None]
            if points:
                self._chart([p['current_datetime'] for p in points],
                            [p['current_balance'] for p in points], points[0]['pre_balance'])

    def calculate_risk_metrics(self, result):
        """Risk metrics of a result table (the 18-column frame of a back-test report), in the
        conventions of the common risk-statistics libraries:

        - 最大回撤, 最大回撤率: the largest fall of equity from a running peak, as an amount and as
          a share of that peak (both >= 0; 0.0 on a run that never falls). The equity runs from
          the first row's PreBalance through every row's Balance, so a fall inside a day counts.
        - 夏普比率: the mean of the daily simple returns of equity over their sample standard
          deviation, times sqrt(252) (risk-free rate 0); NaN when the deviation is 0 or there
          are fewer than two returns. A return over an equity of 0 is NaN, and so is each figure
          made from it.
        - 年化波动率: the sample standard deviation of the daily returns times sqrt(252); NaN with
          fewer than two returns.

        Daily equity: the first row's PreBalance, then the last Balance of each trading day
        (TradingDay, or the date of ctp_datetime in rows without one), rows in table order."""
        import polars as pl
        if result.height == 0:
            return {}
        opening = float(result['PreBalance'][0])
        equity = result['Balance'].cast(pl.Float64).to_list()
        amount, share = _max_drawdown(opening, equity)
        days = _day_keys(result)
        closing = (pl.DataFrame({'day': days, 'equity': equity})
                   .group_by('day', maintain_order=True).agg(pl.col('equity').last()))
        daily = [opening] + closing['equity'].to_list()
        # A return over no equity (a run started with balance 0) is undefined: NaN, not an error
        # that would lose the report.
        returns = [b / a - 1.0 if a else math.nan for a, b in zip(daily, daily[1:])]
        mean, deviation = _mean_and_deviation(returns)
        year = math.sqrt(252.0)
        sharpe = mean / deviation * year if deviation else math.nan
        return {'最大回撤': amount, '最大回撤率': share, '夏普比率': sharpe,
                '年化波动率': deviation * year}

    def finish_backtest(self, result):
        """End of the replay without a live chart: writes the equity and drawdown chart of the
        result table (Balance over ctp_datetime) as backtest_chart.png beside
        backtest_result.csv and prints its path."""
        if result.height == 0:
            return
        self._chart(result['ctp_datetime'].to_list(), result['Balance'].to_list(),
                    result['PreBalance'][0])

    def _chart(self, times, equity, opening):
        """Writes the chart of `equity` over `times` (the drawdown measured from the running
        peak, `opening` its first value) into result_file and prints its path (as the library
        prints its console lines: never waiting for a standard output nobody reads); returns it."""
        path = write_chart(self.result_file, times, equity, opening)
        console_line('回测图表:' + path)
        return path


CHART_NAME = 'backtest_chart.png'
CHART_SIZE = (1200, 800)  # pixels: width, height


def write_chart(folder, times, equity, opening=None):
    """Writes an equity and drawdown chart (PNG of CHART_SIZE pixels) as CHART_NAME in `folder`
    (made when missing) and returns its path. Drawn on matplotlib's Agg canvas, with no global
    plotting state, so any thread may call it. The file is replaced whole (temporary file, then
    rename; the temporary is named as every temporary file of ours, so one that a killed writer
    left is swept by the next write, and created afresh: a link planted at its name is never
    followed)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    equity = [math.nan if value is None else float(value) for value in equity]
    peak = math.nan if opening is None else float(opening)
    drawdown = []
    for value in equity:
        peak = value if math.isnan(peak) or value > peak else peak
        drawdown.append(value - peak)
    x = times if all(t is not None for t in times) else list(range(len(equity)))

    dpi = 100
    figure = Figure(figsize=(CHART_SIZE[0] / dpi, CHART_SIZE[1] / dpi), dpi=dpi)
    FigureCanvasAgg(figure)
    top, bottom = figure.subplots(2, 1, sharex=True, height_ratios=[2, 1])
    top.plot(x, equity, color='tab:blue', linewidth=1.2)
    top.set_ylabel('Equity')
    top.set_title('Back-test equity and drawdown')
    top.grid(True, alpha=0.3)
    bottom.fill_between(x, drawdown, 0.0, color='tab:red', alpha=0.4, step='post')
    bottom.set_ylabel('Drawdown')
    bottom.grid(True, alpha=0.3)
    figure.autofmt_xdate()

    if folder:
        os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, CHART_NAME)
    remove_stale_temporaries(path)
    # The temporary's name is one anyone can work out: it is created afresh, never opened through
    # a link planted there (the chart would go into the link's target); a name taken meanwhile
    # gives way to the next one.
    for attempt in range(8):
        temporary = temporary_path(path)
        try:
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, 'O_CLOEXEC', 0),
                         0o666)
            break
        except FileExistsError:
            if attempt == 7:
                raise
    try:
        with os.fdopen(fd, 'wb') as f:
            figure.savefig(f, format='png', dpi=dpi)
        os.replace(temporary, path)
    finally:
        if os.path.lexists(temporary):
            os.remove(temporary)
    return path


def _max_drawdown(opening, equity):
    """(amount, share of the peak) of the largest fall from a running peak of the series that
    starts at `opening` and runs through `equity` (NaN and None values skipped)."""
    peak, amount, share = opening, 0.0, 0.0
    for value in equity:
        if value is None or math.isnan(value):
            continue
        if value > peak:
            peak = value
            continue
        fall = peak - value
        if fall > amount:
            amount, share = fall, (fall / peak if peak else math.nan)
    return amount, share


def _day_keys(result):
    """The trading day of each row: its TradingDay when that is a non-empty text, else the last
    such day of an earlier row, else the date of its ctp_datetime."""
    import polars as pl
    when = result['ctp_datetime']
    dates = (when.dt.date() if when.dtype.is_temporal() else when).cast(pl.String)
    frame = pl.DataFrame({'day': result['TradingDay'].cast(pl.String), 'date': dates})
    day = pl.col('day')
    return (frame.select(pl.when(day.str.len_chars() > 0).then(day).otherwise(None)
                         .forward_fill().fill_null(pl.col('date')).alias('day'))['day'].to_list())


def _mean_and_deviation(returns):
    """Mean and sample standard deviation (NaN below two values)."""
    if not returns:
        return math.nan, math.nan
    mean = math.fsum(returns) / len(returns)
    if len(returns) < 2:
        return mean, math.nan
    return mean, math.sqrt(math.fsum((r - mean) ** 2 for r in returns) / (len(returns) - 1))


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


_LINKS_AT_MOST = 40  # links met on one name's way, as the system's own path walk allows
_NO_FOLLOW = getattr(os, 'O_NOFOLLOW', 0)
_CLOEXEC = getattr(os, 'O_CLOEXEC', 0)


def _open_inside(folder, name, mode='r'):
    """Opens the file of the data set named `name` (its folder is `folder`), which must be a
    regular file inside the folder: a name that is absolute or climbs out with '..' is refused
    (ValueError), whoever wrote the data set, and so is a symbolic link on its way (the file, or a
    folder above it) whose target lies outside the folder (the refusal names the first link of
    the name and reads nothing of the target), and anything but a regular file (a FIFO, a device:
    a read could wait for ever).

    The way is walked one part at a time, each opened relative to the folder opened before it and
    never through a link (O_NOFOLLOW; O_DIRECTORY above the file), so what is checked is what is
    opened: a folder swapped for a link meanwhile fails the open instead of being followed. A link
    found on the way is read and its target walked the same way from where it stands; one that
    stays inside the folder is followed so. The file is opened without waiting (O_NONBLOCK: a
    FIFO would block the open itself) and taken only once fstat shows a regular file."""
    parts = name.replace('\\', '/').split('/')
    if os.path.isabs(name) or '..' in parts or '' in parts:
        raise ValueError('the data set names a file outside its folder: %r' % (name,))
    root = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | _CLOEXEC)
    # The folders open on the way, the folder first; the parts left.
    way, left = [root], list(parts)
    taken = 0  # parts of `name` itself walked; a link met among them is named in a refusal
    first_link, links, through = None, 0, None  # the first link met, links met, the last one's target
    try:
        while left:
            part = left.pop(0)
            if part in ('', '.'):
                continue
            if part == '..':
                if len(way) == 1:  # only a link's target climbs: `name` holds no '..'
                    raise ValueError('the data set\'s %r is a symbolic link to %s, outside its folder'
                                     % (first_link, through))
                os.close(way.pop())
                continue
            if first_link is None:
                taken += 1
            last = not left
            flags = os.O_RDONLY | _NO_FOLLOW | _CLOEXEC | (os.O_NONBLOCK if last else os.O_DIRECTORY)
            try:
                fd = os.open(part, flags, dir_fd=way[-1])
            except OSError as e:
                try:
                    target = os.readlink(part, dir_fd=way[-1])
                except OSError:
                    raise e from None
                links += 1
                through = target
                if first_link is None:
                    first_link = '/'.join(parts[:taken])
                if links > _LINKS_AT_MOST:
                    raise ValueError('the data set\'s %r leads through more than %d symbolic links'
                                     % (first_link, _LINKS_AT_MOST)) from None
                if os.path.isabs(target):
                    base = os.path.realpath(folder)
                    if os.path.commonpath([base, target]) != base:
                        raise ValueError('the data set\'s %r is a symbolic link to %s, outside its folder'
                                         % (first_link, target)) from None
                    # Walked again from the folder, part by part like any other name.
                    while len(way) > 1:
                        os.close(way.pop())
                    target = os.path.relpath(target, base)
                left[:0] = target.split('/')
                continue
            if not last:
                way.append(fd)
                continue
            try:
                if not _is_regular(fd):
                    raise ValueError('the data set\'s %r is not a regular file' % (name,))
                os.set_blocking(fd, True)
                return os.fdopen(fd, mode, encoding=None if 'b' in mode else 'utf-8')
            except BaseException:
                os.close(fd)
                raise
        raise ValueError('the data set\'s %r is not a regular file' % (name,))
    finally:
        for fd in way:
            os.close(fd)


def _is_regular(fd):
    return stat.S_ISREG(os.fstat(fd).st_mode)


def _schema(columns, kinds):
    """The polars types of the quote columns `dataset.json` names; a kind that is none of
    `kinds` is refused (ValueError) naming the column."""
    schema = {}
    for name, kind in columns.items():
        if not isinstance(kind, str) or kind not in kinds:
            raise ValueError('dataset.json: the column %r has the kind %r; the known kinds are %s'
                             % (name, kind, ', '.join(kinds)))
        schema[name] = kinds[kind]
    return schema


def load_backtest_data(folder):
    """Reads a data set written by ``futgate-simfront --record FOLDER`` (its README.md tells the
    format) into the members a `BackTest` takes: a dict with `symbol_infos` (instrument id to its
    fields, in the table's order), `data_dfs` (one polars frame per instrument, rows in time
    order, `datetime` and `ctp_datetime` as Datetime("us")) and `balance`, so that
    ``BackTest(**load_backtest_data(folder))`` holds it. Nothing outside the folder is read:
    a file named outside it, or reached through a symbolic link whose target lies outside it,
    is refused (ValueError)."""
    import polars as pl

    kinds = {'String': pl.String, 'Int64': pl.Int64, 'Float64': pl.Float64,
             'Datetime': pl.Datetime('us')}
    with _open_inside(folder, 'dataset.json') as f:
        dataset = json.load(f)
    with _open_inside(folder, dataset['instruments']) as f:
        symbol_infos = json.load(f)
    schema = _schema(dataset['columns'], kinds)
    data_dfs = []
    for entry in dataset['quotes']:
        with _open_inside(folder, entry['file'], 'rb') as f:
            data_dfs.append(pl.read_csv(f, schema=schema))
    return {'symbol_infos': symbol_infos, 'data_dfs': data_dfs, 'balance': dataset['balance']}
