#!/usr/bin/env python3
"""An open put after a back-test's end notice, as a strategy might put it: the run over the shipped
sample, one rb2705 lot bought on its first quote notice, then, once the end notice is in, one
more rb2705 lot bought on the last rb2705 quote the strategy took (a direct call, or put on
Reqqueue). With `plain` channels every Notify channel is a ThreadChan; with `raising` the
strategy's Notify['rtn_queue'] is an object of its own whose put raises at its 5th call (the
first fill's account notice), which ends the run early.

Once the end notice is out the back-test has ended: the open is refused, saying so, and the report
is what the run booked, so every run of one case writes the same result file, byte for byte.

    backtest_orders_after_the_end.py runs [N]           N runs of each case (default 20), four side
                                                        by side; prints the counts, exits 1 on any
                                                        open filled or result file that differs
    backtest_orders_after_the_end.py child FOLDER KIND ROAD
                                                        one run (KIND plain|raising, ROAD
                                                        call|reqqueue) into FOLDER; prints RESULT
                                                        and a JSON object: the answer to the open
                                                        after the end notice
"""
import hashlib
import json
import os
import queue
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = os.path.join(REPO, 'data', 'backtest', 'sample')
CASES = [(kind, road) for kind in ('plain', 'raising') for road in ('call', 'reqqueue')]


class Failing:
    """A channel of the strategy's own whose put raises at its n-th call."""

    def __init__(self, fail_at):
        self.n, self.fail_at, self.items = 0, fail_at, queue.Queue()

    def put(self, item, *args, **kwargs):
        self.n += 1
        if self.n == self.fail_at:
            raise RuntimeError('the strategy channel broke at put %d' % self.n)
        self.items.put(item)

    def get(self, *args, **kwargs):
        return self.items.get(*args, **kwargs)

    def empty(self):
        return self.items.empty()


def child(folder, kind, road):
    import futgate
    from stratafold import mirachannel
    from stratafold.backtest import BackTest, load_backtest_data

    notify = {name: mirachannel.ThreadChan() for name in ('ans_queue', 'rtn_queue', 'quote_queue')}
    if kind == 'raising':
        notify['rtn_queue'] = Failing(5)
    req = mirachannel.ThreadChan()
    trader = futgate.TraderBackTestApi('', '', '', BackTest(result_file=folder, **load_backtest_data(SAMPLE)),
                                       Reqqueue=req, Notify=notify, quote_queue=mirachannel.ThreadChan(),
                                       flowfile=folder)
    sent = 0

    def send(quote):
        nonlocal sent
        order = {'InstrumentID': 'rb2705', 'ExchangeID': 'SHFE', 'LimitPrice': quote['AskPrice1'], 'Volume': 1,
                 'Direction': 'Buy', 'Offset': 'Open', 'HedgeFlag': '1', 'avoid_self_trade': False,
                 'advanced': None, 'OrderMemo': '', '_signal_quote': quote}
        if road == 'call':
            try:
                return trader.insert_order(order)
            except RuntimeError as e:  # the raising channel's error, out of the fill's notices
                return 'raised: ' + str(e).splitlines()[0]
        sent += 1
        req.put(dict(order, reqfuncname='insert_order', ReqID=sent))
        while sent not in (answer := notify['ans_queue'].get(timeout=60)):
            pass
        return answer[sent]

    try:
        assert notify['ans_queue'].get(timeout=60) is True
        last = None
        while 'backtestfinished' not in (notice := notify['quote_queue'].get(timeout=60)):
            q = notice['quote']
            if q['InstrumentID'] == 'rb2705':
                if last is None:
                    send(q)
                last = q
        after = send(last)
    finally:
        trader.close()
    print('RESULT ' + json.dumps({'after': after if isinstance(after, str) else 'filled'}, ensure_ascii=False), flush=True)


def run_children(cases, n, base):
    """Runs n children of each case, four side by side; {case: [(answer, result file digest)]}."""
    todo = [(case, k) for case in cases for k in range(n)]
    out = {case: [] for case in cases}
    while todo:
        batch, todo = todo[:4], todo[4:]
        children = []
        for (kind, road), k in batch:
            folder = os.path.join(base, '%s-%s-%d' % (kind, road, k))
            os.makedirs(folder)
            children.append(((kind, road), folder, subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), 'child', folder, kind, road],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)))
        for case, folder, proc in children:
            stdout, stderr = proc.communicate(timeout=300)
            if proc.returncode != 0:
                raise SystemExit('a run of %s failed:\n%s%s' % (case, stdout[-2000:], stderr))
            after = json.loads(stdout.split('RESULT ', 1)[1].splitlines()[0])['after']
            with open(os.path.join(folder, 'backtest_result.csv'), 'rb') as f:
                out[case].append((after, hashlib.sha256(f.read()).hexdigest()))
    return out


def main(argv):
    if argv[:1] == ['child']:
        child(*argv[1:4])
        return 0
    n = int(argv[1]) if len(argv) > 1 else 20
    with tempfile.TemporaryDirectory() as base:
        seen = run_children(CASES, n, base)
    bad = False
    for case, runs in seen.items():
        refused = sum('回测已结束' in after for after, _ in runs)
        files = len({digest for _, digest in runs})
        print('%s %s: %d runs, the open after the end refused in %d, %d result file(s)' % (*case, n, refused, files))
        bad = bad or refused != n or files != 1
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
