"""The back-test trader's query road, response dispatcher and return consumers are the live ones:
its idle threads over the shipped sample, and its own road driven end to end against the
simulated front (a raw thosttraderapi API whose callback object hands every callback to the
trader's to_dict), with real threads, files and polars."""
import glob
import json
import os
import textwrap
import threading

import polars as pl
import pytest

import futgate
from stratafold import mirachannel
from stratafold import simfront as sim
from stratafold.backtest import BackTest, load_backtest_data
from stratafold.libs import thosttraderapi as td

from helpers import eventually, run_python

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(REPO, 'data', 'backtest', 'sample')


# ------------------------------------------------------------------ idle threads

IDLE = textwrap.dedent('''
    import json, sys, time
    import futgate
    from stratafold.backtest import BackTest, load_backtest_data
    sample, folder, close = sys.argv[1], sys.argv[2], sys.argv[3] == 'close'
    trader = futgate.TraderBackTestApi('', '', '', BackTest(**load_backtest_data(sample)), flowfile=folder)
    if close:
        names = [trader.sendreqqry.name, repr(trader.sendrsp).split()[1]]
        listed = [repr(w).split()[1] for w in trader.threads]
        alive = [trader.sendreqqry.is_alive(), trader.sendrsp.is_alive()]
        time.sleep(0.5)
        t0, c0 = time.monotonic(), time.process_time()
        time.sleep(3.0)
        t1, c1 = time.monotonic(), time.process_time()
        trader.close()
        ended = [trader.sendreqqry.is_alive(), trader.sendrsp.is_alive()]
        print(json.dumps({'names': names, 'listed': listed, 'alive': alive, 'ended': ended,
                          'cpu': c1 - c0, 'wall': t1 - t0}))
''')


def test_idle_road_and_dispatcher_cost_nothing_and_end_with_close(tmp_path):
    done = run_python(IDLE, SAMPLE, str(tmp_path), 'close')
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout.strip().splitlines()[-1])
    assert got['names'][0].startswith('TD_whilereq') and got['names'][1] == 'sendrsp'
    assert 'sendreqqry' not in got['listed'] and 'sendrsp' not in got['listed']
    assert got['alive'] == [True, True] and got['ended'] == [False, False]
    assert got['cpu'] / got['wall'] < 0.01, got


def test_a_script_that_builds_one_and_returns_exits_0(tmp_path):
    done = run_python(IDLE, SAMPLE, str(tmp_path), 'return')
    assert done.returncode == 0, done.stderr


# ------------------------------------------------------------------ the road end to end

class Forward(td.CThostFtdcTraderSpi):
    """Hands every callback of the raw API to the back-test trader's to_dict."""

    def __init__(self):
        super().__init__()
        self.trader = None
        self.connected = threading.Event()

    def OnFrontConnected(self):
        self.connected.set()


def _forwarder(name):
    def answer(self, rsp, info, n, last):
        self.trader.to_dict(rsp, info, n, last, name, {'reqfunc': 'ReqQry', 'reqoper': name})

    def ret(self, rsp, info=None):
        self.trader.to_dict(rsp, info, None, None, name, {'reqfunc': 'OrderInsert', 'reqoper': name})

    def error(self, info, n, last):
        self.trader.to_dict(None, info, n, last, name, {'reqfunc': 'ReqQry', 'reqoper': name})

    if name == 'OnRspError':
        return error
    return answer if name.startswith('OnRsp') else ret


for _name in dir(td.CThostFtdcTraderSpi):
    if _name.startswith(('OnRsp', 'OnRtn', 'OnErrRtn')):
        setattr(Forward, _name, _forwarder(_name))


def road_items(api, world):
    """The (op, field, text, kw) items of the road, in order."""
    broker, user = world['front']['BrokerID'], world['investor']['users'][0]

    def field(kind, **members):
        rec = getattr(td, kind)()
        for k, v in members.items():
            setattr(rec, k, v)
        return rec

    inv = {'BrokerID': broker, 'InvestorID': user['UserID']}
    return [
        (api.ReqAuthenticate, field('CThostFtdcReqAuthenticateField', BrokerID=broker, UserID=user['UserID'],
                                    AppID=world['front']['AppID'], AuthCode=world['front']['AuthCode']),
         '请求身份认证', {'reqfuncname': 'ReqAuthenticate'}),
        (api.ReqUserLogin, field('CThostFtdcReqUserLoginField', BrokerID=broker, UserID=user['UserID'],
                                 Password=user['Password']), '请求账户登录', {'reqfuncname': 'ReqUserLogin'}),
        (api.ReqSettlementInfoConfirm, field('CThostFtdcSettlementInfoConfirmField', **inv), '请求确认结算单',
         {'reqfuncname': 'ReqSettlementInfoConfirm'}),
        (api.ReqQryInstrument, field('CThostFtdcQryInstrumentField'), '查询合约属性',
         {'reqfuncname': 'ReqQryInstrument'}),
        # The back-test reads an instrument's rates from its record: the fee answer gives the
        # front's instruments the keys the reading takes.
        (api.ReqQryInstrumentCommissionRate, field('CThostFtdcQryInstrumentCommissionRateField', **inv),
         '查询合约手续费', {'reqfuncname': 'ReqQryInstrumentCommissionRate'}),
        (api.ReqQryOrder, field('CThostFtdcQryOrderField', **inv), '查询委托单', {'reqfuncname': 'ReqQryOrder'}),
        (api.ReqQryTrade, field('CThostFtdcQryTradeField', **inv), '查询成交单', {'reqfuncname': 'ReqQryTrade'}),
        (api.ReqQryInvestorPosition, field('CThostFtdcQryInvestorPositionField', **inv), '查询持仓汇总',
         {'reqfuncname': 'ReqQryInvestorPosition'}),
        (api.ReqQryInvestorPositionCombineDetail, field('CThostFtdcQryInvestorPositionCombineDetailField', **inv),
         '查询组合合约持仓明细', {'reqfuncname': 'ReqQryInvestorPositionCombineDetail'}),
        (api.ReqQryInvestorPositionDetail, field('CThostFtdcQryInvestorPositionDetailField', **inv), '查询持仓明细',
         {'reqfuncname': 'ReqQryInvestorPositionDetail'}),
        (api.ReqQryTradingAccount, field('CThostFtdcQryTradingAccountField', **inv), '请求查询账户资金',
         {'reqfuncname': 'ReqQryTradingAccount', 'wait_return': True}),
    ]


@pytest.fixture
def front():
    f = sim.SimFront(tick_ms=0)
    f.start()
    yield f
    f.stop()


def test_the_backtest_road_end_to_end_against_the_simulated_front(front, tmp_path):
    with open(front.data_file, encoding='utf-8') as fh:
        world = json.load(fh)
    notify = {'ans_queue': mirachannel.ThreadChan(), 'rtn_queue': mirachannel.ThreadChan()}
    trader = futgate.TraderBackTestApi('', '', '', BackTest(**load_backtest_data(SAMPLE)), Notify=notify,
                                       flowfile=str(tmp_path))
    spi = Forward()
    spi.trader = trader
    api = td.CThostFtdcTraderApi.CreateFtdcTraderApi(str(tmp_path) + os.sep)
    try:
        assert notify['ans_queue'].get(timeout=10) is True
        for _ in range(3):  # the seed's instruments, positions and account
            notify['rtn_queue'].get(timeout=5)
        api.RegisterSpi(spi)
        api.RegisterFront(front.trade_address)
        api.SubscribePrivateTopic(td.THOST_TERT_QUICK)
        api.SubscribePublicTopic(td.THOST_TERT_QUICK)
        api.Init()
        assert spi.connected.wait(10)
        items = road_items(api, world)
        for item in items:
            trader._sendReqQryqueue.put(item)
        # The account query waits for its outcome: its True ends the road's work.
        assert eventually(lambda: trader._nRequestID == len(items) and trader._sendReqQryqueue.empty())
        assert eventually(lambda: not trader._ReqID[len(items)].get('on_road', True))
        assert sorted(trader._ReqID) == list(range(1, len(items) + 1))
        assert [trader._ReqID[n]['reqfuncname'] for n in range(1, len(items) + 1)] == \
            [kw['reqfuncname'] for *_, kw in items]
        assert trader._FrontID == world['front']['FrontID'] and trader._SessionID is not None

        # The daily log: one send and one answer line per item, numbered in order.
        log_text = ''.join(open(p, encoding='utf-8').read() for p in glob.glob(trader._logfile + '/*.txt'))
        for n, (_, _, text, _) in enumerate(items, 1):
            assert '%s:发送成功,nRequestID:%d,' % (text, n) in log_text
            assert '%s:收到响应/回报,bIsLast:True,nRequestID:%d,rspinfo:' % (text, n) in log_text
        assert ' -查询账户持仓汇总成功\n' in log_text

        # The front's books in the trader's.
        assert {o['OrderSysID'] for o in world['orders']} <= {o['OrderSysID'] for o in trader._OrderDict.values()}
        assert len(trader._TradeDict) == len(world['trades'])
        assert len(trader._PositionDetailDict) == len(world['position_details'])
        assert len(trader._PositionCombineDetailDict) == len(world['combine_details'])
        assert trader._PositionDict
        assert trader._AccountDict['PreBalance'] == world['account']['PreBalance']
        # The account is kept as the front answered it: no static_balance of the live rule.
        assert 'static_balance' not in trader._AccountDict
        assert {i['InstrumentID'] for i in world['instruments']} <= set(trader._ProductPropertyDict)

        # The six snapshot files, read back in polars.
        names = ['ProductProperty.csv', 'order.csv', 'trade.csv', 'positions.csv', 'positioncombine.csv',
                 'positiondetail.csv']
        assert eventually(lambda: all(os.path.exists(os.path.join(trader._logfile, n)) for n in names))
        frames = {n: pl.read_csv(os.path.join(trader._logfile, n), infer_schema_length=0) for n in names}
        assert frames['trade.csv'].height == len(world['trades'])
        assert frames['positiondetail.csv'].height == len(world['position_details'])
        assert set(frames['order.csv']['OrderSysID']) >= {o['OrderSysID'] for o in world['orders']}

        # Notices of the answers on rtn_queue.
        keys = set()
        while not notify['rtn_queue'].empty():
            keys.update(k for k in notify['rtn_queue'].get(timeout=1) if k != 'return')
        assert {'instruments', 'order', 'trade', 'account'} <= keys
    finally:
        api.Release()
        trader.close()
    assert not trader.sendreqqry.is_alive() and not trader.sendrsp.is_alive()
    # What the road dropped off the GIL (the items it took) is released at the next conversion.
    del items
    assert len(trader._ReqID) == 11


REFUSED = textwrap.dedent('''
    import sys, threading, time
    import futgate
    from stratafold.backtest import BackTest, load_backtest_data
    from stratafold.libs import thosttraderapi as td
    sample, folder, addr = sys.argv[1:4]
    trader = futgate.TraderBackTestApi('', '', '', BackTest(**load_backtest_data(sample)), flowfile=folder)
    connected = threading.Event()

    class Forward(td.CThostFtdcTraderSpi):
        def OnFrontConnected(self):
            connected.set()

        def OnRspUserLogin(self, rsp, info, n, last):
            trader.to_dict(rsp, info, n, last, 'OnRspUserLogin', {'reqfunc': 'ReqQry', 'reqoper': '请求账户登录'})

    spi = Forward()
    api = td.CThostFtdcTraderApi.CreateFtdcTraderApi(folder + '/')
    api.RegisterSpi(spi)
    api.RegisterFront(addr)
    api.Init()
    assert connected.wait(10)
    login = td.CThostFtdcReqUserLoginField()
    login.BrokerID, login.UserID, login.Password = '9999', '100001', 'wrong'
    trader._sendReqQryqueue.put((api.ReqUserLogin, login, '请求账户登录', {'reqfuncname': 'ReqUserLogin'}))
    for _ in range(200):
        time.sleep(0.05)
    print('still running')
''')


def test_a_refused_login_on_the_road_ends_the_process_with_status_1(front, tmp_path):
    done = run_python(REFUSED, SAMPLE, str(tmp_path), front.trade_address)
    assert done.returncode == 1, done.stdout + done.stderr
    assert 'still running' not in done.stdout
    assert '请求账户登录失败' in done.stdout
