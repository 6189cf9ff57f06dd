"""An owner's channel that is a plain Python object with put: what its put raises reaches the
gateway's Python caller."""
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
    finally:
        trader.close()
""")

# raised: (exit status, the last line of the error output). SystemExit and KeyboardInterrupt are
# the owner's way out and pass through unchanged (Python ends an uncaught KeyboardInterrupt by
# SIGINT); any other error is the channel's failure, as before.
RAISED = {
    'SystemExit(3)': (3, None),
    'SystemExit("stopped by the channel")': (1, 'stopped by the channel'),
    'KeyboardInterrupt': (-2, 'KeyboardInterrupt'),
    'ValueError("bad item")': (1, 'ValueError: bad item'),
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
            lines = err.strip().splitlines()
            if last is None:
                assert lines == [], (raised, err)
            else:
                assert lines[-1] == last, (raised, err)
                if raised.startswith('ValueError'):
                    assert 'RuntimeError: Channel.put: Traceback' in err, err
                else:
                    assert 'RuntimeError' not in err, (raised, err)
    finally:
        for child in children.values():
            if child.poll() is None:
                child.kill()
            child.wait()
