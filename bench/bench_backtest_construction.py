"""Construction of a back-test over frames whose time stamps all differ (tick data): resident
growth and time of BackTest(data_dfs=...) plus TraderBackTestApi(...) over 5 / 10 / 20 / 40 / 80
frames of 5,000 rows each, beside the frames' own size and a yardstick measured in the same run.

Frames: the shipped sample's quote format (its columns and types), each row a copy of a sample
row of its instrument with a stamp of its own: frame k's row r at base + (r * frames + k) ms, so
no two frames share an instant and the common axis holds every row (frames x 5,000 instants).
Every frame count runs in a fresh interpreter, so each growth is measured from the same start.

Times are the best of REPEAT runs in the child (the machine is shared); the growth is the first
run's. Yardstick: polars stacking the same frames and sorting them by datetime (work
proportional to the rows), timed in the same child after the measure. "converted MB" is what the store holds of
columns it copied or converted: every column but the texts, bools and nulls, whose cells it reads in place (polars
may hold fixed-width cells only on loan, from a numpy array their owner can still write).

Goals: resident growth at most 1.5 x the frames' own size (polars estimated_size()) + 50 MB, and
construction time per row at 80 frames within 1.5 x of that at 5.

Run: scripts/dev-env.sh dev python3 bench/bench_backtest_construction.py [counts...]"""
import datetime as dt
import gc
import json
import os
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = os.path.join(REPO, 'data', 'backtest', 'sample')
ROWS = 5000
COUNTS = (5, 10, 20, 40, 80)
REPEAT = 5
MB = 1024 * 1024


def rss():
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1]) * 1024
    raise RuntimeError('no VmRSS')


def frames_of(count):
    """`count` frames of ROWS rows in the sample's format, stamps all distinct; their instrument
    table."""
    import polars as pl
    from stratafold.backtest import load_backtest_data
    sample = load_backtest_data(SAMPLE)
    first = sample['data_dfs'][0]
    fields = sample['symbol_infos'][first['InstrumentID'][0]]
    base = dt.datetime(2026, 12, 14, 9)
    reps = -(-ROWS // first.height)
    tiled = pl.concat([first] * reps).head(ROWS)
    frames, infos = [], {}
    for k in range(count):
        iid = 'x%03d' % k
        # Stamps made by polars (no Python object per row left behind in the interpreter's heap).
        stamps = (pl.lit(base) + pl.duration(milliseconds=pl.int_range(ROWS) * count + k)).cast(pl.Datetime('us'))
        frame = tiled.with_columns(pl.lit(iid).alias('InstrumentID'), stamps.alias('datetime'),
                                   stamps.alias('ctp_datetime'))
        frames.append(frame.rechunk())
        infos[iid] = dict(fields)
    return frames, infos


def child(count):
    import polars as pl
    import futgate
    from stratafold.backtest import BackTest

    frames, infos = frames_of(count)
    own = sum(f.estimated_size() for f in frames)
    gc.collect()
    with tempfile.TemporaryDirectory() as folder:
        before = rss()
        t0 = time.perf_counter()
        bt = BackTest(symbol_infos=infos, balance=1000000.0, data_dfs=frames)
        trader = futgate.TraderBackTestApi('', '', '', bt, flowfile=folder)
        took = time.perf_counter() - t0
        gc.collect()
        grown = rss() - before
        steps = bt.union_time.height
        converted = getattr(bt._store, 'converted_bytes', None)
        trader.close()
        del trader, bt
        # The time is the best of REPEAT constructions (the machine is shared); the growth is the
        # first one's.
        for _ in range(REPEAT - 1):
            gc.collect()
            t0 = time.perf_counter()
            bt = BackTest(symbol_infos=infos, balance=1000000.0, data_dfs=frames)
            trader = futgate.TraderBackTestApi('', '', '', bt, flowfile=folder)
            took = min(took, time.perf_counter() - t0)
            trader.close()
            del trader, bt
    # Yardstick: polars over the same rows, after the measure (its memory is not counted).
    yard = None
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        stacked = pl.concat(frames).sort('datetime')
        yard = min(yard or 1e9, time.perf_counter() - t0)
        del stacked
    print(json.dumps({'count': count, 'own': own, 'grown': grown, 'took': took, 'yard': yard, 'steps': steps,
                      'converted': converted}))


def main():
    counts = [int(a) for a in sys.argv[1:]] or list(COUNTS)
    results = []
    for count in counts:
        out = subprocess.run([sys.executable, __file__, '--child', str(count)], check=True,
                             capture_output=True, text=True).stdout
        results.append(json.loads(out.strip().splitlines()[-1]))
    print('construction over frames of %d rows, stamps all distinct' % ROWS)
    print('%7s %10s %10s %10s %8s %10s %12s %9s %11s %11s %8s' % (
        'frames', 'axis', 'own MB', 'grown MB', 'x own', 'goal MB', 'converted MB', 'time s', 'us/row',
        'yard us/row', 'x yard'))
    first = None
    for r in results:
        rows = r['count'] * ROWS
        per_row = r['took'] / rows * 1e6
        yard_row = r['yard'] / rows * 1e6
        goal = 1.5 * r['own'] + 50 * MB
        first = first or per_row
        converted = '-' if r['converted'] is None else '%.1f' % (r['converted'] / MB)
        print('%7d %10d %10.1f %10.1f %8.2f %10.1f %12s %9.3f %11.2f %11.3f %8.1f%s' % (
            r['count'], r['steps'], r['own'] / MB, r['grown'] / MB, r['grown'] / r['own'], goal / MB, converted,
            r['took'], per_row, yard_row, per_row / yard_row, '' if r['grown'] <= goal else '  MISSED memory goal'))
    last = results[-1]
    ratio = (last['took'] / (last['count'] * ROWS)) / (results[0]['took'] / (results[0]['count'] * ROWS))
    print('time per row at %d frames / at %d frames: %.2f (goal <= 1.5)%s' % (
        last['count'], results[0]['count'], ratio, '' if ratio <= 1.5 else '  MISSED'))


if __name__ == '__main__':
    if len(sys.argv) == 3 and sys.argv[1] == '--child':
        child(int(sys.argv[2]))
    else:
        main()
