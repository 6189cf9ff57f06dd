# The class `TraderApi`, run in the namespace of the module `futgate` when the module frame
# creates its classes (names such as tdapi, mirachannel, logs_txt and the helpers
# _gateway_live_set and _core_property come from there).

class TraderApi(tdapi.CThostFtdcTraderSpi):
    __doc__ = ('\n    Live trading gateway over the CTP-compatible trading API (its constructor says what it'
               '\n    starts). After a lost connection the trading API connects again by itself. A callback'
               '\n    that blocks blocks the API\'s worker thread, and its traffic with the trading system stops:'
               '\n    an overridden callback should return quickly, handing its data on through a buffer or a'
               '\n    message. The business data is saved as JSON at the program\'s exit, an abnormal one too.\n'
               '\n    客户端与服务端连接断开后,交易接口会自动尝试重新连接。'
               '\n    如果重载的某个回调函数阻塞,则等于阻塞了API工作线程,API与交易系统的通讯会停止。'
               '\n    因此,在 CThostFtdcTraderSpi 派生类的回调函数中,通常应迅速返回,'
               '可以利用将数据放入缓冲区或通过Windows的消息机制来实现'
               '\n    业务数据在程序退出包括异常退出时保存JSON便于查看计算结果\n    ')

    _core_type = _native.TraderCore
    _live = _gateway_live_set()
    _defaults = _gateway_defaults({'Session': 6, 'ReqQry': 1, 'OrderInsert': 6, 'OrderAction': 6,
                                   'order_exe': 10, 'ex_order_exe': 10})
    _preset_error = staticmethod(_preset_errors())
    _unused = _keywords_unused()

    def __init__(self, BrokerID: str, UserID: str, Password: str, AppID: str = '',
                 AuthCode: str = '', TradeFrontAddr: str = '', backtest: BackTest = None,
                 PrivateTopic=tdapi.THOST_TERT_QUICK, PublicTopic=tdapi.THOST_TERT_QUICK,
                 _FTDmaxsize: dict = None, Reqqueue: 'mirachannel.ProcessChan' = None,
                 Notify: dict = None, OnRspqueue: 'mirachannel.ProcessChan' = None,
                 MarketDataqueue: 'list[mirachannel.ThreadChan]' = None,
                 Msgqueue: 'mirachannel.ProcessChan' = None,
                 Subscribequeue: 'mirachannel.ThreadChan' = None,
                 quote_queue: 'mirachannel.ThreadChan' = None,
                 QVexception_queue: 'mirachannel.ProcessChan' = None, s: str = '',
                 flowfile: str = '', ProductionMode: bool = True, **kwargs):
        """Live trading gateway: chooses the trading front (the fastest of a preset's when
        TradeFrontAddr is empty), creates its books, channels and folders, starts the native
        API and its worker threads, and from then on authenticates, logs in and serves the
        operations put on Reqqueue after every connection; the ready signal True arrives on
        Notify['ans_queue']. _FTDmaxsize, Notify and MarketDataqueue left as None give the
        trader a fresh default of its own (rate table Session 6, ReqQry 1, OrderInsert 6,
        OrderAction 6, order_exe 10, ex_order_exe 10; an empty dict; an empty list); a plain
        dict given as _FTDmaxsize is copied into a mirachannel.RateTable, which the trader
        keeps as _FTDmaxsize. Path segments from BrokerID, UserID and s may not hold a
        separator or "..". A Notify key other than 'ans_queue', 'rtn_queue' and 'quote_queue'
        is refused (ValueError naming it); keywords not named here are taken and logged once,
        in a warning line naming them. close() stops the trader's threads and releases the
        native API. A subclass may override any On... callback: the native API's thread calls the override
        (with the GIL, never while data_lock is held) and its super() call runs the trader's own
        handling; such a trader is kept alive until close()."""
        super().__init__()
        if Notify is None:
            Notify = {}
        if MarketDataqueue is None:
            MarketDataqueue = []
        _FTDmaxsize, flowfile = self._defaults(_FTDmaxsize, flowfile)
        self._Reqqueue = Reqqueue
        self._Notify = Notify
        self._MarketDataqueue = MarketDataqueue
        self._Subscribequeue = Subscribequeue
        self._quote_queue = quote_queue
        self._QVexception_queue = QVexception_queue
        self._FTDmaxsize = _FTDmaxsize
        self.blsProductionMode = ProductionMode
        # Callbacks a subclass overrides come to it on the native API's thread; the others never
        # leave the core.
        overridden = [n for n, _ in TraderApi._callbacks
                      if getattr(type(self), n) is not getattr(TraderApi, n)]
        try:
            self._core = self._core_type(
                BrokerID, UserID, Password, AppID, AuthCode, TradeFrontAddr, int(PrivateTopic),
                int(PublicTopic), _FTDmaxsize, Reqqueue, Notify, MarketDataqueue, Subscribequeue,
                quote_queue, QVexception_queue, s, os.fspath(flowfile), ProductionMode,
                self if overridden else None, overridden)
        except KeyError as e:
            # The core names only the id; say which presets there are and what else serves.
            if e.args and e.args[0] in (BrokerID, repr(BrokerID)):
                raise self._preset_error(BrokerID, AuthCode, 'TradeFrontAddr') from None
            raise
        core = self._core
        # The core's own channels and native API object (puts from Python feed the core).
        for name in self._core_type.channel_names:
            setattr(self, name, core.channel(name))
        # Waited outcomes, answers and order replies are tied to their request numbers.
        for name in self._core_type.reply_names:
            setattr(self, name, core.replies(name))
        self.CTradeApi = core.CTradeApi
        TraderApi._live.add(self)
        self._unused(type(self).__name__, kwargs, self._logfile)
        # Every attribute is in place: the native API starts, then the worker threads.
        core.start()

    def __repr__(self):
        core = self.__dict__.get('_core')
        if core is None:
            return '<futgate.TraderApi (not built)>'
        return '<futgate.TraderApi BrokerID=%r UserID=%r front=%r%s>' % (
            core.BrokerID, core.UserID, core.TradeFrontAddr,
            ' closed' if core.closed else ' logged in' if core.is_login else '')

    # ---- identity and front
    _BrokerID = _core_property('BrokerID', 'broker id of every request (a preset resolved)')
    _UserID = _core_property('UserID')
    _Password = _core_property('Password', 'login password (never logged or shown)')
    _AppID = _core_property('AppID')
    _AuthCode = _core_property('AuthCode', 'authentication code (never logged or shown)')
    lat = _core_property('lat', "the chosen front's TCP connect time, ms")
    _TradeFrontAddr = _core_property('TradeFrontAddr', 'the front in use')
    _PrivateTopic = _core_property('PrivateTopic')
    _PublicTopic = _core_property('PublicTopic')
    _s = _core_property('s')
    _flowfile = _core_property('flowfile')
    _logfile = _core_property('logfile', 'log folder: daily logs, snapshots, PositionTest.json')
    flowTrader = _core_property('flowTrader', "flow folder of the native API")

    # ---- numbering, session, flags
    _nRequestID = _core_property('nRequestID', 'last request number handed out')
    _nRequestID_req = _core_property('nRequestID_req', 'numbers of the recent queries sent, in order')
    _nRequestID_order = property(lambda self: [])
    _FrontID = _core_property('FrontID')
    _SessionID = _core_property('SessionID')
    _OrderRef = _core_property('OrderRef')
    _OrderActionRef = _core_property('OrderActionRef')
    _is_login = _core_property('is_login')
    Disconnected = _core_property('Disconnected')
    progresss = _core_property('progresss')
    _ReqID = _core_property('ReqID', 'a copy: request number -> RequestRecord, for the requests '
                                     'in flight and the recent ones')

    @property
    def TradingDay(self):
        """Trading day of the latest login; absent before the first one."""
        day = self._core.TradingDay
        if not day:
            raise AttributeError("'TraderApi' object has no attribute 'TradingDay'")
        return day

    # ---- books and caches (copies taken under data_lock)
    # (the other books: _trader_book_properties below)
    TradingParams = _core_property('TradingParams')
    _AccountDict = _core_property('AccountDict')
    data_lock = _core_property('data_lock', "the trader's re-entrant lock (with-statement)")

    # ---- workers
    threads = _core_property('threads', 'the listed worker threads: sendreqqry, sendrsp, '
                                        'sendOnRtnOrder, sendOnRtnTrade, [newquote,] '
                                        'reqoperation, savedata')
    sendreqqry = _core_property('sendreqqry')
    sendreqqry_order = _core_property('sendreqqry_order')
    sendrsp = _core_property('sendrsp')
    sendOnRtnOrder = _core_property('sendOnRtnOrder')
    sendOnRtnTrade = _core_property('sendOnRtnTrade')
    init_queue = _core_property('init_queue')
    exception = _core_property('exception')
    reqoperation = _core_property('reqoperation')
    savedata = _core_property('savedata')

    newquote = _optional_worker('newquote', "The quote engine's thread; absent when the trader has no quote "
                                            "channel.")

    # ---- request road and replies
    def sendreq(self, reqfuncname, kw={}):
        """Builds, numbers and queues the native request `reqfuncname` from kw (the keys the
        builder writes, such as nRequestID and order_id, are written into kw)."""
        self._core.sendreq(reqfuncname, kw)

    def _local_req(self, nRequestID, req='req'):
        """True when nRequestID is the query in flight ('req'); otherwise None."""
        return True if self._core.local_req(nRequestID, req) else None

    @staticmethod
    def order_id(FrontID, SessionID, OrderRef):
        """The order book key: FrontID, SessionID and OrderRef joined by underscores."""
        return TraderApi._core_type.order_id(FrontID, SessionID, int(OrderRef))

    def ReqExecOrderInsert(self):
        """Builds an exercise request and sends nothing."""
        self._core.ReqExecOrderInsert()

    ReqBack = _reply_router(('quote',))
    ReqBack.__qualname__ = 'TraderApi.ReqBack'
    ReqBack.__doc__ = ('Pushes (rtn true: a quote notice to Notify[\'quote_queue\'], the rest to '
                       'Notify[\'rtn_queue\'], only when the owner gave \'rtn_queue\') or answers (rtn false: '
                       'Notify[\'ans_queue\']) data. Either channel gets a deep copy: a mirachannel channel one '
                       'made under data_lock, a plain Python channel (queue.Queue, any object with put) one made by '
                       'ReqBack, so the caller\'s object stays the caller\'s.')

    def _ReqOperation(self):
        """The operation dispatcher's loop (the thread `reqoperation` runs it)."""
        self._core.ReqOperation()

    # ---- positions, account view, spread quote
    def get_position(self, InstrumentID='', block=True, _ctp=None):
        """The position record of InstrumentID (the whole position book without an id), as a
        snapshot. An unknown id logs " -不支持的合约持仓" and gives {}. `block` lets rate look-ups
        wait for the front; `_ctp` other than None forces a recomputation."""
        return self._core.get_position(InstrumentID, block, _ctp)

    def get_position_ctp(self, InstrumentID=''):
        """Queries the front's position details, then returns get_position(InstrumentID); None
        (after a " -查询合约...持仓超时,请检查网络" line) when the query fails."""
        return self._core.get_position_ctp(InstrumentID)

    def get_account(self):
        """A snapshot of the account book (empty before the first account answer)."""
        return self._core.get_account()

    def get_comb_position(self, CombInstrumentID, best_price=True, block=True):
        """The combination position of CombInstrumentID, paired from its legs' lots (best lots
        first when best_price); {} for an empty or unknown combination id."""
        return self._core.get_comb_position(CombInstrumentID, best_price, block)

    def _get_position(self, InstrumentID, block=True):
        """A new position record of InstrumentID, stored nowhere."""
        return self._core.build_position(InstrumentID, bool(block))

    def _get_position3(self, InstrumentID, block=True):
        """A new position record of InstrumentID (38 keys, 40 for an option) from separate sums
        over copies of its lots; a combination id ("SP a&b") is summed over its leg rows and
        marked at the spread of its legs' quotes. Stored nowhere; block goes to the rate look-ups."""
        return self._core.get_position3(InstrumentID, block)

    def _get__comb_position(self, InstrumentID, best_price=True, block=True):
        """A new combination position record of InstrumentID, stored nowhere."""
        return self._core.build_comb_position(InstrumentID, bool(best_price), bool(block))

    def spread_price(self, quote_leg1, quote_leg2):
        """The theoretical quote of leg 1 less leg 2 (23 keys)."""
        return self._core.spread_price(quote_leg1, quote_leg2)

    # ---- instrument and option lookups
    def get_symbols_info(self, ProductID='', ExchangeID='', ProductClass='', OptionsType='',
                         min_expire_rest_days=0, max_expire_rest_days=0):
        """Listed instruments by product (a text or a list), exchange, class ('Future', 'Option',
        'Combination'), option type ('CALL', 'PUT') and days to expiry (both bounds included), as
        a polars frame sorted by expiry date; with every filter empty the instrument frame
        itself."""
        return self._core.get_symbols_info(ProductID, ExchangeID, ProductClass, OptionsType,
                                           min_expire_rest_days, max_expire_rest_days)

    def get_symbol_info(self, InstrumentID, to_dicts=True):
        """One instrument's record (a text id; {} when unknown), or the frame rows of the listed
        ids as a list of dicts (to_dicts) or a frame."""
        return self._core.get_symbol_info(InstrumentID, to_dicts)

    def get_symbol_option(self, UnderlyingInstrID, OptionsType):
        """The option chain of an underlying: one frame per expiry, earliest first, rows by strike
        behind a UInt32 row_index."""
        return self._core.get_symbol_option(UnderlyingInstrID, OptionsType)

    # The columns of a chain frame that get_option reads.
    _OPTION_CHAIN_COLUMNS = ('OptionsType', 'StrikePrice', 'InstrumentID', 'expire_rest_days', 'ExpireDate')

    def get_option(self, underlying_price, price_level, group_option):
        """查询以价格underlying_price为基准的档位price_level对应的期权: the option price_level
        strikes from the money in one chain frame (toward the money's inside for positive levels)
        as {option, strike_price, expire_rest_days, ExpireDate, spread}, or None (the back-test
        answers a level off the chain with option, strike_price and spread ''). A chain frame
        with rows but without one of the columns read fails with polars' ColumnNotFoundError."""
        if isinstance(group_option, polars.DataFrame) and group_option.height:
            group_option.select(TraderApi._OPTION_CHAIN_COLUMNS)
        return self._core.get_option(underlying_price, price_level, group_option)

    @staticmethod
    def is_multiple_of_decimal(dividend, divisor):
        """Whether dividend is a whole multiple of divisor in exact decimal arithmetic on their
        shortest texts (False for NaN, a zero or infinite divisor, an infinite dividend)."""
        return TraderApi._core_type.is_multiple_of_decimal(dividend, divisor)

    def _volume_zero(self, quote):
        """Blanks, in the dict itself, the prices no trade or order stands behind; returns it."""
        return type(self._core).volume_zero(quote)
    # ---- rates, option costs, quote and account queries
    def get_quote(self, i):
        """The current quote of i['InstrumentID']: a copy of the cached one while the instrument is
        cached and subscribed, else a snapshot query (waits up to 60 s); i, the request dict, then becomes
        the request record. KeyError (nothing sent, nothing logged) for an instrument neither cached nor
        listed; None when the query fails or times out.
        当前行情: 合约已缓存且未退订时返回缓存行情的副本, 否则查询行情快照(最多等60秒).
        i 为请求字典, 查询时成为请求记录(写入 wait_return, reqfuncname, nRequestID 等).
        合约既未缓存也不在合约表中(未知合约)时抛出 KeyError, 不发送查询, 不记日志;
        查询失败或超时返回 None."""
        return self._core.get_quote(i)

    def get_market_data(self, i):
        """Queries the instrument's snapshot (waits up to 60 s); i, the request dict, becomes the
        request record. KeyError, nothing sent, for an instrument not listed; None when the query fails
        or times out.
        查询合约行情快照(最多等60秒); i 为请求字典, 成为请求记录. 合约不在合约表中时抛出
        KeyError, 不发送查询; 查询失败或超时返回 None."""
        return self._core.get_market_data(i)

    def get_account_ctp(self, i):
        """Queries the front's trading account (waits up to 30 s); i, the request dict, becomes
        the request record. None on a failure.
        查询资金账户(最多等30秒); i 为请求字典, 成为请求记录. 失败返回 None."""
        return self._core.get_account_ctp(i)

    def get_symbol_marginrate(self, InstrumentID: str = '', block: bool = True) -> dict:
        """The instrument's margin rates (the six keys below): from its record once cached;
        while not cached, the default (0) with block false, else queried, waited for and cached.
        合约保证金率: LongMarginRatioByMoney, ShortMarginRatioByMoney, LongMarginRatioByVolume,
        ShortMarginRatioByVolume, LongMarginRatio, ShortMarginRatio. 已缓存时取合约记录,
        block 为假时返回默认值(0), 否则查询并等待, 结果缓存到合约记录."""
        return self._core.get_symbol_marginrate(InstrumentID, block)

    def get_symbol_commission(self, InstrumentID: str = '', block: bool = True) -> dict:
        """The instrument's fee rates, by money and by volume, for open, close and close
        today; cached and waited for as get_symbol_marginrate.
        合约手续费率: 开仓, 平仓, 平今的按金额与按手数费率; 缓存与等待同 get_symbol_marginrate."""
        return self._core.get_symbol_commission(InstrumentID, block)

    def get_option_marginrate(self, InstrumentID: str, InputPrice, UnderlyingPrice=0, HedgeFlag='1',
                              block: bool = True) -> dict:
        """An option's margin fields: FixedMargin, MiniMargin, Royalty, ExchFixedMargin,
        ExchMiniMargin and six margin ratios (always 0). InputPrice, UnderlyingPrice and HedgeFlag go
        with the query only: once the option is cached (at login or its first query) every call returns
        the cached answer, whose Royalty is the premium of a lot at that query's InputPrice. The premium
        of a lot at a price: get_option_royalty(InstrumentID, InputPrice); the margin: get_option_magin.
        期权保证金参数: FixedMargin, MiniMargin, Royalty, ExchFixedMargin, ExchMiniMargin 及六个
        保证金率(固定为0). InputPrice, UnderlyingPrice, HedgeFlag 只随查询发送: 期权一经缓存(登录时或
        首次查询), 之后的调用都返回缓存的应答. Royalty 是缓存应答的权利金, 即填入缓存的那次查询按其
        InputPrice 算出的每手权利金, 不随之后传入的 InputPrice 变化; 某价格下的每手权利金请用
        get_option_royalty(InstrumentID, InputPrice), 保证金用 get_option_magin."""
        return self._core.get_option_marginrate(InstrumentID, InputPrice, UnderlyingPrice, HedgeFlag, block)

    def get_option_commission(self, InstrumentID: str = '', block: bool = True) -> dict:
        """An option's fee rates: the six fee rates and StrikeRatioByMoney,
        StrikeRatioByVolume.
        期权手续费率: 六个手续费率及 StrikeRatioByMoney, StrikeRatioByVolume."""
        return self._core.get_option_commission(InstrumentID, block)

    def get_option_royalty(self, InstrumentID, InputPrice):
        """The premium of one lot of an option: InputPrice * VolumeMultiple; InputPrice may be
        a polars expression.
        一手期权的权利金: InputPrice * VolumeMultiple; InputPrice 可为 polars 表达式."""
        if isinstance(InputPrice, polars.Expr):
            return InputPrice * self._core.instrument(InstrumentID)['VolumeMultiple']
        return self._core.get_option_royalty(InstrumentID, InputPrice)

    def get_option_magin(self, InstrumentID, InputPrice, UnderlyingPrice=0, HedgeFlag='1',
                         block: bool = True):
        """The margin of one sold lot of an option: max(premium + FixedMargin, MiniMargin).
        With InputPrice a polars expression, the row-wise maximum as an expression, its rates from the
        cache or the defaults only (an expression cannot be a query's price).
        一手卖出期权的保证金: max(权利金 + FixedMargin, MiniMargin). InputPrice 为 polars 表达式时
        返回逐行最大值表达式; 此时费率只取缓存或默认值(表达式不能作为查询价格)."""
        if isinstance(InputPrice, polars.Expr):
            premium = InputPrice * self._core.instrument(InstrumentID)['VolumeMultiple']
            rates = self._core.get_option_marginrate(InstrumentID, 0, UnderlyingPrice, HedgeFlag, False)
            return polars.max_horizontal([premium + polars.lit(rates['FixedMargin']),
                                          polars.lit(rates['MiniMargin'])])
        return self._core.get_option_magin(InstrumentID, InputPrice, UnderlyingPrice, HedgeFlag, block)

    # ---- frozen volumes, margin and fees
    def get_frozen_pos(self, InstrumentID: str) -> dict:
        """Lots frozen by working close orders (the four keys below), counting the orders on the
        instrument itself and on combinations that have it as a leg.
        活动平仓单冻结的持仓量: short_frozen_today, long_frozen_today, short_frozen_his,
        long_frozen_his. 计入合约本身及以其为一腿的组合合约的委托."""
        return self._core.get_frozen_pos(InstrumentID)

    def get_frozen_pos2(self, InstrumentID: str) -> dict:
        """The frame form of get_frozen_pos (reads _OrderData, InstrumentID equal; on SHFE and
        INE only the offsets '3' and '1', '4' count).
        get_frozen_pos 的数据帧版本(读 _OrderData, 合约相等, 上期所/能源中心只计 '3' 与 '1','4')."""
        return TraderApi._Frames._frozen_pos_frame(self._OrderData, InstrumentID)

    def get_frozen_margin(self, InstrumentID: str = '', block=False) -> float:
        """Margin frozen by working open orders, long and short summed: both sides hold margin,
        no margin relief is taken.
        获取冻结保证金,按多空活动开仓单保证金求和,默认多空开仓单都占用保证金,不考虑保证金优惠"""
        return self._core.get_frozen_margin(InstrumentID, block)

    def get_frozen_margin2(self, InstrumentID: str = '', block=False) -> float:
        """The frame form of get_frozen_margin: a combination at its own margin rate, an order
        without a price not counted.
        获取冻结保证金,按多空活动开仓单保证金求和,默认多空开仓单都占用保证金,不考虑保证金优惠
        (数据帧版本: 组合合约按自身保证金率, 无价格的委托不计)"""
        return TraderApi._Frames._frozen_margin_frame(self, InstrumentID, block)

    def get_frozen_commission(self, InstrumentID: str = '', block=False) -> float:
        """The fees the working orders would pay, filled in whole at their limit price.
        活动委托按委托价全部成交时的手续费之和."""
        return self._core.get_frozen_commission(InstrumentID, block)

    def get_frozen_commission2(self, InstrumentID: str = '', block=False) -> float:
        """The frame form of get_frozen_commission (reads _OrderData; a combination at its
        own rates, an order without a price not counted).
        get_frozen_commission 的数据帧版本(读 _OrderData, 组合合约按自身费率, 无价格的委托不计)."""
        return TraderApi._Frames._frozen_commission_frame(self, InstrumentID, block)

    def get_pos_margin(self) -> float:
        """The margin the positions hold: the sum of `margin` over get_position(); 0 without
        positions.
        持仓占用保证金: get_position() 返回的各持仓 margin 之和, 无持仓时为 0."""
        return self._core.get_pos_margin()

    # ---- trade fees
    def get_trade_commission(self, InstrumentID='', TradeID='', block=False) -> float:
        """The fees of the trades: all, one instrument's, or one TradeID of one instrument; a
        close on SHFE and INE by its OffsetFlag, on the other exchanges split into close today and close
        yesterday by the day's order of opens and closes. Rounded to two decimals.
        成交手续费: 全部成交, 某合约的成交, 或某合约某 TradeID 的成交; 上期所/能源中心平仓按
        OffsetFlag, 其他交易所按当日开平顺序拆分平今与平昨. 结果保留两位小数."""
        return self._core.get_trade_commission(InstrumentID, TradeID, block)

    def _calculate_trade_commission(self, trade_s_e, Direction, OffsetFlag, TradeID, VolumeMultiple, m):
        """按时间顺序重放一个持仓方向的成交, 返回平仓手续费(或 TradeID 对应平仓的手续费)."""
        return self._core.calculate_trade_commission(trade_s_e, Direction, OffsetFlag, TradeID,
                                                     VolumeMultiple, m)

    def sort_by_datetime_and_tradeid(self, data_list, trade_or_pos):
        """The same records in a new list, stably sorted by trade time (or open day)
        and numeric id; no temporary key is left in them.
        按成交时间(或开仓日)与数字编号稳定排序, 返回同一批记录的新列表; 记录不留临时键."""
        records = list(data_list)
        order = self._core_type.datetime_tradeid_order(records, trade_or_pos)
        for r in records:
            for k in ('_combined_dt', '_TradeID', '_ComTradeID'):
                r.pop(k, None)
        return [records[n] for n in order]

    def get_trade_commission2(self, InstrumentID: str = '', TradeID: str = '', block=False) -> float:
        """The frame form of get_trade_commission (reads _TradeData; not rounded).
        get_trade_commission 的数据帧版本(读 _TradeData, 结果不取整)."""
        return TraderApi._Frames._trade_commission_frame(self, InstrumentID, TradeID, block)

    def _calculate_trade_commission2(self, trade_s_e, con_open_close, con_close, TradeID,
                                     VolumeMultiple, m) -> float:
        """_calculate_trade_commission 的数据帧版本."""
        return TraderApi._Frames._replay_side_frame(trade_s_e, con_open_close, con_close, TradeID, VolumeMultiple, m)

    # ---- orders: entry, cancellation, price check, lookups, order-risk statistics
    def insert_order(self, i):
        """Places an order. i, the request dict, needs InstrumentID, ExchangeID, LimitPrice (None:
        a market order), Volume, Direction ('Buy'/'Sell'), Offset ('Open'/'Close'/'CloseToday'),
        avoid_self_trade, HedgeFlag, advanced (None/'FAK'/'FOK') and OrderMemo; ctp_error (true: no
        funds or closable-lots check) and MinVolume are optional. Runs the instrument, parameter,
        volume, price, limit, tick, banding, self-trade, leg, funds and closable-lots checks in turn,
        then sends it and waits for the order road's reply; i gains wait_return and the request's keys
        and loses _signal_quote. Returns {order_id: order} when sent; a text when a check or the order
        road refuses it; {order_id: {'order_id': order_id, 'pending': True, 'StatusMsg': text}} when no
        reply came in time (the order may be live: do not send it again; one never sent is pushed later
        with status '5').
        报单
        i: 报单请求字典,须含 InstrumentID、ExchangeID、LimitPrice(None 为市价单)、Volume、
        Direction("Buy"/"Sell")、Offset("Open"/"Close"/"CloseToday")、avoid_self_trade、HedgeFlag、
        advanced(None/"FAK"/"FOK")、OrderMemo;可选 ctp_error(为真时跳过资金与可平量检查)、MinVolume。
        依次做合约、参数、数量、价格、涨跌停、最小变动价位、价格带、自成交、组合子合约、资金与可平量检查,
        通过后报送并等待报单通道的回复; i 会被写入 wait_return 及报单请求的各键, _signal_quote 被移除。
        返回: 已报送时为 {order_id: 委托单};检查未通过时为说明文本;报送被拒时为报单通道的文本;
        等待回复超时为 {order_id: {'order_id': order_id, 'pending': True, 'StatusMsg': 超时文本}}
        (委托可能已报出,勿重复报单;未报出的委托之后以状态"5"推送)"""
        return self._core.insert_order(i)

    def cancel_order(self, i):
        """Cancels an order. i needs order_id (FrontID_SessionID_OrderRef) and OrderMemo (the
        cancel's own memo; empty sends 'roruz'); the order's InstrumentID, ExchangeID and OrderSysID are
        written into i. Returns {order_id: 'roruz撤单已报送'} when sent; a time-stamped text when the order
        has ended, a field is wrong, the send failed or no reply came in time.
        撤单
        i: 撤单请求字典,须含 order_id(委托单编号 FrontID_SessionID_OrderRef)和 OrderMemo(撤单备注,
        空则为"roruz");InstrumentID、ExchangeID、OrderSysID 取自委托单并写回 i。
        返回: 已报送时为 {order_id: "roruz撤单已报送"};委托单已结束、参数有误、发送失败或获取回报超时
        时为带时间戳的说明文本"""
        return self._core.cancel_order(i)

    def check_price(self, quote, price=None):
        """Whether a quote or a price is usable (True/False). With price None, the quote: bid and
        ask inside the limits with a valid spread, or the bid at the upper limit or the ask at the lower.
        With a price: a number, not NaN, a whole multiple of the tick, inside the limits and inside the
        banding (both inclusive; a banding whose bounds are equal is not tested).
        检查行情或价格是否可用
        quote: 行情字典;price: 价格,None 时检查行情(买一卖一在涨跌停板内且价差有效,或买一在涨停、
        卖一在跌停)。给出价格时检查: 为数字、非 NaN、是最小变动价位的整数倍、在涨跌停板内(含)、
        在价格带内(含,上下限相等时不检查)。返回 True/False"""
        return self._core.check_price(quote, price)

    def get_symbol_trade(self, InstrumentID=''):
        """The trades of an instrument (all of them for ''), as copies in book order.
        获取合约成交单
        InstrumentID: 合约代码,如rb2601,空则全部
        返回: 成交单字典的列表(副本),按成交簿顺序"""
        return self._core.get_symbol_trade(InstrumentID)

    def get_symbol_order(self, InstrumentID='', OrderStatus='', CombOffsetFlag='', Direction='',
                         OrderMemo=''):
        """The orders of an instrument (all of them for '') that pass every filter given, as
        copies in book order: OrderStatus 'Alive' (1, 3, a) or 'Finished' (0, 2, 4, 5), CombOffsetFlag
        'Open' or 'Close', Direction 'Buy' or 'Sell', OrderMemo the order's memo; another non-empty
        value of a filter passes no order.
        获取合约委托单
        InstrumentID: 合约代码,如rb2601,空则全部
        OrderStatus: "Alive"(未结束: 1、3、a)或 "Finished"(已结束: 0、2、4、5)
        CombOffsetFlag: "Open"(开仓)或 "Close"(平仓)
        Direction: "Buy"(买)或 "Sell"(卖)
        OrderMemo: 委托备注
        返回: 委托单字典的列表(副本),按委托簿顺序;其他非空取值不返回任何委托单"""
        return self._core.get_symbol_order(InstrumentID, OrderStatus, CombOffsetFlag, Direction,
                                           OrderMemo)

    def get_id_order(self, InstrumentID, order_id, OrderMemo=''):
        """The order under order_id (a copy) when the book holds it; otherwise a list: empty for a
        non-empty order_id, and for an empty one the orders of InstrumentID and OrderMemo (copies).
        按编号获取委托单
        order_id 为委托簿中的编号时返回该委托单(副本);否则返回列表: order_id 非空时为空列表,
        order_id 为空时按 InstrumentID 与 OrderMemo 筛选的委托单副本"""
        return self._core.get_id_order(InstrumentID, order_id, OrderMemo)

    def get_trade_of_order(self, order_id):
        """The trades of an order: copies of the trades with its ExchangeID and OrderSysID
        once their volumes add up to the order's VolumeTraded (twice it for a combination order), else
        an empty list.
        获取委托单的成交单
        order_id: 委托单编号
        返回: 与委托单 ExchangeID、OrderSysID 相同的成交单副本列表,成交数量之和等于委托单已成交
        数量(组合委托为其两倍)时返回,否则为空列表"""
        return self._core.get_trade_of_order(order_id)

    def get_order_of_trade(self, trade_id):
        """The order of a trade (trade_id, the trade book's key): a copy of the first order
        with its ExchangeID and OrderSysID, or {}.
        获取成交单的委托单
        trade_id: 成交单编号
        返回: 委托簿中第一张 ExchangeID、OrderSysID 相同的委托单副本,没有则为空字典"""
        return self._core.get_order_of_trade(trade_id)

    def get_symbol_trade2(self, InstrumentID=''):
        """The trades of an instrument (all of them for '') from the trade frame _TradeData,
        which may lag the trade book, as row dicts.
        获取合约成交单(取自成交数据表 _TradeData,可能滞后于成交簿)
        InstrumentID: 合约代码,如rb2601,空则全部
        返回: 数据表行字典的列表"""
        return self._core.get_symbol_trade2(InstrumentID)

    def get_symbol_order2(self, InstrumentID='', OrderStatus='', CombOffsetFlag=''):
        """The orders of an instrument from the order frame _OrderData, which may lag the
        order book, as row dicts; OrderStatus 'Alive' or 'Finished', CombOffsetFlag 'Open' or 'Close'
        (another value does not filter).
        获取合约委托单(取自委托数据表 _OrderData,可能滞后于委托簿)
        OrderStatus: "Alive" 或 "Finished";CombOffsetFlag: "Open" 或 "Close";其他取值不筛选
        返回: 数据表行字典的列表"""
        return self._core.get_symbol_order2(InstrumentID, OrderStatus, CombOffsetFlag)

    def get_trade_of_order2(self, order_id):
        """The trades of an order from the trade frame _TradeData, as row dicts, once their
        volumes add up to the order's VolumeTraded (twice it for a combination order), else an empty list.
        获取委托单的成交单(取自成交数据表 _TradeData)
        order_id: 委托单编号
        返回: 成交数据表行字典的列表,成交数量之和等于委托单已成交数量(组合委托为其两倍)时返回,
        否则为空列表"""
        return self._core.get_trade_of_order2(order_id)

    def get_order_risk(self, InstrumentID=''):
        """The order-risk figures of an instrument: cancels, open volume traded (long and short),
        orders, self trades, messages (order_exe), the order-to-trade ratio and repeated orders (open,
        close).
        获取合约委托单风控统计
        InstrumentID: 合约代码,如rb2601
        返回: {'cancel_count', 'open_volume', 'order_count', 'self_trade_count', 'order_exe', 'otr',
        'repeat', 'repeat_open', 'repeat_close'},即撤单次数、多空开仓成交总手数、报单次数、自成交数、
        信息量、报单成交比、重复报单数(开仓、平仓);统计报单次数、撤单次数、多空开仓成交总手数、
        自成交数、信息量、报单成交比"""
        return self._core.get_order_risk(InstrumentID)

    def get_order_risk2(self, InstrumentID=''):
        """The order-risk figures of an instrument from the order and trade frames: cancels,
        open volume traded, orders, self trades, messages and the order-to-trade ratio.
        获取合约委托单风控统计(取自委托、成交数据表)
        InstrumentID: 合约代码,如rb2601
        返回: {'cancel_count', 'open_volume', 'order_count', 'self_trade_count', 'order_exe', 'otr',
        },即撤单次数、多空开仓成交总手数、报单次数、自成交数、信息量、报单成交比;统计报单
        次数、撤单次数、多空开仓成交总手数、自成交数、信息量、报单成交比"""
        return self._core.get_order_risk2(InstrumentID)

    # ---- frame sorting and alignment (pure: new frames, no lock, the caller's thread; the
    # core's own sorts of the trade, lot and instrument frames order rows the same way)
    def sort_by_datetime(self, df, date_col='TradeDate', time_col='TradeTime'):
        """The frame sorted by the time its date and time columns (YYYYMMDD and HH:MM:SS texts)
        make, earliest first; its columns unchanged.
        按日期列与时间列(YYYYMMDD 与 HH:MM:SS 文本)合成的时间升序排序, 列与原表相同."""
        return (df.with_columns(polars.concat_str([polars.col(date_col), polars.col(time_col)], separator=' ')
                                .str.strptime(polars.Datetime, '%Y%m%d %H:%M:%S').alias('datetime'))
                .sort(by='datetime').drop('datetime'))

    def sort_by_date(self, df, date_col='ExpireDate'):
        """The frame sorted by its date column (YYYYMMDD), earliest first, the column made a date;
        an empty frame, or one whose column holds an empty text, comes back as it is.
        按日期列(YYYYMMDD)升序排序, 该列转为日期; 空表或该列含空文本时原样返回."""
        if df.is_empty():
            return df
        if '' in df[date_col].unique().to_list():
            return df
        return (df.with_columns(polars.col(date_col).cast(polars.String).str.strptime(polars.Date, '%Y%m%d')
                                .alias(date_col))
                .sort(by=date_col))

    def align_and_vstack(self, df1, df2):
        """Gives the narrower frame the wider one's columns (missing ones filled: 0 for
        numbers, '' for text, False for booleans, else null) and stacks the two.
        对齐两个DataFrame的列结构（以列数多的为准），缺失列填充默认值（数值列0，字符串列空），然后合并"""
        base, target = (df1, df2) if len(df1.columns) >= len(df2.columns) else (df2, df1)
        schema = base.schema
        columns = list(schema.keys())
        for name in columns:
            if name in target.columns:
                continue
            dtype = schema[name]
            if dtype in (polars.Int64, polars.Float64, polars.UInt64):
                default = 0
            elif dtype == polars.String:
                default = ''
            elif dtype == polars.Boolean:
                default = False
            else:
                default = None
            target = target.with_columns(polars.lit(default, dtype=dtype).alias(name))
        return base.select(columns).vstack(target.select(columns))

    # ---- native API wrappers
    def _RegisterFront(self):
        """Registers the chosen front (_TradeFrontAddr) with the native API."""
        self._core.RegisterFront()

    def _RegisterSpi(self):
        """Registers the trader as the native API's callback object."""
        self._core.RegisterSpi()

    def _SubscribePrivateTopic(self):
        """Subscribes the private stream with _PrivateTopic."""
        self._core.SubscribePrivateTopic()

    def _SubscribePublicTopic(self):
        """Subscribes the public stream with _PublicTopic."""
        self._core.SubscribePublicTopic()

    def _Init(self):
        """Starts the native API: it connects on its own thread and calls back from then on."""
        self._core.Init()

    def _GetTradingDay(self):
        return self._core.GetTradingDay()

    def _GetFrontInfo(self):
        """The front's limits as a CThostFtdcFrontInfoField (FrontAddr, QryFreq, FTDPkgFreq);
        None when the native API offers no GetFrontInfo."""
        info = self._core.GetFrontInfo()
        if info is None:
            return None
        rec = tdapi.CThostFtdcFrontInfoField()
        for k, v in info.items():
            setattr(rec, k, v)
        return rec

    # ---- worker bodies (each runs on the caller's thread until its stop token)
    def _whilereq(self):
        """The query send thread's loop."""
        self._core.whilereq()

    def _whilereq_order(self):
        """The order send thread's loop."""
        self._core.whilereq_order()

    def _checkrsp(self):
        """The response dispatcher's loop over _sendOnRspqueue."""
        self._core.checkrsp()

    def _checkOnRtnOrder(self):
        """回报队列,接收所有回报,并对业务数据做相应计算
循环中不能有耗时运算不能阻塞,否则影响其他回报进来"""
        self._core.checkOnRtnOrder()

    def _checkOnRtnTrade(self):
        """The trade-return consumer's loop over _OnRtnTradequeue."""
        self._core.checkOnRtnTrade()

    def _NewQuote(self):
        """The quote engine's loop over _quote_queue."""
        self._core.NewQuote()

    def _save_data(self):
        """The snapshot writer's loop over _save_data_queue."""
        self._core.save_data()

    def init_notify(self):
        """The connection watchdog: waits up to 30 s for the first connection."""
        self._core.init_notify()

    def exception_thread_td(self):
        """The shutdown thread's body: waits for the first failure report, then shuts down."""
        self._core.exception_thread_td()

    def log_json(self):
        """Writes PositionTest.json into the log folder."""
        self._core.log_json()

    # ---- callback intake
    def to_dict(self, rsp, prspinfo, nRequestID, bIsLast, reqfunc, kw={'reqfunc': ''}):
        """Turns one callback's arguments (records as wrapper record objects or dicts) into a
        ResponseItem and puts it on _OnRtnOrderqueue (order answers and returns),
        _OnRtnTradequeue (trade returns) or _sendOnRspqueue (every other callback)."""
        self._core.to_dict(rsp, prspinfo, nRequestID, bIsLast, reqfunc, kw)

    def Release(self):
        """Releases the native API."""
        self._core.Release()

    def _Join(self):
        """Waits for the native API's thread to end."""
        return self._core.Join()

    def close(self):
        """Stops the trader: the shutdown runs (stop tokens, PositionTest.json, release of the
        native API) and every thread is joined."""
        core = self.__dict__.get('_core')
        if core is not None:
            core.close()

    # ---- the frame twins of the frozen-funds and trade-fee queries (real polars, one snapshot of
    # the frame each; a null price or volume gives a null value, which the column sums leave out)
    class _Frames:

        @staticmethod
        def _is_option(record):
            return record.get('OptionsType') in ('1', '2', 1, 2)


        @staticmethod
        def _larger(m, close, today):
            return m[close] if m[close] > m[today] else m[today]


        @staticmethod
        def _frozen_pos_frame(frame, InstrumentID):
            result = {'short_frozen_today': 0, 'long_frozen_today': 0, 'short_frozen_his': 0, 'long_frozen_his': 0}
            if frame.is_empty():
                return result
            col = polars.col
            con = col('InstrumentID') == InstrumentID
            con_order = col('OrderStatus').is_in(['1', '3', 'a'])
            con_SHFE = col('ExchangeID').is_in(['SHFE', 'INE'])
            buy, sell = col('Direction') == '0', col('Direction') == '1'
            close_today = col('CombOffsetFlag') == '3'
            close = col('CombOffsetFlag').is_in(['1', '4'])
            order = frame.filter(con & con_order)
            order_SHFE = order.filter(con_SHFE)
            order_not_SHFE = order.filter(~con_SHFE)

            def volume(rows, cond):
                return rows.filter(cond)['VolumeTotal'].sum()

            if not order_SHFE.is_empty():
                result['short_frozen_today'] = volume(order_SHFE, close_today & buy)
                result['long_frozen_today'] = volume(order_SHFE, close_today & sell)
                result['short_frozen_his'] = volume(order_SHFE, close & buy)
                result['long_frozen_his'] = volume(order_SHFE, close & sell)
            elif not order_not_SHFE.is_empty():
                result['short_frozen_today'] = volume(order_not_SHFE, (close | close_today) & buy)
                result['long_frozen_today'] = volume(order_not_SHFE, (close | close_today) & sell)
            return result


        @staticmethod
        def _frozen_margin_frame(trader, InstrumentID, block):
            col = polars.col
            frame = polars.DataFrame(trader.get_symbol_order(InstrumentID, 'Alive', 'Open'),
                                     infer_schema_length=None)
            if frame.is_empty():
                return 0.0
            margin = 0.0
            buy = col('Direction') == '0'
            for iid in frame['InstrumentID'].unique().to_list():
                record = trader._core.instrument(iid)
                vm = record['VolumeMultiple']
                if TraderApi._Frames._is_option(record):
                    royalty = trader.get_option_royalty(iid, col('LimitPrice'))
                    magin = trader.get_option_magin(iid, col('LimitPrice'), UnderlyingPrice=0, HedgeFlag='1', block=block)
                    expr = polars.when(buy).then(col('VolumeTotal') * royalty).otherwise(col('VolumeTotal') * magin)
                else:
                    rates = trader.get_symbol_marginrate(iid, block)
                    if rates['LongMarginRatioByMoney'] == rates['LongMarginRatioByMoney']:
                        long_money, short_money = rates['LongMarginRatioByMoney'], rates['ShortMarginRatioByMoney']
                    else:
                        long_money, short_money = rates['LongMarginRatio'], rates['ShortMarginRatio']
                    expr = (polars.when(buy)
                            .then(col('VolumeTotal') * (col('LimitPrice') * vm * long_money + rates['LongMarginRatioByVolume']))
                            .otherwise(col('VolumeTotal') * (col('LimitPrice') * vm * short_money
                                                             + rates['ShortMarginRatioByVolume'])))
                margin += frame.filter(col('InstrumentID') == iid).select(expr.sum().alias('total_sum')).item()
            return margin


        @staticmethod
        def _frozen_commission_frame(trader, InstrumentID, block):
            col = polars.col
            frame = trader._OrderData
            if frame.is_empty():
                return 0.0
            con = polars.lit(True)
            if InstrumentID:
                con = con & (col('InstrumentID') == InstrumentID)
            con = con & col('OrderStatus').is_in(['1', '3', 'a'])
            order = frame.filter(con)
            if order.is_empty():
                return 0.0
            total = 0.0
            for iid in order['InstrumentID'].unique().to_list():
                record = trader._core.instrument(iid)
                vm = record['VolumeMultiple']
                m = trader.get_option_commission(iid, block) if TraderApi._Frames._is_option(record) else trader.get_symbol_commission(iid, block)
                money = TraderApi._Frames._larger(m, 'CloseRatioByMoney', 'CloseTodayRatioByMoney')
                volume = TraderApi._Frames._larger(m, 'CloseRatioByVolume', 'CloseTodayRatioByVolume')

                def fee(by_money, by_volume):
                    return col('VolumeTotal') * (col('LimitPrice') * vm * by_money + by_volume)

                flag = col('CombOffsetFlag')
                expr = (polars.when(flag == '0').then(fee(m['OpenRatioByMoney'], m['OpenRatioByVolume']))
                        .when(col('ExchangeID').is_in(['SHFE', 'INE']))
                        .then(polars.when(flag == '3')
                              .then(fee(m['CloseTodayRatioByMoney'], m['CloseTodayRatioByVolume']))
                              .otherwise(fee(m['CloseRatioByMoney'], m['CloseRatioByVolume'])))
                        .otherwise(fee(money, volume)))
                total += order.filter(col('InstrumentID') == iid).select(expr.sum().alias('total_sum')).item()
            return total


        @staticmethod
        def _trade_fee(lots, vm, m, kind):
            money = {'open': 'OpenRatioByMoney', 'close': 'CloseRatioByMoney', 'today': 'CloseTodayRatioByMoney'}[kind]
            volume = {'open': 'OpenRatioByVolume', 'close': 'CloseRatioByVolume', 'today': 'CloseTodayRatioByVolume'}[kind]
            return lots * (polars.col('Price') * vm * m[money] + m[volume])


        @staticmethod
        def _replay_side_frame(trade_s_e, con_open_close, con_close, TradeID, VolumeMultiple, m):
            col = polars.col
            side = trade_s_e.filter(con_open_close)
            if side.is_empty() or (TradeID and side.filter(col('TradeID') == TradeID).is_empty()):
                return 0
            side = side.with_columns(
                col('TradeID').str.replace_all(' ', '', literal=True).cast(polars.Int64).alias('TradeID_num'),
                polars.concat_str([col('TradeDate'), col('TradeTime')], separator=' ')
                .str.to_datetime(format='%Y%m%d %H:%M:%S').alias('datetime'))
            side = side.sort(by=['datetime', 'TradeID_num'])
            side = side.with_columns(
                polars.when(con_close).then(col('Volume')).otherwise(0).alias('volume_non_zero'),
                polars.when(col('OffsetFlag') == '0').then(col('Volume')).otherwise(0).alias('volume_zero'))
            side = side.with_columns(col('volume_non_zero').cum_sum().alias('cum_non_zero'),
                                     col('volume_zero').cum_sum().alias('cum_zero'))
            side = side.with_columns(
                polars.when(con_close).then(col('cum_non_zero') - col('volume_non_zero')).alias('close_volume'),
                polars.when(con_close).then(col('cum_zero')).alias('open_volume'))
            opened, closed, volume = col('open_volume'), col('close_volume'), col('Volume')
            today = opened - closed
            vm = VolumeMultiple
            side = side.with_columns(
                polars.when(con_close & (opened >= closed) & (volume <= today)).then(TraderApi._Frames._trade_fee(volume, vm, m, 'today'))
                .when(con_close & (opened >= closed) & (volume > today))
                .then(TraderApi._Frames._trade_fee(today, vm, m, 'today') + TraderApi._Frames._trade_fee(volume - today, vm, m, 'close'))
                .when(con_close & (opened < closed)).then(TraderApi._Frames._trade_fee(volume, vm, m, 'close'))
                .alias('calculated_value'))
            if TradeID:
                return side.filter(col('TradeID') == TradeID).get_column('calculated_value').item()
            return side.select(col('calculated_value').drop_nulls().sum().alias('最终结果')).item()


        @staticmethod
        def _trade_commission_frame(trader, InstrumentID, TradeID, block):
            col = polars.col
            commission = 0.0
            frame = trader._TradeData
            if frame.is_empty():
                return 0.0
            con = polars.lit(True)
            if InstrumentID:
                con = con & (col('InstrumentID') == InstrumentID)
            if TradeID:
                con = con & (col('TradeID') == TradeID)
            trade = frame.filter(con)
            if trade.is_empty():
                return 0.0
            con_open = col('OffsetFlag') == '0'
            con_close = col('OffsetFlag') != '0'
            con_close_today = col('OffsetFlag') == '3'
            con_buy = col('Direction') == '0'
            con_sell = col('Direction') != '0'
            con_SHFE = col('ExchangeID').is_in(['SHFE', 'INE'])
            con_long = (con_buy & con_open) | (con_sell & con_close)
            con_short = (con_sell & con_open) | (con_buy & con_close)
            for iid in trade['InstrumentID'].unique().to_list():
                record = trader._core.instrument(iid)
                vm = record['VolumeMultiple']
                m = trader.get_option_commission(iid, block) if TraderApi._Frames._is_option(record) else trader.get_symbol_commission(iid, block)
                trade_s = trade.filter(col('InstrumentID') == iid)
                expr = (polars.when(con_open).then(TraderApi._Frames._trade_fee(col('Volume'), vm, m, 'open'))
                        .when(con_SHFE).then(polars.when(con_close_today).then(TraderApi._Frames._trade_fee(col('Volume'), vm, m, 'today'))
                                             .otherwise(TraderApi._Frames._trade_fee(col('Volume'), vm, m, 'close'))))
                commission += trade_s.select(expr.sum().alias('total_sum')).item()
                if TradeID and trade_s.filter(con_close).is_empty():
                    continue
                # Closes outside SHFE and INE are priced against the instrument's whole day in the frame.
                trade_s_e = frame.filter((col('InstrumentID') == iid) & ~con_SHFE)
                if (trade_s_e.is_empty() or (TradeID and trade_s_e.filter(con).is_empty())
                        or trade_s_e.filter(con_close).is_empty()):
                    continue
                commission += TraderApi._Frames._replay_side_frame(trade_s_e, con_long, con_close, TradeID, vm, m)
                commission += TraderApi._Frames._replay_side_frame(trade_s_e, con_short, con_close, TradeID, vm, m)
            return commission

    _callbacks = _native.trader_callbacks()


_trader_book_properties(TraderApi)
# The frame-based position variants (frame_positions.py).
_frame_position_methods(TraderApi, 'filter_with_auto_cast', '_get_position2', '_calculate_positiondetail')

for _n, _f in _core_callbacks(TraderApi._callbacks, 'trader').items():
    setattr(TraderApi, _n, _f)
del _n, _f
