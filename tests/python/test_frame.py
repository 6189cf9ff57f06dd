"""The module frame of futgate: import, namespace, tables, daily log, front probe, task runner."""
import asyncio
import concurrent.futures
import datetime as dt
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import textwrap
import threading
import time as time_module

import pytest

import futgate
from helpers import LOST_STDOUTS, run_python_without_stdout

BANNER = ('*' * 50 + '\n' + '免责声明：\n' + '    本程序不构成投资咨询建议，所有示例仅供学习。\n'
          + '    \n' + '*' * 50 + '\n')
SEPARATOR = '\n------------------------------\n'
NAMES = [
    'sys', 'os', 'current_path', 'libs_dir', 'stratafold_dir', 'parent_dir', 'tm', 'socket',
    'threading', 'queue', 'asyncio', 'ThreadPoolExecutor', 'as_completed', 'json', 'inspect',
    'Counter', 'copy', 'traceback', 'polars', 'Decimal', 'datetime', 'time', 'date', 'timedelta',
    'partial', 'mirachannel', 'Quote', 'Account', 'Position', 'Order', 'Trade',
    'InstrumentProperty', 'BackTest', 'tdapi', 'mdapi', 'disconnectedreason', 'HedgeFlag', 'error',
    'envs', 'select_fastest_front', 'BrokerID_Account', 'logs_txt', 'AsyncTaskRunner', 'TraderApi',
    'MdApi', 'TraderBackTestApi', 'MdBackTestApi',
]
NO_FRONT = '所有前置地址均无法连接，请检查网络或地址有效性。'
LOOP_NOT_STARTED = '事件循环未启动，请先调用 start_loop()'

MODULE_FILE = os.path.abspath(futgate.__file__)
LIBS_DIR = os.path.dirname(MODULE_FILE)
PACKAGE_DIR = os.path.dirname(LIBS_DIR)
PARENT_DIR = os.path.dirname(PACKAGE_DIR)


def run_python(code, pythonpath, extra_env=None, cwd=None):
    env = dict(os.environ)
    env['PYTHONPATH'] = os.pathsep.join(pythonpath)
    env.pop('FUTGATE_SETTINGS', None)
    env.update(extra_env or {})
    return subprocess.run([sys.executable, '-c', textwrap.dedent(code)], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=300)


def today_names(before, suffix=''):
    """File names of the day of `before` and of now (a call may cross midnight)."""
    return {f'{before.isoformat()}{suffix}.txt', f'{dt.date.today().isoformat()}{suffix}.txt'}


def read_logs(folder):
    return ''.join(open(os.path.join(folder, n), encoding='utf-8').read()
                   for n in sorted(os.listdir(folder)))


@pytest.fixture(scope='module')
def package_copy(tmp_path_factory):
    """A private copy of the installed package tree, free to break."""
    root = tmp_path_factory.mktemp('tree')
    shutil.copytree(PACKAGE_DIR, root / 'stratafold',
                    ignore=shutil.ignore_patterns('__pycache__', 'logs'))
    return root


# ------------------------------------------------------------------ import

def test_import_prints_the_banner_once_and_binds_the_names_in_order():
    r = run_python('''
        import sys, types, datetime
        import futgate
        import futgate as again
        ns = vars(futgate)
        print(repr([n for n in ns if not n.startswith('__')]))
        print(futgate.time is datetime.time, futgate.tm is sys.modules['time'])
        print([n for n, v in ns.items() if v is sys.modules['time']])
        print(again is futgate, '_native' in ns)
    ''', [LIBS_DIR, PARENT_DIR])
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(BANNER + '\n')
    names, time_check, time_module_names, rest = r.stdout[len(BANNER) + 1:].splitlines()
    assert eval(names) == NAMES
    assert time_check == 'True True'
    assert time_module_names == "['tm']"
    assert rest == 'True False'


# Standard output closed, full, or a pipe whose reader has gone, Python's own output buffered or
# not: the banner is lost, and neither the import, nor a call that prints (logs_txt), nor the
# exit fails (with the banner left in sys.stdout's buffer, the exit's flush failed: status 120).
@pytest.mark.parametrize('unbuffered', ['1', None], ids=['unbuffered', 'buffered'])
@pytest.mark.parametrize('stdout', LOST_STDOUTS)
def test_import_and_a_printing_call_never_fail_on_a_lost_standard_output(tmp_path, stdout, unbuffered):
    r = run_python_without_stdout(stdout, textwrap.dedent('''
        import sys
        import futgate
        futgate.logs_txt('logged', sys.argv[1])
        sys.stderr.write('imported\\n')
    '''), str(tmp_path), env={'PYTHONUNBUFFERED': unbuffered})
    assert (r.returncode, r.stderr) == (0, 'imported\n')
    assert read_logs(tmp_path) == 'logged' + SEPARATOR


@pytest.mark.parametrize('where', ['absent', 'first', 'last', 'middle'])
def test_parent_folder_joins_the_import_path_once(package_copy, where):
    parent = str(package_copy)
    libs = os.path.join(parent, 'stratafold', 'libs')
    other = os.path.join(parent, 'elsewhere')
    path = {'absent': [libs, other], 'first': [parent, libs, other],
            'last': [libs, other, parent], 'middle': [libs, parent, other]}[where]
    r = run_python(f'''
        import sys
        before = list(sys.path)
        import futgate
        print(repr((before, list(sys.path))))
    ''', path)
    assert r.returncode == 0, r.stderr
    before, after = eval(r.stdout[len(BANNER) + 1:])
    if where == 'absent':
        assert after == [parent] + before
    else:
        assert after == before and after.count(parent) == 1


FAKE_TDAPI = '''
class CThostFtdcTraderSpi:
    pass
THOST_TERT_QUICK = 2
'''
FAKE_MDAPI = '''
class CThostFtdcMdSpi:
    pass
'''


def break_wrapper(libs, name, how):
    for f in os.listdir(libs):
        if f.startswith(name + '.') and f.endswith('.so'):
            os.remove(os.path.join(libs, f))
    if how == 'raises':
        with open(os.path.join(libs, name + '.py'), 'w') as f:
            f.write('raise RuntimeError("native library failed to initialise")\n')


@pytest.mark.parametrize('wrapper', ['thostmduserapi', 'thosttraderapi'])
@pytest.mark.parametrize('how', ['missing', 'raises'])
def test_wrappers_fall_back_to_openctp_ctp_together(tmp_path, wrapper, how):
    shutil.copytree(PACKAGE_DIR, tmp_path / 'stratafold',
                    ignore=shutil.ignore_patterns('__pycache__', 'logs'))
    libs = str(tmp_path / 'stratafold' / 'libs')
    break_wrapper(libs, wrapper, how)
    fake = tmp_path / 'fake' / 'openctp_ctp'
    fake.mkdir(parents=True)
    (fake / '__init__.py').write_text('')
    (fake / 'tdapi.py').write_text(FAKE_TDAPI)
    (fake / 'mdapi.py').write_text(FAKE_MDAPI)
    code = '''
        import futgate
        print(futgate.tdapi.__name__, futgate.mdapi.__name__)
        print(futgate.TraderApi.__bases__[0] is futgate.tdapi.CThostFtdcTraderSpi,
              futgate.MdBackTestApi.__bases__[0] is futgate.mdapi.CThostFtdcMdSpi,
              issubclass(futgate.TraderBackTestApi, futgate.TraderApi))
    '''
    r = run_python(code, [libs, str(tmp_path / 'fake')])
    assert r.returncode == 0, r.stderr
    assert r.stdout == BANNER + '\n' + 'openctp_ctp.tdapi openctp_ctp.mdapi\nTrue True False\n'

    shutil.rmtree(tmp_path / 'fake')
    r = run_python(code, [libs])
    assert r.returncode != 0
    assert r.stdout == ''
    assert "No module named 'openctp_ctp'" in r.stderr


def test_classes_derive_from_the_package_wrappers():
    from stratafold.libs import thostmduserapi, thosttraderapi
    assert futgate.tdapi is thosttraderapi and futgate.mdapi is thostmduserapi
    for cls, base in [(futgate.TraderApi, thosttraderapi.CThostFtdcTraderSpi),
                      (futgate.TraderBackTestApi, thosttraderapi.CThostFtdcTraderSpi),
                      (futgate.MdApi, thostmduserapi.CThostFtdcMdSpi),
                      (futgate.MdBackTestApi, thostmduserapi.CThostFtdcMdSpi)]:
        assert cls.__bases__ == (base,)
    assert not issubclass(futgate.TraderBackTestApi, futgate.TraderApi)
    # Each gateway's docstring opens in English and keeps the Chinese text after it.
    for cls in (futgate.TraderApi, futgate.TraderBackTestApi):
        assert cls.__doc__.strip().splitlines()[0].isascii(), cls
        assert cls.__doc__.endswith(
            '\n\n    客户端与服务端连接断开后,交易接口会自动尝试重新连接。\n    如果重载的某个回调函数阻塞,'
            '则等于阻塞了API工作线程,API与交易系统的通讯会停止。\n    因此,在 CThostFtdcTraderSpi 派生类的回调'
            '函数中,通常应迅速返回,可以利用将数据放入缓冲区或通过Windows的消息机制来实现\n    业务数据在程序'
            '退出包括异常退出时保存JSON便于查看计算结果\n    '), cls
    for cls in (futgate.MdApi, futgate.MdBackTestApi):
        assert cls.__doc__.splitlines()[0].isascii(), cls
        assert cls.__doc__.endswith(
            '\n    CThostFtdcMdSpi提供了行情相关的回调接口,用户需要继承该类并重载这些接口,以获取响应数据'), cls
    assert futgate.AsyncTaskRunner.__bases__ == (object,) and futgate.AsyncTaskRunner.__doc__ is None
    # no mutable default is shared between gateway objects
    for cls in (futgate.TraderApi, futgate.MdApi, futgate.TraderBackTestApi, futgate.MdBackTestApi):
        defaults = cls.__init__.__defaults__ or ()
        assert not [d for d in defaults if isinstance(d, (dict, list, set))], cls
    assert futgate.TraderApi.__init__.__defaults__.count(thosttraderapi.THOST_TERT_QUICK) == 2


# ------------------------------------------------------------------ tables

def test_code_tables():
    assert list(futgate.disconnectedreason.items()) == [
        (4097, '网络读失败'), (4098, '网络写失败'), (8193, '接收心跳超时'), (8194, '发送心跳失败'),
        (8195, '收到错误报文')]
    assert list(futgate.error.items()) == [
        (0, '发送成功'), (-1, '网络连接失败'), (-2, '未处理请求超过许可数'),
        (-3, '表示每秒发送请求数超过许可数')]
    assert futgate.error.get(-4, '未知错误') == '未知错误'
    assert list(futgate.HedgeFlag.items()) == [('speculation', '1'), ('arbitrage', '2'),
                                                ('hedge', '3')]


def hostport(addr):
    assert addr.startswith('tcp://')
    host, port = addr[6:].split(':')
    assert re.fullmatch(r'127\.0\.0\.\d{1,3}', host), addr
    return host, int(port)


def test_simulation_presets():
    envs = futgate.envs
    assert list(envs) == ['7x24', '电信1', '电信2', '移动']
    ports = {'7x24': (10130, 10131), '电信1': (10201, 10211), '电信2': (10202, 10212),
             '移动': (10203, 10213)}
    hosts = {}
    for name, env in envs.items():
        assert list(env) == ['td', 'md', 'user_id', 'password', 'broker_id', 'authcode', 'appid',
                             'user_product_info']
        (td_host, td_port), (md_host, md_port) = hostport(env['td']), hostport(env['md'])
        assert td_host == md_host and (td_port, md_port) == ports[name]
        hosts[name] = td_host
        assert env['user_id'] == env['password'] == env['user_product_info'] == ''
        assert env['broker_id'] == '9999'
        assert env['authcode'] == '1111111111111111' and env['appid'] == 'txwhzl_phxwel_hnvw'
    assert hosts['7x24'] == hosts['电信1'] == hosts['电信2'] != hosts['移动']


def test_broker_presets():
    presets = futgate.BrokerID_Account
    labels = list(presets)
    assert len(labels) == 3
    for label in labels:
        assert re.fullmatch(r'[A-Z][\u4e00-\u9fff]{4}_(仿真|主席)', label), label
    assert len({label[0] for label in labels}) == 1
    sim, main1, main2 = (presets[label] for label in labels)
    assert labels[0][:5] == labels[1][:5] != labels[2][:5]
    assert labels[0].endswith('_仿真') and labels[1].endswith('_主席') and labels[2].endswith('_主席')
    assert len({sim['BrokerID'], main1['BrokerID'], main2['BrokerID']}) == 3

    expected = [(sim, 1, 33205, 1, 33213), (main1, 16, 42205, 16, 42213),
                (main2, 8, 41207, 7, 41215)]
    for preset, n_td, td_port, n_md, md_port in expected:
        assert list(preset) == ['BrokerID', 'AuthCode', 'TradeFrontAddr', 'MdFrontAddr']
        assert re.fullmatch(r'\d{4}', preset['BrokerID'])
        assert len(preset['AuthCode']) == 16
        td = [hostport(a) for a in preset['TradeFrontAddr']]
        md = [hostport(a) for a in preset['MdFrontAddr']]
        assert len(td) == n_td and len(md) == n_md
        assert {p for _, p in td} == {td_port} and {p for _, p in md} == {md_port}
        assert len({h for h, _ in td}) == n_td
        assert [h for h, _ in md] == [h for h, _ in td][:n_md]


def test_settings_file_can_be_replaced(tmp_path):
    with open(os.path.join(PACKAGE_DIR, 'settings.json'), encoding='utf-8') as f:
        settings = json.load(f)
    label = next(iter(settings['broker_auth_codes']))
    settings['broker_auth_codes'][label] = 'ABCDEFGHIJKLMNOP'
    settings['simulation']['authcode'] = '2222222222222222'
    mine = tmp_path / 'mine.json'
    mine.write_text(json.dumps(settings, ensure_ascii=False), encoding='utf-8')
    code = '''
        import futgate
        print(futgate.BrokerID_Account[%r]['AuthCode'], futgate.envs['移动']['authcode'])
    ''' % label
    r = run_python(code, [LIBS_DIR, PARENT_DIR], {'FUTGATE_SETTINGS': str(mine)})
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith('ABCDEFGHIJKLMNOP 2222222222222222\n')

    del settings['broker_auth_codes'][label]
    mine.write_text(json.dumps(settings, ensure_ascii=False), encoding='utf-8')
    r = run_python(code, [LIBS_DIR, PARENT_DIR], {'FUTGATE_SETTINGS': str(mine)})
    assert r.returncode != 0 and r.stdout == '' and label in r.stderr

    r = run_python(code, [LIBS_DIR, PARENT_DIR],
                   {'FUTGATE_SETTINGS': str(tmp_path / 'missing.json')})
    assert r.returncode != 0 and 'FileNotFoundError' in r.stderr and 'missing.json' in r.stderr


def test_settings_file_reads_back_and_a_malformed_one_names_file_and_line(tmp_path):
    with open(os.path.join(PACKAGE_DIR, 'settings.json'), encoding='utf-8') as f:
        settings = json.load(f)
    for label, code in settings['broker_auth_codes'].items():
        assert futgate.BrokerID_Account[label]['AuthCode'] == code
    assert all(env['authcode'] == settings['simulation']['authcode'] and
               env['appid'] == settings['simulation']['appid'] for env in futgate.envs.values())

    text = json.dumps(settings, ensure_ascii=False, indent=2).splitlines()
    text[3] += ','   # a comma where a key must follow
    mine = tmp_path / 'my settings.json'
    mine.write_text('\n'.join(text), encoding='utf-8')
    r = run_python('import futgate', [LIBS_DIR, PARENT_DIR], {'FUTGATE_SETTINGS': str(mine)})
    assert r.returncode != 0 and r.stdout == ''
    assert str(mine) in r.stderr and 'line 4 column' in r.stderr, r.stderr


# ------------------------------------------------------------------ daily log

LOG_CASES = [
    # (name, calls as (e, subfolder, _print, sf), expected file suffix, expected text)
    ('plain', [('x', 'a', True, '')], '', 'x' + SEPARATOR),
    ('parents', [('x', 'a/b/c', True, '')], '', 'x' + SEPARATOR),
    ('quiet', [('x', 'a', False, '')], '', 'x' + SEPARATOR),
    ('suffix', [('x', 'a', False, 'abc')], 'abc', 'x' + SEPARATOR),
    ('suffix text', [('x', 'a', False, 5)], '5', 'x' + SEPARATOR),
    ('line ends', [('x\n', 'a', False, ''), ('y', 'a', True, '')], '',
     'x\n' + SEPARATOR + 'y' + SEPARATOR),
    ('utf-8', [('委托单 ✓\r\n', 'a', False, '')], '', '委托单 ✓\r\n' + SEPARATOR),
]


@pytest.mark.parametrize('name,calls,suffix,text', LOG_CASES, ids=[c[0] for c in LOG_CASES])
def test_logs_txt(tmp_path, capsys, name, calls, suffix, text):
    before = dt.date.today()
    for e, sub, _print, sf in calls:
        futgate.logs_txt(e, str(tmp_path / sub), _print=_print, sf=sf)
    folder = tmp_path / calls[0][1]
    files = os.listdir(folder)
    assert len(files) == 1 and files[0] in today_names(before, suffix)
    with open(folder / files[0], 'rb') as f:
        assert f.read() == text.encode('utf-8')
    printed = ''.join(e + '\n' for e, _, p, _ in calls if p)
    assert capsys.readouterr().out == printed


@pytest.mark.parametrize('bad', [123, b'bytes', None, ['x']])
def test_logs_txt_refuses_what_is_not_text_after_printing_it(tmp_path, capsys, bad):
    with pytest.raises(TypeError):
        futgate.logs_txt(bad, str(tmp_path / 'a'))
    assert capsys.readouterr().out == f'{bad}\n'
    folder = tmp_path / 'a'
    assert not folder.exists() or read_logs(folder) == ''


def test_logs_txt_reports_a_folder_it_cannot_make(tmp_path):
    (tmp_path / 'file').write_text('')
    with pytest.raises(OSError) as info:
        futgate.logs_txt('x', str(tmp_path / 'file' / 'sub'), _print=False)
    assert str(tmp_path / 'file') in str(info.value)


def test_logs_txt_default_folder_is_beside_the_module(package_copy):
    libs = str(package_copy / 'stratafold' / 'libs')
    r = run_python('''
        import os, futgate
        futgate.logs_txt('e', None, _print=False)
        futgate.logs_txt('f', '', _print=False)
        os.chdir('/')
        futgate.logs_txt('g', '', _print=False)
    ''', [libs], cwd=str(package_copy))
    assert r.returncode == 0, r.stderr
    assert read_logs(os.path.join(libs, 'logs')) == 'e' + SEPARATOR + 'f' + SEPARATOR + 'g' + SEPARATOR
    assert not os.path.exists(package_copy / 'logs')


# ------------------------------------------------------------------ front probe

def listener():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    s.listen(16)
    return s


@pytest.fixture
def closed_port():
    """Makes ports of 127.0.0.1 where a connect is refused: each held by a socket bound to it and
    not listening until the test ends (a port merely freed may be taken at any moment by a front
    of a test running beside)."""
    held = []

    def make():
        s = socket.socket()
        s.bind(('127.0.0.1', 0))
        held.append(s)
        return s.getsockname()[1]

    yield make
    for s in held:
        s.close()


@pytest.fixture
def silent_front():
    """A listener whose accept queue is full: further connects get no answer."""
    srv = socket.socket()
    srv.bind(('127.0.0.1', 0))
    srv.listen(0)
    fillers = []
    for _ in range(16):
        c = socket.socket()
        c.settimeout(0.5)
        try:
            c.connect(srv.getsockname())
        except OSError:
            c.close()
            break
        fillers.append(c)
    else:
        pytest.skip('the accept queue of a local listener never filled')
    yield 'tcp://127.0.0.1:%d' % srv.getsockname()[1]
    for c in fillers:
        c.close()
    srv.close()


def test_probe_one_reachable_front():
    with listener() as s:
        addr = 'tcp://127.0.0.1:%d' % s.getsockname()[1]
        best, ms = futgate.select_fastest_front([addr])
    assert best == addr and type(ms) is float and 0 <= ms < 60_000


def test_probe_returns_the_fastest_of_several(silent_front, closed_port):
    with listener() as s:
        port = s.getsockname()[1]
        fast = 'tcp://127.0.0.1:%d' % port
        cases = [
            [silent_front, fast, 'tcp://127.0.0.1:%d' % closed_port()],
            ['127.0.0.1:%d' % closed_port(), '127.0.0.1:%d' % port],   # no prefix
            ['tcp:// 127.0.0.1 :  %d ' % port],                        # blanks kept in the result
        ]
        for addrs in cases:
            for workers in (1, 10):
                best, ms = futgate.select_fastest_front(addrs, timeout=1.0, max_workers=workers)
                assert best == [a for a in addrs if str(port) in a][0]
                assert 0 <= ms < 1000.0


@pytest.mark.parametrize('addrs', [[], ['closed'], ['closed', 'closed'], ['silent', 'closed']])
def test_probe_with_no_front_answering(silent_front, closed_port, addrs):
    addrs = [silent_front if a == 'silent' else 'tcp://127.0.0.1:%d' % closed_port() for a in addrs]
    with pytest.raises(RuntimeError) as info:
        futgate.select_fastest_front(addrs, timeout=0.5)
    assert str(info.value) == NO_FRONT


@pytest.mark.parametrize('bad', ['ssl://127.0.0.1:5', '[::1]:5', 'tcp://127.0.0.1', 'tcp://h:x',
                                 'tcp6://127.0.0.1:5', 'tcp://h:70000'])
def test_probe_malformed_address_is_a_value_error(bad):
    with listener() as s:
        good = 'tcp://127.0.0.1:%d' % s.getsockname()[1]
        with pytest.raises(ValueError):
            futgate.select_fastest_front([good, bad, good], timeout=1.0)


def test_probe_waits_for_earlier_probes_and_skips_later_ones():
    with listener() as earlier, listener() as later:
        earlier.settimeout(30)
        later.settimeout(0.2)
        addrs = ['tcp://127.0.0.1:%d' % earlier.getsockname()[1], 'bad',
                 'tcp://127.0.0.1:%d' % later.getsockname()[1]]
        with pytest.raises(ValueError):
            futgate.select_fastest_front(addrs, timeout=1.0)
        earlier.accept()[0].close()
        with pytest.raises(socket.timeout):
            later.accept()


# ------------------------------------------------------------------ task runner

@pytest.fixture
def runner(tmp_path):
    r = futgate.AsyncTaskRunner(str(tmp_path / 'log'), _print=False, sf='_tasks')
    yield r
    r.stop_loop()


def test_runner_lifecycle(runner):
    runner.stop_loop()  # before start: nothing happens
    assert runner._loop_running is False and runner._loop_thread is None
    bodies = []
    run_loop = runner.run_loop

    def counted():
        bodies.append(threading.get_ident())
        run_loop()

    runner.run_loop = counted
    runner.start_loop()
    thread = runner._loop_thread
    runner.start_loop()
    assert runner._loop_thread is thread and thread.is_alive()

    async def where(x):
        await asyncio.sleep(0)
        return threading.get_ident(), x

    idents = [runner.submit_async_task(where(i)).result(timeout=60) for i in range(3)]
    assert [x for _, x in idents] == [0, 1, 2]
    assert {t for t, _ in idents} == set(bodies) and len(bodies) == 1
    assert bodies[0] != threading.get_ident()

    never = asyncio.Event()

    async def pending():
        await never.wait()

    waiting = runner.submit_async_task(pending())
    runner.stop_loop()
    assert runner._loop_running is False and not thread.is_alive()
    with pytest.raises(concurrent.futures.CancelledError):
        waiting.result(timeout=60)  # a coroutine left pending at stop is cancelled
    with pytest.raises(RuntimeError) as info:
        runner.submit_async_task(where(9))
    assert str(info.value) == LOOP_NOT_STARTED
    with pytest.raises(RuntimeError):
        runner.start_loop()  # a stopped runner does not start again


def test_runner_refuses_tasks_before_start(runner):
    async def nothing():
        return 1
    with pytest.raises(RuntimeError) as info:
        runner.submit_async_task(nothing())
    assert str(info.value) == LOOP_NOT_STARTED


def test_runner_logs_failed_tasks_only(runner, tmp_path, capsys):
    runner.start_loop()

    async def ok():
        return 'fine'

    async def broken():
        raise ValueError('bad tick 42')

    before = dt.date.today()
    good = runner.submit_async_task(ok())
    assert good.result(timeout=60) == 'fine'
    runner.on_task_complete(good)
    assert not (tmp_path / 'log').exists()

    bad = runner.submit_async_task(broken())
    with pytest.raises(ValueError):
        bad.result(timeout=60)
    runner.on_task_complete(bad)
    files = os.listdir(tmp_path / 'log')
    assert len(files) == 1 and files[0] in today_names(before, '_tasks')
    text = read_logs(tmp_path / 'log')
    assert text.endswith('\n' + SEPARATOR) and text.count(SEPARATOR) == 1
    stamp, rest = text.split(' -', 1)
    dt.datetime.fromisoformat(stamp)
    assert rest.startswith('Traceback (most recent call last):\n')
    assert 'ValueError: bad tick 42\n' in rest and 'in broken' in rest
    assert capsys.readouterr().out == ''

    # registered as the completion callback, it runs on the loop thread
    done = threading.Event()
    again = runner.submit_async_task(broken())
    again.add_done_callback(runner.on_task_complete)
    again.add_done_callback(lambda f: done.set())
    assert done.wait(60)
    for _ in range(600):
        if read_logs(tmp_path / 'log').count(SEPARATOR) == 2:
            break
        time_module.sleep(0.05)
    assert read_logs(tmp_path / 'log').count(SEPARATOR) == 2


def test_runner_prints_failures_when_asked(tmp_path, capsys):
    r = futgate.AsyncTaskRunner(str(tmp_path), sf=7)
    r.start_loop()
    try:
        async def broken():
            raise KeyError('k')
        f = r.submit_async_task(broken())
        with pytest.raises(KeyError):
            f.result(timeout=60)
        r.on_task_complete(f)
    finally:
        r.stop_loop()
    out = capsys.readouterr().out
    assert "KeyError: 'k'" in out
    assert out == read_logs(tmp_path)[:-len(SEPARATOR)] + '\n'
    assert os.listdir(tmp_path)[0].endswith('7.txt')


def test_runner_pool_serves_more_calls_than_it_has_threads(runner):
    runner.start_loop()
    size = runner._executor._max_workers
    release = threading.Event()
    lock = threading.Lock()
    running = [0, 0]  # now, most at once

    def blocking(i, scale=1):
        with lock:
            running[0] += 1
            running[1] = max(running[1], running[0])
        release.wait(60)
        with lock:
            running[0] -= 1
        return i * scale

    async def many():
        return await asyncio.gather(*(runner.async_wrapper(blocking, i, scale=2)
                                      for i in range(size + 5)))

    fut = runner.submit_async_task(many())
    for _ in range(600):
        with lock:
            if running[0] == size:
                break
        time_module.sleep(0.05)
    release.set()
    assert fut.result(timeout=60) == [2 * i for i in range(size + 5)]
    assert running[1] == size

    async def failing():
        return await runner.async_wrapper(int, 'x')
    with pytest.raises(ValueError):
        runner.submit_async_task(failing()).result(timeout=60)
