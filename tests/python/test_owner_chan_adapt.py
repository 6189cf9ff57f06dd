"""An owner's channel that is a plain Python object with put: what its put raises reaches the
gateway's Python caller. A channel subclass with a put of its own has it called."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(REPO, 'data', 'backtest', 'sample')

# A back-test script whose Notify['rtn_queue'] raises `raised` in the put of the trade notice that
# its insert_order pushes on the calling thread; the script closes the trader in `finally`.
SCRIPT = textwrap.dedent(r"""
    import sys
    import futgate
    from stratafold import mirachannel
    from stratafold.backtest import BackTest, load_backtest_data
    sample, folder, raised = sys.argv[1:4]

    class Refused(Exception):
        pass

    class Channel:
        def put(self, item):
            if 'trade' in item:
                raise eval(raised)

    data = load_backtest_data(sample)
    data['data_dfs'] = [f.head(30) for f in data['data_dfs']]
    notify = {'ans_queue': mirachannel.ThreadChan(), 'rtn_queue': Channel(), 'quote_queue': mirachannel.ThreadChan()}
    trader = futgate.TraderBackTestApi('', '', '', BackTest(result_file=folder, **data), Notify=notify,
                                       quote_queue=mirachannel.ThreadChan(), flowfile=folder)
    try:
        assert notify['ans_queue'].get(timeout=60) is True
        while (quote := notify['quote_queue'].get(timeout=60)['quote'])['InstrumentID'] != 'rb2705':
            pass
        trader.insert_order({'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'LimitPrice': quote['AskPrice1'],
                             'Volume': 1, 'Direction': 'Buy', 'Offset': 'Open', 'HedgeFlag': '1',
                             'avoid_self_trade': False, 'advanced': None, 'OrderMemo': 'x',
                             '_signal_quote': quote})
        print('insert_order returned')
    except BaseException:
        # The order whose notice raised is filled and booked all the same.
        print('booked:', [(o['OrderStatus'], o['VolumeTraded']) for o in trader.get_symbol_order('rb2705')],
              trader.get_position('rb2705')['pos_long'], flush=True)
        raise
    finally:
        trader.close()
""")

# raised: (exit status, the last line of the error output). Whatever the channel raises reaches
# the script as it was raised, its type its own: SystemExit and KeyboardInterrupt, the owner's way
# out, end it as they would anywhere (Python ends an uncaught KeyboardInterrupt by SIGINT); an
# error is the channel's failure, of the type an `except` of the script names.
RAISED = {
    'SystemExit(3)': (3, None),
    'SystemExit("stopped by the channel")': (1, 'stopped by the channel'),
    'KeyboardInterrupt': (-2, 'KeyboardInterrupt'),
    'ValueError("bad item")': (1, 'ValueError: bad item'),
    'Refused("bad item")': (1, 'Refused: bad item'),
}


def test_what_a_python_channels_put_raises_reaches_the_caller(tmp_path):
    children = {}
    for n, raised in enumerate(RAISED):  # side by side: the machine is busy
        folder = tmp_path / str(n)
        folder.mkdir()
        children[raised] = subprocess.Popen([sys.executable, '-c', SCRIPT, SAMPLE, str(folder), raised],
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        for raised, child in children.items():
            out, err = (x.decode() for x in child.communicate(timeout=120))
            status, last = RAISED[raised]
            assert child.returncode == status, (raised, child.returncode, err)
            assert 'insert_order returned' not in out
            assert "booked: [('0', 1)] 1" in out, (raised, out)
            lines = err.strip().splitlines()
            if last is None:
                assert lines == [], (raised, err)
            else:
                assert lines[-1] == last, (raised, err)
                assert 'RuntimeError' not in err, (raised, err)
                if not raised.startswith('SystemExit'):  # the channel's own traceback
                    assert ', in put\n' in err, (raised, err)
    finally:
        for child in children.values():
            if child.poll() is None:
                child.kill()
            child.wait()


# A script in a process of its own that gives a gateway the channels of one kind as Notify (mode
# 'live': a trader on a simulated front of the script's own, the ready signal and the instrument
# notice taken; 'back-test': a short replay taken to its end notice) and prints, as JSON, what the
# channels' own put saw beside what the script took off them.
OWN_PUT_SCRIPT = textwrap.dedent(r"""
    import json, queue, sys
    import futgate
    from stratafold import mirachannel
    mode, kind, folder = sys.argv[1:4]
    seen = {}

    def noted(base):
        class Noted(base):
            def put(self, item, *args, **kwargs):
                seen.setdefault(self.name_, []).append(item)
                super().put(item, *args, **kwargs)
        return Noted

    class NoPut(mirachannel.ThreadChan):
        pass  # the channel's own put: the gateway puts into it natively

    def channel(name):
        made = {'ThreadChan': noted(mirachannel.ThreadChan), 'ProcessChan': noted(mirachannel.ProcessChan),
                'queue.Queue': noted(queue.Queue), 'no put of its own': NoPut}[kind]()
        made.name_ = name
        return made

    notify = {name: channel(name) for name in ('ans_queue', 'rtn_queue', 'quote_queue')}
    taken = {name: [] for name in notify}

    def take(name):
        item = notify[name].get(timeout=60)
        taken[name].append(item)
        return item

    def kinds(items):
        return sorted({next(iter(i)) if isinstance(i, dict) else repr(i) for i in items})

    if mode == 'live':
        from stratafold.simfront import SimFront
        with SimFront(tick_ms=0) as front:
            trader = futgate.TraderApi(**front.connect_args(), Notify=notify, flowfile=folder)
            try:
                assert take('ans_queue') is True
                while 'instruments' not in take('rtn_queue'):
                    pass
            finally:
                trader.close()
    else:
        from stratafold.backtest import BackTest, load_backtest_data
        data = load_backtest_data(sys.argv[4])
        data['data_dfs'] = [f.head(10) for f in data['data_dfs']]
        trader = futgate.TraderBackTestApi('', '', '', BackTest(result_file=folder, **data), Notify=notify,
                                           quote_queue=mirachannel.ThreadChan(), flowfile=folder)
        try:
            assert take('ans_queue') is True
            while 'backtestfinished' not in take('quote_queue'):
                pass
        finally:
            trader.close()
    # What the script took came through the channels' own put, in order (none for a channel whose
    # put is the channel's); compared as texts, since a quote's NaN is not equal to itself, with
    # sets in order (a set crossing a ProcessChan may come out in another order).
    def text(x):
        if isinstance(x, dict):
            return '{%s}' % ', '.join('%r: %s' % (k, text(v)) for k, v in x.items())
        if isinstance(x, (set, frozenset)):
            return '{%s}' % ', '.join(sorted(map(text, x)))
        if isinstance(x, (list, tuple)):
            return '[%s]' % ', '.join(map(text, x))
        return repr(x)

    def came_through(name):
        return list(map(text, seen.get(name, [])[:len(taken[name])])) == list(map(text, taken[name]))

    print(json.dumps({name: {'taken': kinds(taken[name]), 'through put': came_through(name)} for name in notify}))
""")

# (mode, kind): the kinds of item the script took off each channel, and whether they came through
# the channel's own put. The live quote channel takes nothing (no market-data gateway).
TAKEN = {
    'live': {'ans_queue': ['True'], 'rtn_queue': ['instruments'], 'quote_queue': []},
    'back-test': {'ans_queue': ['True'], 'rtn_queue': [], 'quote_queue': ['backtestfinished', 'quote']},
}
KINDS = {'ThreadChan': True, 'ProcessChan': True, 'queue.Queue': True, 'no put of its own': False}


@pytest.mark.parametrize('mode', list(TAKEN))
def test_a_channel_subclass_with_a_put_of_its_own_has_it_called(tmp_path, mode):
    children = {}
    for n, kind in enumerate(KINDS):  # side by side: the machine is busy
        folder = tmp_path / str(n)
        folder.mkdir()
        children[kind] = subprocess.Popen([sys.executable, '-c', OWN_PUT_SCRIPT, mode, kind, str(folder), SAMPLE],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        for kind, child in children.items():
            out, err = (x.decode() for x in child.communicate(timeout=120))
            assert child.returncode == 0, (kind, err)
            got = json.loads(out.strip().splitlines()[-1])
            through = KINDS[kind]
            assert got == {name: {'taken': taken, 'through put': through or not taken}
                           for name, taken in TAKEN[mode].items()}, (kind, got)
    finally:
        for child in children.values():
            if child.poll() is None:
                child.kill()
            child.wait()
