# The class `MdBackTestApi`, run in the namespace of the module `futgate` when the module frame
# creates its classes (names such as mdapi, mirachannel and MdApi come from there).


class MdBackTestApi(mdapi.CThostFtdcMdSpi):
    """Back-test market-data gateway on the CThostFtdcMdSpi callbacks (its constructor says what it starts); the
    callbacks give the market-data answers, and a subclass may override them.
    CThostFtdcMdSpi提供了行情相关的回调接口,用户需要继承该类并重载这些接口,以获取响应数据"""

    _core_type = _native.MdGateway  # under its back-test policy
    _unused = _keywords_unused()

    def __init__(self, backtest: BackTest, Subscribequeue: 'mirachannel.ThreadChan' = None,
                 quote_queue: 'mirachannel.ThreadChan' = None, Notify: dict = None,
                 bIsUsingUdp: bool = False, bIsMulticast: bool = False,
                 _FTDmaxsize: dict = None, s: str = '', flowfile: str = '',
                 ProductionMode: bool = True, **kwargs):
        """Offline market-data gateway of a back-test: the market-data gateway under its
        back-test policy. It opens no connection, makes no native API, starts no thread, reads
        no subscription and delivers no quote (recorded quotes reach the back-test trader
        through its own replay). It makes its folders (<flowfile>/logs/Md/<s> and
        <flowfile>/flows/FlowMd/<s>; `s` may not hold a separator or "..") and puts one True on
        Notify['ans_queue'] when the owner gave it. The credentials are always empty. Notify and
        _FTDmaxsize left as None give the gateway a fresh default of its own (an empty dict;
        Session 6, ReqQry 1, OrderInsert 6, OrderAction 6). Keywords not named here are
        taken and logged once, in a warning line naming them. A Notify key other than
        'ans_queue' and 'rtn_queue' ('quote_queue' of a Notify shared with a trader aside) is
        refused (ValueError naming it)."""
        super().__init__()
        if Notify is None:
            Notify = {}
        _FTDmaxsize, flowfile = MdApi._defaults(_FTDmaxsize, flowfile)
        self._BrokerID = ''
        self.csvfiles = {}
        self.submap = {}
        self._UserID = ''
        self._Password = ''
        self._AppID = ''
        self._AuthCode = ''
        self._MdFrontAddr = ''
        quote_dfs = backtest.quote_dfs  # read before any folder is made
        # The core makes the folders (a refused `s` or a folder that cannot be made fails the
        # construction before the ready signal); it reads neither quote channel.
        core = self._core_type(
            '', '', '', '', '', '', None, None, Notify, bool(bIsUsingUdp), bool(bIsMulticast),
            _FTDmaxsize, s, os.fspath(flowfile), ProductionMode, None, None, [], policy='back-test')
        self.quote_dfs = quote_dfs
        self._nRequestID = 0
        self._quote_queue = quote_queue
        self._Subscribequeue = Subscribequeue
        self._Notify = Notify
        self._s = s
        self._FTDmaxsize = _FTDmaxsize
        self._subsymbols = set()
        self._TimeFrequency = core.channel('_TimeFrequency')  # holds its one token
        self._RoadOne = mirachannel.ThreadChan(maxlen=_FTDmaxsize)
        self._sendReqQryqueue = core.channel('_sendReqQryqueue')
        self._sendOnRspqueue = mirachannel.ThreadChan()
        self._is_login = False
        self._Quote = {}
        self._UnsubQuote = set()
        self.threads = []
        self._exception_queue = mirachannel.ThreadChan()
        self._ReqID = {}
        self.Disconnected = False
        self._nReason = dict(disconnectedreason)
        self._flowfile = core.flowfile
        self._logfile = core.logfile
        self.flowTrader = core.flowTrader
        self.blsProductionMode = ProductionMode
        self._core = core
        self._unused(type(self).__name__, kwargs, core.logfile)
        core.start()  # the ready signal: True on Notify['ans_queue']

    def __repr__(self):
        return '<futgate.MdBackTestApi logfile=%r>' % (self.__dict__.get('_logfile'),)

    def _Join(self):
        """Nothing to wait for: there is no native API."""
        return None

    def close(self):
        """Nothing runs: there is nothing to stop."""
        core = self.__dict__.get('_core')
        if core is not None:
            core.close()

    def ReqBack(self, data, rtn):
        """Puts data itself (no copy) on Notify['rtn_queue'] (rtn true) or Notify['ans_queue']
        (rtn false) when the owner gave that channel; otherwise does nothing."""
        key = 'rtn_queue' if rtn else 'ans_queue'
        if key in self._Notify:
            self._Notify[key].put(data)
