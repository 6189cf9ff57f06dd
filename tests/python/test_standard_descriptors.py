"""A script that closes its own standard output or error after `import futgate`, then builds a
gateway, or closes it while a gateway runs and the link then drops: no socket or file of the
gateway takes descriptor 1 or 2, so no console line lands in a connection (which would break its
stream: never ready) or in a file. Each case runs as a user would, in a process of its own."""
import os
import sys
import textwrap

import pytest

from helpers import run_python

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(REPO, 'data', 'backtest', 'sample')

# argv: kind, when the descriptors are closed, the descriptors, a folder. Writes one line per
# step into FOLDER/record.txt (opened before anything is closed, so it never takes 1 or 2): what
# each closed descriptor holds once the gateway is built, whether it became ready, and for a
# drop whether it became ready again and what the descriptors hold after the reconnect.
SCRIPT = textwrap.dedent('''
    import os, sys
    import futgate
    from stratafold import mirachannel
    from stratafold import simfront as sim

    kind, when, folder = sys.argv[1], sys.argv[2], sys.argv[4]
    fds = [int(fd) for fd in sys.argv[3].split(',')]
    record = open(os.path.join(folder, 'record.txt'), 'w')
    lines = []

    def holds():
        return ' '.join(os.readlink('/proc/self/fd/%d' % fd) if os.path.lexists('/proc/self/fd/%d' % fd)
                        else 'closed' for fd in fds)

    def close_them():
        sys.stdout.flush()
        sys.stderr.flush()
        for fd in fds:
            os.close(fd)

    def ready(ans):
        try:
            return ans.get(timeout=10)
        except Exception as e:
            return type(e).__name__

    sim.set_api_settings(reconnect_ms=100, connect_timeout_ms=500)
    live = kind in ('TraderApi', 'MdApi')
    front = sim.SimFront(tick_ms=0).start() if live else None
    ans = mirachannel.ThreadChan()
    if not live:
        import polars as pl
        from stratafold.backtest import BackTest, load_backtest_data
        data = load_backtest_data(sys.argv[5])
        frames = [f.head(20) for f in data['data_dfs'][:1]]
        times = frames[0]['datetime']
        bt = BackTest(symbol_infos=data['symbol_infos'], balance=data['balance'], data_dfs=frames,
                      start_datetime=times.min(), end_datetime=times.max(), result_file=folder)
    # Right before the gateway: no descriptor of the script's own libraries takes the number.
    if when == 'after the import':
        close_them()
    if kind == 'TraderApi':
        g = futgate.TraderApi(**front.connect_args(), Notify={'ans_queue': ans}, flowfile=folder)
    elif kind == 'MdApi':
        g = futgate.MdApi(**front.connect_args(md=True), Notify={'ans_queue': ans}, flowfile=folder)
    elif kind == 'TraderBackTestApi':
        g = futgate.TraderBackTestApi('', '', '', bt, Reqqueue=mirachannel.ThreadChan(), Notify={'ans_queue': ans},
                                      flowfile=folder)
    else:
        g = futgate.MdBackTestApi(bt, flowfile=folder)
    lines.append('built: ' + holds())
    if live:
        lines.append('ready %s' % ready(ans))
    if when == 'after ready, then the link drops':
        close_them()
        front.drop_connections(0x1001, 'md' if kind == 'MdApi' else 'trade')
        lines.append('ready again %s' % ready(ans))
        lines.append('after the drop: ' + holds())
    g.close()
    if front:
        front.stop()
    record.write('\\n'.join(lines) + '\\n')
    record.close()
''')

LIVE = ['ready True']
# kind, when, descriptors closed, the record.
CASES = [
    # The socket took descriptor 1 (or 2) and the console lines went into the login's stream.
    ('TraderApi', 'after the import', '1', ['built: /dev/null'] + LIVE),
    ('TraderApi', 'after the import', '2', ['built: /dev/null'] + LIVE),
    ('TraderApi', 'after the import', '1,2', ['built: /dev/null /dev/null'] + LIVE),
    ('MdApi', 'after the import', '1', ['built: /dev/null'] + LIVE),
    ('MdApi', 'after the import', '1,2', ['built: /dev/null /dev/null'] + LIVE),
    # Nothing reaches a front: the guard runs all the same, so no log or report file of theirs
    # takes the number.
    ('TraderBackTestApi', 'after the import', '1', ['built: /dev/null']),
    ('MdBackTestApi', 'after the import', '1', ['built: /dev/null']),
    # Closed while the link is up: the socket of the reconnect would take it.
    ('TraderApi', 'after ready, then the link drops', '1',
     ['built: pipe', 'ready True', 'ready again True', 'after the drop: /dev/null']),
    ('MdApi', 'after ready, then the link drops', '1',
     ['built: pipe', 'ready True', 'ready again True', 'after the drop: /dev/null']),
]


@pytest.mark.parametrize('kind, when, fds, want', CASES,
                         ids=['%s %s %s' % (c[0], c[1], c[2]) for c in CASES])
def test_a_standard_descriptor_closed_by_the_script_is_never_taken_by_the_gateway(tmp_path, kind, when, fds, want):
    r = run_python(SCRIPT, kind, when, fds, str(tmp_path), SAMPLE)
    assert r.returncode == 0, (r.returncode, r.stderr[-3000:])
    got = (tmp_path / 'record.txt').read_text().splitlines()
    # Before the descriptor is closed it holds what the test runner gave (a pipe): only its kind.
    got = [line if not line.startswith('built: ') or 'dev/null' in line or 'closed' in line
           else 'built: ' + ' '.join(h.split(':')[0] for h in line[len('built: '):].split())
           for line in got]
    assert got == want, r.stderr[-3000:]
    # No connection read a console line: the one read failure is the drop's own.
    logs = ''.join(p.read_text(encoding='utf-8', errors='replace') for p in tmp_path.rglob('*.txt')
                   if p.name != 'record.txt')
    assert logs.count('网络读失败') == (1 if 'drops' in when else 0), logs[-3000:]
