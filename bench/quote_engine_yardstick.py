"""Yardstick of the quote-road benchmark: the quote engine's steps in plain Python on the same
world and quotes (2,000 instruments, 500 held positions with combination rows and options), built
the same way (one slot per instrument with its facts, a lot index, a leg index of the cached
combinations, per-instrument subtotals), with a thread per stage and queue.Queue between them.

Prints: burst quotes/s, then the paced latency (a quote every 100 us: Python does not keep up with 20 us) p50 and p99 in us, from
just before the intake call to the quote notice taken by the consumer thread."""
import math
import queue
import threading
import time

EXCH = ['SHFE', 'INE', 'DCE', 'CZCE', 'CFFEX', 'GFEX']
CHANGE = ['LastPrice', 'Volume'] + [f'{s}{n}' for n in range(1, 6)
                                    for s in ('AskPrice', 'BidPrice', 'AskVolume', 'BidVolume')]
DAY = '20240305'
NAN = float('nan')


def within(q, p):
    return q['LowerLimitPrice'] <= p <= q['UpperLimitPrice']


def comb_last(q1, q2):
    a, b = q1['LastPrice'], q2['LastPrice']
    return a - b if within(q1, a) and within(q2, b) else NAN


def build():
    ins, ids, details, held = {}, [], {}, []
    for k in range(1840):
        i = 'f%04d' % k
        ins[i] = dict(InstrumentID=i, ExchangeID=EXCH[k % 6], PriceTick=0.5, VolumeMultiple=10, OptionsType='0',
                      ProductClass='1')
        ids.append(i)
    for k in range(100):
        i = 'f%04d-%s-1000' % (k, 'C' if k % 2 else 'P')
        ins[i] = dict(InstrumentID=i, ExchangeID='DCE', PriceTick=0.5, VolumeMultiple=10,
                      OptionsType='1' if k % 2 else '2', ProductClass='2')
        ids.append(i)
    combs = []
    for k in range(60):
        c = 'SP %s&%s' % (ids[200 + 2 * k], ids[201 + 2 * k])
        ins[c] = dict(InstrumentID=c, ExchangeID='DCE', PriceTick=1.0, VolumeMultiple=10, OptionsType='0',
                      ProductClass='3')
        combs.append(c)
    tid = [0]

    def lot(i, date, d, vol, open_, tt='0'):
        tid[0] += 1
        key = i + date + d + str(tid[0]) + tt
        details[key] = dict(InstrumentID=i, OpenDate=date, Direction=d, TradeID=str(tid[0]), Volume=vol,
                            TimeFirstVolume=vol, OpenPrice=open_, LastSettlementPrice=open_,
                            SettlementPrice=open_, PositionProfitByDate=0.0, PositionProfitByTrade=0.0)
    for k in range(400):
        lot(ids[k * 4], DAY, '0', 2, 1000.0 + k)
        lot(ids[k * 4], '20240301', '1', 1, 1005.0 + k)
        held.append(ids[k * 4])
    for k in range(60):
        lot(ids[1840 + k], '20240301', '0' if k % 3 else '1', 3, 20.0 + k)
        held.append(ids[1840 + k])
    for k in range(40):
        lot(ids[200 + 2 * k], '20240301', '0', 2, 1000.0, '4')
        lot(ids[201 + 2 * k], '20240301', '1', 2, 1010.0, '4')
        held.append(combs[k])
    positions = {}
    for h in held:
        positions[h] = dict(pos_long=2, open_price_long=1000.0, position_price_long=1000.0, pos_short=1,
                            open_price_short=1005.0, position_price_short=1005.0, float_profit_long=NAN,
                            position_profit_long=NAN, float_profit_short=NAN, position_profit_short=NAN)
    return ins, ids, combs, details, positions


class Engine:
    def __init__(self, out_quotes, out_other, md):
        self.ins, self.ids, self.combs, self.details, self.positions = build()
        self.quotes = {}
        self.account = dict(static_balance=1e7, CloseProfit=0.0, CashIn=0.0, Commission=0.0, CurrMargin=1e6,
                            FrozenMargin=0.0, FrozenCommission=0.0, FrozenCash=0.0, DeliveryMargin=0.0)
        self.lock = threading.RLock()
        self.lots = {}
        for k, d in self.details.items():
            self.lots.setdefault(d['InstrumentID'], []).append(k)
        self.legs = {}
        self.sub = {}
        self.out_quotes, self.out_other, self.md = out_quotes, out_other, md
        self.facts = {}
        for i, r in self.ins.items():
            legs = i.split(' ')[-1].split('&') if '&' in i else None
            src = self.ins[legs[0]] if legs else r
            t = repr(src['PriceTick'])
            self.facts[i] = dict(vm=src['VolumeMultiple'], decs=len(t) - t.index('.') - 1 if '.' in t else 0,
                                 cls='CALL' if r['OptionsType'] == '1' else 'PUT' if r['OptionsType'] == '2'
                                 else 'COMB' if r['ProductClass'] == '3' else 'FUTURE',
                                 option=r['OptionsType'] in ('1', '2'), legs=legs)
        for i in self.lots:
            self.sub[i] = self.subtotal(i)

    def subtotal(self, i):
        f = self.facts[i]
        pp = fp = ov = 0.0
        q = self.quotes.get(i)
        for k in self.lots.get(i, ()):
            d = self.details[k]
            if not d['Volume'] > 0:
                continue
            if not f['option']:
                pp += d['PositionProfitByDate']
                fp += d['PositionProfitByTrade']
                continue
            dr = 1 if d['Direction'] == '0' else -1
            price = q['LastPrice'] if q is not None and within(q, q['LastPrice']) else d['SettlementPrice']
            ov += d['Volume'] * f['vm'] * price * dr
            fp += d['Volume'] * f['vm'] * (price - d['OpenPrice']) * dr
        return pp, fp, ov

    def take(self, q):
        i = q['InstrumentID']
        c = self.quotes.get(i)
        if c is not None and all(q[k] == c[k] for k in CHANGE):
            return
        f = self.facts[i]
        if f['legs']:
            a, b = f['legs']
            if a in self.quotes and b in self.quotes:
                q['LastPrice'] = comb_last(self.quotes[a], self.quotes[b])
        q['price_decs'] = f['decs']
        q['ins_class'] = f['cls']
        v, t = q['Volume'], q['Turnover']
        q['AveragePrice'] = (t / v if q['ExchangeID'] == 'CZCE' else t / v / f['vm']) if v and t else NAN
        q['TradingDay'] = DAY
        q['ActionDay'] = DAY
        notices = []
        with self.lock:
            if c is None:
                self.quotes[i] = q
                if f['legs']:
                    for leg in f['legs']:
                        self.legs.setdefault(leg, []).append(i)
            else:
                c.update(q)
            combos = []
            for cid in self.legs.get(i, ()):
                a, b = self.facts[cid]['legs']
                if a in self.quotes and b in self.quotes:
                    self.quotes[cid]['LastPrice'] = comb_last(self.quotes[a], self.quotes[b])
                    combos.append(cid)
            if f['option'] and i in self.lots:
                self.sub[i] = self.subtotal(i)
            p = self.positions.get(i)
            if p is not None:
                vm = f['vm']
                if f['legs']:
                    a, b = f['legs']
                    q1, q2 = self.quotes.get(a), self.quotes.get(b)
                    bid = q1['BidPrice1'] - q2['AskPrice1'] if q1 and q2 else NAN
                    ask = q1['AskPrice1'] - q2['BidPrice1'] if q1 and q2 else NAN
                else:
                    bid = ask = q['LastPrice'] if within(q, q['LastPrice']) else q['PreSettlementPrice']
                pl, ps = p['pos_long'], p['pos_short']
                p['float_profit_long'] = (bid - p['open_price_long']) * pl * vm if pl else NAN
                p['position_profit_long'] = (bid - p['position_price_long']) * pl * vm if pl else NAN
                p['float_profit_short'] = (p['open_price_short'] - ask) * ps * vm if ps else NAN
                p['position_profit_short'] = (p['position_price_short'] - ask) * ps * vm if ps else NAN
                if not f['legs'] and not f['option']:
                    key = 'TimeFirstVolume' if q['ExchangeID'] in ('DCE', 'GFEX') else 'Volume'
                    for k in self.lots.get(i, ()):
                        d = self.details[k]
                        n, dr = d[key], (1 if d['Direction'] == '0' else -1)
                        base = d['OpenPrice'] if d['OpenDate'] == DAY else d['LastSettlementPrice']
                        d['PositionProfitByDate'] = (bid - base) * n * vm * dr if n > 0 else 0.0
                        d['PositionProfitByTrade'] = (bid - d['OpenPrice']) * n * vm * dr if n > 0 else 0.0
                    self.sub[i] = self.subtotal(i)
                pp = fp = ov = 0.0
                for s in self.sub.values():  # the subtotals (a plain sum here)
                    pp += s[0]
                    fp += s[1]
                    ov += s[2]
                a = self.account
                a['option_value'] = a['OptionValue'] = ov
                a['PositionProfit'], a['float_profit'] = pp, fp
                a['Balance'] = a['static_balance'] + pp + a['CloseProfit'] + a['CashIn'] - a['Commission']
                a['Available'] = a['Balance'] - max(pp, 0.0) - a['CurrMargin'] - a['FrozenMargin'] - \
                    a['FrozenCommission'] - a['FrozenCash'] - a['DeliveryMargin']
                a['market_balance'] = a['Balance'] + ov
                a['risk_ratio'] = a['CurrMargin'] / a['Balance'] if a['Balance'] else 0.0
                a['market_risk_ratio'] = a['CurrMargin'] / a['market_balance'] if a['market_balance'] else 0.0
                notices.append({'pos': {i: dict(p)}, 'return': True})
                notices.append({'account': dict(a), 'return': True})
            notices.append({'quote': dict(q), 'return': True})
            for cid in combos:
                notices.append({'quote': dict(self.quotes[cid]), 'return': True})
        for n in notices:
            (self.out_quotes if 'quote' in n else self.out_other).put(n)
        self.md.put(q)


def depth(i, exch, last):
    q = dict(InstrumentID=i, ExchangeID=exch, LastPrice=last, PreSettlementPrice=last, UpperLimitPrice=last * 1.1,
             LowerLimitPrice=last * 0.9, Volume=100, Turnover=100 * last * 10, UpdateTime='09:30:00', stamp=0)
    for n in range(1, 6):
        q[f'BidPrice{n}'], q[f'AskPrice{n}'] = last - n, last + n
        q[f'BidVolume{n}'] = q[f'AskVolume{n}'] = 5
    return q


def run(n, paced):
    qin, qout, other, md = queue.Queue(), queue.Queue(), queue.Queue(), queue.Queue()
    eng = Engine(qout, other, md)
    book = [depth(i, EXCH[k % 6], 1000.0 + k % 500) for k, i in enumerate(eng.ids)]
    book += [depth(c, 'DCE', 10.0) for c in eng.combs]
    md_cache = {}

    def engine():
        while True:
            q = qin.get()
            if q is None:
                return
            eng.take(q)
    delays, taken = [], [0]

    def taker():
        while True:
            x = qout.get()
            if x is None:
                return
            if x['quote'].get('stamp'):
                delays.append(time.perf_counter_ns() - x['quote']['stamp'])
            taken[0] += 1

    def drain(ch):
        while ch.get() is not None:
            pass
    ts = [threading.Thread(target=f, args=a) for f, a in ((engine, ()), (taker, ()), (drain, (other,)), (drain, (md,)))]
    for t in ts:
        t.start()
    start = time.perf_counter()
    for k in range(n):
        d = book[k % len(book)]
        d['LastPrice'] += -0.5 if (k // len(book)) % 2 else 0.5
        d['Volume'] += 1
        d['stamp'] = time.perf_counter_ns() if paced else 0
        # The market-data gateway's own change test and copy.
        c = md_cache.get(d['InstrumentID'])
        if c is not None and all(d[x] == c[x] for x in CHANGE):
            continue
        md_cache[d['InstrumentID']] = dict(d)
        qin.put(dict(d))
        if paced:
            until = time.perf_counter() + 100e-6
            while time.perf_counter() < until:
                pass
    qin.put(None)
    ts[0].join()
    for ch in (qout, other, md):
        ch.put(None)
    for t in ts[1:]:
        t.join()
    secs = time.perf_counter() - start
    delays.sort()
    return n / secs, (delays[len(delays) // 2] / 1000 if delays else NAN), (delays[len(delays) * 99 // 100] / 1000 if delays else NAN)


if __name__ == '__main__':
    rate, _, _ = run(60000, False)
    _, p50, p99 = run(20000, True)
    print('python yardstick: quotes_per_s=%.0f p50_us=%.1f p99_us=%.1f (paced every 100 us)' % (rate, p50, p99))
