"""The reference back-test workload: INSTRUMENTS futures x ROWS quotes each in the 48-column format
of the shipped sample (data/backtest/sample), built in memory from a fixed seed.

Instruments are four delivery months of each future of the sample's instrument table (rb, au, m,
IF and one more SHFE product made from rb), their records taken from the sample with the id
changed. Each instrument quotes every STEP_US microseconds; with interleaved stamps (the default)
instrument i quotes at base + k * STEP_US + i * STEP_US / INSTRUMENTS, so no two instruments share
a stamp and the common axis has INSTRUMENTS x ROWS instants; with aligned stamps all quote at the
same instants. A new trading day starts every ROWS_PER_DAY quotes. Prices are a seeded random walk
on the price tick; the five book levels sit one tick apart around the last price.

build(instruments, rows, aligned=False, seed=7) -> dict with symbol_infos, data_dfs, balance
(what stratafold.backtest.BackTest takes) and start_datetime / end_datetime."""
import copy
import datetime as dt
import json
import os

import numpy as np
import polars as pl

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = os.path.join(REPO, 'data', 'backtest', 'sample')
STEP_US = 500_000
ROWS_PER_DAY = 10_000
BASE = dt.datetime(2027, 1, 4, 21, 0, 0)
KINDS = {'String': pl.String, 'Int64': pl.Int64, 'Float64': pl.Float64, 'Datetime': pl.Datetime('us')}


def _templates():
    with open(os.path.join(SAMPLE, 'dataset.json'), encoding='utf-8') as f:
        columns = json.load(f)['columns']
    with open(os.path.join(SAMPLE, 'instruments.json'), encoding='utf-8') as f:
        infos = json.load(f)
    futures = {k: v for k, v in infos.items() if v['ProductClass'] == '1'}
    return columns, futures


def _instruments(n, futures):
    """n instrument records made from the sample's futures, four months each, ids unique."""
    out = {}
    months = ['2705', '2706', '2707', '2709', '2710', '2711', '2712', '2801']
    names = list(futures)
    k = 0
    while len(out) < n:
        template = futures[names[k % len(names)]]
        month = months[(k // len(names)) % len(months)]
        product = template['ProductID'] + ('' if k < len(names) * len(months) else 'x' * (k // (len(names) * len(months))))
        iid = product + (month[1:] if template['ExchangeID'] == 'CZCE' else month)
        rec = copy.deepcopy(template)
        rec.update(InstrumentID=iid, ExchangeInstID=iid)
        out[iid] = rec
        k += 1
    return out


def _trading_days(count):
    days, d = [], BASE.date() + dt.timedelta(days=1)
    while len(days) < count:
        if d.weekday() < 5:
            days.append(d.strftime('%Y%m%d'))
        d += dt.timedelta(days=1)
    return days


def _frame(iid, info, rows, offset_us, rng, columns):
    tick = float(info['PriceTick'])
    start = {'SHFE': 3300.0, 'CFFEX': 4000.0, 'DCE': 2900.0}.get(info['ExchangeID'], 1000.0)
    if info['ProductID'].startswith('au'):
        start = 600.0
    steps = rng.integers(-2, 3, rows)
    last = np.round((start / tick + np.cumsum(steps)) * tick, 6)
    vol = np.cumsum(rng.integers(0, 20, rows)).astype(np.int64)
    mult = float(info['VolumeMultiple'])
    turnover = np.round(vol * last * mult, 2)
    stamps = np.datetime64(BASE, 'us') + (np.arange(rows, dtype=np.int64) * STEP_US + offset_us).astype('timedelta64[us]')
    day_index = np.arange(rows) // ROWS_PER_DAY
    days = np.array(_trading_days(int(day_index[-1]) + 1 if rows else 1))[day_index]
    secs = (np.arange(rows, dtype=np.int64) * STEP_US + offset_us) // 1_000_000
    clock = (BASE.hour * 3600 + secs) % 86400
    update_time = np.char.add(np.char.add(np.char.zfill((clock // 3600).astype(str), 2), ':'),
                              np.char.add(np.char.add(np.char.zfill((clock // 60 % 60).astype(str), 2), ':'),
                                          np.char.zfill((clock % 60).astype(str), 2)))
    pre = float(start)
    data = {
        'ActionDay': days, 'AveragePrice': last * mult, 'BandingLowerPrice': np.full(rows, pre * 0.94),
        'BandingUpperPrice': np.full(rows, pre * 1.06), 'ClosePrice': np.zeros(rows), 'CurrDelta': np.zeros(rows),
        'ExchangeID': np.full(rows, info['ExchangeID']), 'ExchangeInstID': np.full(rows, iid),
        'HighestPrice': np.maximum.accumulate(last), 'InstrumentID': np.full(rows, iid), 'LastPrice': last,
        'LowerLimitPrice': np.full(rows, round(pre * 0.7 / tick) * tick),
        'LowestPrice': np.minimum.accumulate(last), 'OpenInterest': 1_850_000.0 + rng.integers(0, 100, rows),
        'OpenPrice': np.full(rows, pre), 'PreClosePrice': np.full(rows, pre), 'PreDelta': np.zeros(rows),
        'PreOpenInterest': np.full(rows, 1_850_000.0), 'PreSettlementPrice': np.full(rows, pre),
        'SettlementPrice': np.zeros(rows), 'TradingDay': days, 'Turnover': turnover,
        'UpdateMillisec': ((np.arange(rows, dtype=np.int64) * STEP_US + offset_us) // 1000 % 1000),
        'UpdateTime': update_time, 'UpperLimitPrice': np.full(rows, round(pre * 1.3 / tick) * tick), 'Volume': vol,
        'datetime': stamps, 'ctp_datetime': stamps,
    }
    for level in range(1, 6):
        data['AskPrice%d' % level] = np.round(last + level * tick, 6)
        data['BidPrice%d' % level] = np.round(last - (level - 1) * tick, 6)
        data['AskVolume%d' % level] = rng.integers(1, 50, rows)
        data['BidVolume%d' % level] = rng.integers(1, 50, rows)
    return pl.DataFrame({name: pl.Series(name, data[name], dtype=KINDS[kind]) for name, kind in columns.items()})


def build(instruments=20, rows=50_000, aligned=False, seed=7):
    columns, futures = _templates()
    infos = _instruments(instruments, futures)
    rng = np.random.default_rng(seed)
    frames = []
    for i, (iid, info) in enumerate(infos.items()):
        offset = 0 if aligned else i * (STEP_US // instruments)
        frames.append(_frame(iid, info, rows, offset, rng, columns))
    times = pl.concat([f.select('datetime') for f in frames])['datetime']
    return {'symbol_infos': infos, 'data_dfs': frames, 'balance': 100_000_000.0,
            'start_datetime': times.min(), 'end_datetime': times.max()}


if __name__ == '__main__':
    w = build(3, 5)
    print(list(w['symbol_infos']))
    print(w['data_dfs'][1])
    print(sum(f.estimated_size() for f in w['data_dfs']))
