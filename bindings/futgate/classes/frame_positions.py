# The frame-based position variants, run in the namespace of the module `futgate` before the
# trader classes (polars, tm and the classes' helpers come from there): the typed filter
# condition, the frame position record and the frame revaluation of one instrument's lots, in
# real polars over the core's position-detail twin. One implementation for every trader class:
# a class takes them with _frame_position_methods(cls, name, ...).
#
# What they need of the trader object: data_lock (the trader's re-entrant lock, a with-statement)
# and a core `_core` with detail_twin() (the twin as it stands, a FrameTwin: height, same(),
# frame()), revalue_detail_twin(old twin, row order, the two profit columns, PositionProfit,
# float_profit) (the revaluation's new twin and the two account keys in one hold of the lock; the
# new FrameTwin), instrument(id) (a copy of one instrument record, KeyError when absent),
# quote_of(id) (a copy of one cached quote, or None), TradingDay and AccountDict; _get_position2
# also calls the trader's rate look-ups and get_frozen_pos.


def _frame_position_table():
    import types
    console_print = _console_print
    nan = float('nan')
    col = polars.col

    def twin_frame(trader, twin):
        """The polars frame of a position-detail twin. The twin is immutable, so the frame of
        the last twin seen is kept on the trader and handed out again while the twin stays."""
        seen = trader.__dict__.get('_detail_twin_seen')
        if seen is not None and seen[0].same(twin):
            return seen[1]
        frame = twin.frame()
        trader.__dict__['_detail_twin_seen'] = (twin, frame)
        return frame

    def filter_with_auto_cast(self, df, col_name, value, operator='=='):
        """A condition comparing the column col_name of df (on the left) with value cast to the
        column's type, by operator ("==", "!=", ">", "<", ">=", "<="). A frame without rows, or
        a value that cannot be cast (a warning line is printed when polars refuses the
        conversion), gives the constant-false condition pl.lit(False). A column df lacks raises
        KeyError; an unknown operator raises ValueError once the cast has succeeded."""
        if df.height == 0:
            return polars.lit(False)
        col_type = df.schema[col_name]
        try:
            literal = polars.lit(value).cast(col_type)
            # polars fails a cast only when it runs: run it now, so a value that cannot be cast
            # is known here and not in the caller's filter.
            polars.select(literal)
        except (polars.exceptions.ComputeError, polars.exceptions.InvalidOperationError):
            console_print(f"警告：值 {value} 无法转换为 {col_type} 类型，返回空结果")
            return polars.lit(False)
        except Exception:
            return polars.lit(False)
        column = col(col_name)
        if operator == '==':
            return column == literal
        if operator == '!=':
            return column != literal
        if operator == '>':
            return column > literal
        if operator == '<':
            return column < literal
        if operator == '>=':
            return column >= literal
        if operator == '<=':
            return column <= literal
        raise ValueError("不支持的运算符：" + str(operator))

    def side_figures(F, con_today_D):
        """margin, volume, today's volume, history volume, open price and holding price of one
        side's rows F; None when F holds no volume (the side keeps its starting values)."""
        if F.height == 0:
            return None
        volume = F['Volume'].sum()
        if volume == 0:
            return None
        margin = F['Margin'].sum()
        today = F.filter(con_today_D)['Volume'].sum()
        open_price = F.select((col('Volume') * col('OpenPrice')).sum() / col('Volume').sum()).item()
        sums = F.select(
            polars.when(con_today_D).then(col('Volume') * col('OpenPrice'))
            .otherwise(col('Volume') * col('LastSettlementPrice')).sum().alias('sum_product'),
            col('Volume').sum().alias('sum_volume'))
        holding_price = sums.select((col('sum_product') / col('sum_volume')).alias('mean_value')).item()
        return margin, volume, today, volume - today, open_price, holding_price

    def _get_position2(self, InstrumentID, block=True):
        """The position record of one instrument computed from the position-detail frame: 26 own
        keys (volumes, prices, profits, margins, margin rates, identity, class, strike), the four
        frozen volumes and the fee rates (six, or eight for an option): 36 or 38 keys. Stored
        nowhere. KeyError for an id not in the instrument book; with block true the rate
        look-ups may wait for the front."""
        core = self._core
        pos_long = pos_long_today = pos_long_his = 0
        pos_short = pos_short_today = pos_short_his = 0
        open_price_long = position_price_long = open_price_short = position_price_short = nan
        position_profit_long = float_profit_long = position_profit_short = float_profit_short = nan
        margin = exch_margin = margin_long = margin_short = 0.0
        fallback = nan
        con = col('InstrumentID') == InstrumentID

        # The instrument and its rates, without the lock (the look-ups may wait for the front).
        record = core.instrument(InstrumentID)
        VolumeMultiple = record['VolumeMultiple']
        exchange_id = record['ExchangeID']
        OptionsType = record['OptionsType']
        strike_price = record['StrikePrice']
        if OptionsType == '1' or OptionsType == 1:
            ins_class = 'CALL'
        elif OptionsType == '2' or OptionsType == 2:
            ins_class = 'PUT'
        else:
            ins_class = 'FUTURE'
            strike_price = nan
        if ins_class == 'FUTURE':
            margin_rates = self.get_symbol_marginrate(InstrumentID, block=block)
            fee_rates = self.get_symbol_commission(InstrumentID, block=block)
        else:
            quote = core.quote_of(InstrumentID)
            input_price = quote['LastPrice'] if quote is not None else record['StrikePrice']
            margin_rates = self.get_option_marginrate(InstrumentID, input_price, block=block)
            fee_rates = self.get_option_commission(InstrumentID, block=block)
        if margin_rates['LongMarginRatioByMoney'] == margin_rates['LongMarginRatioByMoney']:
            margin_rate_long = margin_rates['LongMarginRatioByMoney']
            margin_rate_short = margin_rates['ShortMarginRatioByMoney']
            margin_volume_long = margin_rates['LongMarginRatioByVolume']
            margin_volume_short = margin_rates['ShortMarginRatioByVolume']
        else:
            margin_rate_long = margin_rates['LongMarginRatio']
            margin_rate_short = margin_rates['ShortMarginRatio']
            margin_volume_long = margin_volume_short = 0.0

        twin = core.detail_twin()  # the first hold of data_lock: is there any lot at all?
        if twin.height:
            # Converted between the holds (a twin never changes); the second hold takes the
            # twin that stands then.
            twin_frame(self, twin)
            with self.data_lock:
                frame = twin_frame(self, core.detail_twin())
                con_long_D = col('Direction') == '0'
                con_short_D = col('Direction') == '1'
                con_today_D = self.filter_with_auto_cast(frame, 'OpenDate', core.TradingDay, '==')
                position_D = frame.filter(con)
                if position_D.height:
                    margin = position_D['Margin'].sum()
                    exch_margin = position_D['ExchMargin'].sum()
                    fallback = position_D['LastSettlementPrice'][0]
                    long_side = side_figures(position_D.filter(con_long_D), con_today_D)
                    short_side = side_figures(position_D.filter(con_short_D), con_today_D)
                    if long_side is not None:
                        (margin_long, pos_long, pos_long_today, pos_long_his, open_price_long,
                         position_price_long) = long_side
                    if short_side is not None:
                        (margin_short, pos_short, pos_short_today, pos_short_his, open_price_short,
                         position_price_short) = short_side
            # The mark is read after the lock; the quote's price is used as it stands.
            quote = core.quote_of(InstrumentID)
            mark = quote['LastPrice'] if quote is not None else fallback
            if pos_long != 0:
                position_profit_long = (mark - position_price_long) * pos_long * VolumeMultiple
                float_profit_long = (mark - open_price_long) * pos_long * VolumeMultiple
            if pos_short != 0:
                position_profit_short = (position_price_short - mark) * pos_short * VolumeMultiple
                float_profit_short = (open_price_short - mark) * pos_short * VolumeMultiple

        result = {
            'pos_long': pos_long, 'pos_long_today': pos_long_today, 'pos_long_his': pos_long_his,
            'open_price_long': open_price_long, 'position_price_long': position_price_long,
            'pos_short': pos_short, 'pos_short_today': pos_short_today, 'pos_short_his': pos_short_his,
            'open_price_short': open_price_short, 'position_price_short': position_price_short,
            'position_profit_long': position_profit_long, 'float_profit_long': float_profit_long,
            'position_profit_short': position_profit_short, 'float_profit_short': float_profit_short,
            'margin': margin, 'exch_margin': exch_margin, 'margin_long': margin_long,
            'margin_short': margin_short,
            'margin_rate_long': margin_rate_long, 'margin_rate_short': margin_rate_short,
            'margin_volume_long': margin_volume_long, 'margin_volume_short': margin_volume_short,
            'instrument_id': InstrumentID, 'exchange_id': exchange_id, 'ins_class': ins_class,
            'strike_price': strike_price,
        }
        result.update(self.get_frozen_pos(InstrumentID))
        result.update(fee_rates)
        return result

    def _calculate_positiondetail(self, quote, VolumeMultiple, LastPrice, vol_gt0_expr,
                                  is_today_expr, buy_long):
        """Revalues the lots of quote['InstrumentID'] in the position-detail frame at LastPrice:
        PositionProfitByDate against OpenPrice for lots opened today (is_today_expr) and against
        LastSettlementPrice for older ones, PositionProfitByTrade against OpenPrice, 0 for lots
        without volume (vol_gt0_expr), signed by buy_long. The instrument's rows move to the end
        of the new frame; the account's PositionProfit and float_profit become the two columns'
        sums over every row. Both profit columns are taken as Float64. Prints one timing line.
        A failing call changes nothing (the error reaches the caller)."""
        core = self._core
        start = tm.time()
        with self.data_lock:
            M = polars.lit(VolumeMultiple)
            P = polars.lit(LastPrice)
            I = polars.lit(quote['InstrumentID'])
            con = col('InstrumentID') == I
            old_twin = core.detail_twin()
            frame = twin_frame(self, old_twin)
            rows = frame.filter(con)
            long_by_open = (P - col('OpenPrice')) * col('Volume') * M
            short_by_open = (col('OpenPrice') - P) * col('Volume') * M
            long_by_settlement = (P - col('LastSettlementPrice')) * col('Volume') * M
            short_by_settlement = (col('LastSettlementPrice') - P) * col('Volume') * M
            by_date = (polars.when(vol_gt0_expr)
                       .then(polars.when(is_today_expr)
                             .then(polars.when(buy_long).then(long_by_open).otherwise(short_by_open))
                             .otherwise(polars.when(buy_long).then(long_by_settlement)
                                        .otherwise(short_by_settlement)))
                       .otherwise(0))
            by_trade = (polars.when(vol_gt0_expr)
                        .then(polars.when(buy_long).then(long_by_open).otherwise(short_by_open))
                        .otherwise(0))
            # Both profit columns are Float64 on both sides of the stack: lots opened by trade
            # returns store the integer 0, which would leave a frame of them integer-typed.
            PositionDetailcon = rows.with_columns(
                by_date.cast(polars.Float64).alias('PositionProfitByDate'),
                by_trade.cast(polars.Float64).alias('PositionProfitByTrade'))
            others = frame.filter(~con).with_columns(
                col('PositionProfitByDate').cast(polars.Float64),
                col('PositionProfitByTrade').cast(polars.Float64))
            new_frame = others.vstack(PositionDetailcon)
            position_profit = new_frame['PositionProfitByDate'].sum()
            float_profit = new_frame['PositionProfitByTrade'].sum()
            # The new twin is the old one's rows in the new frame's order with the two new
            # columns: the core builds it from its own table (a whole frame converted back cell
            # by cell would cost many times the revaluation, all of it under the lock).
            row = polars.int_range(polars.len(), dtype=polars.Int64)
            order = frame.select(row.filter(~con)).to_series().append(
                frame.select(row.filter(con)).to_series())
            twin = core.revalue_detail_twin(
                old_twin, order.to_list(), new_frame['PositionProfitByDate'].to_list(),
                new_frame['PositionProfitByTrade'].to_list(), position_profit, float_profit)
            self.__dict__['_detail_twin_seen'] = (twin, new_frame)
        account = core.AccountDict
        console_print("_calculate_positiondetail耗时2:", tm.time() - start, I, account['PositionProfit'],
                      account['float_profit'])

    table = {f.__name__: f for f in (filter_with_auto_cast, _get_position2,
                                     _calculate_positiondetail)}

    def add(cls, *names):
        """Makes the named variants methods of cls: each class gets a function object of its
        own (its qualified name for help and the type stubs) over the one shared code."""
        for name in names:
            f = table[name]
            method = types.FunctionType(f.__code__, f.__globals__, name, f.__defaults__, f.__closure__)
            method.__doc__ = f.__doc__
            method.__qualname__ = '%s.%s' % (cls.__name__, name)
            setattr(cls, name, method)
    return add


_frame_position_methods = _frame_position_table()
del _frame_position_table
