"""Cost per call of the frame-based position variants of a live trader whose position-detail twin
holds 100,000 lots over 500 instruments (the columns of the twin the simulated front's lots give):
the frame position record _get_position2 with the twin's polars frame already made (the twin
unchanged since the last call) and right after the twin was replaced (its conversion to polars
included), and the frame revaluation _calculate_positiondetail, which builds, converts and installs
a new twin on every call. Beside them, in the same run, the yardsticks: one polars filter-and-sum
pass over the same frame, the same revaluation in polars alone (no twin read or write), and the
twin's conversion each way.

Run against a staged build:  scripts/dev-env.sh <name> python3 bench/bench_frame_positions.py
"""
import argparse
import contextlib
import io
import os
import random
import sys
import tempfile
import time

import polars as pl

import futgate
from stratafold import mirachannel
from stratafold import simfront as sim

FAST = {'Session': 100, 'ReqQry': 100, 'OrderInsert': 6, 'OrderAction': 6, 'order_exe': 10,
        'ex_order_exe': 10}
TODAY = '20261214'
TARGET = 'rb2705'


def lots_frame(schema, lots, instruments, seed=7):
    """`lots` rows of the twin's columns, spread evenly over `instruments` ids (TARGET first)."""
    rng = random.Random(seed)
    ids = [TARGET] + ['x%04d' % k for k in range(1, instruments)]
    n = lots
    values = {
        'InstrumentID': [ids[k % instruments] for k in range(n)],
        'Direction': [rng.choice('01') for _ in range(n)],
        'OpenDate': [rng.choice(['20261210', '20261211', TODAY]) for _ in range(n)],
        'TradeID': ['%07d' % (3000000 + k) for k in range(n)],
        'Volume': [rng.randint(0, 5) for _ in range(n)],
        'OpenPrice': [3200.0 + rng.randint(0, 200) for _ in range(n)],
        'LastSettlementPrice': [3300.0] * n,
    }
    columns = {}
    for name, dtype in schema.items():
        if name in values:
            columns[name] = pl.Series(name, values[name], dtype)
        elif dtype == pl.String:
            columns[name] = pl.Series(name, [''] * n, dtype)
        elif dtype == pl.Float64:
            columns[name] = pl.Series(name, [float(k % 97) for k in range(n)], dtype)
        else:
            columns[name] = pl.Series(name, [k % 7 for k in range(n)], dtype)
    return pl.DataFrame(columns)


def per_call(f, repeat):
    """Median seconds of one call over `repeat` calls."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    times.sort()
    return times[len(times) // 2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--lots', type=int, default=100_000)
    parser.add_argument('--instruments', type=int, default=500)
    parser.add_argument('--repeat', type=int, default=20)
    a = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp, contextlib.redirect_stdout(io.StringIO()) as noise:
        front = sim.SimFront(sim.default_data_file(), tick_ms=0)
        front.start()
        ans = mirachannel.ThreadChan()
        t = futgate.TraderApi('9999', '100001', 'sim-100001-pass', AppID='simfront_client_1.0',
                              AuthCode='SF0000000000SIM1', TradeFrontAddr=front.trade_address,
                              _FTDmaxsize=dict(FAST), Notify={'ans_queue': ans},
                              flowfile=os.path.join(tmp, 'trader'))
        try:
            assert ans.get(timeout=60) is True
            frame = lots_frame(t._PositionDetailData.schema, a.lots, a.instruments)
            core = t._core
            core.replace_detail_twin(frame, 0.0, 0.0)
            t._get_position2(TARGET)  # rates cached, twin converted once

            warm = per_call(lambda: t._get_position2(TARGET), a.repeat)

            def cold():
                core.replace_detail_twin(frame, 0.0, 0.0)  # a new twin of the same lots
                t._get_position2(TARGET)
            install = per_call(lambda: core.replace_detail_twin(frame, 0.0, 0.0), a.repeat)
            cold_call = per_call(cold, a.repeat) - install

            args = ({'InstrumentID': TARGET}, 10, 3330.0, pl.col('Volume') > 0,
                    pl.col('OpenDate') == TODAY, pl.col('Direction') == '0')
            revalue = per_call(lambda: t._calculate_positiondetail(*args), a.repeat)

            # Yardsticks on the same frame.
            con = pl.col('InstrumentID') == TARGET
            one_pass = per_call(lambda: frame.filter(con)['Volume'].sum(), a.repeat)

            def revalue_polars():
                rows = frame.filter(con).with_columns(
                    ((pl.lit(3330.0) - pl.col('OpenPrice')) * pl.col('Volume') * pl.lit(10))
                    .alias('PositionProfitByTrade'))
                new = frame.filter(~con).vstack(rows)
                return new['PositionProfitByDate'].sum(), new['PositionProfitByTrade'].sum()
            polars_only = per_call(revalue_polars, a.repeat)
            to_polars = per_call(lambda: core.detail_twin().frame(), a.repeat)
        finally:
            t.close()
            front.stop()
    del noise

    ms = 1e3
    print('frame-based position variants, %d lots over %d instruments (%d of %s), median of %d'
          % (a.lots, a.instruments, a.lots // a.instruments, TARGET, a.repeat))
    print('  _get_position2, twin unchanged          %9.2f ms/call' % (warm * ms))
    print('  _get_position2, right after a new twin  %9.2f ms/call' % (cold_call * ms))
    print('  _calculate_positiondetail               %9.2f ms/call' % (revalue * ms))
    print('yardsticks (same run, same frame)')
    print('  polars filter + sum, one pass           %9.2f ms' % (one_pass * ms))
    print('  revaluation in polars alone             %9.2f ms' % (polars_only * ms))
    print('  twin -> polars frame                    %9.2f ms' % (to_polars * ms))
    print('  polars frame -> twin, installed         %9.2f ms' % (install * ms))
    return 0


if __name__ == '__main__':
    sys.exit(main())
