# The class `MdBackTestApi`, run in the namespace of the module `futgate` when the module frame
# creates its classes (names such as tdapi, mirachannel and logs_txt come from there).


class MdBackTestApi(mdapi.CThostFtdcMdSpi):
    """CThostFtdcMdSpi提供了行情相关的回调接口,用户需要继承该类并重载这些接口,以获取响应数据"""

    def __init__(self, backtest: BackTest, Subscribequeue: 'mirachannel.ThreadChan' = None,
                 quote_queue: 'mirachannel.ThreadChan' = None, Notify: dict = None,
                 bIsUsingUdp: bool = False, bIsMulticast: bool = False,
                 _FTDmaxsize: dict = None, s: str = '', flowfile: str = '',
                 ProductionMode: bool = True, **kwargs):
        """Offline market-data gateway of a back-test. Notify and _FTDmaxsize left as None give
        the gateway a fresh default of its own."""
        raise NotImplementedError('MdBackTestApi is not available yet')
