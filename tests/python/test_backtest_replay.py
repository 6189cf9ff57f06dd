"""The lock-step replay of TraderBackTestApi end to end over the shipped sample (real threads, real
polars, real files): a strategy thread on Notify opens and closes through Reqqueue while the quotes
come in step order; an owner that stops taking quote notices holds the replay; one day row per
trading day; the end notice once; the progress figures in the captured console output."""
import glob
import json
import math
import multiprocessing
import os
import queue
import subprocess
import sys
import textwrap
import threading
import time

import polars as pl
import pytest

import futgate
from stratafold import mirachannel
from stratafold.backtest import BackTest, load_backtest_data
from stratafold.mirastruct import Account

from helpers import LOST_STDOUTS, check_closed_in_time, eventually, finish_child, read_log, run_python_without_stdout

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(REPO, 'data', 'backtest', 'sample')
END = {'backtestfinished': 'backtestfinished', 'return': True}
# The result file of the end-to-end strategy run over the sample, the end row last. Its figures do
# not depend on thread timing: on thread channels the next row waits for the strategy's reaction;
# on process channels (which cannot tell that their owner waits) the strategy trades rb2705, and
# every rb2705 row of a step is followed by an m2705 row of the same step, so the quote engine's
# row that may run beside a fill values a position other than the one filled.
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'data', 'backtest_result_sample.csv')


@pytest.fixture(scope='module')
def sample():
    return load_backtest_data(SAMPLE)


def backtest(sample, tmp_path, data_dfs=None):
    frames = sample['data_dfs'] if data_dfs is None else data_dfs
    times = pl.concat([f.select('datetime') for f in frames])['datetime']
    return BackTest(symbol_infos=sample['symbol_infos'], balance=sample['balance'], data_dfs=frames,
                    start_datetime=times.min(), end_datetime=times.max(), result_file=str(tmp_path))


def chans():
    return {name: mirachannel.ThreadChan() for name in ('ans_queue', 'rtn_queue', 'quote_queue')}


def order(quote, direction, offset):
    return {'reqfuncname': 'insert_order', 'InstrumentID': quote['InstrumentID'], 'ExchangeID': quote['ExchangeID'],
            'LimitPrice': quote['AskPrice1'] if direction == 'Buy' else quote['BidPrice1'], 'Volume': 1,
            'Direction': direction, 'Offset': offset, 'HedgeFlag': '1', '_signal_quote': quote}


def run_trader(bt, notify, req, tmp_path, quote_queue):
    return futgate.TraderBackTestApi('', '', '', bt, Reqqueue=req, Notify=notify, quote_queue=quote_queue,
                                     flowfile=str(tmp_path))


def strategy(notify, req, out):
    """The strategy of the end-to-end runs, on Notify's channels of any kind: takes the ready
    signal and the three notices the construction sent before it, then every quote notice up to
    the end notice, opening rb2705 on its 3rd quote and closing it on its 20th (same day) through
    `req`; puts what it saw on `out` and stops the dispatcher. A module-level function, so that a
    spawned process can run it."""
    seen = {'quotes': [], 'answers': []}
    ans, rtn, quote = notify['ans_queue'], notify['rtn_queue'], notify['quote_queue']
    seen['ready'] = ans.get(timeout=20)
    # instruments, pos and account went out before the ready signal: they are there already.
    seen['start'] = [rtn.get_nowait() for _ in range(3)]
    rb = 0
    while True:
        n = quote.get(timeout=20)
        if 'backtestfinished' in n:
            seen['end'] = n
            break
        q = n['quote']
        seen['quotes'].append((q['InstrumentID'], q['datetime']))
        if q['InstrumentID'] == 'rb2705':
            rb += 1
            if rb in (3, 20):
                req.put(dict(order(q, 'Buy' if rb == 3 else 'Sell', 'Open' if rb == 3 else 'CloseToday'),
                             ReqID=rb))
                seen['answers'].append(ans.get(timeout=20))
    # The account notices: the construction's and the fill's plain dicts, the quote engine's
    # mirastruct.Account records.
    kinds = set()
    while not rtn.empty():
        n = rtn.get(timeout=5)
        if 'account' in n:
            kinds.add(type(n['account']).__name__)
    seen['account_kinds'] = sorted(kinds)
    req.put('exception')
    out.put(seen)


def check_run(seen, trader, bt, sample, tmp_path, capfd):
    """What an end-to-end run over the sample shows, whoever ran the strategy: notices in order,
    every quote once in replay order, both orders filled, one day row per trading day, the end
    notice once, the result file with its 18 columns, the summary printed once and the data
    object's finishing step called once (the console output read from capfd)."""
    assert seen['ready'] is True
    assert [list(n)[0] for n in seen['start']] == ['instruments', 'pos', 'account']
    assert seen['end'] == END
    assert seen['account_kinds'] == ['Account', 'dict']
    # Each instrument's quotes by time stamp, every row once (a leg's row also pushes the cached
    # combination quote it refreshed).
    for ins in {i for i, _ in seen['quotes']}:
        stamps = [t for i, t in seen['quotes'] if i == ins]
        assert stamps == sorted(stamps), ins
        frame = next(f for f in sample['data_dfs'] if f['InstrumentID'][0] == ins)
        assert set(stamps) == set(frame['datetime'].to_list()), ins
    assert [list(a)[0] for a in seen['answers']] == [3, 20]
    assert all(isinstance(a[k], dict) for a, k in zip(seen['answers'], (3, 20))), seen['answers']
    assert trader.get_position('rb2705')['pos_long'] == 0
    # The report comes once the strategy took the end notice; one day row per trading day, then
    # the end row (the last day's, at the last row replayed: IF2701 at 14:54).
    assert eventually(lambda: not trader.testquote.is_alive())
    rows = trader._result_data
    days = [r['TradingDay'] for r in rows if r['ctp_datetime'] is not None and r['Direction'] == '']
    assert days == ['20261214', '20261215', '20261215']
    assert (rows[-1]['InstrumentID'], str(rows[-1]['ctp_datetime'])) == ('IF2701', '2026-12-15 14:54:00')
    assert rows[-1]['Balance'] == trader.get_account()['Balance']
    assert [r['CombOffsetFlag'] for r in rows if r['Direction']] == ['Open', 'CloseToday']
    assert trader.TradingDay == '20261215'
    # The result file is the golden one, byte for byte, and what polars writes of the result rows
    # (the golden file's premise first: an m2705 row at every rb2705 time stamp).
    stamps = {f['InstrumentID'][0]: set(f['datetime'].to_list()) for f in sample['data_dfs']}
    assert stamps['rb2705'] <= stamps['m2705']
    written = (tmp_path / 'backtest_result.csv').read_bytes()
    with open(GOLDEN, 'rb') as f:
        assert written == f.read()
    kept = [r for r in rows if r['ctp_datetime'] is not None and r['ctp_datetime'] >= bt.start_datetime]
    expected = (pl.DataFrame(kept, infer_schema_length=None).select(RESULT_COLUMNS)
                .sort('ctp_datetime', maintain_order=True))
    assert written == expected.write_csv().encode()
    result = pl.read_csv(written)
    assert result.columns == RESULT_COLUMNS and result.height == len(days) + 2
    assert trader._Notify['quote_queue'].empty()  # the end notice came once
    assert bt.data_dfs == []
    out = capfd.readouterr().out
    assert out.count('回测结果:\n') == 1 and out.count('回测行情发送完毕') == 1
    assert len(bt.finished) == 1


def counting_backtest(sample, tmp_path):
    frames = sample['data_dfs']
    times = pl.concat([f.select('datetime') for f in frames])['datetime']
    bt = CountingBackTest(symbol_infos=sample['symbol_infos'], balance=sample['balance'], data_dfs=frames,
                          start_datetime=times.min(), end_datetime=times.max(), result_file=str(tmp_path))
    bt.finished = []
    return bt


def test_a_strategy_opens_and_closes_on_the_replayed_quotes(sample, tmp_path, capfd):
    bt = counting_backtest(sample, tmp_path)
    notify, req, quotes_in, out = chans(), mirachannel.ThreadChan(), mirachannel.ThreadChan(), queue.Queue()
    thread = threading.Thread(target=strategy, args=(notify, req, out))
    thread.start()
    trader = run_trader(bt, notify, req, tmp_path, quotes_in)
    try:
        thread.join(60)
        assert not thread.is_alive()
        check_run(out.get(timeout=5), trader, bt, sample, tmp_path, capfd)
    finally:
        trader.close()


def test_a_strategy_in_a_spawned_process_on_process_channels(sample, tmp_path, capfd):
    bt = counting_backtest(sample, tmp_path)
    notify = {name: mirachannel.ProcessChan() for name in ('ans_queue', 'rtn_queue', 'quote_queue')}
    req, out = mirachannel.ProcessChan(), mirachannel.ProcessChan()
    child = multiprocessing.get_context('spawn').Process(target=strategy, args=(notify, req, out))
    child.start()
    trader = run_trader(bt, notify, req, tmp_path, mirachannel.ThreadChan())
    try:
        seen = out.get(timeout=120)
        child.join(60)
        assert child.exitcode == 0
        check_run(seen, trader, bt, sample, tmp_path, capfd)
    finally:
        trader.close()
        if child.is_alive():
            child.kill()


def test_an_owner_that_stops_taking_quote_notices_holds_the_replay(sample, tmp_path):
    bt = backtest(sample, tmp_path)
    notify, req, quotes_in = chans(), mirachannel.ThreadChan(), mirachannel.ThreadChan()
    trader = run_trader(bt, notify, req, tmp_path, quotes_in)
    try:
        quote = notify['quote_queue']
        for _ in range(5):
            assert 'quote' in quote.get(timeout=20)
        # The rows are made inside the owner's asks: once its get returned nothing else is fed, so
        # no row waits for the engine; a look that finds the channel empty is an ask (it feeds
        # exactly the next row, whose notice then waits), a look at a waiting notice asks nothing.
        # (A row of a combination's leg pushes the combination's quote too: two notices.)
        assert quotes_in.qsize() == 0
        waiting = quote.qsize()
        assert waiting in (1, 2)
        assert quote.qsize() == waiting
        assert quotes_in.qsize() == 0
        assert trader.testquote.is_alive()
        # Taking again lets the replay run to its end; the end notice comes once, last.
        taken = []
        while not taken or taken[-1] != END:
            taken.append(quote.get(timeout=20))
        assert taken.count(END) == 1
        assert eventually(lambda: not trader.testquote.is_alive())
        assert quote.empty()
    finally:
        trader.close()


@pytest.mark.parametrize('kind', ['ThreadChan', 'queue.Queue'])
def test_close_from_another_thread_ends_the_strategys_waiting_get_with_the_end_notice(sample, tmp_path, kind):
    """The strategy takes 20 quote notices and stops taking: the replay holds. close() from
    another thread stops it in the rows, without the strategy's help; the strategy's next gets
    give what was already waiting (a row's one or two notices) and then the end notice. Had
    close() let the replay run on, it would wait for the strategy to take the other 540 rows."""
    bt = backtest(sample, tmp_path)
    notify = chans()
    if kind == 'queue.Queue':
        notify['quote_queue'] = queue.Queue()
    trader = run_trader(bt, notify, mirachannel.ThreadChan(), tmp_path, mirachannel.ThreadChan())
    taken, paused, go, ended = [], threading.Event(), threading.Event(), threading.Event()

    def take():
        # get() without a time-out: only a notice ends it.
        while (n := notify['quote_queue'].get()) != END:
            taken.append(n)
            if len(taken) == 20:
                paused.set()
                go.wait(30)
        ended.set()
    strategy_thread = threading.Thread(target=take, daemon=True)
    strategy_thread.start()
    closer = threading.Thread(target=trader.close, daemon=True)
    try:
        assert paused.wait(20)
        start = time.monotonic()
        closer.start()
        closer.join(5)
        stopped_alone = not closer.is_alive()
        go.set()
        assert ended.wait(5)
        assert stopped_alone, 'close() waited for the strategy to take the rows'
        assert time.monotonic() - start < 5
        # Stopped in the rows (560 of them, their notices as many): at most the notices of the
        # row in hand after the 20 taken.
        assert 20 <= len(taken) <= 22, len(taken)
    finally:
        go.set()
        closer.join(30)
        trader.close()


def test_a_backtest_without_a_push_channel_writes_its_report(sample, tmp_path):
    # Notify without 'rtn_queue' (and so without 'quote_queue', which would get nothing and is
    # refused alone): nothing is pushed to the owner, who reads nothing; the replay waits for no
    # owner and the report is written.
    frames = [f.head(20) for f in sample['data_dfs'][:1]]
    bt = backtest(sample, tmp_path, data_dfs=frames)
    notify = {'ans_queue': mirachannel.ThreadChan()}
    trader = run_trader(bt, notify, mirachannel.ThreadChan(), tmp_path, mirachannel.ThreadChan())
    try:
        assert eventually(lambda: not trader.testquote.is_alive(), 10)
        assert os.path.exists(os.path.join(str(tmp_path), 'backtest_result.csv'))
        assert notify['ans_queue'].get(timeout=5) is True and notify['ans_queue'].qsize() == 0
    finally:
        trader.close()


def test_backtest_quote_called_while_the_replay_runs_or_after_it_ran_is_refused(sample, tmp_path, capfd):
    bt = backtest(sample, tmp_path)
    notify, req, quotes_in = chans(), mirachannel.ThreadChan(), mirachannel.ThreadChan()
    trader = run_trader(bt, notify, req, tmp_path, quotes_in)
    try:
        quote = notify['quote_queue']
        taken = [quote.get(timeout=20) for _ in range(3)]  # the replay thread runs, held by the owner
        rows_before = len(trader._result_data)
        errors = []

        def second():
            try:
                trader.backtest_quote()
            except RuntimeError as e:
                errors.append(str(e))
        callers = [threading.Thread(target=second) for _ in range(2)]
        for c in callers:
            c.start()
        for c in callers:
            c.join(20)
        assert errors == ['backtest_quote: the replay is running (it runs once per trader)'] * 2
        # Nothing was fed besides the replay thread's rows: they still come one by one, in order.
        assert quotes_in.qsize() <= 1 and len(trader._result_data) == rows_before
        while taken[-1] != END:
            taken.append(quote.get(timeout=20))
        assert taken.count(END) == 1
        stamps = [n['quote']['datetime'] for n in taken[:-1] if n['quote']['InstrumentID'] == 'rb2705']
        frame = next(f for f in sample['data_dfs'] if f['InstrumentID'][0] == 'rb2705')
        assert stamps == frame['datetime'].to_list()
        assert eventually(lambda: not trader.testquote.is_alive())
        path = tmp_path / 'backtest_result.csv'
        written = path.read_bytes()
        rows = trader._result_data
        with pytest.raises(RuntimeError, match='the replay has run'):
            trader.backtest_quote()
        assert quote.empty() and quotes_in.empty()
        assert trader._result_data == rows and path.read_bytes() == written
    finally:
        trader.close()
    out = capfd.readouterr().out
    assert out.count('回测行情发送完毕') == 1 and out.count('回测结果:') == 1


def test_backtest_quote_needs_a_quote_channel(sample, tmp_path):
    trader = run_trader(backtest(sample, tmp_path), chans(), mirachannel.ThreadChan(), tmp_path, None)
    try:
        assert not hasattr(trader, 'testquote')
        with pytest.raises(RuntimeError, match='without a quote channel'):
            trader.backtest_quote()
        assert trader._result_data[1:] == []
    finally:
        trader.close()


# 29 of 100 steps shows 29.0, not the 28.999999999999996 that 0.29 * 100 makes in doubles.
@pytest.mark.parametrize('steps,at,figure', [(10, 7, '70.0'), (3, 1, '33.33'), (100, 29, '29.0')])
def test_progress_figures_in_the_console_output(sample, tmp_path, capfd, steps, at, figure):
    # The sample's frames cut at the instant that makes `steps` steps of their common time axis.
    axis = pl.concat([f.select('datetime') for f in sample['data_dfs']]).unique().sort('datetime')['datetime']
    last = axis[steps - 1]
    frames = [f.filter(pl.col('datetime') <= last) for f in sample['data_dfs']]
    bt = backtest(sample, tmp_path, data_dfs=[f for f in frames if f.height])
    notify, req, quotes_in = chans(), mirachannel.ThreadChan(), mirachannel.ThreadChan()
    trader = run_trader(bt, notify, req, tmp_path, quotes_in)
    try:
        taken = []
        while not taken or taken[-1] != END:
            taken.append(notify['quote_queue'].get(timeout=20))
        assert eventually(lambda: not trader.testquote.is_alive())
    finally:
        trader.close()
    out = capfd.readouterr().out
    assert '\r回测行情发送进度:%s%%\r' % figure in out
    assert out.count('回测行情发送进度:') == steps
    sources = len([f for f in frames if f.height])
    assert '\r回测行情发送进度:100.0%%\r回测行情发送完毕,数据总量:%d,用时:' % (steps * sources) in out


RESULT_COLUMNS = ['ctp_datetime', 'TradingDay', 'InstrumentID', 'Direction', 'CombOffsetFlag', 'LimitPrice',
                  'VolumeTraded', 'win', 'profit', 'PreBalance', 'Balance', 'Available', 'PositionProfit',
                  'float_profit', 'CloseProfit', 'CurrMargin', 'Commission', 'risk_ratio']
SUMMARY_KEYS = ['期初权益', '期末权益', '利润总额', '手续费总额', '平均年化收益率', '胜率', '盈亏比',
                '风险度均值', '开仓次数', '平仓次数']
RISK_KEYS = ['最大回撤', '最大回撤率', '夏普比率', '年化波动率']


class CountingBackTest(BackTest):
    """The data object whose finishing step notes each call (and still draws its chart)."""

    def finish_backtest(self, result):
        self.finished.append(result)
        super().finish_backtest(result)


def test_the_report_of_a_run_that_opens_and_closes(sample, tmp_path, capfd):
    results = tmp_path / 'results'  # made by the report
    frames = sample['data_dfs']
    times = pl.concat([f.select('datetime') for f in frames])['datetime']
    bt = CountingBackTest(symbol_infos=sample['symbol_infos'], balance=sample['balance'], data_dfs=frames,
                          start_datetime=times.min(), end_datetime=times.max(), result_file=str(results))
    bt.finished = []
    notify, req, quotes_in = chans(), mirachannel.ThreadChan(), mirachannel.ThreadChan()
    answers = []

    def strategy():
        ans, quote = notify['ans_queue'], notify['quote_queue']
        assert ans.get(timeout=20) is True
        count = {}
        while True:
            n = quote.get(timeout=20)
            if 'backtestfinished' in n:
                break
            q = n['quote']
            ins = q['InstrumentID']
            count[ins] = count.get(ins, 0) + 1
            # rb (SHFE) and m (DCE) each opened on an early quote of the first day and closed on a
            # later one of the same day; m again, held across the night into the second day.
            step = {('rb2705', 3): ('Buy', 'Open'), ('rb2705', 20): ('Sell', 'CloseToday'),
                    ('m2705', 5): ('Sell', 'Open'), ('m2705', 30): ('Buy', 'Close'),
                    ('m2705', 35): ('Buy', 'Open'), ('m2705', 60): ('Sell', 'Close')}.get((ins, count[ins]))
            if step:
                number = len(answers) + 1
                req.put(dict(order(q, *step), ReqID=number))
                answers.append(ans.get(timeout=20)[number])
        req.put('exception')

    thread = threading.Thread(target=strategy)
    thread.start()
    trader = run_trader(bt, notify, req, tmp_path, quotes_in)
    try:
        thread.join(60)
        assert not thread.is_alive()
        assert eventually(lambda: not trader.testquote.is_alive())
        rows = trader._result_data
    finally:
        trader.close()
    assert all(isinstance(a, dict) for a in answers), answers

    # The file: the 18 columns of the rows at or after the start, in time order, as polars writes them.
    kept = [r for r in rows if r['ctp_datetime'] is not None and r['ctp_datetime'] >= bt.start_datetime]
    expected = (pl.DataFrame(kept, infer_schema_length=None).select(RESULT_COLUMNS)
                .sort('ctp_datetime', maintain_order=True))
    path = results / 'backtest_result.csv'
    got = pl.read_csv(path, schema=expected.schema)
    assert got.columns == RESULT_COLUMNS
    assert got.equals(expected)
    assert path.read_bytes() == expected.write_csv().encode()
    fills = got.filter(pl.col('Direction') != '').select('InstrumentID', 'CombOffsetFlag').rows()
    assert fills == [('rb2705', 'Open'), ('m2705', 'Open'), ('rb2705', 'CloseToday'), ('m2705', 'Close'),
                     ('m2705', 'Open'), ('m2705', 'Close')]

    # The summary printed: the ten figures, then the data object's risk metrics.
    out = capfd.readouterr().out
    text = out.split('回测结果:\n', 1)[1].split('\n', 1)[0]
    summary = eval(text, {'__builtins__': {}, 'nan': math.nan, 'inf': math.inf})
    assert list(summary) == SUMMARY_KEYS + RISK_KEYS
    assert summary['期初权益'] == expected['PreBalance'][0] == sample['balance']
    assert summary['期末权益'] == rows[-1]['Balance']
    assert (summary['开仓次数'], summary['平仓次数']) == (3, 3)
    # The largest fall of equity from a running peak, the opening equity first (the rule's own
    # table is in test_backtest_report); the fees alone make one.
    peak, fall = float(sample['balance']), 0.0
    for balance in expected['Balance']:
        peak = max(peak, balance)
        fall = max(fall, peak - balance)
    assert fall > 0 and summary['最大回撤'] == pytest.approx(fall, abs=1e-9)

    # Without a live chart the finishing step runs once, on the result table, and draws the chart.
    assert len(bt.finished) == 1
    assert bt.finished[0].equals(expected)
    assert os.path.exists(results / 'backtest_chart.png')


@pytest.mark.parametrize('kind', [mirachannel.ThreadChan, queue.Queue, mirachannel.ProcessChan])
def test_the_quote_engines_account_notices_are_account_records(sample, tmp_path, kind):
    """The account a quote revalues, and the answer of get_account, reach the owner as a
    mirastruct.Account, on every kind of channel; the construction's and a fill's account notices
    are plain dicts."""
    bt = backtest(sample, tmp_path)
    notify = {name: kind() for name in ('ans_queue', 'rtn_queue', 'quote_queue')}
    req = mirachannel.ThreadChan()
    trader = run_trader(bt, notify, req, tmp_path, mirachannel.ThreadChan())
    try:
        assert notify['ans_queue'].get(timeout=20) is True
        ordered = False
        while True:
            n = notify['quote_queue'].get(timeout=20)
            if 'backtestfinished' in n:
                break
            if not ordered and n['quote']['InstrumentID'] == 'rb2705':
                req.put(dict(order(n['quote'], 'Buy', 'Open'), ReqID=1))
                assert isinstance(notify['ans_queue'].get(timeout=20)[1], dict)
                req.put({'reqfuncname': 'get_account', 'ReqID': 2})
                assert type(notify['ans_queue'].get(timeout=20)[2]) is Account
                ordered = True
        notices = []
        while not notify['rtn_queue'].empty():
            notices.append(notify['rtn_queue'].get(timeout=5))
    finally:
        trader.close()
    kinds = [list(n)[0] for n in notices]
    accounts = [(i, type(n['account'])) for i, n in enumerate(notices) if 'account' in n]
    # The construction's account (after instruments and pos), the fill's (before its order).
    plain = {2} | {i - 1 for i, k in enumerate(kinds) if k == 'order'}
    assert kinds[:3] == ['instruments', 'pos', 'account'] and len(plain) == 2
    assert [i for i, t in accounts if t is dict] == sorted(plain)
    engine = [t for i, t in accounts if i not in plain]
    assert engine and set(engine) == {Account}
    last = notices[accounts[-1][0]]['account']
    assert last == trader.get_account() and list(last) == list(trader.get_account())


@pytest.mark.parametrize('kind', ['mirachannel', 'queue'])
def test_close_ends_a_put_onto_a_full_bounded_owner_channel(sample, tmp_path, kind):
    # The end marker is forwarded without waiting for the owner: an owner that took every quote
    # notice but the last, on a channel of room 1, leaves the replay's thread inside that put.
    frames = [f.head(12) for f in sample['data_dfs']]
    counted = chans()
    trader = run_trader(backtest(sample, tmp_path, frames), counted, mirachannel.ThreadChan(), tmp_path,
                        mirachannel.ThreadChan())
    try:
        notices = 0
        while counted['quote_queue'].get(timeout=20) != END:
            notices += 1
    finally:
        trader.close()
    assert notices > 2

    (tmp_path / 'bounded').mkdir()
    notify = chans()
    notify['quote_queue'] = mirachannel.ThreadChan(maxsize=1) if kind == 'mirachannel' else queue.Queue(maxsize=1)
    trader = run_trader(backtest(sample, tmp_path / 'bounded', frames), notify, mirachannel.ThreadChan(), tmp_path,
                        mirachannel.ThreadChan())
    for _ in range(notices - 1):
        assert 'quote' in notify['quote_queue'].get(timeout=20)
    assert eventually(lambda: notify['quote_queue'].qsize() == 1)  # the last row's notice is in
    closer = threading.Thread(target=trader.close, daemon=True)
    closer.start()
    closer.join(10)
    assert not closer.is_alive(), 'close() still waits for the put onto the full channel'
    assert 'quote' in notify['quote_queue'].get_nowait()  # the last row's notice; the marker was dropped
    assert notify['quote_queue'].empty()


# ------------------------------------------------------------------ legal but unusual data


def run_to_the_end(bt, tmp_path):
    """Builds a trader over `bt`, takes every quote notice up to the end notice and waits for the
    replay's report; the trader's daily log text ('' when nothing was logged)."""
    notify, req, quotes_in = chans(), mirachannel.ThreadChan(), mirachannel.ThreadChan()
    trader = run_trader(bt, notify, req, tmp_path, quotes_in)
    try:
        while notify['quote_queue'].get(timeout=20) != END:
            pass
        assert eventually(lambda: not trader.testquote.is_alive())
        return read_log(trader) if os.listdir(trader._logfile) else ''
    finally:
        trader.close()


def test_a_run_with_balance_0_gives_its_report_with_nan_metrics(sample, tmp_path, capfd):
    frames = [f.head(20) for f in sample['data_dfs']]
    bt = backtest(dict(sample, balance=0), tmp_path, data_dfs=frames)
    log = run_to_the_end(bt, tmp_path)
    assert '出错' not in log, log
    result = pl.read_csv(tmp_path / 'backtest_result.csv')
    assert result.columns == RESULT_COLUMNS and result.height > 0
    assert set(result['Balance'].to_list()) == {0.0}
    out = capfd.readouterr().out
    summary = out[out.index('回测结果:\n'):]
    # Every return is over an equity of 0: the metrics made from returns are NaN, the drawdown 0.
    for entry in ("'期初权益': 0,", "'平均年化收益率': nan", "'最大回撤': 0.0", "'夏普比率': nan", "'年化波动率': nan"):
        assert entry in summary, summary


def test_a_text_ctp_datetime_gives_the_same_report(sample, tmp_path, capfd):
    # The end-to-end strategy run of check_run over frames whose ctp_datetime is polars' text of it.
    frames = [f.with_columns(pl.col('ctp_datetime').cast(pl.String)) for f in sample['data_dfs']]
    assert frames[0]['ctp_datetime'][0] == '2026-12-11 21:00:00.000000'
    bt = counting_backtest(dict(sample, data_dfs=frames), tmp_path)
    notify, req, quotes_in, out = chans(), mirachannel.ThreadChan(), mirachannel.ThreadChan(), queue.Queue()
    thread = threading.Thread(target=strategy, args=(notify, req, out))
    thread.start()
    trader = run_trader(bt, notify, req, tmp_path, quotes_in)
    try:
        thread.join(60)
        seen = out.get(timeout=5)
        assert eventually(lambda: not trader.testquote.is_alive())
        assert [list(a)[0] for a in seen['answers']] == [3, 20]
        with open(GOLDEN, 'rb') as f:
            assert (tmp_path / 'backtest_result.csv').read_bytes() == f.read()
        assert len(bt.finished) == 1
    finally:
        trader.close()
    assert capfd.readouterr().out.count('回测结果:\n') == 1


def test_an_empty_data_set_says_so(sample, tmp_path, capfd):
    bt = BackTest(symbol_infos=sample['symbol_infos'], balance=sample['balance'], data_dfs=[],
                  result_file=str(tmp_path))
    log = run_to_the_end(bt, tmp_path)
    assert '回测数据为空:没有可回放的行情(数据对象的data_dfs/quote_dfs无数据行),回测没有结果' in log
    assert '回测没有成交也没有行情结果行(数据集为空?),不生成结果报告' in log
    assert '出错' not in log and 'start_datetime' not in log, log
    assert not (tmp_path / 'backtest_result.csv').exists()
    assert '回测结果' not in capfd.readouterr().out


def test_rows_the_engine_cannot_take_make_one_line_per_frame_and_reason(sample, tmp_path):
    # Rows 10 to 509 of rb2705 without a LastPrice (a null in its Float64 column), over 600 rows.
    rb = sample['data_dfs'][0]
    rows = pl.concat([rb] * 8).with_columns(
        pl.datetime(2026, 12, 14) + pl.duration(seconds=pl.int_range(pl.len())))
    rows = rows.with_columns(pl.when(pl.int_range(pl.len()).is_between(10, 509)).then(None)
                             .otherwise(pl.col('LastPrice')).alias('LastPrice')).head(600)
    bt = backtest(sample, tmp_path, data_dfs=[rows])
    log = run_to_the_end(bt, tmp_path)
    lines = [line for line in log.splitlines() if '回测数据丢弃' in line]
    assert lines == [lines[0]] and lines[0].endswith(
        ' -回测数据丢弃:quote_dfs[0](rb2705)有500行因LastPrice缺失或不是数值未回放,例如第11步(2026-12-14 '
        '00:00:10)、第12步(2026-12-14 00:00:11)、第13步(2026-12-14 00:00:12)等'), lines
    assert '丢弃无效行情' not in log
    assert len(log.encode()) < 20000  # not the rows themselves


# ------------------------------------------------------------------ leaving on the end notice

# A script that takes quotes until the end notice and leaves, as a user writes one. `mode`:
#   close      close(), then leave;
#   leave      leave (the interpreter's exit closes the trader);
#   wait_file  wait for backtest_result.csv, then leave;
#   sleep      finish_backtest sleeps 600 s; close(), then leave;
#   draw       push_draw_data, the only member overridden, sleeps 600 s in the call that closes the
#              chart (the report's first step, so no file follows); close(), then leave;
#   pipe       calculate_risk_metrics prints to a full pipe nobody reads; close(), then os._exit
#              (Python's own exit would wait for that print's lock on standard output);
#   shutdown   finish_backtest sleeps past the report wait and returns while the interpreter
#              shuts down (a module global's __del__ holds the shutdown for 4 s);
#   stalled    standard output a full pipe nobody reads, the data object's own steps: close(),
#              then leave (neither the report's text nor the exit may wait for the reader);
#   hook_close finish_backtest calls the trader's close() (on the report's own thread), then
#              draws; the script's own close(), then leave;
#   slow       calculate_risk_metrics takes 4.5 s, past the report wait; close() returns at the
#              wait, then the script waits for finish_backtest to return (the hooks after the
#              slow one still run once it returns: the summary, the chart and its line) and leaves.
# The report wait is 3 s where the owner's hooks are left at it (sleep, draw, pipe, shutdown,
# slow); it never bounds the data object's own steps (close, leave, wait_file, stalled, however
# busy the machine). hook_close's hooks are the owner's code and write the whole report, the chart
# included, which three runs side by side on a busy machine can take longer than 3 s to do: its
# wait is one no run reaches, since what it holds is the close() on the report's thread, not the
# wait. close() writes how long it took to closed.json.
LEAVE = textwrap.dedent(r"""
    import json, os, sys, time
    import futgate
    from stratafold import mirachannel
    from stratafold.backtest import BackTest, load_backtest_data
    sample, folder, mode = sys.argv[1:4]

    class Hooked(BackTest):
        def calculate_risk_metrics(self, result):
            if mode == 'pipe':
                print('x' * 200000, flush=True)
            if mode == 'slow':
                time.sleep(4.5)
            return super().calculate_risk_metrics(result)

        def finish_backtest(self, result):
            if mode in ('sleep', 'shutdown'):
                time.sleep(600 if mode == 'sleep' else 4.5)
            if mode == 'hook_close':
                trader.close()
            done = super().finish_backtest(result)
            if mode == 'slow':
                # The chart's path is printed after its file is written: the script leaves once
                # the hook returned, not when the file shows, or it could end between the two.
                open(os.path.join(folder, 'finished'), 'w').close()
            return done

    class Drawn(BackTest):
        def push_draw_data(self, *args, **kwargs):
            if all(v is None for v in (*args, *kwargs.values())):
                time.sleep(600)
            return super().push_draw_data(*args, **kwargs)

    if mode in ('pipe', 'stalled'):
        os.set_blocking(1, False)
        try:
            while True:
                os.write(1, b'y' * 65536)
        except BlockingIOError:
            pass
        os.set_blocking(1, True)
    data = load_backtest_data(sample)
    data['data_dfs'] = [f.head(30) for f in data['data_dfs']]
    notify = {name: mirachannel.ThreadChan() for name in ('ans_queue', 'rtn_queue', 'quote_queue')}
    # The data object's own steps where the owner's code takes no part in the report.
    cls = Hooked if mode in ('sleep', 'pipe', 'shutdown', 'hook_close', 'slow') else Drawn if mode == 'draw' else BackTest
    trader = futgate.TraderBackTestApi('', '', '', cls(result_file=folder, **data), Notify=notify,
                                       quote_queue=mirachannel.ThreadChan(), flowfile=folder)
    while 'backtestfinished' not in notify['quote_queue'].get(timeout=60):
        pass
    if mode == 'wait_file':
        end = time.monotonic() + 60
        while not os.path.exists(os.path.join(folder, 'backtest_result.csv')) and time.monotonic() < end:
            time.sleep(0.005)
    if mode in ('close', 'sleep', 'draw', 'pipe', 'stalled', 'hook_close', 'slow'):
        t0 = time.monotonic()
        trader.close()
        with open(os.path.join(folder, 'closed.json'), 'w') as f:
            json.dump({'took': time.monotonic() - t0}, f)
    if mode == 'slow':
        end = time.monotonic() + 60
        while not os.path.exists(os.path.join(folder, 'finished')) and time.monotonic() < end:
            time.sleep(0.005)
    if mode == 'pipe':
        os._exit(0)
    if mode == 'shutdown':
        class SlowShutdown:
            def __del__(self):
                time.sleep(4)
        keep = SlowShutdown()
""")

# mode: (result file written, chart written, the hook left)
REPORT_WAIT_S = {'hook_close': 300.0}  # every other mode: 3.0
LEAVING = {'close': (True, True, False), 'leave': (True, True, False), 'wait_file': (True, True, False),
           'sleep': (True, False, True), 'draw': (False, False, True), 'pipe': (True, False, True),
           'shutdown': (True, False, True), 'stalled': (True, True, False), 'hook_close': (True, True, False),
           'slow': (True, True, True)}


@pytest.mark.parametrize('mode', list(LEAVING))
def test_a_script_that_leaves_on_the_end_notice_exits_0_with_its_report(tmp_path, mode):
    written, chart, left = LEAVING[mode]
    wait = REPORT_WAIT_S.get(mode, 3.0)
    runs = [tmp_path / str(n) for n in range(3)]  # side by side: the machine is busy
    children = []
    for folder in runs:
        folder.mkdir()
        children.append(subprocess.Popen(
            [sys.executable, '-c', LEAVE, SAMPLE, str(folder), mode], stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=dict(os.environ, FUTGATE_REPORT_WAIT_S=str(wait))))
    try:
        for folder, child in zip(runs, children):
            if mode in ('pipe', 'stalled'):  # nobody reads standard output; its error output is small
                assert eventually(lambda: child.poll() is not None, limit=120), 'no exit'
                err = child.stderr.read().decode()
            else:
                out, err = child.communicate(timeout=120)
                out, err = out.decode(), err.decode()
            assert child.returncode == 0, (child.returncode, err)
            for fault in ('Fatal Python error', 'terminate called', 'Segmentation', 'Aborted', 'nanobind: leaked'):
                assert fault not in err, err
            logs = ''.join(open(p, encoding='utf-8').read() for p in glob.glob(str(folder / 'logs' / '*.txt')))
            assert (folder / 'backtest_result.csv').exists() == written, logs
            assert (folder / 'backtest_chart.png').exists() == chart, logs
            assert ('回测结果报告的数据对象调用已运行' in logs) == left, logs
            assert not left or f'回测结果报告的数据对象调用已运行{wait}秒仍未结束,不再等待' in logs, logs
            if mode == 'slow':  # the hook left at the wait had the data object when it returned
                assert '回测收尾出错' not in logs and 'the trader is closed' not in logs, logs
                assert '回测结果:' in out and '回测图表:' in out, out
            if (folder / 'closed.json').exists():
                took = json.loads((folder / 'closed.json').read_text())['took']
                assert took < (60 if not left else 30), took  # the hook's 600 s were not waited for
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
            child.wait()
            child.stdout.close()
            child.stderr.close()


# A back-test whose standard output is lost (closed, full, a pipe whose reader has gone; Python's
# own output buffered or not): nothing the console does fails the import, the run or the exit.
@pytest.mark.parametrize('unbuffered', ['1', None], ids=['unbuffered', 'buffered'])
@pytest.mark.parametrize('stdout', LOST_STDOUTS)
def test_a_back_test_whose_standard_output_is_lost_exits_0_with_its_report(tmp_path, stdout, unbuffered):
    r = run_python_without_stdout(stdout, LEAVE, SAMPLE, str(tmp_path), 'close',
                                  env={'PYTHONUNBUFFERED': unbuffered, 'FUTGATE_REPORT_WAIT_S': '3'})
    assert r.returncode == 0, r.stderr
    assert 'Traceback' not in r.stderr, r.stderr
    assert (tmp_path / 'backtest_result.csv').exists() and (tmp_path / 'backtest_chart.png').exists()


# A script whose plain Notify['rtn_queue'] channel (a put of its own) calls close(), then closes
# the trader itself and leaves. `road`:
#   call       on the trade notice of an order sent by a direct call (the put runs on the
#              script's own thread);
#   reqqueue   on the trade notice of an order put on Reqqueue (the dispatcher's put);
#   engine     on the first notice the quote engine pushes after a fill (the replay's thread).
# It writes how long each close() took, and when it was done, to took.json.
PUT_CLOSE = textwrap.dedent(r"""
    import json, os, sys, threading, time
    import futgate
    from stratafold import mirachannel
    from stratafold.backtest import BackTest, load_backtest_data
    sample, folder, road = sys.argv[1:4]
    trader, armed, closed, took = None, threading.Event(), threading.Event(), {}

    class Closing:
        def put(self, item):
            if not armed.is_set() or closed.is_set():
                return
            off_main = threading.current_thread() is not threading.main_thread()
            if ('trade' in item and road != 'engine') or (road == 'engine' and off_main):
                t0 = time.monotonic()
                trader.close()
                took['inside'] = time.monotonic() - t0
                closed.set()

    data = load_backtest_data(sample)
    notify = {'ans_queue': mirachannel.ThreadChan(), 'rtn_queue': Closing(), 'quote_queue': mirachannel.ThreadChan()}
    req = mirachannel.ThreadChan()
    trader = futgate.TraderBackTestApi('', '', '', BackTest(result_file=folder, **data), Notify=notify, Reqqueue=req,
                                       quote_queue=mirachannel.ThreadChan(), flowfile=folder)
    assert notify['ans_queue'].get(timeout=60) is True
    armed.set()
    sent = False
    while not closed.is_set():
        try:
            notice = notify['quote_queue'].get(timeout=0.2)
        except Exception:
            continue
        if 'backtestfinished' in notice:
            # The stop the close() inside asked for ends the waiting get with the end notice,
            # possibly before that close() has returned to the put.
            assert closed.wait(5), 'the run ended without the close() inside'
            break
        quote = notice['quote']
        if quote['InstrumentID'] == 'rb2705' and not sent:
            sent = True
            order = {'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'LimitPrice': quote['AskPrice1'], 'Volume': 1,
                     'Direction': 'Buy', 'Offset': 'Open', 'HedgeFlag': '1', '_signal_quote': quote}
            if road == 'reqqueue':
                req.put(dict(order, reqfuncname='insert_order', ReqID='o'))
            else:
                trader.insert_order(order)
    t0 = time.monotonic()
    trader.close()
    took['script'] = time.monotonic() - t0
    took['done'] = time.time()
    with open(os.path.join(folder, 'took.json'), 'w') as f:
        json.dump(took, f)
""")


@pytest.mark.parametrize('road', ['call', 'reqqueue', 'engine'])
def test_close_in_a_plain_channels_put_asks_for_the_stop(tmp_path, road):
    """Such a close() returns at once (on one of the trader's threads it would wait for itself);
    the script's close() after it and the exit end within seconds, status 0."""
    child = subprocess.Popen([sys.executable, '-c', PUT_CLOSE, SAMPLE, str(tmp_path), road],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err, ended = finish_child(child)
    check_closed_in_time(child.returncode, out, err, ended, tmp_path)


# ------------------------------------------------------------------ one answer, every run

IF_QUOTES = 80  # IF2701's rows in the sample, each a quote notice


def if_order(quote, direction, offset):
    """One IF2701 lot at the quote's LastPrice, decided on that quote."""
    return {'InstrumentID': 'IF2701', 'ExchangeID': 'CFFEX', 'LimitPrice': quote['LastPrice'], 'Volume': 1,
            'Direction': direction, 'Offset': offset, 'HedgeFlag': '1', 'avoid_self_trade': False,
            'advanced': None, 'OrderMemo': '', '_signal_quote': quote}


def summary_of(out):
    text = out.split('回测结果:\n', 1)[1].split('\n', 1)[0]
    return eval(text, {'__builtins__': {}, 'nan': math.nan, 'inf': math.inf})


# (frames, road, every IF2701 quote after the sale): a short IF2701 lot sold at the first quote's
# LastPrice 3979.8 is valued, in the position notices taken with each later quote notice, at that
# quote's LastPrice (inside the limits, or no limits at all on the four required columns); the
# last one, 3985.0, gives (3979.8 - 3985.0) x 1 x 300 = -1560.0. The sale is a direct call, or
# put on Reqqueue and its answer not waited for: the next row waits for it all the same.
@pytest.mark.parametrize('road', ['call', 'reqqueue'])
@pytest.mark.parametrize('columns', [None, ['InstrumentID', 'TradingDay', 'datetime', 'LastPrice']],
                         ids=['sample', 'four columns'])
def test_the_position_taken_with_a_quote_notice_values_the_lot_at_that_quote(sample, tmp_path, columns, road):
    frames = sample['data_dfs'] if columns is None else [f.select(columns) for f in sample['data_dfs']]
    notify, req = chans(), mirachannel.ThreadChan()
    trader = run_trader(backtest(sample, tmp_path, frames), notify, req, tmp_path, mirachannel.ThreadChan())
    try:
        assert notify['ans_queue'].get(timeout=20) is True
        held, mismatches, valued, opened = {}, [], 0, None
        while 'backtestfinished' not in (notice := notify['quote_queue'].get(timeout=20)):
            while not notify['rtn_queue'].empty():  # the notices taken with this quote
                held.update(notify['rtn_queue'].get_nowait().get('pos', {}))
            quote = notice['quote']
            if quote['InstrumentID'] != 'IF2701':
                continue
            if opened is None:
                if road == 'call':
                    assert isinstance(trader.insert_order(if_order(quote, 'Sell', 'Open')), dict)
                else:
                    req.put(dict(if_order(quote, 'Sell', 'Open'), reqfuncname='insert_order', ReqID=1))
                opened = quote['LastPrice']
                continue
            valued += 1
            pos = held['IF2701']
            want = (opened - quote['LastPrice']) * 300
            if (pos['position_profit_short'], pos['float_profit_short']) != (want, want):
                mismatches.append((str(quote['datetime']), quote['LastPrice'], pos['position_profit_short']))
    finally:
        trader.close()
    assert (opened, valued, mismatches) == (3979.8, IF_QUOTES - 1, [])
    assert held['IF2701']['position_profit_short'] == pytest.approx(-1560.0, abs=1e-9)
    if road == 'reqqueue':
        assert isinstance(notify['ans_queue'].get(timeout=20)[1], dict)


# (offset, quote from the end): IF2701 bought at the LastPrice of its k-th quote from the end and
# held, or bought at the first quote (3979.8) and sold at the k-th from the end, on that very
# quote notice. The last quotes' LastPrices are 3984.8, 3984.8, 3985.0; a lot pays 27.46 a fill.
#   open k=1: 2,000,000 + (3985.0 - 3985.0) x 300 - 27.46 = 1,999,972.54
#   open k=2, 3: + (3985.0 - 3984.8) x 300 = 60 - 27.46 -> 2,000,032.54
#   close k=1: (3985.0 - 3979.8) x 300 - 2 x 27.46 = 1,505.08 -> 2,001,505.08
#   close k=2, 3: (3984.8 - 3979.8) x 300 - 54.92 = 1,445.08 -> 2,001,445.08
@pytest.mark.parametrize('offset,k,balance', [
    ('Open', 1, 1999972.54), ('Open', 2, 2000032.54), ('Open', 3, 2000032.54),
    ('Close', 1, 2001505.08), ('Close', 2, 2001445.08), ('Close', 3, 2001445.08)])
def test_an_order_on_one_of_the_last_quotes_is_in_the_report(sample, tmp_path, capfd, offset, k, balance):
    notify = chans()
    trader = run_trader(backtest(sample, tmp_path), notify, None, tmp_path, mirachannel.ThreadChan())
    try:
        assert notify['ans_queue'].get(timeout=20) is True
        n = 0
        while 'backtestfinished' not in (notice := notify['quote_queue'].get(timeout=20)):
            quote = notice['quote']
            if quote['InstrumentID'] != 'IF2701':
                continue
            n += 1
            if offset == 'Close' and n == 1:
                assert isinstance(trader.insert_order(if_order(quote, 'Buy', 'Open')), dict)
            if n == IF_QUOTES + 1 - k:
                assert isinstance(trader.insert_order(
                    if_order(quote, 'Buy' if offset == 'Open' else 'Sell', offset)), dict)
    finally:
        trader.close()
    account = trader.get_account()
    assert round(account['Balance'], 2) == balance
    result = pl.read_csv(tmp_path / 'backtest_result.csv')
    fill = result.filter(pl.col('Direction') != '').row(-1, named=True)
    assert (fill['Direction'], fill['CombOffsetFlag']) == ('Buy' if offset == 'Open' else 'Sell', offset)
    assert fill['Commission'] == account['Commission']
    if offset == 'Close':  # nothing held after it: no later row revalues the account
        assert fill['Balance'] == account['Balance']
    # The last row is the end row: the account the strategy saw last.
    assert result['Balance'][-1] == account['Balance']
    summary = summary_of(capfd.readouterr().out)
    assert summary['期末权益'] == account['Balance']
    assert summary['手续费总额'] == account['Commission'] == (27.46 if offset == 'Open' else 54.92)
    assert summary['平仓次数'] == (1 if offset == 'Close' else 0)


def test_a_lot_held_to_the_end_is_in_the_last_row_of_the_report(sample, tmp_path, capfd):
    # IF2701 bought at its first quote's LastPrice 3979.8 and held: the end account is
    # 2,000,000 + (3985.0 - 3979.8) x 300 - 27.46 = 2,001,532.54, and so is the report's last row
    # (the last day's row at the end), where the day row at the last day's start held 3985.6.
    notify = chans()
    trader = run_trader(backtest(sample, tmp_path), notify, None, tmp_path, mirachannel.ThreadChan())
    try:
        assert notify['ans_queue'].get(timeout=20) is True
        bought = False
        while 'backtestfinished' not in (notice := notify['quote_queue'].get(timeout=20)):
            if not bought and notice['quote']['InstrumentID'] == 'IF2701':
                bought = isinstance(trader.insert_order(if_order(notice['quote'], 'Buy', 'Open')), dict)
    finally:
        trader.close()
    result = pl.read_csv(tmp_path / 'backtest_result.csv')
    last = result.row(-1, named=True)
    assert (last['ctp_datetime'], last['TradingDay'], last['InstrumentID'], last['Direction']) == (
        '2026-12-15T14:54:00.000000', 20261215, 'IF2701', '')
    assert round(last['Balance'], 2) == round(trader.get_account()['Balance'], 2) == 2001532.54
    assert round(last['PositionProfit'], 2) == 1560.0
    assert round(result.filter(pl.col('Direction') == '')['Balance'][-2], 2) == 2001712.54
    assert round(summary_of(capfd.readouterr().out)['期末权益'], 2) == 2001532.54


# A seeded random strategy over three instruments of three exchanges (rb2705 SHFE, m2705 DCE,
# IF2701 CFFEX): on a fifth of their quote notices it buys a lot at the ask while it holds fewer
# than three, or sells what it holds at the bid when the position notices it took with the quote
# show a gain (or on a coin's fall); orders go by direct calls, or onto Reqqueue without waiting
# for their answers. It writes the account and positions it ends with.
RANDOM = textwrap.dedent(r"""
    import json, random, sys
    import futgate
    from stratafold import mirachannel
    from stratafold.backtest import BackTest, load_backtest_data
    sample, folder, road = sys.argv[1:4]
    rng = random.Random(20261214)
    notify = {name: mirachannel.ThreadChan() for name in ('ans_queue', 'rtn_queue', 'quote_queue')}
    req = mirachannel.ThreadChan()
    trader = futgate.TraderBackTestApi('', '', '', BackTest(result_file=folder, **load_backtest_data(sample)),
                                       Reqqueue=req, Notify=notify, quote_queue=mirachannel.ThreadChan(),
                                       flowfile=folder)
    CLOSE = {'rb2705': 'CloseToday', 'm2705': 'Close', 'IF2701': 'Close'}
    held, answers, sent = {}, [], 0
    while 'backtestfinished' not in (notice := notify['quote_queue'].get(timeout=60)):
        while not notify['rtn_queue'].empty():
            held.update(notify['rtn_queue'].get_nowait().get('pos', {}))
        while not notify['ans_queue'].empty():
            answers.append(repr(notify['ans_queue'].get_nowait()))
        q = notice['quote']
        iid = q['InstrumentID']
        if iid not in CLOSE or rng.random() > 0.2:
            continue
        lots = held[iid]['pos_long']
        if lots and (held[iid]['float_profit_long'] > 0 or rng.random() < 0.3):
            order = dict(Direction='Sell', Offset=CLOSE[iid], LimitPrice=q['BidPrice1'], Volume=lots)
        elif lots < 3:
            order = dict(Direction='Buy', Offset='Open', LimitPrice=q['AskPrice1'], Volume=1)
        else:
            continue
        sent += 1
        order.update(InstrumentID=iid, ExchangeID=q['ExchangeID'], HedgeFlag='1', avoid_self_trade=False,
                     advanced=None, OrderMemo=str(sent), _signal_quote=q)
        if road == 'call':
            answers.append(repr(trader.insert_order(order)))
        else:
            req.put(dict(order, reqfuncname='insert_order', ReqID=sent))
    trader.close()
    while not notify['ans_queue'].empty():
        answers.append(repr(notify['ans_queue'].get_nowait()))
    with open(folder + '/final.json', 'w') as f:
        json.dump({'sent': sent, 'answers': len(answers), 'account': repr(sorted(dict(trader.get_account()).items())),
                   'positions': {i: repr(sorted(dict(trader.get_position(i)).items())) for i in CLOSE}}, f)
""")


@pytest.mark.parametrize('road', ['call', 'reqqueue'])
def test_a_seeded_strategy_gives_the_same_files_in_every_run(tmp_path, road):
    runs = [tmp_path / str(n) for n in range(4)]  # side by side: the machine is busy
    children = []
    for folder in runs:
        folder.mkdir()
        children.append(subprocess.Popen([sys.executable, '-c', RANDOM, SAMPLE, str(folder), road],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
    try:
        for child in children:
            _, err = child.communicate(timeout=120)
            assert child.returncode == 0, err.decode()
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
            child.wait()
    files = [[(folder / name).read_bytes() for name in ('backtest_result.csv', 'logs/order.csv', 'final.json')]
             for folder in runs]
    final = json.loads(files[0][2])
    assert 24 <= final['sent'] <= 80 and final['answers'] == final['sent'] + 1  # and the ready signal
    assert files[0][1].count(b'\n') == final['sent'] + 1  # every order in the order file
    assert all(f == files[0] for f in files[1:])


# A script that prints a line as soon as it has the end notice, its standard output a pipe read by
# its parent (a wrapper that parses the output): the replay's console text (about 9 KB of
# progress lines and the closing line over the whole sample) is out before the end notice
# reaches the script, so the script's line comes after all of it, buffered or not.
ORDER = textwrap.dedent(r"""
    import sys
    import futgate
    from stratafold import mirachannel
    from stratafold.backtest import BackTest, load_backtest_data
    sample, folder = sys.argv[1:3]
    notify = {name: mirachannel.ThreadChan() for name in ('ans_queue', 'rtn_queue', 'quote_queue')}
    trader = futgate.TraderBackTestApi('', '', '', BackTest(result_file=folder, **load_backtest_data(sample)),
                                       Notify=notify, quote_queue=mirachannel.ThreadChan(), flowfile=folder)
    while 'backtestfinished' not in notify['quote_queue'].get(timeout=60):
        pass
    print('the end notice is in', flush=True)
    trader.close()
""")


@pytest.mark.parametrize('unbuffered', [False, True])
def test_the_console_text_is_out_before_the_end_notice_reaches_the_script(tmp_path, unbuffered):
    env = dict(os.environ)
    env.pop('PYTHONUNBUFFERED', None)
    if unbuffered:
        env['PYTHONUNBUFFERED'] = '1'
    runs = [tmp_path / str(n) for n in range(4)]  # side by side: the machine is busy
    children = []
    for folder in runs:
        folder.mkdir()
        children.append(subprocess.Popen([sys.executable, '-c', ORDER, SAMPLE, str(folder)], env=env,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE))
    try:
        for child in children:
            out, err = child.communicate(timeout=120)
            assert child.returncode == 0, err.decode()
            out = out.decode()
            mark = out.index('\nthe end notice is in\n')
            assert out.count('回测行情发送进度:') > 200 and out.rindex('回测行情发送进度:') < mark
            assert out.index('回测行情发送完毕,数据总量:') < mark
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
            child.wait()


# ------------------------------------------------------------------ a failing channel of the owner's

# A strategy whose Notify['rtn_queue'] is an object of its own whose put raises at its n-th call,
# its quote channel a ThreadChan or a queue.Queue. It buys one rb2705 lot on its first quote (a
# direct call, or put on Reqqueue); the seed puts 3 notices, the fill 4 (pos, account, order,
# trade), every later rb2705 row 2: the 50th put is the quote engine's, the 5th the fill's. The
# error never stops the replay in silence: the strategy gets the end notice within 5 s of its
# last one (the engine's failure), or the error out of its own insert_order (the fill's), and
# exits 0; the error and its traceback are in the log and the report is written.
FAILING = textwrap.dedent(r"""
    import os, queue, sys, time
    import futgate
    from stratafold import mirachannel
    from stratafold.backtest import BackTest, load_backtest_data
    sample, folder, kind, road, fail_at = sys.argv[1:6]

    class Failing:
        def __init__(self):
            self.n, self.items = 0, queue.Queue()
        def put(self, item, *args, **kwargs):
            self.n += 1
            if self.n == int(fail_at):
                raise RuntimeError('the strategy channel broke at put %d' % self.n)
            self.items.put(item)
        def get(self, *args, **kwargs):
            return self.items.get(*args, **kwargs)
        def empty(self):
            return self.items.empty()

    quotes = mirachannel.ThreadChan() if kind == 'ThreadChan' else queue.Queue()
    notify = {'ans_queue': mirachannel.ThreadChan(), 'rtn_queue': Failing(), 'quote_queue': quotes}
    req = mirachannel.ThreadChan()
    trader = futgate.TraderBackTestApi('', '', '', BackTest(result_file=folder, **load_backtest_data(sample)),
                                       Reqqueue=req, Notify=notify, quote_queue=mirachannel.ThreadChan(),
                                       flowfile=folder)
    assert notify['ans_queue'].get(timeout=30) is True
    bought, n = False, 0
    try:
        while True:
            try:
                notice = quotes.get(timeout=5)
            except queue.Empty:
                print('nothing within 5 s after', n, 'quotes', flush=True)
                os._exit(3)
            if 'backtestfinished' in notice:
                print('the end notice after', n, 'quotes', flush=True)
                break
            n += 1
            q = notice['quote']
            if q['InstrumentID'] == 'rb2705' and not bought:
                bought = True
                order = {'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'LimitPrice': q['AskPrice1'], 'Volume': 1,
                         'Direction': 'Buy', 'Offset': 'Open', 'HedgeFlag': '1', 'avoid_self_trade': False,
                         'advanced': None, 'OrderMemo': '', '_signal_quote': q}
                if road == 'call':
                    trader.insert_order(order)
                else:
                    req.put(dict(order, reqfuncname='insert_order', ReqID=1))
    except RuntimeError as e:
        print('caught:', e, flush=True)
    finally:
        trader.close()
""")


@pytest.mark.parametrize('kind', ['ThreadChan', 'queue.Queue'])
@pytest.mark.parametrize('road,fail_at,outcome', [
    ('call', 50, 'the end notice after'),       # the quote engine's put
    ('call', 5, 'caught: the strategy channel broke at put 5'),  # the fill's, out of the strategy's call
    ('reqqueue', 5, 'the end notice after'),    # the fill's, on the dispatcher
])
def test_a_channel_whose_put_raises_ends_the_run_with_its_report(tmp_path, kind, road, fail_at, outcome):
    done = subprocess.run([sys.executable, '-c', FAILING, SAMPLE, str(tmp_path), kind, road, str(fail_at)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr
    assert outcome in done.stdout
    logged = ''.join(open(f, encoding='utf-8').read() for f in glob.glob(str(tmp_path / 'logs' / '*.txt')))
    for text in (logged, done.stdout):
        assert '回测推送通道出错,回测就此结束并生成结果报告:Failing.put: Traceback (most recent call last):' in text
        assert 'RuntimeError: the strategy channel broke at put %d' % fail_at in text
    # The report of the rows replayed: the fill's row, then the end row.
    result = pl.read_csv(tmp_path / 'backtest_result.csv')
    assert result.filter(pl.col('Direction') == 'Buy').height == 1
    assert '回测结果:' in done.stdout


# A strategy's quote channel whose put raises on the end notice, or on every put: a queue.Queue
# subclass whose put is its own (the end notice then goes in by queue.Queue.put, and the
# strategy's get ends on it), or an object of its own (nothing can reach its get: the log says
# the end notice did not go in). Either way the run ends with its report, as the log says. The
# strategy reads its quote channel with a 60 s bound; an object's strategy waits instead for the
# log line about the end notice, then closes.
ENDLESS = textwrap.dedent(r"""
    import datetime as dt, glob, os, queue, sys, time
    import futgate
    from stratafold import mirachannel
    from stratafold.backtest import BackTest, load_backtest_data
    sample, folder, kind, when = sys.argv[1:5]

    def breaks(item, n):
        return when == 'every' or 'backtestfinished' in item

    class Subclass(queue.Queue):
        def put(self, item, *args, **kwargs):
            if breaks(item, 0):
                raise RuntimeError('the quote channel broke')
            super().put(item, *args, **kwargs)

    class Chansub(mirachannel.ThreadChan):
        def put(self, item, *args, **kwargs):
            if breaks(item, 0):
                raise RuntimeError('the quote channel broke')
            super().put(item, *args, **kwargs)

    class Own:
        def __init__(self):
            self.items = queue.Queue()
        def put(self, item, *args, **kwargs):
            if breaks(item, 0):
                raise RuntimeError('the quote channel broke')
            self.items.put(item)
        def get(self, *args, **kwargs):
            return self.items.get(*args, **kwargs)
        def empty(self):
            return self.items.empty()

    quotes = {'subclass': Subclass, 'chansub': Chansub, 'own': Own}[kind]()
    notify = {'ans_queue': mirachannel.ThreadChan(), 'rtn_queue': mirachannel.ThreadChan(), 'quote_queue': quotes}
    trader = futgate.TraderBackTestApi('', '', '', BackTest(result_file=folder, **load_backtest_data(sample)),
                                       Notify=notify, quote_queue=mirachannel.ThreadChan(), flowfile=folder)
    log = os.path.join(trader._logfile, dt.date.today().isoformat() + '.txt')
    n = 0
    if kind != 'own':
        while 'backtestfinished' not in quotes.get(timeout=60):
            n += 1
        print('the end notice after', n, 'quotes', flush=True)
    else:
        # The quotes are taken as they come (the replay waits for the channel to be empty)
        # until the log tells of the end notice.
        deadline = time.monotonic() + 60
        while not (os.path.exists(log) and '回测结束通知未能放入' in open(log, encoding='utf-8').read()):
            assert time.monotonic() < deadline, 'no word of the end notice'
            try:
                assert 'backtestfinished' not in quotes.get(timeout=0.01)
                n += 1
            except queue.Empty:
                pass
        while not quotes.empty():
            assert 'backtestfinished' not in quotes.get_nowait()
            n += 1
        print('no end notice after', n, 'quotes', flush=True)
    trader.close()
    print('report:', os.path.exists(os.path.join(folder, 'backtest_result.csv')), flush=True)
""")


@pytest.mark.parametrize('kind,when,outcome,end_line', [
    ('subclass', 'end', 'the end notice after 560 quotes',
     '回测结束通知放入策略的通道Subclass时其put出错,已用其标准通道类的put放入'),
    ('subclass', 'every', 'the end notice after 0 quotes',
     '回测结束通知放入策略的通道Subclass时其put出错,已用其标准通道类的put放入'),
    # A ThreadChan subclass takes the end notice by the channel's own put.
    ('chansub', 'end', 'the end notice after 560 quotes',
     '回测结束通知放入策略的通道Chansub时其put出错,已用其标准通道类的put放入'),
    ('chansub', 'every', 'the end notice after 0 quotes',
     '回测结束通知放入策略的通道Chansub时其put出错,已用其标准通道类的put放入'),
    ('own', 'end', 'no end notice after 560 quotes',
     '回测结束通知未能放入策略的通道Own(其put出错),在该通道上等待的get收不到结束通知'),
    ('own', 'every', 'no end notice after 0 quotes',
     '回测结束通知未能放入策略的通道Own(其put出错),在该通道上等待的get收不到结束通知'),
])
def test_a_quote_channel_that_raises_on_the_end_notice(tmp_path, kind, when, outcome, end_line):
    done = subprocess.run([sys.executable, '-c', ENDLESS, SAMPLE, str(tmp_path), kind, when],
                          capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr
    assert outcome in done.stdout
    assert 'report: True' in done.stdout
    logged = ''.join(open(f, encoding='utf-8').read() for f in glob.glob(str(tmp_path / 'logs' / '*.txt')))
    assert '回测推送通道出错,回测就此结束并生成结果报告:%s.put: Traceback' % kind.capitalize() in logged
    assert end_line in logged
    assert '回测行情回放出错' not in logged
    assert '回测结果:' in done.stdout


# A channel whose put raises on its first put, which the construction makes (the seed's first
# notice on rtn_queue): the constructor raises the error, and the log line says no back-test and
# no report follow.
def test_a_channel_that_fails_in_the_construction_promises_no_report(tmp_path):
    class Broken:
        def put(self, item, *args, **kwargs):
            raise RuntimeError('the strategy channel broke')

    notify = {'ans_queue': mirachannel.ThreadChan(), 'rtn_queue': Broken(), 'quote_queue': mirachannel.ThreadChan()}
    with pytest.raises(RuntimeError, match='the strategy channel broke'):
        futgate.TraderBackTestApi('', '', '', BackTest(result_file=str(tmp_path), **load_backtest_data(SAMPLE)),
                                  Notify=notify, quote_queue=mirachannel.ThreadChan(), flowfile=str(tmp_path))
    logged = ''.join(open(f, encoding='utf-8').read() for f in glob.glob(str(tmp_path / 'logs' / '*.txt')))
    assert '回测推送通道出错,回测接口未能建成,不回测也不生成结果报告:Broken.put: Traceback' in logged
    assert '回测就此结束并生成结果报告' not in logged
    assert not (tmp_path / 'backtest_result.csv').exists()


# ------------------------------------------------------------------ orders after the end notice

# scenarios/backtest_orders_after_the_end.py: one rb2705 lot bought on its first quote notice, and
# once the end notice is in, one more (a direct call, or on Reqqueue), with plain channels or a
# strategy's rtn_queue that raises at the first fill's account notice (which ends the run early).
# The back-test has ended: the open is refused saying so, and every run of a case writes the same
# result file (three runs of each case here, side by side; the script runs twenty by hand).
@pytest.mark.parametrize('kind', ['plain', 'raising'])
def test_an_open_after_the_end_notice_is_refused_and_the_report_stays(tmp_path, kind):
    sys.path.insert(0, os.path.join(REPO, 'scenarios'))
    try:
        import backtest_orders_after_the_end as script
    finally:
        sys.path.pop(0)
    cases = [(kind, 'call'), (kind, 'reqqueue')]
    seen = script.run_children(cases, 3, str(tmp_path))
    for case, runs in seen.items():
        for after, _ in runs:
            assert ' -报单:回测已结束,报单未执行,报单参数:' in after, (case, after)
        assert len({digest for _, digest in runs}) == 1, case
    # The report is the run's alone: the first lot's fill row, whatever the road.
    for (kind_, road), _ in seen.items():
        rows = pl.read_csv(tmp_path / ('%s-%s-0' % (kind_, road)) / 'backtest_result.csv')
        assert rows.filter(pl.col('Direction') == 'Buy').height == 1, road


# ------------------------------------------------------------------ rows of one instant

# rb2705 from a feed stamped to the second (no milliseconds): two rows at 09:00:00 (they differ),
# 09:00:01 (the same row twice), 09:00:02 (they differ) and 09:00:04 (the data's last instant).
# Every row is replayed in the file's order with its quote notice, both of a pair at the one
# instant. One lot bought at the first notice (3000.0) and one at the first of 09:00:02 (3005.0),
# each at that notice's LastPrice, hold at 3002.5, 10 a point: after each notice the position
# shows 0, 10, 20, 20, then (3005.0 - 3002.5) x 2 x 10 = 50, (3001.0 - 3002.5) x 20 = -30, 30, 10
# and 90. Two lots pay 2 x 2.0 of fees: the run ends at 100,000 + 90 - 4 = 100,086.
STAMPED_TO_THE_SECOND = [(0, 3000.0), (0, 3001.0), (1, 3002.0), (1, 3002.0), (2, 3005.0), (2, 3001.0),
                         (3, 3004.0), (4, 3003.0), (4, 3007.0)]


# Every figure a live feed's change filter compares: the Volume and five levels a side, a tick
# apart around the LastPrice, with their volumes. A row repeated is then equal in all of them, so
# a filter left on in the back-test would drop it as a tick sent again.
LEVELS = ['%s%s%d' % (side, what, k) for k in range(1, 6) for side in ('Ask', 'Bid')
          for what in ('Price', 'Volume')]


def level_figures(price):
    out = {}
    for k in range(1, 6):
        out.update({'AskPrice%d' % k: price + k, 'BidPrice%d' % k: price - k,
                    'AskVolume%d' % k: 4 + k, 'BidVolume%d' % k: 5 + k})
    return [out[name] for name in LEVELS]


def write_data_set(folder, rows):
    """A data set of rb2705 alone in `folder`: the four columns a frame needs, the Volume and the
    five levels a side, one row per (second after 09:00:00, LastPrice) of `rows`, in that order."""
    (folder / 'quotes').mkdir(parents=True)
    with open(folder / 'quotes' / 'rb2705.csv', 'w') as f:
        f.write(','.join(['InstrumentID', 'TradingDay', 'datetime', 'LastPrice', 'Volume'] + LEVELS) + '\n')
        for second, price in rows:
            f.write(','.join(['rb2705', '20261214', '2026-12-14T09:00:%02d.000000' % second, repr(price), '10']
                             + [repr(v) for v in level_figures(price)]) + '\n')
    (folder / 'instruments.json').write_text(json.dumps({'rb2705': {
        'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'ProductClass': '1', 'OptionsType': '',
        'VolumeMultiple': 10, 'PriceTick': 1.0, 'OpenRatioByMoney': 0.09, 'OpenRatioByVolume': 2.0}}))
    (folder / 'dataset.json').write_text(json.dumps({
        'balance': 100000.0, 'instruments': 'instruments.json',
        'quotes': [{'InstrumentID': 'rb2705', 'file': 'quotes/rb2705.csv', 'rows': len(rows)}],
        'columns': {'InstrumentID': 'String', 'TradingDay': 'String', 'datetime': 'Datetime',
                    'LastPrice': 'Float64', 'Volume': 'Int64',
                    **{name: 'Float64' if 'Price' in name else 'Int64' for name in LEVELS}}}))


def test_every_row_of_one_instant_is_replayed_with_its_notice(tmp_path):
    write_data_set(tmp_path / 'data', STAMPED_TO_THE_SECOND)
    bt = BackTest(result_file=str(tmp_path), **load_backtest_data(str(tmp_path / 'data')))
    notify = chans()
    trader = run_trader(bt, notify, None, tmp_path, mirachannel.ThreadChan())
    seen, held = [], {}
    try:
        assert notify['ans_queue'].get(timeout=20) is True
        while 'backtestfinished' not in (notice := notify['quote_queue'].get(timeout=20)):
            quote = notice['quote']
            second = quote['datetime'].second
            if not seen or (second == 2 and all(s != 2 for s, _, _ in seen)):
                assert isinstance(trader.insert_order({
                    'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'LimitPrice': quote['LastPrice'], 'Volume': 1,
                    'Direction': 'Buy', 'Offset': 'Open', 'HedgeFlag': '1', 'avoid_self_trade': False,
                    'advanced': None, 'OrderMemo': '', '_signal_quote': quote}), dict)
            while not notify['rtn_queue'].empty():  # the notices taken with this quote
                held.update(notify['rtn_queue'].get_nowait().get('pos', {}))
            seen.append((second, quote['LastPrice'], held['rb2705']['position_profit_long']))
    finally:
        trader.close()
    assert seen == [(s, p, pp) for (s, p), pp in
                    zip(STAMPED_TO_THE_SECOND, [0.0, 10.0, 20.0, 20.0, 50.0, -30.0, 30.0, 10.0, 90.0])]
    assert trader.get_account()['Balance'] == 100086.0
    result = pl.read_csv(tmp_path / 'backtest_result.csv')
    assert (result['ctp_datetime'][-1], result['Balance'][-1]) == ('2026-12-14T09:00:04.000000', 100086.0)
