"""Back-test data we make: futgate-simfront --record writes a data set without opening a port,
polars reads it into the frames a BackTest takes, the same seed writes the same bytes, and the
shipped sample is what the command makes."""
import collections
import datetime as dt
import filecmp
import io
import json
import os
import shutil
import subprocess
import sys
import threading

import polars as pl
import pytest

from stratafold.backtest import BackTest, load_backtest_data

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(REPO, 'data', 'backtest', 'sample')
ENTRY = 'import sys; from stratafold.simfront import main; main(sys.argv[1:])'


def simfront(*args, strace_to=None):
    """futgate-simfront's entry point in a child interpreter (it replaces itself with the
    bundled program), optionally under strace watching the socket calls."""
    command = [sys.executable, '-c', ENTRY, *args]
    if strace_to:
        command = ['strace', '-f', '-qq', '-e', 'trace=socket,bind,listen,connect', '-o',
                   strace_to, *command]
    return subprocess.run(command, capture_output=True, text=True, timeout=120,
                          input='' if '--stop-on-eof' in args else None)


def record(folder, *extra):
    r = simfront('--record', str(folder), *extra)
    assert r.returncode == 0, r.stderr
    return r


def files_of(folder):
    return sorted(os.path.relpath(os.path.join(d, f), folder)
                  for d, _, names in os.walk(folder) for f in names)


# ------------------------------------------------------------------ the command


@pytest.mark.skipif(shutil.which('strace') is None, reason='strace is needed to watch the sockets')
def test_recording_opens_no_socket_and_the_front_does(tmp_path):
    # The same watch over the front (which listens) shows that it sees sockets at all.
    watched = {}
    for name, args in [('record', ['--record', str(tmp_path / 'data'), '--days', '1',
                                   '--steps', '5', '--instruments', 'rb2705']),
                       ('front', ['--stop-on-eof', '--tick-ms', '0'])]:
        log = tmp_path / (name + '.strace')
        r = simfront(*args, strace_to=str(log))
        assert r.returncode == 0, r.stderr
        calls = [line for line in log.read_text().splitlines()
                 if 'AF_INET' in line or 'listen(' in line or 'bind(' in line]
        watched[name] = (r.stdout, calls)
    out, calls = watched['record']
    assert calls == [] and 'ready' not in out
    assert out == 'recorded 1 instruments, 1 trading days, 5 quotes\n'
    assert watched['front'][1], 'the watch saw no socket of the front'
    assert files_of(tmp_path / 'data') == ['README.md', 'dataset.json', 'instruments.json',
                                          os.path.join('quotes', 'rb2705.csv')]


def test_same_seed_same_bytes_other_seed_other_quotes(tmp_path):
    args = ['--days', '2', '--steps', '30', '--instruments', 'au2706,SP m2705&m2709']
    record(tmp_path / 'a', '--seed', '5', *args)
    record(tmp_path / 'b', '--seed', '5', *args)
    record(tmp_path / 'c', '--seed', '6', *args)
    names = files_of(tmp_path / 'a')
    assert names == files_of(tmp_path / 'b') == files_of(tmp_path / 'c')
    same, differ, _ = filecmp.cmpfiles(tmp_path / 'a', tmp_path / 'b', names, shallow=False)
    assert differ == [] and len(same) == len(names) == 3 + 4  # au2706, the spread and its legs
    _, differ, _ = filecmp.cmpfiles(tmp_path / 'a', tmp_path / 'c', names, shallow=False)
    assert sorted(differ) == sorted(n for n in names if n.endswith('.csv') or n == 'dataset.json')


def test_shipped_sample_is_what_the_command_makes(tmp_path):
    # Regenerate with: futgate-simfront --record data/backtest/sample --days 2 --steps 40 --seed 1
    #   --instruments 'rb2705,au2706,IF2701,m2705-C-2900,SP m2705&m2709'
    with open(os.path.join(SAMPLE, 'dataset.json'), encoding='utf-8') as f:
        made = json.load(f)
    ids = ','.join(q['InstrumentID'] for q in made['quotes'])
    record(tmp_path / 'again', '--days', str(made['days']), '--steps', str(made['steps']),
           '--seed', str(made['seed']), '--instruments', ids)
    names = files_of(SAMPLE)
    assert names == files_of(tmp_path / 'again')
    _, differ, errors = filecmp.cmpfiles(SAMPLE, tmp_path / 'again', names, shallow=False)
    assert differ == [] and errors == [], 'the sample is out of date: %s' % differ
    assert sum(os.path.getsize(os.path.join(SAMPLE, n)) for n in names) < 300_000


@pytest.mark.parametrize('args, code, message', [
    (['--steps', '0'], 2, '--steps'),
    (['--days', 'x'], 2, '--days'),
    (['--instruments', 'xx9999'], 1, 'unknown instrument: xx9999'),
    (['--instruments', 'IF2701', '--steps', str(240 * 120 + 1)], 1, 'steps must be 1 to 28800'),
    (['--trading-day', '20261301'], 1, 'not a date YYYYMMDD: 20261301'),
], ids=['steps', 'days', 'instrument', 'too-many-steps', 'trading-day'])
def test_bad_recording_arguments_are_refused(tmp_path, args, code, message):
    r = simfront('--record', str(tmp_path / 'data'), *args)
    assert r.returncode == code and message in r.stderr, r.stderr
    assert not (tmp_path / 'data' / 'dataset.json').exists()


# ------------------------------------------------------------------ reading it with polars


@pytest.fixture(scope='module')
def sample():
    return load_backtest_data(SAMPLE)


def test_sample_loads_into_the_frames_a_backtest_takes(sample):
    infos, frames = sample['symbol_infos'], sample['data_dfs']
    assert list(infos) == ['rb2705', 'au2706', 'm2705', 'm2709', 'IF2701', 'm2705-C-2900',
                           'SP m2705&m2709']
    assert sample['balance'] == 2000000.0
    assert len(frames) == len(infos)
    for (iid, fields), frame in zip(infos.items(), frames):
        assert frame.height == 80
        # The quote lookup's path: the first row of the frame is the instrument's.
        assert frame.head(1).to_dicts()[0]['InstrumentID'] == iid
        assert frame['datetime'].is_sorted() and frame['datetime'].n_unique() == 80
        assert frame['datetime'].equals(frame['ctp_datetime'].alias('datetime'))
        for key in ('ExchangeID', 'ProductClass', 'OptionsType', 'VolumeMultiple', 'PriceTick',
                    'OpenRatioByMoney', 'OpenRatioByVolume', 'StrikePrice'):
            assert key in fields, (iid, key)
    assert infos['m2705-C-2900']['OptionsType'] == '1'
    assert {'FixedMargin', 'MiniMargin', 'Royalty', 'CloseRatioByVolume'} <= set(infos['m2705-C-2900'])
    assert infos['SP m2705&m2709']['ProductClass'] == '3'
    bt = BackTest(**sample)  # holds copies of them
    assert bt.symbol_infos == infos and list(bt.symbol_infos) == list(infos)
    assert len(bt.data_dfs) == len(frames)
    for held, frame in zip(bt.data_dfs, frames):
        assert held.schema == frame.schema and held.equals(frame)


def test_columns_are_the_live_quote_keys_with_their_types(sample):
    frame = sample['data_dfs'][0]
    from stratafold.mirastruct import Quote
    assert frame.columns == sorted(Quote.fields()) + ['datetime', 'ctp_datetime']
    schema = frame.schema
    assert schema['datetime'] == schema['ctp_datetime'] == pl.Datetime('us')
    for key in ('TradingDay', 'ActionDay', 'UpdateTime', 'InstrumentID', 'ExchangeID'):
        assert schema[key] == pl.String, key
    for key in ('Volume', 'UpdateMillisec', 'BidVolume1'):
        assert schema[key] == pl.Int64, key
    for key in ('LastPrice', 'OpenInterest', 'Turnover', 'UpperLimitPrice'):
        assert schema[key] == pl.Float64, key
    # Read without the loader's schema, polars finds the same date-times itself.
    plain = pl.read_csv(os.path.join(SAMPLE, 'quotes', 'rb2705.csv'), try_parse_dates=True)
    assert plain.schema['ctp_datetime'] == pl.Datetime('us')


def test_each_quote_file_is_what_polars_writes_back(sample):
    # The text of every cell is polars' own: read and written again, the bytes stay.
    with open(os.path.join(SAMPLE, 'dataset.json'), encoding='utf-8') as f:
        files = [q['file'] for q in json.load(f)['quotes']]
    for name, frame in zip(files, sample['data_dfs']):
        out = io.BytesIO()
        frame.write_csv(out)
        with open(os.path.join(SAMPLE, name), 'rb') as f:
            assert out.getvalue() == f.read(), name


def test_night_rows_carry_the_trading_day_and_the_calendar_instant(sample):
    gold = sample['data_dfs'][list(sample['symbol_infos']).index('au2706')]
    monday = gold.filter(pl.col('TradingDay') == '20261214')
    first = monday.row(0, named=True)
    # Monday's night session is Friday evening; after midnight it is Saturday.
    assert (first['ActionDay'], first['UpdateTime'], first['ctp_datetime']) == (
        '20261211', '21:00:00', dt.datetime(2026, 12, 11, 21, 0))
    after_midnight = monday.filter(pl.col('ActionDay') == '20261212')
    assert after_midnight.height > 0
    assert after_midnight['ctp_datetime'].dt.hour().max() < 3
    stamps = monday.select(
        pl.concat_str('ActionDay', pl.lit(' '), 'UpdateTime', pl.lit('.'),
                      pl.col('UpdateMillisec').cast(pl.String).str.zfill(3))
        .str.to_datetime('%Y%m%d %H:%M:%S%.3f', time_unit='us').alias('t'))['t']
    assert stamps.equals(monday['ctp_datetime'].alias('t'))
    index = sample['data_dfs'][list(sample['symbol_infos']).index('IF2701')]
    assert (index['ActionDay'] == index['TradingDay']).all()  # CFFEX: no night session


def test_loader_refuses_a_data_set_naming_a_file_outside_its_folder(tmp_path):
    shutil.copytree(SAMPLE, tmp_path / 'data')
    path = tmp_path / 'data' / 'dataset.json'
    dataset = json.loads(path.read_text(encoding='utf-8'))
    for name in ('../outside.csv', '/etc/passwd', 'quotes/../../x.csv'):
        dataset['quotes'][0]['file'] = name
        path.write_text(json.dumps(dataset), encoding='utf-8')
        with pytest.raises(ValueError, match='outside its folder'):
            load_backtest_data(str(tmp_path / 'data'))


# ------------------------------------------------------------------ links in a data set


def sample_copy(tmp_path):
    """A copy of the sample in tmp_path/data and, beside it, tmp_path/outside holding another
    copy of every file (what a link that leads out of the folder would read)."""
    shutil.copytree(SAMPLE, tmp_path / 'data')
    shutil.copytree(SAMPLE, tmp_path / 'outside')
    return tmp_path / 'data'


def link(at, target):
    """Replaces the file or folder at `at` with a symbolic link to `target`."""
    if at.is_dir() and not at.is_symlink():
        shutil.rmtree(at)
    elif at.exists() or at.is_symlink():
        at.unlink()
    os.symlink(target, at)


# (the link, where it leads: an absolute path under tmp_path or a text relative to the link)
OUTSIDE_LINKS = [
    ('quotes/rb2705.csv', '{tmp}/outside/quotes/rb2705.csv'),
    ('quotes', '../outside/quotes'),
    ('instruments.json', '{tmp}/outside/instruments.json'),
    ('dataset.json', '../outside/dataset.json'),
]


@pytest.mark.parametrize('name, target', OUTSIDE_LINKS, ids=[n for n, _ in OUTSIDE_LINKS])
def test_a_link_that_leads_out_of_the_folder_is_refused_naming_it(tmp_path, name, target):
    # Each target is a copy of the sample's own file: followed, it would load without a word.
    data = sample_copy(tmp_path)
    link(data / name, target.format(tmp=tmp_path))
    with pytest.raises(ValueError) as refused:
        load_backtest_data(str(data))
    message = str(refused.value)
    assert repr(name) in message and 'outside its folder' in message, message


def test_a_link_inside_the_folder_that_leads_on_out_is_refused_naming_the_first(tmp_path):
    # instruments.json -> kept/instruments.json (inside) -> ../../outside/instruments.json
    data = sample_copy(tmp_path)
    (data / 'kept').mkdir()
    os.symlink('../../outside/instruments.json', data / 'kept' / 'instruments.json')
    link(data / 'instruments.json', 'kept/instruments.json')
    with pytest.raises(ValueError, match="'instruments.json'.*outside its folder"):
        load_backtest_data(str(data))


def test_a_refusal_quotes_nothing_of_a_file_that_is_not_the_data_sets(tmp_path):
    # A quotes file linked to a text file elsewhere (as /etc/passwd would be): the refusal names
    # the link and shows none of the text.
    data = sample_copy(tmp_path)
    secret = tmp_path / 'private.txt'
    secret.write_text('root:x:0:0:first line of a private file\nsecond line\n', encoding='utf-8')
    link(data / 'quotes' / 'au2706.csv', str(secret))
    with pytest.raises(ValueError) as refused:
        load_backtest_data(str(data))
    message = str(refused.value)
    assert "'quotes/au2706.csv'" in message, message
    assert 'root:x' not in message and 'private file' not in message and 'second' not in message


# Links whose target lies inside the folder: the data set reads only its own files, so they load
# as the sample does (a shared quotes file, a folder of quotes under another name).
INSIDE_LINKS = [
    ('quotes/rb2705.csv', 'store/rb2705.csv'),
    ('quotes', 'store'),
    ('instruments.json', 'store/instruments.json'),
    ('dataset.json', 'store/dataset.json'),
]


@pytest.mark.parametrize('name, moved_to', INSIDE_LINKS, ids=[n for n, _ in INSIDE_LINKS])
def test_a_link_that_stays_inside_the_folder_loads_as_the_file(tmp_path, sample, name, moved_to):
    data = sample_copy(tmp_path)
    (data / moved_to).parent.mkdir(exist_ok=True)
    os.rename(data / name, data / moved_to)
    # Relative to the link's own folder, as a data set moved elsewhere keeps it.
    depth = name.count('/')
    os.symlink('../' * depth + moved_to, data / name)
    loaded = load_backtest_data(str(data))
    assert loaded['symbol_infos'] == sample['symbol_infos'] and loaded['balance'] == 2000000.0
    assert len(loaded['data_dfs']) == 7
    for held, frame in zip(loaded['data_dfs'], sample['data_dfs']):
        assert held.equals(frame)


# Exchanges the folder argv[1] with a link to argv[2] and back, for as long as it runs: each
# exchange is one step (renameat2 RENAME_EXCHANGE), so the name always stands for one of the two.
SWAP = """
import ctypes, os, sys
quotes, outside = sys.argv[1], sys.argv[2]
link = quotes + '.link'
os.symlink(outside, link)
libc = ctypes.CDLL(None, use_errno=True)
while True:
    if libc.renameat2(-100, link.encode(), -100, quotes.encode(), 2) != 0:
        raise OSError(ctypes.get_errno(), 'renameat2')
"""


def test_a_quotes_folder_swapped_for_a_link_while_loading_is_never_read(tmp_path, sample):
    # Another thread turns the data set's quotes folder into a link to a folder outside, and back,
    # over and over, while the data set is loaded 400 times: a load reads the data set's own
    # quotes, or is refused (the link), or misses the folder (mid-swap); never the quotes outside,
    # which are the sample's with every LastPrice 1,000 higher. (A folder changed under a load
    # may fail it with any OSError: missing, or no longer a folder.)
    data = sample_copy(tmp_path)
    with open(data / 'dataset.json', encoding='utf-8') as f:
        files = [q['file'] for q in json.load(f)['quotes']]
    for name, frame in zip(files, sample['data_dfs']):
        frame.with_columns(pl.col('LastPrice') + 1000).write_csv(tmp_path / 'outside' / name)
    # The swapping runs in a process of its own: truly beside the loads, as another user would.
    swapper = subprocess.Popen([sys.executable, '-c', SWAP, str(data / 'quotes'), str(tmp_path / 'outside' / 'quotes')])
    outcomes = collections.Counter()
    try:
        for _ in range(400):
            try:
                loaded = load_backtest_data(str(data))
            except ValueError as e:
                assert "'quotes" in str(e) and 'outside its folder' in str(e), e
                outcomes['refused'] += 1
            except OSError:
                outcomes['missing'] += 1
            else:
                inside = all(held.equals(frame) for held, frame in zip(loaded['data_dfs'], sample['data_dfs']))
                outcomes['inside' if inside else 'outside'] += 1
    finally:
        swapper.kill()
        swapper.wait(30)
    assert outcomes['outside'] == 0, outcomes
    assert sum(outcomes.values()) == 400, outcomes


def test_a_fifo_in_place_of_a_quotes_file_is_refused_without_waiting(tmp_path):
    # Nobody ever writes into the FIFO: opened for reading as a file, it would wait for good.
    data = sample_copy(tmp_path)
    fifo = data / 'quotes' / 'au2706.csv'
    fifo.unlink()
    os.mkfifo(fifo)
    outcome = []

    def load():
        try:
            load_backtest_data(str(data))
            outcome.append('loaded')
        except Exception as e:  # noqa: BLE001 - whatever it raises is the outcome
            outcome.append(e)

    loader = threading.Thread(target=load, daemon=True)
    loader.start()
    try:
        loader.join(60)
        assert not loader.is_alive(), 'the loader waits on the FIFO'
    finally:
        if loader.is_alive():  # a writer that comes and goes lets the blocked reader on
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
    assert len(outcome) == 1 and isinstance(outcome[0], ValueError), outcome
    assert str(outcome[0]) == "the data set's 'quotes/au2706.csv' is not a regular file"


@pytest.mark.parametrize('kind, shown', [('Object', "'Object'"), ('float64', "'float64'"),
                                         (7, '7'), (None, 'None')],
                         ids=['unknown', 'wrong-case', 'number', 'null'])
def test_an_unknown_column_kind_is_refused_naming_the_column_and_the_kinds(tmp_path, kind, shown):
    data = sample_copy(tmp_path)
    dataset = json.loads((data / 'dataset.json').read_text(encoding='utf-8'))
    dataset['columns']['OpenInterest'] = kind
    (data / 'dataset.json').write_text(json.dumps(dataset), encoding='utf-8')
    with pytest.raises(ValueError) as refused:
        load_backtest_data(str(data))
    assert str(refused.value) == ("dataset.json: the column 'OpenInterest' has the kind %s; the known "
                                  'kinds are String, Int64, Float64, Datetime' % shown)
