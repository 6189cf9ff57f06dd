"""Peak memory of a trader whose front floods it, beside the limit on what one answer may bring.

The simulated front runs in this process; each trader runs in a child process of its own, so its
peak resident memory (VmHWM) is its own. Runs:

- yardstick: a login answered by the world's own records (no flood);
- the login's order answer carrying N extra orders, each its own (other session, other refs);
- the login's order answer carrying N copies of one extra order;
- C copies of one order return after the login (an order of another session, cancelled), then a
  marker order: the time until the marker is booked and the time close() takes.

Each trader's notices are taken by a thread of its own, as a strategy takes them.

Prints the limit on the records of one answer (the trader's own, 50,000: records past it are
left out), then one line per run: the peak, its growth over the yardstick, the orders booked, and
the time close() takes.

Run against a staged build:  scripts/dev-env.sh <name> python3 bench/bench_flood_memory_py.py
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

from stratafold import simfront as sim

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'python'))
from helpers import quick_world  # noqa: E402

LIMIT = 50000  # the records one answer may bring (the trader's kAnswerRecordsAtMost)

CHILD = r'''
import json, sys, threading, time
import futgate
from stratafold import mirachannel
address, flowfile, marker = sys.argv[1], sys.argv[2], sys.argv[3]
FAST = {'Session': 100, 'ReqQry': 100, 'OrderInsert': 6, 'OrderAction': 6, 'order_exe': 10, 'ex_order_exe': 10}
def peak_kb():
    for line in open('/proc/self/status'):
        if line.startswith('VmHWM'):
            return int(line.split()[1])
ans, rtn = mirachannel.ThreadChan(), mirachannel.ThreadChan()
t = futgate.TraderApi('9999', '100001', 'sim-100001-pass', AppID='simfront_client_1.0',
                      AuthCode='SF0000000000SIM1', TradeFrontAddr=address, _FTDmaxsize=FAST,
                      Notify={'ans_queue': ans, 'rtn_queue': rtn}, flowfile=flowfile)
def drain():  # the notices taken as a strategy takes them
    while rtn.get() != 'stop':
        pass
threading.Thread(target=drain, daemon=True).start()
ready = ans.get(timeout=1200) is True
orders = len(t._OrderDict)
print(json.dumps({'ready': ready}), flush=True)
marker_s = None
if marker != '-':
    sys.stdin.readline()  # the front has sent the flood and the marker
    t1 = time.perf_counter()
    while marker not in t._OrderDict and time.perf_counter() - t1 < 1200:
        time.sleep(0.01)
    marker_s = time.perf_counter() - t1
    orders = len(t._OrderDict)
t2 = time.perf_counter()
t.close()
rtn.put('stop')
close_s = time.perf_counter() - t2
print(json.dumps({'orders': orders, 'marker_s': marker_s, 'close_s': close_s,
                  'peak_kb': peak_kb()}), flush=True)
'''

ORDER = dict(BrokerID='9999', InvestorID='100001', UserID='100001', InstrumentID='rb2705', ExchangeID='SHFE',
             FrontID=1, SessionID=100099, OrderRef='1', OrderSysID='  90000001', Direction='0',
             CombOffsetFlag='0', CombHedgeFlag='1', OrderPriceType='2', TimeCondition='3', VolumeCondition='1',
             ContingentCondition='1', ForceCloseReason='0', LimitPrice=3200.0, VolumeTotalOriginal=1,
             VolumeTraded=0, VolumeTotal=1, OrderStatus='5', OrderSubmitStatus='3', StatusMsg='canceled',
             TradingDay='20261214', InsertDate='20261214', InsertTime='09:00:00', OrderSource='0', OrderType='0')


def extra_orders(n, distinct):
    """n order records of another session: each its own ref and exchange number, or one record n
    times."""
    if not distinct:
        return [dict(ORDER)] * n
    return [dict(ORDER, OrderRef=str(2 + k), OrderSysID='%12d' % (90000002 + k)) for k in range(n)]


def json_line(stream):
    """The next line of `stream` that is a JSON object (the trader's console lines skipped)."""
    for line in stream:
        if line.startswith('{'):
            return json.loads(line)
    raise RuntimeError('the child ended without its figures')


def run(front, tmp, name, marker='-', flood=None):
    child = subprocess.Popen([sys.executable, '-c', CHILD, front.trade_address, os.path.join(tmp, name), marker],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        first = json_line(child.stdout)
        assert first['ready'], name
        sent_s = None
        if flood:
            t0 = time.perf_counter()
            flood()
            sent_s = time.perf_counter() - t0
            child.stdin.write('go\n')
            child.stdin.flush()
        out = json_line(child.stdout)
        child.wait(600)
        out['sent_s'] = sent_s
        return out
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('-n', type=int, default=100000, help='extra records in the login\'s order answer')
    ap.add_argument('-c', type=int, default=1000000, help='copies of one order return')
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        from pathlib import Path
        try:  # room for a whole flooded answer queued at once
            front = sim.SimFront(quick_world(Path(tmp)), tick_ms=0, max_output_bytes=1 << 30)
        except TypeError:  # an earlier build's front keeps its own room
            front = sim.SimFront(quick_world(Path(tmp)), tick_ms=0)
        front.start()
        try:
            rows = []
            base = run(front, tmp, 'yardstick')
            rows.append(('yardstick: a login, no flood', base))
            for distinct, what in ((True, 'distinct orders'), (False, 'copies of one order')):
                try:
                    front.answer_with('ReqQryOrder', extra_orders(args.n, distinct))
                except ValueError:  # a front of an earlier build serves no order answer of its own
                    continue
                rows.append(('login order answer + %d %s' % (args.n, what), run(front, tmp, what)))

            def copies():
                for _ in range(args.c):
                    front.inject_frame('OnRtnOrder', ORDER)
                front.inject_frame('OnRtnOrder', dict(ORDER, OrderRef='2', OrderSysID='  90000002'))

            rows.append(('%d copies of one order return' % args.c,
                         run(front, tmp, 'returns', marker='1_100099_2', flood=copies)))
        finally:
            front.stop()
    print('limit on one answer: %s records' % '{:,}'.format(LIMIT))
    for what, r in rows:
        extra = ''
        if r.get('marker_s') is not None:
            extra = ', sent in %.1f s, marker booked %.1f s after' % (r['sent_s'], r['marker_s'])
        print('%-48s peak %7.0f MB (+%6.0f MB over the yardstick), %d orders booked, close() %.2f s%s'
              % (what, r['peak_kb'] / 1024, (r['peak_kb'] - base['peak_kb']) / 1024, r['orders'], r['close_s'],
                 extra))


if __name__ == '__main__':
    main()
