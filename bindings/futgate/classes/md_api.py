# The class `MdApi`, run in the namespace of the module `futgate` when the module frame
# creates its classes (names such as tdapi, mirachannel and logs_txt come from there).


class MdApi(mdapi.CThostFtdcMdSpi):
    """CThostFtdcMdSpi提供了行情相关的回调接口,用户需要继承该类并重载这些接口,以获取响应数据"""

    def __init__(self, BrokerID: str, UserID: str, Password: str, AppID: str = '',
                 AuthCode: str = '', MdFrontAddr: str = '', backtest: 'BackTest' = None,
                 Subscribequeue: 'mirachannel.ThreadChan' = None,
                 quote_queue: 'mirachannel.ProcessChan' = None, Notify: dict = None,
                 bIsUsingUdp: bool = False, bIsMulticast: bool = False,
                 _FTDmaxsize: dict = None, s: str = '', flowfile: str = '',
                 ProductionMode: bool = True, **kwargs):
        """Live market-data gateway. Notify and _FTDmaxsize left as None give the gateway a
        fresh default of its own (an empty dict; Session 6, ReqQry 1, OrderInsert 6,
        OrderAction 6)."""
        raise NotImplementedError('MdApi is not available yet')
