"""An idle gateway costs no CPU: a logged-in trader and a subscribed market-data gateway with
nothing to do, each in a process of its own (the simulated front stays in this one), use under 1%
of one core over 5 seconds. A channel wait that spun without end, or a worker polling in a tight
loop, shows here."""
import json
import textwrap

import pytest

from stratafold import simfront as sim

from helpers import run_python

CHILD = textwrap.dedent('''
    import json, sys, time
    import futgate
    from stratafold import mirachannel
    kind, addr, folder = sys.argv[1:4]
    ans = mirachannel.ThreadChan()
    if kind == 'trader':
        api = futgate.TraderApi('9999', '100001', 'sim-100001-pass', TradeFrontAddr=addr,
                                AppID='simfront_client_1.0', AuthCode='SF0000000000SIM1',
                                flowfile=folder, Notify={'ans_queue': ans})
    else:
        sub = mirachannel.ThreadChan()
        api = futgate.MdApi('9999', '100001', 'pw', MdFrontAddr=addr, AuthCode='0' * 16,
                            flowfile=folder, quote_queue=mirachannel.ThreadChan(),
                            Subscribequeue=sub, Notify={'ans_queue': ans})
    assert ans.get(timeout=60) is True

    def settled():
        # md: the subscription's first quote came in; trader: the start-up's answers, returns
        # and snapshot writes were all taken off the trader's own channels.
        if kind == 'md':
            return 'rb2705' in api._Quote
        return all(getattr(api, name).empty() for name in (
            '_sendReqQryqueue', '_sendReqQryqueue_order', '_sendOnRspqueue', '_OnRtnOrderqueue',
            '_OnRtnTradequeue', '_save_data_queue'))

    if kind == 'md':
        sub.put({'Subscribe': ['rb2705']})
    end = time.monotonic() + 60
    while not settled():
        assert time.monotonic() < end, 'the start-up did not settle'
        time.sleep(0.005)
    t0, c0 = time.monotonic(), time.process_time()
    time.sleep(5.0)
    t1, c1 = time.monotonic(), time.process_time()
    api.close()
    print(json.dumps({'cpu': c1 - c0, 'wall': t1 - t0}))
''')


@pytest.mark.parametrize('kind', ['trader', 'md'])
def test_an_idle_gateway_uses_under_one_percent_of_a_core(kind, tmp_path):
    front = sim.SimFront(tick_ms=0)  # no quotes unless pushed
    front.start()
    try:
        addr = front.trade_address if kind == 'trader' else front.md_address
        done = run_python(CHILD, kind, addr, str(tmp_path))
    finally:
        front.stop()
    assert done.returncode == 0, done.stderr
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    assert figures['wall'] >= 5.0
    assert figures['cpu'] / figures['wall'] < 0.01, figures
