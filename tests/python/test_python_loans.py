"""The owner's Python objects a gateway's core holds (a data object whose hooks the back-test's
report calls, channels that are Python objects), let go of by close(): a class of the script's
refers to the script's globals, which hold the gateway, a cycle through the core that Python's
collector cannot see. It kept every closed trader, and the exit listed them as leaked."""
import gc
import os
import queue
import subprocess
import sys
import textwrap
import weakref

import pytest

import futgate
from stratafold import mirachannel
from stratafold.backtest import BackTest, load_backtest_data

from helpers import eventually

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(REPO, 'data', 'backtest', 'sample')

# A user's back-test script: `kind` names what of the script's own the trader holds, the report
# hook a subclass of BackTest overrides (calling super, as a user extends the report), or
# 'channel' for Notify['rtn_queue'] a Python object; `end` is close (close() on the end notice,
# then leave) or leave (the interpreter's exit closes the trader).
SCRIPT = textwrap.dedent(r"""
    import queue, sys
    import futgate
    from stratafold import mirachannel
    from stratafold.backtest import BackTest, load_backtest_data
    sample, folder, kind, end = sys.argv[1:5]

    class Extended(BackTest):
        pass

    def extend(name):
        def hook(self, *args, **kwargs):
            return getattr(super(Extended, self), name)(*args, **kwargs)
        setattr(Extended, name, hook)

    class Channel:
        def __init__(self):
            self.items = queue.Queue()

        def put(self, item):
            self.items.put(item)

    if kind in ('finish_backtest', 'calculate_risk_metrics', 'push_draw_data'):
        extend(kind)
    data = load_backtest_data(sample)
    data['data_dfs'] = [f.head(30) for f in data['data_dfs']]
    notify = {name: mirachannel.ThreadChan() for name in ('ans_queue', 'rtn_queue', 'quote_queue')}
    if kind == 'channel':
        notify['rtn_queue'] = Channel()
    cls = BackTest if kind in ('BackTest', 'channel') else Extended
    trader = futgate.TraderBackTestApi('', '', '', cls(result_file=folder, draw_line=kind == 'push_draw_data', **data),
                                       Notify=notify, quote_queue=mirachannel.ThreadChan(), flowfile=folder)
    assert notify['ans_queue'].get(timeout=60) is True
    bought = False
    while 'backtestfinished' not in (notice := notify['quote_queue'].get(timeout=60)):
        quote = notice['quote']
        if quote['InstrumentID'] == 'rb2705' and not bought:
            bought = True
            trader.insert_order({'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'LimitPrice': quote['AskPrice1'],
                                 'Volume': 1, 'Direction': 'Buy', 'Offset': 'Open', 'HedgeFlag': '1',
                                 'avoid_self_trade': False, 'advanced': None, 'OrderMemo': 'x',
                                 '_signal_quote': quote})
    if end == 'close':
        trader.close()
""")


@pytest.mark.parametrize('kind', ['BackTest', 'finish_backtest', 'calculate_risk_metrics', 'push_draw_data',
                                  'channel'])
def test_an_exit_after_a_backtest_holding_the_scripts_objects_is_quiet(tmp_path, kind):
    runs = {end: tmp_path / end for end in ('close', 'leave')}
    children = {}
    for end, folder in runs.items():  # side by side: the machine is busy
        folder.mkdir()
        children[end] = subprocess.Popen([sys.executable, '-c', SCRIPT, SAMPLE, str(folder), kind, end],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        for end, child in children.items():
            _, err = child.communicate(timeout=120)
            err = err.decode()
            assert child.returncode == 0, (end, child.returncode, err)
            assert err == '', (end, err)  # no "nanobind: leaked" lines, nothing else either
            assert (runs[end] / 'backtest_result.csv').exists() and (runs[end] / 'backtest_chart.png').exists()
    finally:
        for child in children.values():
            if child.poll() is None:
                child.kill()
            child.wait()


# In a running process: a closed trader is freed once the script lets go of it, though the data
# object's class (its hook) and the channel's class reach back to it. Each run keeps nothing of
# its own but a weak reference.
def closed_backtest_trader(folder):
    data = load_backtest_data(SAMPLE)
    data['data_dfs'] = [f.head(30) for f in data['data_dfs']]
    holder = {}

    class Extended(BackTest):
        def finish_backtest(self, result):
            holder.get('trader')
            return super().finish_backtest(result)

    class Channel:
        def put(self, item):
            holder.get('trader')

    notify = {'ans_queue': mirachannel.ThreadChan(), 'rtn_queue': Channel(), 'quote_queue': mirachannel.ThreadChan()}
    holder['trader'] = trader = futgate.TraderBackTestApi(
        '', '', '', Extended(result_file=str(folder), **data), Notify=notify, quote_queue=mirachannel.ThreadChan(),
        flowfile=str(folder))
    assert notify['ans_queue'].get(timeout=60) is True
    while 'backtestfinished' not in notify['quote_queue'].get(timeout=60):
        pass
    trader.close()
    assert (folder / 'backtest_chart.png').exists()  # the hook ran before close() let go of it
    return weakref.ref(trader)


def closed_live_trader(front, folder):
    holder = {}

    class Answers:
        def __init__(self):
            self.items = queue.Queue()

        def put(self, item):
            holder.get('trader')
            self.items.put(item)

    answers = Answers()
    holder['trader'] = trader = futgate.TraderApi(**front.connect_args(), Notify={'ans_queue': answers},
                                                  flowfile=str(folder))
    assert answers.items.get(timeout=60) is True
    trader.close()
    return weakref.ref(trader)


@pytest.mark.parametrize('kind', ['back-test', 'live'])
def test_a_closed_trader_is_freed_though_its_objects_refer_back_to_it(simfront, tmp_path, kind):
    gone = closed_backtest_trader(tmp_path) if kind == 'back-test' else closed_live_trader(simfront, tmp_path)
    assert eventually(lambda: gc.collect() >= 0 and gone() is None), 'the closed trader was kept'
