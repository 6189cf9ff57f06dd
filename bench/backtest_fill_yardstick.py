"""Yardstick of the back-test fill benchmark: the back-test order entry's steps in plain Python.

What it measures, per order, median and p99 in microseconds (time.perf_counter_ns around each call):
  admit_ok       admission of an order that passes (buy, open, 1 lot of a future);
  admit_refused  admission of an order refused for funds (buy, open, 10,000,000 lots of a future):
                 the refusal text with its time stamp and the printed request;
  fill           admission + simulated fill with the book update of one order (buy open 1 lot, then
                 sell close 1 lot of the same future, in turn, so the books keep their size per
                 instrument), the notices and snapshot tokens included.
The futures are taken in turn, over every exchange of the world, SHFE and INE closing with
"CloseToday" (their "Close" is measured against yesterday's lots, which a back-test never has).

Why it is a fair yardstick: it takes the same steps as the C++ order entry, on the same world.
  - Steps: wait_return; the request checks that refuse what the fill cannot carry out; get_quote
    from the quote cache; both counters raised; the new-order map; the legs; the check price; the
    fee rates spread from the instrument record (ByMoney 0, ByVolume the record's per-lot fee); the
    stored position record; the frozen figures (zeros); the funds check, or the closable-volume
    check capped at the side's lots, with the refusal text built from now() and the request's
    printed form; then the order, the trade, the position's open/close arithmetic, the account
    figures with CurrMargin summed over the whole position book, the ResultRow (a deep copy of the
    account merged with the order), the EquityPoint rounded half-even with round() and kept, the
    four notices deep-copied as the reply router does, the two snapshot tokens, and the result
    {order_id: order}. Admission and fill run in one data_lock hold; the notice copies are taken
    under it and put on the channel after the release.
  - World: 500 instruments (491 futures over SHFE, INE, DCE, CZCE, CFFEX and GFEX, 8 options with
    their cost fields, one DCE combination), every instrument quoted in the quote cache, a flat
    position record for each, and 10,000 earlier orders filled through this same code before the
    measurement. Notices go to a queue.Queue that the loop drains outside the timed section (the
    consumer discards them); snapshot tokens likewise, and nothing writes a snapshot file. The data
    object draws (draw_line on), keeping each equity point in a list. PreBalance 1e9.
  - Plain dicts stand for the records (blank records hold the core's fields and defaults), plain
    lists for the result rows and kept points, copy.deepcopy for the notices and result rows.

--check runs the worked example of the fill (per-lot fee 3, margin ratio 0.1, multiplier 10,
PreBalance 20000) and a few identity figures and asserts them, so the rendering is known to take
the same steps as the C++ order entry.

Usage: python3 bench/backtest_fill_yardstick.py [--iterations N] [--check]
Prints one line per figure: "yardstick <name> p50_us=<x> p99_us=<y> n=<iterations>".
"""
import argparse
import copy
import datetime
import math
import queue
import sys
import threading
import time

NAN = float('nan')


# Blank records: the fields and defaults of the core's blank record table (texts '', counts 0,
# money 0.0, prices and profits of an empty position nan).
def _fields(groups):
    out = {}
    for names, default in groups:
        for n in names.split():
            out[n] = default
    return out


QUOTE_BLANK = _fields([
    ('TradingDay InstrumentID ExchangeID ExchangeInstID', ''),
    ('LastPrice PreSettlementPrice PreClosePrice PreOpenInterest OpenPrice HighestPrice LowestPrice', 0.0),
    ('Volume', 0),
    ('Turnover OpenInterest ClosePrice SettlementPrice UpperLimitPrice LowerLimitPrice PreDelta CurrDelta', 0.0),
    ('UpdateTime', ''), ('UpdateMillisec', 0)])
for _n in range(1, 6):
    QUOTE_BLANK.update({'BidPrice%d' % _n: 0.0, 'BidVolume%d' % _n: 0, 'AskPrice%d' % _n: 0.0, 'AskVolume%d' % _n: 0})
QUOTE_BLANK.update(AveragePrice=0.0, ActionDay='', BandingUpperPrice=0.0, BandingLowerPrice=0.0)

ACCOUNT_BLANK = _fields([
    ('BrokerID AccountID', ''),
    ('PreMortgage PreCredit PreDeposit PreBalance PreMargin InterestBase Interest Deposit Withdraw FrozenMargin '
     'FrozenCash FrozenCommission CurrMargin CashIn Commission CloseProfit PositionProfit Balance Available '
     'WithdrawQuota Reserve', 0.0),
    ('TradingDay', ''), ('SettlementID', 0),
    ('Credit Mortgage ExchangeMargin DeliveryMargin ExchangeDeliveryMargin ReserveBalance', 0.0),
    ('CurrencyID', '')])

ORDER_BLANK = _fields([
    ('BrokerID InvestorID InstrumentID ExchangeID OrderRef UserID OrderPriceType Direction CombOffsetFlag '
     'CombHedgeFlag', ''),
    ('LimitPrice', 0.0), ('VolumeTotalOriginal', 0), ('TimeCondition GTDDate VolumeCondition', ''),
    ('MinVolume', 0), ('ContingentCondition', ''), ('StopPrice', 0.0), ('ForceCloseReason', ''),
    ('IsAutoSuspend RequestID', 0),
    ('OrderLocalID ParticipantID ClientID TraderID OrderSubmitStatus TradingDay', ''), ('SettlementID', 0),
    ('OrderSysID OrderSource OrderStatus OrderType', ''), ('VolumeTraded VolumeTotal', 0),
    ('InsertDate InsertTime ActiveTime SuspendTime UpdateTime CancelTime', ''),
    ('SequenceNo FrontID SessionID', 0), ('UserProductInfo StatusMsg', ''), ('UserForceClose BrokerOrderSeq', 0),
    ('RelativeOrderSysID', ''), ('ZCETotalTradedVolume IsSwapOrder', 0),
    ('InvestUnitID AccountID CurrencyID OrderMemo order_id', '')])

TRADE_BLANK = _fields([
    ('BrokerID InvestorID InstrumentID ExchangeID OrderRef UserID TradeID Direction OrderSysID ParticipantID '
     'ClientID TradingRole OffsetFlag HedgeFlag', ''),
    ('Price', 0.0), ('Volume', 0), ('TradeDate TradeTime', ''), ('TradeType', '0'),
    ('PriceSource TraderID OrderLocalID', ''), ('SequenceNo', 0), ('TradingDay', ''),
    ('SettlementID BrokerOrderSeq', 0), ('TradeSource InvestUnitID', '')])

OFFSET_FLAG = {'Open': '0', 'Close': '1', 'CloseToday': '3'}
REQUEST_KEYS = ('InstrumentID', 'ExchangeID', 'LimitPrice', 'Volume', 'Direction', 'Offset', '_signal_quote')


def is_option(record):
    return record['OptionsType'] in ('1', '2', 1, 2)


def ins_class(options_type):
    if options_type == '1' or options_type == 1:
        return 'CALL'
    if options_type == '2' or options_type == 2:
        return 'PUT'
    return 'FUTURE'


def price_decs(tick):
    text = tick if isinstance(tick, str) else repr(tick)
    if '.' not in text:
        return 0
    return len(text.split('.')[1])


def stamp():
    return str(datetime.datetime.now())


class BackTestTrader:
    """The back-test trader's books and its order entry, as plain Python."""

    def __init__(self, instruments, pre_balance, first_rows=(), draw_line=True):
        self.ins = instruments                  # _ProductPropertyDict
        self.quotes = {}                        # _Quote
        self.unsub = set()                      # _UnsubQuote
        self.first_rows = list(first_rows)      # first row of each data_dfs frame
        self.account = dict(ACCOUNT_BLANK)
        self.account.update(Balance=pre_balance, Available=pre_balance, PreBalance=pre_balance, PositionProfit=0.0,
                            float_profit=0.0, CloseProfit=0.0, CurrMargin=0.0, risk_ratio=0.0)
        self.positions = {i: self._get_position(i) for i in instruments}
        self.orders, self.trades, self.points = {}, {}, []
        first = copy.deepcopy(self.account)
        first.update(ORDER_BLANK)
        first.update(ctp_datetime=None, win=None, profit=None)
        self.results = [first]                  # _result_data opens with the seeded account
        self.order_ref = 0
        self.request_id = 0
        self.draw_line = draw_line
        self.lock = threading.RLock()           # data_lock
        self.rtn_queue = queue.Queue()          # the owner's push channel
        self.save_queue = queue.Queue()         # snapshot tokens

    # Rates and quote snapshot
    def get_symbol_marginrate(self, instrument_id, block=True):
        r = self.ins[instrument_id]['OpenRatioByMoney']
        return {'LongMarginRatioByMoney': r, 'ShortMarginRatioByMoney': r, 'LongMarginRatioByVolume': 0,
                'ShortMarginRatioByVolume': 0, 'LongMarginRatio': r, 'ShortMarginRatio': r}

    def get_symbol_commission(self, instrument_id, block=True):
        v = self.ins[instrument_id]['OpenRatioByVolume']
        return {'OpenRatioByMoney': 0, 'OpenRatioByVolume': v, 'CloseRatioByMoney': 0, 'CloseRatioByVolume': v,
                'CloseTodayRatioByMoney': 0, 'CloseTodayRatioByVolume': v}

    def get_option_marginrate(self, instrument_id, input_price, underlying_price=0, hedge_flag='1', block=True):
        rec = self.ins[instrument_id]
        out = {k: 0 for k in ('FixedMargin', 'MiniMargin', 'Royalty', 'ExchFixedMargin', 'ExchMiniMargin',
                              'LongMarginRatioByMoney', 'ShortMarginRatioByMoney', 'LongMarginRatioByVolume',
                              'ShortMarginRatioByVolume', 'LongMarginRatio', 'ShortMarginRatio')}
        if 'FixedMargin' in rec:
            for k in ('FixedMargin', 'MiniMargin', 'Royalty', 'ExchFixedMargin', 'ExchMiniMargin'):
                out[k] = rec[k]
        return out

    def get_option_commission(self, instrument_id='', block=True):
        rec = self.ins[instrument_id]
        keys = ('OpenRatioByMoney', 'OpenRatioByVolume', 'CloseRatioByMoney', 'CloseRatioByVolume',
                'CloseTodayRatioByMoney', 'CloseTodayRatioByVolume', 'StrikeRatioByMoney', 'StrikeRatioByVolume')
        if 'OpenRatioByMoney' in rec:
            return {k: rec[k] for k in keys}
        return {k: 0 for k in keys}

    def get_option_royalty(self, instrument_id, input_price):
        return input_price * self.ins[instrument_id]['VolumeMultiple']

    def get_option_magin(self, instrument_id, input_price, underlying_price=0, hedge_flag='1', block=True):
        premium = input_price * self.ins[instrument_id]['VolumeMultiple']
        m = self.get_option_marginrate(instrument_id, input_price, underlying_price, hedge_flag, block)
        a = premium + m['FixedMargin']
        return a if a >= m['MiniMargin'] else m['MiniMargin']

    def get_quote(self, i):
        id_ = i['InstrumentID']
        if id_ in self.quotes and id_ not in self.unsub:
            return self.quotes[id_]
        for row in self.first_rows:
            if row['InstrumentID'] == id_:
                q = dict(QUOTE_BLANK)
                q.update(row)
                rec = self.ins[q['InstrumentID']]
                vm, tick = rec['VolumeMultiple'], rec['PriceTick']
                q['price_decs'] = price_decs(tick)
                q['ins_class'] = ins_class(rec['OptionsType'])
                vol, turnover = q['Volume'] or 0, q['Turnover'] or 0
                q['AveragePrice'] = turnover / vol / vm if vol != 0 and turnover != 0 else NAN
                self.quotes[q['InstrumentID']] = q
                return q
        q = dict(QUOTE_BLANK)
        q['InstrumentID'] = id_
        self.quotes[id_] = q
        return q

    # Position records
    def _get_position(self, instrument_id, block=True):
        if '&' in instrument_id:
            legs = instrument_id.split(' ')[-1].split('&')
            if len(legs) != 2:
                raise ValueError('a combination has two legs: %r' % instrument_id)
            facts = self.ins[legs[0]]
        else:
            legs = None
            facts = self.ins[instrument_id]
        cls = ins_class(facts['OptionsType'])
        strike = facts['StrikePrice'] if cls != 'FUTURE' else NAN
        if legs:
            m, c = self.get_symbol_marginrate(legs[0], block), self.get_symbol_commission(legs[0], block)
            self.get_symbol_marginrate(legs[1], block)
            self.get_symbol_commission(legs[1], block)
        elif cls == 'FUTURE':
            m, c = self.get_symbol_marginrate(instrument_id, block), self.get_symbol_commission(instrument_id, block)
        else:
            q = self.quotes.get(instrument_id)
            price = q['LastPrice'] if q is not None else facts['StrikePrice']
            m = self.get_option_marginrate(instrument_id, price, block=block)
            c = self.get_option_commission(instrument_id, block=block)
        if m['LongMarginRatioByMoney'] != 0 or m['LongMarginRatioByVolume'] != 0:
            rates = (m['LongMarginRatioByMoney'], m['ShortMarginRatioByMoney'], m['LongMarginRatioByVolume'],
                     m['ShortMarginRatioByVolume'])
        else:
            rates = (m['LongMarginRatio'], m['ShortMarginRatio'], 0.0, 0.0)
        rec = {'pos_long': 0, 'pos_long_today': 0, 'pos_long_his': 0, 'open_price_long': NAN,
               'position_price_long': NAN, 'long_frozen_today': 0, 'long_frozen_his': 0,
               'pos_short': 0, 'pos_short_today': 0, 'pos_short_his': 0, 'open_price_short': NAN,
               'position_price_short': NAN, 'short_frozen_today': 0, 'short_frozen_his': 0,
               'position_profit_long': NAN, 'float_profit_long': NAN, 'position_profit_short': NAN,
               'float_profit_short': NAN, 'margin': 0.0, 'exch_margin': 0.0, 'margin_long': 0.0,
               'margin_short': 0.0, 'margin_rate_long': rates[0], 'margin_rate_short': rates[1],
               'margin_volume_long': rates[2], 'margin_volume_short': rates[3],
               'instrument_id': instrument_id, 'exchange_id': facts['ExchangeID'], 'InstrumentID': instrument_id,
               'ExchangeID': facts['ExchangeID'], 'ins_class': cls, 'strike_price': strike,
               'OpenRatioByMoney': 0.0, 'OpenRatioByVolume': 0.0, 'CloseRatioByMoney': 0.0,
               'CloseRatioByVolume': 0.0, 'CloseTodayRatioByMoney': 0.0, 'CloseTodayRatioByVolume': 0.0}
        rec.update(c)
        return rec

    def get_position(self, instrument_id='', block=True, _ctp=None):
        if not instrument_id:
            return self.positions
        rec = self.positions.get(instrument_id)
        if rec is None:
            rec = self.positions[instrument_id] = self._get_position(instrument_id, block)
        return rec

    def get_frozen_pos(self, instrument_id):
        return {'short_frozen_today': 0, 'long_frozen_today': 0, 'short_frozen_his': 0, 'long_frozen_his': 0}

    def get_frozen_margin(self, instrument_id='', block=False):
        return 0.0

    def get_frozen_commission(self, instrument_id='', block=False):
        return 0.0

    def get_pos_margin(self):
        return sum(r['margin'] for r in self.get_position().values())

    # Order entry
    def _bad_request(self, i):
        """The reason a request cannot be filled, or None."""
        for k in REQUEST_KEYS:
            if k not in i:
                return '报单参数缺少' + k
        if i['InstrumentID'] not in self.ins:
            return '不支持的合约' + str(i['InstrumentID'])
        price = i['LimitPrice']
        if price is None:
            return '回测不支持市价单'
        if isinstance(price, bool) or not isinstance(price, (int, float)) or not math.isfinite(price):
            return '委托价格无效'
        v = i['Volume']
        if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v) or v < 0 or v != int(v):
            return '委托数量无效'
        if i['Offset'] not in OFFSET_FLAG:
            return '不支持的开平标志' + str(i['Offset'])
        sq = i['_signal_quote']
        for k in ('TradingDay', 'ctp_datetime'):
            if k not in sq:
                return '报单参数缺少_signal_quote.' + k
        return None

    def admit(self, i):
        """Admission; the refusal text, or (new-order map, OrderSysID, fee rates, order ref, request id).
        Called with data_lock held."""
        i['wait_return'] = True
        reason = self._bad_request(i)
        if reason is not None:
            return stamp() + ' -报单:' + reason + ',报单参数:' + repr(i) + '\n'
        self.get_quote({'InstrumentID': i['InstrumentID'], 'wait_return': True})
        price, volume, direction, offset = i['LimitPrice'], i['Volume'], i['Direction'], i['Offset']
        self.order_ref += 1
        self.request_id += 1
        ref, req = self.order_ref, self.request_id
        sys_id = '%d_%d' % (ref, req)
        buy = direction == 'Buy'
        new_order = {'LimitPrice': price, 'InstrumentID': i['InstrumentID'], 'VolumeTotalOriginal': volume,
                     'VolumeTraded': volume, 'VolumeTotal': 0, 'OrderSysID': sys_id, 'OrderStatus': '0',
                     'ExchangeID': i['ExchangeID'], 'OrderRef': str(ref), 'trade_price': price,
                     'TradingDay': i['_signal_quote']['TradingDay'], 'Direction': '0' if buy else '1',
                     'CombOffsetFlag': OFFSET_FLAG[offset]}
        rec = self.ins[i['InstrumentID']]
        legs = i['InstrumentID'].split(' ')[-1].split('&') if rec.get('ProductClass') == '3' else [i['InstrumentID']]
        required = 0.0
        rates = None
        for leg in legs:
            q = self.get_quote({'InstrumentID': leg, 'wait_return': True})
            if price is not None:
                check = price
            elif q['UpperLimitPrice'] >= q['LastPrice'] >= q['LowerLimitPrice']:
                check = q['LastPrice']
            else:
                check = q['PreSettlementPrice']
            leg_rec = self.ins[leg]
            option = is_option(leg_rec)
            rates = self.get_option_commission(leg, True) if option else self.get_symbol_commission(leg, True)
            pos = self.get_position(leg)
            vm, exch = leg_rec['VolumeMultiple'], leg_rec['ExchangeID']
            frozen_margin = self.get_frozen_margin(block=True)
            frozen_fee = self.get_frozen_commission(block=True)
            if offset == 'Open':
                fee = volume * (check * vm * rates['OpenRatioByMoney'] + rates['OpenRatioByVolume'])
                if option:
                    cost = volume * (self.get_option_royalty(leg, check) if buy
                                     else self.get_option_magin(leg, check, block=False))
                elif buy:
                    cost = volume * (check * vm * pos['margin_rate_long'] + pos['margin_volume_long'])
                else:
                    cost = volume * (check * vm * pos['margin_rate_short'] + pos['margin_volume_short'])
                required += fee + cost
                a = self.account
                available = (a['Balance'] - (0 if a['PositionProfit'] < 0 else a['PositionProfit'])
                             - a['CurrMargin']
                             - (a['FrozenMargin'] if a['FrozenMargin'] > frozen_margin else frozen_margin)
                             - (a['FrozenCommission'] if a['FrozenCommission'] > frozen_fee else frozen_fee)
                             - a['FrozenCash'] - a['DeliveryMargin'])
                if required > available:
                    return (stamp() + ' -报单:可用资金不足,可用资金:' + repr(available) + ',下单保证金/权利金'
                            + repr(required) + ',下单参数:' + repr(i) + '\n')
            else:
                pos.update(self.get_frozen_pos(leg))
                today = offset == 'CloseToday'
                if exch in ('SHFE', 'INE'):
                    if buy:
                        closable = (pos['pos_short_today'] - pos['short_frozen_today'] if today
                                    else pos['pos_short_his'] - pos['short_frozen_his'])
                        label = ':空头平今仓数量超过可用今持仓量,可用:' if today else ':空头平昨仓数量超过可用昨持仓量,可用:'
                    else:
                        closable = (pos['pos_long_today'] - pos['long_frozen_today'] if today
                                    else pos['pos_long_his'] - pos['long_frozen_his'])
                        label = ':多头平今仓数量超过可用今持仓量,可用:' if today else ':多头平昨仓数量超过可用昨持仓量,可用:'
                elif buy:
                    closable = pos['pos_short'] - pos['short_frozen_today']
                    label = ':空头平仓数量超过可用持仓量,可用:'
                else:
                    closable = pos['pos_long'] - pos['long_frozen_today']
                    label = ':多头平仓数量超过可用持仓量,可用:'
                # A close never takes more than the side holds.
                closable = min(closable, pos['pos_short'] if buy else pos['pos_long'])
                if volume > closable:
                    return stamp() + ' -报单' + label + repr(closable) + ',报单参数:' + repr(i) + '\n'
        return new_order, sys_id, rates, ref, req

    def fill(self, i, new_order, sys_id, rates, ref, req):
        """The simulated fill and book update. Called with data_lock held; returns the result and what
        goes out after the release (notice copies, the equity point)."""
        instrument_id, exch = i['InstrumentID'], i['ExchangeID']
        price, volume, buy = i['LimitPrice'], i['Volume'], i['Direction'] == 'Buy'
        sq = i['_signal_quote']
        rec = self.ins[instrument_id]
        vm = rec['VolumeMultiple']

        order = dict(ORDER_BLANK)
        order.update(new_order)
        order_id = '%s_%s_%s' % (order['FrontID'], order['SessionID'], ref)
        order['order_id'] = order_id
        stored = self.orders.get(order_id)
        if stored is None:
            self.orders[order_id] = stored = order
        else:
            stored.update(order)

        trade_id = '%s_%s_%s' % (exch, sys_id, req)
        dt = sq['ctp_datetime']
        trade = dict(TRADE_BLANK)
        trade.update({'InstrumentID': instrument_id, 'Price': price, 'Volume': volume,
                      'Direction': new_order['Direction'], 'TradeID': str(req), 'Offset': new_order['CombOffsetFlag'],
                      'trade_id': trade_id, 'OrderSysID': sys_id, 'ExchangeID': exch, 'TradingDay': sq['TradingDay'],
                      'OffsetFlag': new_order['CombOffsetFlag'], 'TradeDate': dt.strftime('%Y%m%d'),
                      'TradeTime': dt.strftime('%H:%M:%S')})
        self.trades[trade_id] = trade
        stored['trades_list'] = [trade]

        pos = self.get_position(instrument_id)
        a = self.account
        if i['Offset'] == 'Open':
            s = 'long' if buy else 'short'
            p = pos['pos_' + s]
            if p == 0:
                pos['open_price_' + s] = price
                pos['position_price_' + s] = price
                pos['position_profit_' + s] = 0.0
                pos['float_profit_' + s] = 0.0
            else:
                pos['open_price_' + s] = (pos['open_price_' + s] * p + price * volume) / (p + volume)
                pos['position_price_' + s] = (pos['position_price_' + s] * p + price * volume) / (p + volume)
            pos['pos_' + s] += volume
            pos['pos_%s_today' % s] += volume
            pos['margin_rate_' + s] = rec['OpenRatioByMoney']
            added = pos['margin_rate_' + s] * volume * price * vm
            pos['margin_' + s] += added
            pos['margin'] += added
            order['win'] = None
            order['profit'] = 0.0
        else:
            s = 'short' if buy else 'long'
            p = pos['pos_' + s]
            share = volume / p
            released_pp = pos['position_profit_' + s] * share
            released_fp = pos['float_profit_' + s] * share
            released_margin = pos['margin_' + s] * share
            pos['position_profit_' + s] -= released_pp
            pos['float_profit_' + s] -= released_fp
            a['PositionProfit'] -= released_pp
            a['float_profit'] -= released_fp
            pos['margin_' + s] -= released_margin
            pos['margin'] -= released_margin
            pos['pos_' + s] -= volume
            g = price - pos['open_price_long'] if s == 'long' else pos['open_price_short'] - price
            realised = volume * g * vm
            a['CloseProfit'] += realised
            order['win'] = 1 if g > 0 else -1
            order['profit'] = realised
            if pos['pos_' + s] == 0:
                pos['open_price_' + s] = 0.0
                pos['margin_' + s] = 0.0
                pos['position_profit_' + s] = 0.0
                pos['float_profit_' + s] = 0.0
                if pos['pos_' + ('long' if s == 'short' else 'short')] == 0:
                    pos['margin'] = 0.0

        a['CurrMargin'] = self.get_pos_margin()
        a['Commission'] += volume * (price * vm * rates['OpenRatioByMoney'] + rates['OpenRatioByVolume'])
        a['Balance'] = a['PreBalance'] + a['PositionProfit'] + a['CloseProfit'] + a['CashIn'] - a['Commission']
        a['Available'] = (a['Balance'] - max(a['PositionProfit'], 0) - a['CurrMargin'] - a['FrozenMargin']
                          - a['FrozenCommission'] - a['FrozenCash'] - a['DeliveryMargin'])
        a['risk_ratio'] = a['CurrMargin'] / a['Balance'] if a['Balance'] != 0 else 0.0

        row = copy.deepcopy(a)
        row.update(order)
        row['ctp_datetime'] = dt
        row['Direction'] = i['Direction']
        row['CombOffsetFlag'] = i['Offset']
        self.results.append(row)

        point = None
        if self.draw_line:
            point = {'current_datetime': row['ctp_datetime'], 'current_balance': round(row['Balance'], 2),
                     'pre_balance': round(row['PreBalance'], 2), 'current_risk_ratio': round(row['risk_ratio'], 4)}

        # The reply router's deep copies, taken while the books hold this fill whole.
        notices = [copy.deepcopy(n) for n in ({'pos': {instrument_id: pos}, 'return': True},
                                              {'account': dict(a), 'return': True},
                                              {'order': {order_id: order}, 'return': True},
                                              {'trade': {trade_id: trade}, 'return': True})]
        return {order_id: order}, notices, point

    def insert_order(self, i):
        with self.lock:
            admitted = self.admit(i)
            if isinstance(admitted, str):
                return admitted
            result, notices, point = self.fill(i, *admitted)
        for n in notices:
            self.rtn_queue.put(n)
        if point is not None:
            self.points.append(point)           # push_draw_data: the data object keeps the point
        self.save_queue.put_nowait('trade')
        self.save_queue.put_nowait('order')
        return result

    def admission_only(self, i):
        with self.lock:
            return self.admit(i)


# The world
EXCHANGES = ['SHFE', 'INE', 'DCE', 'CZCE', 'CFFEX', 'GFEX']
TRADING_DAY = '20240305'
SIGNAL_TIME = datetime.datetime(2024, 3, 5, 9, 30, 15, 500000)


def build_world():
    ins, futures = {}, []
    for k in range(491):
        i = 'f%04d' % k
        ins[i] = {'InstrumentID': i, 'ExchangeID': EXCHANGES[k % 6], 'ProductClass': '1', 'VolumeMultiple': 10,
                  'PriceTick': 0.2, 'OptionsType': '', 'StrikePrice': 0.0, 'OpenRatioByMoney': 0.1,
                  'OpenRatioByVolume': 3.0}
        futures.append(i)
    options = []
    for k in range(8):
        i = 'f0002-%s-%d' % ('C' if k % 2 == 0 else 'P', 1000 + 10 * k)
        ins[i] = {'InstrumentID': i, 'ExchangeID': 'DCE', 'ProductClass': '2', 'VolumeMultiple': 10,
                  'PriceTick': 0.5, 'OptionsType': '1' if k % 2 == 0 else '2', 'StrikePrice': 1000.0 + 10 * k,
                  'FixedMargin': 3000.0, 'MiniMargin': 2000.0, 'Royalty': 0.0, 'ExchFixedMargin': 3000.0,
                  'ExchMiniMargin': 2000.0, 'OpenRatioByMoney': 0.0001, 'OpenRatioByVolume': 1.5,
                  'CloseRatioByMoney': 0.0001, 'CloseRatioByVolume': 1.5, 'CloseTodayRatioByMoney': 0.0001,
                  'CloseTodayRatioByVolume': 1.5, 'StrikeRatioByMoney': 0.0, 'StrikeRatioByVolume': 1.0}
        options.append(i)
    comb = 'SP f0002&f0008'   # both legs on DCE
    ins[comb] = {'InstrumentID': comb, 'ExchangeID': 'DCE', 'ProductClass': '3', 'VolumeMultiple': 10,
                 'PriceTick': 1.0, 'OptionsType': '', 'StrikePrice': 0.0, 'OpenRatioByMoney': 0.1,
                 'OpenRatioByVolume': 3.0}
    rows = []
    for n, i in enumerate(ins):
        last = 20.0 + n % 7 if i in options else 1000.0 + n % 50 * 2
        row = dict(QUOTE_BLANK)
        row.update(InstrumentID=i, ExchangeID=ins[i]['ExchangeID'], TradingDay=TRADING_DAY, ActionDay=TRADING_DAY,
                   UpdateTime='09:30:15', UpdateMillisec=500, LastPrice=last, PreSettlementPrice=last,
                   UpperLimitPrice=last * 1.1, LowerLimitPrice=last * 0.9, Volume=1000, Turnover=last * 10000,
                   BidPrice1=last - 0.2, AskPrice1=last + 0.2, BidVolume1=5, AskVolume1=5)
        row['datetime'] = SIGNAL_TIME
        row['ctp_datetime'] = SIGNAL_TIME
        rows.append(row)
    return ins, futures, options, comb, rows


def request(trader, instrument_id, direction, offset, volume, price_move=0.0, req_id=0):
    q = trader.get_quote({'InstrumentID': instrument_id})
    return {'reqfuncname': 'insert_order', 'ReqID': req_id, 'InstrumentID': instrument_id,
            'ExchangeID': trader.ins[instrument_id]['ExchangeID'], 'LimitPrice': q['LastPrice'] + price_move,
            'Volume': volume, 'Direction': direction, 'Offset': offset, 'HedgeFlag': '1', 'OrderMemo': '',
            '_signal_quote': q}


def close_offset(trader, instrument_id):
    legs = instrument_id.split(' ')[-1].split('&')
    return 'CloseToday' if trader.ins[legs[0]]['ExchangeID'] in ('SHFE', 'INE') else 'Close'


def drain(trader):
    for ch in (trader.rtn_queue, trader.save_queue):
        while True:
            try:
                ch.get_nowait()
            except queue.Empty:
                break


def build_trader():
    ins, futures, options, comb, rows = build_world()
    trader = BackTestTrader(ins, 1e9, rows)
    for i in ins:                               # every instrument quoted, as the quote engine leaves it
        trader.get_quote({'InstrumentID': i})
    ids = list(ins)
    # 10,000 earlier orders: twenty rounds over the 500 instruments, buy open 2 then sell close 1.
    for k in range(10000):
        i = ids[k % len(ids)]
        opening = (k // len(ids)) % 2 == 0
        r = request(trader, i, 'Buy' if opening else 'Sell', 'Open' if opening else close_offset(trader, i),
                    2 if opening else 1, 0.0 if opening else 0.4, k)
        out = trader.insert_order(r)
        assert isinstance(out, dict), out
        drain(trader)
    assert len(trader.orders) == 10000 and len(trader.results) == 10001
    return trader, futures


def percentiles(ns):
    ns.sort()
    return ns[len(ns) // 2] / 1000.0, ns[min(len(ns) - 1, len(ns) * 99 // 100)] / 1000.0


def measure(iterations, warmup):
    trader, futures = build_trader()
    clock = time.perf_counter_ns
    lines = []

    ok = [request(trader, f, 'Buy', 'Open', 1) for f in futures]
    refused = [request(trader, f, 'Buy', 'Open', 10_000_000) for f in futures]
    for name, reqs in (('admit_ok', ok), ('admit_refused', refused)):
        times = []
        for k in range(warmup + iterations):
            r = reqs[k % len(reqs)]
            t0 = clock()
            out = trader.admission_only(r)
            t1 = clock()
            if k >= warmup:
                times.append(t1 - t0)
        assert isinstance(out, tuple if name == 'admit_ok' else str)
        lines.append((name, percentiles(times)))

    # Fills: buy open 1 lot, then sell close that lot, of each future in turn.
    opens = [request(trader, f, 'Buy', 'Open', 1) for f in futures]
    closes = [request(trader, f, 'Sell', close_offset(trader, f), 1, 0.4) for f in futures]
    times = []
    for k in range(warmup + iterations):
        n = (k // 2) % len(futures)
        r = opens[n] if k % 2 == 0 else closes[n]
        t0 = clock()
        out = trader.insert_order(r)
        t1 = clock()
        drain(trader)
        if k >= warmup:
            times.append(t1 - t0)
    assert isinstance(out, dict), out
    lines.append(('fill', percentiles(times)))
    for name, (p50, p99) in lines:
        print('yardstick %s p50_us=%.2f p99_us=%.2f n=%d' % (name, p50, p99, iterations))


# The worked example
def close_to(a, b):
    return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)


def check():
    ins = {'x2405': {'InstrumentID': 'x2405', 'ExchangeID': 'DCE', 'ProductClass': '1', 'VolumeMultiple': 10,
                     'PriceTick': 1.0, 'OptionsType': '', 'StrikePrice': 0.0, 'OpenRatioByMoney': 0.1,
                     'OpenRatioByVolume': 3}}
    sq = dict(QUOTE_BLANK)
    sq.update(InstrumentID='x2405', TradingDay=TRADING_DAY, LastPrice=300.0, ctp_datetime=SIGNAL_TIME)

    def order(direction, offset, volume, price):
        return {'InstrumentID': 'x2405', 'ExchangeID': 'DCE', 'LimitPrice': price, 'Volume': volume,
                'Direction': direction, 'Offset': offset, '_signal_quote': sq}

    def expect(d, **figures):
        for k, v in figures.items():
            assert close_to(d[k], v), (k, d[k], v)

    t = BackTestTrader(ins, 20000.0, [sq])
    out = t.insert_order(order('Buy', 'Open', 2, 300.0))
    pos, acc = t.positions['x2405'], t.account
    assert list(out) == ['0_0_1'] and out['0_0_1'] is t.orders['0_0_1']
    expect(pos, open_price_long=300, position_price_long=300, position_profit_long=0.0, float_profit_long=0.0,
           pos_long=2, pos_long_today=2, margin_rate_long=0.1, margin_long=600, margin=600)
    expect(acc, CurrMargin=600, Commission=6, Balance=19994, Available=19394, risk_ratio=600 / 19994)
    assert t.points[-1] == {'current_datetime': SIGNAL_TIME, 'current_balance': 19994.0, 'pre_balance': 20000.0,
                            'current_risk_ratio': 0.03}, t.points[-1]
    assert out['0_0_1']['win'] is None and out['0_0_1']['profit'] == 0.0
    notices = [t.rtn_queue.get_nowait() for _ in range(4)]
    assert [next(iter(n)) for n in notices] == ['pos', 'account', 'order', 'trade']
    assert notices[0]['pos']['x2405'] is not pos and notices[0]['pos']['x2405'] == pos
    assert [t.save_queue.get_nowait() for _ in range(2)] == ['trade', 'order']

    t.insert_order(order('Buy', 'Open', 1, 303.0))
    expect(pos, open_price_long=301, position_price_long=301, pos_long=3, pos_long_today=3, margin_long=903)
    expect(acc, Commission=9, Balance=19991, Available=19088, CurrMargin=903)
    assert notices[0]['pos']['x2405']['pos_long'] == 2     # the copy did not follow the book

    # The quote engine revalues the held lots: 120 of profit on the long side.
    pos['position_profit_long'] = pos['float_profit_long'] = 120.0
    acc['PositionProfit'] = acc['float_profit'] = 120.0
    before = copy.deepcopy((pos, acc))
    out = t.insert_order(order('Sell', 'Close', 1, 305.0))
    o = next(iter(out.values()))
    expect(pos, position_profit_long=80, float_profit_long=80, margin_long=602, margin=602, pos_long=2,
           pos_long_today=3)
    expect(acc, PositionProfit=80, float_profit=80, CloseProfit=40, Commission=12, CurrMargin=602, Balance=20108,
           Available=19426)
    assert o['win'] == 1 and close_to(o['profit'], 40)
    assert t.points[-1]['current_risk_ratio'] == 0.0299, t.points[-1]
    row = t.results[-1]
    assert row['Direction'] == 'Sell' and row['CombOffsetFlag'] == 'Close' and row['ctp_datetime'] == SIGNAL_TIME
    assert row['order_id'] == o['order_id'] and close_to(row['Balance'], 20108)

    # Closing 2 of the 3 lots instead releases two thirds and realises 80.
    pos.clear()
    pos.update(before[0])
    acc.clear()
    acc.update(before[1])
    out = t.insert_order(order('Sell', 'Close', 2, 305.0))
    o = next(iter(out.values()))
    expect(pos, position_profit_long=40, float_profit_long=40, margin_long=301, margin=301, pos_long=1)
    expect(acc, PositionProfit=40, float_profit=40, CloseProfit=80)
    assert close_to(o['profit'], 80)
    # That was the fourth call: numbers 4 throughout.
    assert o['OrderSysID'] == '4_4' and o['OrderRef'] == '4'
    assert o['trades_list'][0]['trade_id'] == 'DCE_4_4_4' and o['trades_list'][0]['TradeID'] == '4'

    # Refusals: one lot more than the side holds; funds one lot over.
    text = t.insert_order(order('Sell', 'Close', 2, 305.0))
    assert isinstance(text, str) and ' -报单:多头平仓数量超过可用持仓量,可用:1,报单参数:{' in text, text
    text = t.insert_order(order('Buy', 'Open', 10_000, 300.0))
    assert ' -报单:可用资金不足,可用资金:' in text and ',下单参数:{' in text and text.endswith('}\n'), text
    # A request the fill cannot carry out takes no number.
    text = t.insert_order(order('Buy', 'Open', 1, None))
    assert ' -报单:回测不支持市价单,报单参数:{' in text and t.order_ref == 6, text
    assert ' -报单:委托数量无效,' in t.insert_order(order('Buy', 'Open', float('inf'), 300.0))
    print('yardstick check ok')


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--iterations', type=int, default=20000)
    ap.add_argument('--check', action='store_true', help='assert the worked example and exit')
    args = ap.parse_args(argv)
    if args.check:
        check()
        return 0
    measure(args.iterations, max(1000, args.iterations // 10))
    return 0


if __name__ == '__main__':
    sys.exit(main())
