"""A burst of fills of another session at a broker pacing queries at one a second: the follow-up
queries the trader sends for it, and how long a look-up that needs the front waits meanwhile,
on this build's road beside the old road (a staged build of the previous commit).

A simulated front in this process on the shipped world with a dozen generated instruments nobody
holds, announcing a query rate of 2 a second (the trader keeps one below: one query a second);
as at a broker, the login's rate queries answer nothing for instruments not held, so the position
of one of those (get_position of an instrument not seen before) asks the front for its margin and
commission rates. One trader on it; for each burst size N, N one-lot fills of m2705 made at once
by another session (each an order of its own, filled whole), then:
  follow-ups  the position queries and account queries the front received from the burst until
              the trader had none numbered and unanswered (its books settled)
  settled     seconds from the burst to that moment
  during      seconds get_position of an unseen instrument took, asked right after the burst
  after       the same for another unseen instrument once settled (the road idle)
Yardstick of the same run: `after` is the look-up on an idle road at this pace (its two rate
queries); the goals are follow-ups independent of N and `during` about `after`.

    scripts/dev-env.sh dev python3 bench/bench_follow_up_queries_py.py --old-stage DIR
DIR is the `stage` folder of a build of the previous road (e.g. a worktree of the commit before
the query merger, built with scripts/dev-build.sh, then build/<name>/stage). Without it only this
build's road runs. --fills takes the burst sizes (default 8,32,64: the old road needs about two
seconds a fill to settle).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

FOLLOW_UPS = ('ReqQryInvestorPosition', 'ReqQryTradingAccount')
RATES = ('ReqQryInstrumentMarginRate', 'ReqQryInstrumentCommissionRate')


def wait_for(cond, timeout, step=0.01):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


def measure(sizes):
    """One road: the figures of each burst size, as a list of dicts."""
    import futgate
    from stratafold import mirachannel
    import rich_front

    with tempfile.TemporaryDirectory() as folder:
        front = rich_front.front_on(folder, {'QryFreq': 2, 'FTDPkgFreq': 200}, grow_instruments=12)
        for kind in RATES:
            front.answer_with(kind, [], 1)
        held_ids = {d['InstrumentID'] for d in front.world()['position_details']}
        unseen = [i['InstrumentID'] for i in front.world()['instruments']
                  if i['InstrumentID'].startswith('zz') and i['InstrumentID'] not in held_ids]
        ans = mirachannel.ThreadChan()
        trader = futgate.TraderApi(**front.connect_args(), Notify={'ans_queue': ans},
                                   flowfile=os.path.join(folder, 'trader'))
        rows = []
        try:
            assert ans.get(timeout=900) is True
            price = front.quote('m2705')['AskPrice1']

            def pending():
                return [n for n, r in trader._ReqID.items()
                        if r.get('reqfuncname') in FOLLOW_UPS and r.get('on_road') is not False]

            for n in sizes:
                held = trader.get_position('m2705')['pos_long']
                before = {k: front.received(k) for k in FOLLOW_UPS}
                began = time.monotonic()
                for _ in range(n):
                    assert front.inject_fill('m2705', '0', '0', [(1, price)])
                t0 = time.monotonic()
                trader.get_position(unseen.pop(0))
                during = time.monotonic() - t0
                assert wait_for(lambda: not pending() and
                                trader.get_position('m2705')['pos_long'] == held + n, 1800, 0.05)
                settled = time.monotonic() - began
                asked = {k: front.received(k) - before[k] for k in FOLLOW_UPS}
                t0 = time.monotonic()
                trader.get_position(unseen.pop(0))
                after = time.monotonic() - t0
                rows.append({'fills': n, 'positions': asked[FOLLOW_UPS[0]], 'accounts': asked[FOLLOW_UPS[1]],
                             'settled': settled, 'during': during, 'after': after})
        finally:
            trader.close()
            front.stop()
    return rows


def run_road(stage, sizes):
    """The figures of one road, measured in a child process on `stage` (None: this build)."""
    env = dict(os.environ)
    if stage:
        env['PYTHONPATH'] = os.pathsep.join([stage, os.path.join(stage, 'stratafold', 'libs')])
    out = subprocess.run([sys.executable, os.path.abspath(__file__), '--child', ','.join(map(str, sizes))],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True)
    for line in out.stdout.splitlines():
        if line.startswith('ROWS '):
            return json.loads(line[5:])
    raise RuntimeError('no figures from the run on %s' % (stage or 'this build'))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--old-stage', default=os.environ.get('FUTGATE_OLD_STAGE'))
    ap.add_argument('--fills', default='8,32,64')
    ap.add_argument('--child', default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print('ROWS ' + json.dumps(measure([int(x) for x in args.child.split(',')])), flush=True)
        return 0
    sizes = [int(x) for x in args.fills.split(',')]
    roads = [('merged road', None)]
    if args.old_stage:
        roads.append(('old road', args.old_stage))
    print('yardstick: one query a second; "after" is a look-up on the idle road of the same run')
    print('%-12s %6s %10s %9s %10s %10s %10s' % ('road', 'fills', 'positions', 'accounts', 'settled s',
                                                  'during s', 'after s'))
    for label, stage in roads:
        for r in run_road(stage, sizes):
            print('%-12s %6d %10d %9d %10.2f %10.2f %10.2f' % (label, r['fills'], r['positions'], r['accounts'],
                                                               r['settled'], r['during'], r['after']), flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
