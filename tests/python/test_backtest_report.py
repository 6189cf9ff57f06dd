"""The back-test data object's own report (risk metrics, equity and drawdown chart) and the
offline market-data gateway futgate.MdBackTestApi."""
import datetime as dt
import math
import os
import queue
import re
import struct
import subprocess
import sys
import textwrap
import threading

import polars as pl
import pytest

import futgate
from stratafold import mirachannel
from stratafold.backtest import CHART_NAME, CHART_SIZE, BackTest, write_chart
from stratafold.libs._backtest import temporary_path

COLUMNS = ['ctp_datetime', 'TradingDay', 'InstrumentID', 'Direction', 'CombOffsetFlag', 'LimitPrice',
           'VolumeTraded', 'win', 'profit', 'PreBalance', 'Balance', 'Available', 'PositionProfit',
           'float_profit', 'CloseProfit', 'CurrMargin', 'Commission', 'risk_ratio']


def result_table(days, opening=1000.0):
    """An 18-column result table: for each of the days (2026-12-14 onwards) one fill row per
    intraday equity and a day-end row, every row's PreBalance the opening equity of its day."""
    rows, pre = [], opening
    for n, equities in enumerate(days):
        day = dt.date(2026, 12, 14) + dt.timedelta(days=n)
        for k, balance in enumerate(equities):
            last = k == len(equities) - 1
            rows.append({
                'ctp_datetime': dt.datetime.combine(day, dt.time(9 + k)),
                'TradingDay': day.strftime('%Y%m%d'), 'InstrumentID': '' if last else 'rb2705',
                'Direction': '' if last else 'Buy', 'CombOffsetFlag': '' if last else 'Open',
                'LimitPrice': None if last else 3500.0, 'VolumeTraded': None if last else 1,
                'win': None, 'profit': None, 'PreBalance': pre, 'Balance': float(balance),
                'Available': float(balance), 'PositionProfit': 0.0, 'float_profit': 0.0,
                'CloseProfit': 0.0, 'CurrMargin': 0.0, 'Commission': 0.0, 'risk_ratio': 0.0})
        pre = float(equities[-1])
    return pl.DataFrame(rows, infer_schema_length=None).select(COLUMNS)


# Daily equity of the two moving runs: 1000 (opening), then day ends 1080, 1050, 990, 1000, 1150.
# Daily returns 80/1000, -30/1080, -60/1050, 10/990, 150/1000: mean 0.031036075036075..., sample
# standard deviation 0.083998142386538...; Sharpe = mean / deviation * sqrt(252) = 5.86539658...,
# volatility = deviation * sqrt(252) = 1.33342917...
SHARPE, VOLATILITY = 5.865396582638279, 1.3334291720770488


@pytest.mark.parametrize('days, drawdown, share, sharpe, volatility', [
    # across days: the peak of 1100 is inside day 1, the trough of 990 the end of day 3
    ([[1100, 1080], [1050], [990], [1000], [1150]], 110.0, 0.1, SHARPE, VOLATILITY),
    # inside a day: 1100 then 880 within day 1, which ends at 1080; the daily figures stay
    ([[1100, 880, 1080], [1050], [990], [1000], [1150]], 220.0, 0.2, SHARPE, VOLATILITY),
    # a fall on the first fill counts from the opening equity
    ([[900, 1080], [1050], [990], [1000], [1150]], 100.0, 0.1, SHARPE, VOLATILITY),
    # flat: no return varies, so no Sharpe ratio
    ([[1000, 1000], [1000], [1000], [1000], [1000]], 0.0, 0.0, math.nan, 0.0),
], ids=['across-days', 'inside-a-day', 'from-the-opening', 'flat'])
def test_risk_metrics_of_five_days(days, drawdown, share, sharpe, volatility):
    metrics = BackTest().calculate_risk_metrics(result_table(days))
    assert list(metrics) == ['最大回撤', '最大回撤率', '夏普比率', '年化波动率']
    assert metrics['最大回撤'] == pytest.approx(drawdown, abs=1e-9)
    assert metrics['最大回撤率'] == pytest.approx(share, rel=1e-12)
    assert metrics['夏普比率'] == pytest.approx(sharpe, rel=1e-12, nan_ok=True)
    assert metrics['年化波动率'] == pytest.approx(volatility, rel=1e-12, abs=1e-15)
    assert all(type(v) is float for v in metrics.values())


def test_risk_metrics_of_a_single_day_have_no_deviation():
    metrics = BackTest().calculate_risk_metrics(result_table([[1100, 1050]]))
    assert metrics['最大回撤'] == 50.0 and math.isnan(metrics['夏普比率'])
    assert math.isnan(metrics['年化波动率'])


def test_risk_metrics_over_an_equity_of_0_are_nan_not_an_error():
    # Opening 0, day ends 0, 100, 50: the returns over 0 are NaN (so the mean and the deviation
    # are), the drawdown runs from the peak of 100 to 50.
    metrics = BackTest().calculate_risk_metrics(result_table([[0], [100], [50]], opening=0.0))
    assert metrics['最大回撤'] == 50.0 and metrics['最大回撤率'] == 0.5
    assert math.isnan(metrics['夏普比率']) and math.isnan(metrics['年化波动率'])


def png_size(path):
    with open(path, 'rb') as f:
        head = f.read(24)
    assert head[:8] == b'\x89PNG\r\n\x1a\n' and head[12:16] == b'IHDR'
    return struct.unpack('>II', head[16:24])


# The chart's line goes out as the library's console lines do (to the descriptor, never waiting
# for a reader), after a line feed when an earlier test's console text ended inside a line.
def test_finish_backtest_writes_the_chart_beside_the_result_file(tmp_path, capfd):
    folder = tmp_path / 'results'  # not there yet
    bt = BackTest(result_file=str(folder))
    bt.finish_backtest(result_table([[1100, 880, 1080], [1050], [990], [1000], [1150]]))
    path = os.path.join(str(folder), CHART_NAME)
    assert capfd.readouterr().out.lstrip('\n') == '回测图表:' + path + '\n'
    assert png_size(path) == CHART_SIZE == (1200, 800)
    assert os.listdir(folder) == [CHART_NAME]  # no temporary file left


KILLED_WRITER = textwrap.dedent('''
    import os, sys
    from stratafold.libs._backtest import temporary_path
    temporary = temporary_path(sys.argv[1])
    with open(temporary, 'wb') as f:
        f.write(b'half a chart')
    print(temporary, flush=True)
    os.kill(os.getpid(), 9)
''')


def test_the_chart_sweeps_the_temporary_of_a_killed_writer(tmp_path):
    path = os.path.join(str(tmp_path), CHART_NAME)
    # Every temporary has one name: the file's, ".tmp", the pid and a count.
    assert re.fullmatch(re.escape(path) + r'\.tmp%d-\d+' % os.getpid(), temporary_path(path))
    killed = subprocess.run([sys.executable, '-c', KILLED_WRITER, path], capture_output=True, text=True,
                            timeout=60)
    assert killed.returncode == -9
    left = killed.stdout.strip()
    assert os.path.exists(left)
    # A temporary of a process that lives (pid 1) may be one at work, and another file's is not
    # the chart's to sweep.
    working = path + '.tmp1-0'
    other = os.path.join(str(tmp_path), 'backtest_result.csv.tmp%d-0' % int(left.rsplit('tmp', 1)[1].split('-')[0]))
    for p in (working, other):
        with open(p, 'wb') as f:
            f.write(b'x')
    assert write_chart(str(tmp_path), [dt.datetime(2026, 12, 14, 9), dt.datetime(2026, 12, 14, 10)],
                       [1000.0, 990.0], 1000.0) == path
    assert sorted(os.listdir(tmp_path)) == sorted([CHART_NAME, os.path.basename(working), os.path.basename(other)])


def test_the_chart_is_never_written_through_a_link_planted_at_its_temporary_name(tmp_path):
    # The temporary's name is one anyone can work out (the chart's, ".tmp", the pid and a count):
    # a thread keeps planting links to another file at the next names while charts are drawn.
    # The other file keeps its bytes and the chart is a PNG of its own.
    path = os.path.join(str(tmp_path), CHART_NAME)
    victim = tmp_path / 'victim.txt'
    victim.write_bytes(b'not a chart\n')
    ahead = [0]
    done = threading.Event()

    def plant():
        while not done.is_set():
            for count in range(ahead[0], ahead[0] + 3):
                try:
                    os.symlink(str(victim), '%s.tmp%d-%d' % (path, os.getpid(), count))
                except FileExistsError:
                    pass

    planter = threading.Thread(target=plant)
    planter.start()
    try:
        for k in range(3):
            ahead[0] = int(temporary_path(path).rsplit('-', 1)[1]) + 1
            write_chart(str(tmp_path), [dt.datetime(2026, 12, 14, 9), dt.datetime(2026, 12, 14, 10)],
                        [1000.0, 990.0 + k], 1000.0)
            assert not os.path.islink(path) and png_size(path) == CHART_SIZE
    finally:
        done.set()
        planter.join()
    assert victim.read_bytes() == b'not a chart\n'


def test_the_closing_call_draws_the_kept_points_only_while_drawing(tmp_path, capfd):
    when = dt.datetime(2026, 12, 14, 9, 30)
    for draw in (False, True):
        folder = tmp_path / str(draw)
        bt = BackTest(result_file=str(folder), draw_line=draw)
        for k, balance in enumerate((20000.0, 19900.0, 20100.0)):
            bt.push_draw_data(when + dt.timedelta(minutes=k), balance, 20000.0, 0.1)
        bt.push_draw_data(None, None, None, None)
        path = os.path.join(str(folder), CHART_NAME)
        assert os.path.exists(path) is draw
        assert capfd.readouterr().out.lstrip('\n') == ('回测图表:' + path + '\n' if draw else '')
    assert png_size(path) == CHART_SIZE


def test_without_a_period_the_frames_span_it():
    early = pl.DataFrame({'InstrumentID': ['a', 'a'], 'TradingDay': ['20261215', '20261215'],
                          'datetime': [dt.datetime(2026, 12, 14, 21), dt.datetime(2026, 12, 15, 9)],
                          'LastPrice': [1.0, 2.0]})
    late = pl.DataFrame({'InstrumentID': ['b', 'b'], 'TradingDay': ['20261215', '20261216'],
                         'datetime': [dt.datetime(2026, 12, 14, 22), dt.datetime(2026, 12, 16, 15)],
                         'LastPrice': [1.0, 2.0]})
    bt = BackTest(data_dfs=[early, late])
    assert (bt.start_datetime, bt.end_datetime) == (dt.datetime(2026, 12, 14, 21),
                                                   dt.datetime(2026, 12, 16, 15))
    given = dt.datetime(2026, 12, 15)
    bt = BackTest(data_dfs=[early, late], start_datetime=given)
    assert (bt.start_datetime, bt.end_datetime) == (given, dt.datetime(2026, 12, 16, 15))
    assert (BackTest().start_datetime, BackTest().end_datetime) == (None, None)


# ------------------------------------------------------------------ MdBackTestApi

MD_ATTRIBUTES = ['_BrokerID', 'csvfiles', 'submap', '_UserID', '_Password', '_AppID', '_AuthCode',
                 '_MdFrontAddr', 'quote_dfs', '_nRequestID', '_quote_queue', '_Subscribequeue',
                 '_Notify', '_s', '_FTDmaxsize', '_subsymbols', '_TimeFrequency', '_RoadOne',
                 '_sendReqQryqueue', '_sendOnRspqueue', '_is_login', '_Quote', '_UnsubQuote',
                 'threads', '_exception_queue', '_ReqID', 'Disconnected', '_nReason', '_flowfile',
                 '_logfile', 'flowTrader', 'blsProductionMode']


def sample_backtest():
    frame = pl.DataFrame({'InstrumentID': ['rb2705'], 'TradingDay': ['20261214'], 'LastPrice': [3500.0],
                          'datetime': [dt.datetime(2026, 12, 14, 9)]})
    return BackTest(symbol_infos={'rb2705': {'ExchangeID': 'SHFE'}}, data_dfs=[frame])


def test_md_backtest_attributes_folders_and_ready_signal(tmp_path):
    ans, rtn, sub, quotes = mirachannel.ThreadChan(), queue.Queue(), mirachannel.ThreadChan(), \
        mirachannel.ThreadChan()
    sub.put({'InstrumentID': ['rb2705']})
    notify = {'ans_queue': ans, 'rtn_queue': rtn}
    bt = sample_backtest()
    md = futgate.MdBackTestApi(bt, sub, quotes, notify, s='acct', flowfile=str(tmp_path),
                               ProductionMode=False, extra='ignored')
    names = [n for n in vars(md) if not n.startswith('_core')]
    assert names == MD_ATTRIBUTES
    assert [getattr(md, n) for n in ('_BrokerID', '_UserID', '_Password', '_AppID', '_AuthCode',
                                     '_MdFrontAddr')] == [''] * 6
    assert (md.csvfiles, md.submap, md._Quote, md._ReqID) == ({}, {}, {}, {})
    assert md._subsymbols == set() and md._UnsubQuote == set()
    assert md._nRequestID == 0 and md._is_login is False and md.Disconnected is False
    assert md.threads == [] and md.blsProductionMode is False and md._s == 'acct'
    assert md._Notify is notify and md._Subscribequeue is sub and md._quote_queue is quotes
    assert list(md.quote_dfs[0]) == list(bt.quote_dfs[0])
    assert md._nReason == {4097: '网络读失败', 4098: '网络写失败', 8193: '接收心跳超时',
                           8194: '发送心跳失败', 8195: '收到错误报文'}
    assert dict(md._FTDmaxsize) == {'Session': 6, 'ReqQry': 1, 'OrderInsert': 6, 'OrderAction': 6}
    assert md._TimeFrequency.maxsize == 1 and md._TimeFrequency.qsize() == 1
    assert md._RoadOne.empty() and md._sendReqQryqueue.empty() and md._sendOnRspqueue.empty()

    assert md._flowfile == str(tmp_path)
    assert md._logfile == os.path.join(str(tmp_path), 'logs', 'Md', 'acct')
    assert md.flowTrader == os.path.join(str(tmp_path), 'flows', 'FlowMd', 'acct')
    assert os.path.isdir(md._logfile) and os.path.isdir(md.flowTrader)

    # one True, nothing else; nothing read from the subscription channel, nothing delivered
    assert ans.get(timeout=1) is True and ans.empty() and rtn.empty()
    assert sub.qsize() == 1 and quotes.empty()
    assert md._Join() is None
    assert md._is_login is False and md.threads == []


def test_md_backtest_folders_without_s_and_the_ready_signal_on_a_plain_queue(tmp_path):
    ans = queue.Queue()
    md = futgate.MdBackTestApi(sample_backtest(), Notify={'ans_queue': ans}, flowfile=str(tmp_path))
    assert md._logfile == os.path.join(str(tmp_path), 'logs', 'Md', '')
    assert md.flowTrader == os.path.join(str(tmp_path), 'flows', 'FlowMd', '')
    assert os.path.isdir(md._logfile) and os.path.isdir(md.flowTrader)
    assert ans.get_nowait() is True and ans.empty()
    # without Notify nothing is sent anywhere, and each gateway has a Notify of its own
    md2 = futgate.MdBackTestApi(sample_backtest(), flowfile=str(tmp_path))
    assert md2._Notify == {} and md2._Notify is not futgate.MdBackTestApi(
        sample_backtest(), flowfile=str(tmp_path))._Notify


# A result folder holding a NUL would be cut there by every system call: refused when given,
# not after the whole replay when the report is written; an assignment leaves the folder as it was.
@pytest.mark.parametrize('given', ['text', 'bytes'])
def test_a_result_file_holding_a_nul_is_refused_when_given(tmp_path, given):
    folder = str(tmp_path / 'results') + '\x00tail'
    folder = os.fsencode(folder) if given == 'bytes' else folder
    message = 'result_file may not hold a NUL character (it names a folder)'
    with pytest.raises(ValueError) as refused:
        BackTest(result_file=folder)
    assert str(refused.value) == message
    bt = BackTest(result_file=str(tmp_path))
    with pytest.raises(ValueError) as refused:
        bt.result_file = folder
    assert str(refused.value) == message and bt.result_file == str(tmp_path)


def test_md_backtest_reqback_puts_the_object_itself(tmp_path):
    rtn, ans = queue.Queue(), queue.Queue()
    md = futgate.MdBackTestApi(sample_backtest(), Notify={'rtn_queue': rtn}, flowfile=str(tmp_path))
    item = {'quote': object()}
    md.ReqBack(item, True)
    assert rtn.get_nowait() is item
    md.ReqBack(item, False)  # no ans_queue: nothing happens
    assert rtn.empty()
    md._Notify['ans_queue'] = ans
    md.ReqBack(item, False)
    assert ans.get_nowait() is item


@pytest.mark.parametrize('s', ['a/b', '..', 'a\\b'])
def test_md_backtest_refuses_a_segment_that_leaves_its_folder(tmp_path, s):
    ans = queue.Queue()
    with pytest.raises(ValueError, match='s may not hold a path separator'):
        futgate.MdBackTestApi(sample_backtest(), Notify={'ans_queue': ans}, s=s, flowfile=str(tmp_path))
    assert os.listdir(tmp_path) == [] and ans.empty()


def test_md_backtest_needs_the_quote_sources_before_any_folder(tmp_path):
    class NoQuotes:
        pass
    ans = queue.Queue()
    with pytest.raises(AttributeError, match='quote_dfs'):
        futgate.MdBackTestApi(NoQuotes(), Notify={'ans_queue': ans}, flowfile=str(tmp_path))
    assert os.listdir(tmp_path) == [] and ans.empty()
