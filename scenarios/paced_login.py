"""How long a login takes at a broker that paces queries at one a second, with and without fills
during it, and how many queries it asks again; run as a strategy would run it.

A simulated front in this process on the shipped world announcing a query rate of 2 a second
(the trader keeps one below: 1 a second), a trader on it with the default rates. Three logins: the
first; a re-login after a drop of the link with nothing trading; a re-login with a fill of another
session made after the login's lots answer, before its account answer (its rate queries run in
between), which has the rows and lots asked again before the ready signal. Prints, per login, the
seconds from the start (or the drop) to the ready signal, the queries of each kind the front
received meanwhile, and the extra seconds against the quiet re-login, beside the yardstick of a
query's pace (1 s).

    scripts/dev-env.sh dev python3 scenarios/paced_login.py
"""
import json
import os
import sys
import tempfile
import time

import simfront_books_differential as diff

KINDS = ('ReqQryInvestorPositionCombineDetail', 'ReqQryInvestorPositionDetail', 'ReqQryTradingAccount')


def paced_world(folder):
    with open(diff.sim.default_data_file(), encoding='utf-8') as f:
        w = json.load(f)
    w['front'].update({'QryFreq': 2, 'FTDPkgFreq': 200})
    path = os.path.join(folder, 'world.json')
    with open(path, 'w', encoding='utf-8') as f:
        json.dump(w, f, ensure_ascii=False)
    return path


def main():
    diff.sim.set_api_settings(reconnect_ms=100)
    with tempfile.TemporaryDirectory() as folder:
        front = diff.sim.SimFront(paced_world(folder), tick_ms=0)
        front.start()
        ans = diff.mirachannel.ThreadChan()
        counts = lambda: {k: front.received(k) for k in KINDS}
        rows = []
        began, before = time.monotonic(), counts()
        trader = diff.futgate.TraderApi(**front.connect_args(), Notify={'ans_queue': ans},
                                        flowfile=os.path.join(folder, 'trader'))
        try:
            assert ans.get(timeout=600) is True
            rows.append(('first login', time.monotonic() - began, before, counts()))
            for fill in (False, True):
                session = trader._SessionID
                before = counts()
                began = time.monotonic()
                front.drop_connections(0x1001, 'trade')
                if fill:
                    # After the lots answer, while the rate queries that follow it run.
                    assert diff.wait_for(lambda: front.received('ReqQryInvestorPositionDetail')
                                         > before['ReqQryInvestorPositionDetail'], 120, 0.001)
                    q = front.quote('m2705')
                    assert front.inject_fill('m2705', '0', '0', [(1, q['AskPrice1'])])
                assert ans.get(timeout=600) is True and trader._SessionID != session
                rows.append(('re-login with a fill after its lots answer' if fill else 're-login, nothing trading',
                             time.monotonic() - began, before, counts()))
            assert diff.wait_for(lambda: trader.get_position('m2705')['pos_long'] ==
                                 sum(d['Volume'] for d in front.world()['position_details']
                                     if d['InstrumentID'] == 'm2705' and d['Direction'] == '0'), 30)
        finally:
            trader.close()
            front.stop()
    quiet = rows[1][1]
    print('yardstick: one query a second (1.0 s a query)')
    for label, seconds, before, after in rows:
        asked = ', '.join('%s %d' % (k[len('ReqQry'):], after[k] - before[k]) for k in KINDS)
        print('%-45s %6.2f s to the ready signal (%+.2f s beside the quiet re-login); asked: %s'
              % (label, seconds, seconds - quiet, asked))
    return 0


if __name__ == '__main__':
    sys.exit(main())
