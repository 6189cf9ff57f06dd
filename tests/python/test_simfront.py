"""The simulated front as a user first meets it: its shipped world, the arguments it hands a
gateway, its world file read back and refused when malformed, its numbering file refused when it
is another world's or holds ids no field can carry, and the futgate-simfront command."""
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

import futgate
from stratafold import mirachannel
from stratafold import simfront as sim


# ------------------------------------------------------------------ connect_args on the shipped world

@pytest.mark.parametrize('md', [False, True], ids=['trader', 'md'])
def test_gateway_with_connect_args_is_ready_within_3_s(tmp_path, md):
    # The shipped world and SimFront's defaults as they are: no rate of the world rewritten.
    with sim.SimFront() as front:
        args = front.connect_args(md=md)
        assert args['MdFrontAddr' if md else 'TradeFrontAddr'] == (
            front.md_address if md else front.trade_address)
        answers = mirachannel.ThreadChan()
        cls = futgate.MdApi if md else futgate.TraderApi
        api = cls(**args, Notify={'ans_queue': answers}, flowfile=str(tmp_path))
        try:
            assert answers.get(timeout=3.0) is True
            if not md:
                assert api.get_account()['AccountID'] == args['UserID']
        finally:
            api.close()


# A first live strategy waits for the market to move: SimFront() streams its subscribed
# instruments as futgate-simfront does (a still front gave one snapshot, then nothing).
def test_a_strategy_on_the_defaults_receives_a_stream_of_quotes(tmp_path):
    with sim.SimFront() as front:
        subscriptions, quotes = mirachannel.ThreadChan(), mirachannel.ThreadChan()
        answers = mirachannel.ThreadChan()
        md = futgate.MdApi(**front.connect_args(md=True), Subscribequeue=subscriptions, quote_queue=quotes,
                           Notify={'ans_queue': answers}, flowfile=str(tmp_path))
        try:
            assert answers.get(timeout=30) is True
            subscriptions.put({'Subscribe': ['rb2705']})
            seen = []
            while len(seen) < 4:  # the snapshot, then three pushes of the stream
                quote = quotes.get(timeout=30)  # a hang-catcher: pushes come every 500 ms
                if quote['InstrumentID'] == 'rb2705':
                    seen.append(quote['UpdateTime'] + '.%03d' % quote['UpdateMillisec'])
            assert seen == sorted(seen) and len(set(seen)) == 4, seen
        finally:
            md.close()


def test_connect_args_follow_the_world_file(tmp_path):
    with open(sim.default_data_file(), encoding='utf-8') as f:
        w = json.load(f)
    w['front'].update(BrokerID='8888', AppID='my_app_1.0', AuthCode='A1B2C3D4E5F6G7H8')
    w['investor']['users'] = [{'UserID': 'u7', 'Password': 'pw-7'}]
    path = tmp_path / 'world.json'
    path.write_text(json.dumps(w, ensure_ascii=False), encoding='utf-8')
    front = sim.SimFront(str(path), trade_port=0, md_port=0)
    with front:
        assert front.connect_args() == {
            'BrokerID': '8888', 'UserID': 'u7', 'Password': 'pw-7', 'AppID': 'my_app_1.0',
            'AuthCode': 'A1B2C3D4E5F6G7H8', 'TradeFrontAddr': front.trade_address}
        assert front.connect_args(md=True)['MdFrontAddr'] == front.md_address


# ------------------------------------------------------------------ the world file

def test_world_reads_the_same_from_any_json_layout(tmp_path):
    with open(sim.default_data_file(), encoding='utf-8') as f:
        w = json.load(f)
    path = tmp_path / 'world.json'
    path.write_text(json.dumps(w, ensure_ascii=True, indent=3), encoding='utf-8')
    assert sim.SimFront(str(path)).world() == sim.SimFront().world()


@pytest.mark.parametrize('text,line', [
    ('{\n "trading_day": "20261214",\n "front": {"BrokerID": "9999",}\n}', 3),
    ('{"trading_day": "20261214"\n "front": {}}', 2),
    ('', 1),
])
def test_malformed_world_names_file_and_line(tmp_path, text, line):
    path = tmp_path / 'broken world.json'
    path.write_text(text, encoding='utf-8')
    with pytest.raises(Exception) as e:
        sim.SimFront(str(path))
    message = str(e.value)
    assert str(path) in message and 'line %d' % line in message, message


# ------------------------------------------------------------------ futgate-simfront

OPTIONS = {'--data': None, '--host': '127.0.0.1', '--trade-port': '0', '--md-port': '0',
           '--seed': '1', '--tick-ms': '500', '--trading-day': "''", '--heartbeat-ms': '5000',
           '--heartbeat-timeout-ms': '30000', '--grow-instruments': '0', '--grow-orders': '0',
           '--grow-held': '0', '--numbering-file': "''", '--stop-on-eof': 'False', '--record': 'None', '--days': '2',
           '--steps': '240', '--instruments': "''"}


def console_command():
    """futgate-simfront as pip installed it (the environment's scripts folder first on PATH), or
    None when the package runs from a staging folder."""
    path = os.pathsep.join([sysconfig.get_path('scripts'), os.environ.get('PATH', '')])
    return shutil.which('futgate-simfront', path=path), path


def test_console_command_help_lists_every_option_with_its_default():
    command, path = console_command()
    if command is None:
        pytest.skip('futgate-simfront is installed by pip install, not by the staging build')
    r = subprocess.run(['futgate-simfront', '--help'], capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, PATH=path))
    assert r.returncode == 0, r.stderr
    options = r.stdout.split('options:', 1)[1].split('\n')
    text = ' '.join(' '.join(line for line in options if '--help' not in line).split())
    found = dict(re.findall(r'(--[a-z-]+)(?: [A-Z_]+)? .*?\(default: (.*?)\)', text))
    assert sorted(found) == sorted(OPTIONS)
    for option, default in OPTIONS.items():
        assert default is None or found[option].startswith(default), (option, found[option])


# The entry point itself, in a child interpreter (it replaces its process with the front).
MAIN = 'import sys; from stratafold.simfront import main; main(sys.argv[1:])'


def run_until_ready(*args):
    """Runs the command until it says it is ready, then ends it by closing its standard input."""
    p = subprocess.Popen([sys.executable, '-c', MAIN, '--stop-on-eof', '--tick-ms', '0', *args],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline().startswith('ready trade_port=')
    finally:
        p.stdin.close()
        assert p.wait(timeout=60) == 0


def test_console_command_parses_and_runs_the_front(tmp_path):
    r = subprocess.run([sys.executable, '-c', MAIN, '--trade-port', 'x'], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 2 and '--trade-port' in r.stderr
    run_until_ready()


def test_console_command_keeps_its_numbering_file_and_refuses_another_worlds(tmp_path):
    numbering = tmp_path / 'numbering.json'
    run_until_ready('--numbering-file', str(numbering))
    kept = json.loads(numbering.read_text(encoding='utf-8'))
    assert (kept['BrokerID'], kept['InvestorID']) == ('9999', '100001')
    assert kept['OrderSysID'] == 2000008 and kept['TradeID'] == 3000803

    # The same file under a world of another broker and investor: refused, saying why.
    with open(sim.default_data_file(), encoding='utf-8') as f:
        w = json.load(f)
    w['front']['BrokerID'] = '8888'
    w['investor']['InvestorID'] = '100077'
    other = tmp_path / 'other world.json'
    other.write_text(json.dumps(w), encoding='utf-8')
    r = subprocess.run([sys.executable, '-c', MAIN, '--data', str(other), '--tick-ms', '0',
                        '--numbering-file', str(numbering)],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert r.returncode == 1 and r.stdout == ''
    assert ('kept for broker 9999 / investor 100001, not for this world\'s broker 8888 / investor '
            '100077') in r.stderr, r.stderr
    assert json.loads(numbering.read_text(encoding='utf-8')) == kept


NUMBERS = {'BrokerID': '9999', 'InvestorID': '100001', 'OrderSysID': 9000001, 'TradeID': 9000001,
           'SequenceNo': 5}


@pytest.mark.parametrize('changes,says', [
    ({'BrokerID': '8888', 'InvestorID': '100077'},
     "kept for broker 8888 / investor 100077, not for this world's broker 9999 / investor 100001"),
    ({'TradeID': -5}, 'TradeID must be a whole number from 1 to 100000000000, not -5'),
    ({'OrderSysID': 0}, 'OrderSysID must be a whole number from 1 to 100000000000, not 0'),
    ({'TradeID': 1e30}, 'TradeID must be a whole number from 1 to 100000000000'),
    ({'SequenceNo': 2 ** 62},
     'SequenceNo must be a whole number from 1 to 2147483647, not 4611686018427387904'),
    ({'OrderSysID': '12'}, 'OrderSysID must be a whole number from 1 to 100000000000, not "12"'),
], ids=['another world', 'negative', 'zero', 'huge float', 'beyond the field', 'text'])
@pytest.mark.parametrize('in_subprocess', [False, True], ids=['in-process', 'subprocess'])
def test_a_refused_numbering_file_is_reported_with_the_fronts_reason(tmp_path, in_subprocess,
                                                                     changes, says):
    numbering = tmp_path / 'numbering.json'
    text = json.dumps(dict(NUMBERS, **changes))
    numbering.write_text(text, encoding='utf-8')
    with pytest.raises((RuntimeError, ValueError)) as e:
        sim.SimFront(numbering_file=str(numbering), subprocess=in_subprocess).start().stop()
    message = str(e.value)
    assert says in message and str(numbering) in message, message
    if in_subprocess:
        assert message.startswith('futgate-simfront did not start (exit status 1): '), message
    assert numbering.read_text(encoding='utf-8') == text


def test_a_subprocess_front_that_cannot_read_its_world_says_so(tmp_path):
    missing = tmp_path / 'no world.json'
    with pytest.raises(RuntimeError) as e:
        sim.SimFront(str(missing), subprocess=True).start()
    assert 'cannot read %s' % missing in str(e.value), str(e.value)
