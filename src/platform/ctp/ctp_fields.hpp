// Field records of the trading and market-data API (names and shapes of the vendor API).
//
// Each record is declared once as a member list; the same list yields the struct and its member
// table (ctp_records.hpp), so the two can never disagree. Member list entries:
//   T(name, bytes)  fixed text, NUL-terminated (at most bytes-1 characters of UTF-8)
//   C(name)         one flag character
//   I(name)         int
//   D(name)         double
// All members start zeroed. Records are trivially copyable: the wire carries them as raw bytes
// between our own API and our own front (same build).
#pragma once

#include "platform/ctp/ctp_records.hpp"

// Text sizes (bytes including the terminating NUL).
#define FG_CTP_ID 81          // instrument, product, underlying, combination ids
// An exchange id fits in 8 characters. A 9-character id leaves no room for the terminating NUL.
// Changing any size here changes the layout of every record that uses it, and both ends of the
// wire then need the new build.
#define FG_CTP_EXCH 9         // exchange id
// BrokerID, present in most records, holds at most 10 characters.
#define FG_CTP_BROKER 11
// InvestorID holds at most 12 characters.
#define FG_CTP_INVESTOR 13
// An odd size: UserID and ActiveUserID hold at most 15 characters.
#define FG_CTP_USER 16
// Password and OneTimePassword in the login request each hold at most 40 bytes.
#define FG_CTP_PASSWORD 41
// Dates hold at most 8 characters. TradingDay, OpenDate, ExpireDate, ActionDay and similar members
// all share this size.
#define FG_CTP_DATE 9
// Times hold at most 8 characters. The same size also serves the paired start and end times of the
// order and trade queries.
#define FG_CTP_TIME 9
// InstrumentName and Abstract hold 80 bytes, for example 26 three-byte UTF-8 characters (78 bytes)
// and no more.
#define FG_CTP_NAME 81
// ErrorMsg and StatusMsg hold 80 bytes. A writer shortening a longer message must cut at a
// character boundary, or the text stops being valid UTF-8.
#define FG_CTP_MSG 81
// OrderRef, MaxOrderRef, ExecOrderRef and QuoteRef share this size, so any one of them copies
// whole into another. Each holds at most 12 characters.
#define FG_CTP_ORDERREF 13
// Each of these ids holds at most 20 characters.
#define FG_CTP_SYSID 21       // OrderSysID, TradeID, ComTradeID
// CurrencyID holds at most 3 characters.
#define FG_CTP_CURRENCY 4
// InvestUnitID holds at most 16 characters.
#define FG_CTP_UNIT 17        // InvestUnitID
// AccountID has the same 13 bytes as InvestorID and OrderRef but its own macro, so resizing it
// leaves those unchanged.
#define FG_CTP_ACCOUNT 13
// UserProductInfo, InterfaceProductInfo and ProtocolInfo each hold at most 10 characters.
#define FG_CTP_PRODUCTINFO 11
// AppID holds at most 32 characters, in both the authenticate request and its answer.
#define FG_CTP_APPID 33
// AuthCode holds at most 16 characters and appears only in the authenticate request.
#define FG_CTP_AUTHCODE 17
// IPAddress and ClientIPAddress hold 32 characters. A dotted IPv4 address needs at most 15.
#define FG_CTP_IP 33
// MacAddress holds 20 characters. The usual colon-separated hardware address takes 17.
#define FG_CTP_MAC 21
// OrderMemo holds at most 12 characters.
#define FG_CTP_MEMO 13
// OrderLocalID, ActionLocalID, ExecOrderLocalID and QuoteLocalID hold at most 12 characters.
#define FG_CTP_LOCALID 13
// ParticipantID and ClearingPartID hold at most 10 characters.
#define FG_CTP_PARTICIPANT 11
// ClientID holds at most 10 characters.
#define FG_CTP_CLIENT 11
// TraderID and ActiveTraderID hold at most 20 characters.
#define FG_CTP_TRADER 21
// BusinessUnit holds at most 20 characters.
#define FG_CTP_BUSINESS 21
// Content and FieldContent hold 500 bytes, for example 166 three-byte UTF-8 characters. Longer
// text does not fit one record.
#define FG_CTP_CONTENT 501
// FrontAddr holds at most 100 characters.
#define FG_CTP_FRONTADDR 101
// Holds up to 4 flag characters as text. Writing one character into a zeroed member leaves it
// followed by four NULs, so it reads as a one-character string.
#define FG_CTP_COMBFLAG 5     // CombOffsetFlag, CombHedgeFlag
// Each reserve member takes 31 bytes of the layout even when unused, and removing one shifts the
// offset of every member after it.
#define FG_CTP_OLDID 31       // lower-case reserve members (legacy id slots)

// ---------------------------------------------------------------- session

#define FG_CTP_MEMBERS_CThostFtdcRspInfoField(T, C, I, D) \
  I(ErrorID) T(ErrorMsg, FG_CTP_MSG)

// FrontAddr comes first, followed by two plain int members.
#define FG_CTP_MEMBERS_CThostFtdcFrontInfoField(T, C, I, D) \
  T(FrontAddr, FG_CTP_FRONTADDR) I(QryFreq) I(FTDPkgFreq)

// The authenticate request alone carries AuthCode. Its first three members match the answer
// record's in name, size and order.
#define FG_CTP_MEMBERS_CThostFtdcReqAuthenticateField(T, C, I, D)                   \
  T(BrokerID, FG_CTP_BROKER) T(UserID, FG_CTP_USER) T(UserProductInfo, FG_CTP_PRODUCTINFO) \
  T(AuthCode, FG_CTP_AUTHCODE) T(AppID, FG_CTP_APPID)

// AppID takes the slot where the request has AuthCode. AppType is one flag character, and 0 until
// set, which equals no listed flag since none of them is the NUL character.
#define FG_CTP_MEMBERS_CThostFtdcRspAuthenticateField(T, C, I, D)                   \
  T(BrokerID, FG_CTP_BROKER) T(UserID, FG_CTP_USER) T(UserProductInfo, FG_CTP_PRODUCTINFO) \
  T(AppID, FG_CTP_APPID) C(AppType)

// LoginRemark uses a literal 36 bytes, so at most 35 characters. ClientIPPort is an int placed
// just before the address text.
#define FG_CTP_MEMBERS_CThostFtdcReqUserLoginField(T, C, I, D)                            \
  T(TradingDay, FG_CTP_DATE) T(BrokerID, FG_CTP_BROKER) T(UserID, FG_CTP_USER)             \
  T(Password, FG_CTP_PASSWORD) T(UserProductInfo, FG_CTP_PRODUCTINFO)                     \
  T(InterfaceProductInfo, FG_CTP_PRODUCTINFO) T(ProtocolInfo, FG_CTP_PRODUCTINFO)          \
  T(MacAddress, FG_CTP_MAC) T(OneTimePassword, FG_CTP_PASSWORD) T(LoginRemark, 36)        \
  I(ClientIPPort) T(ClientIPAddress, FG_CTP_IP)

// SystemName and SysVersion use a literal 41 bytes, so at most 40 characters. MaxOrderRef has the
// size of OrderRef, so it copies into an order's OrderRef without cutting.
#define FG_CTP_MEMBERS_CThostFtdcRspUserLoginField(T, C, I, D)                              \
  T(TradingDay, FG_CTP_DATE) T(LoginTime, FG_CTP_TIME) T(BrokerID, FG_CTP_BROKER)            \
  T(UserID, FG_CTP_USER) T(SystemName, 41) I(FrontID) I(SessionID) T(MaxOrderRef, FG_CTP_ORDERREF) \
  T(SHFETime, FG_CTP_TIME) T(DCETime, FG_CTP_TIME) T(CZCETime, FG_CTP_TIME)                 \
  T(FFEXTime, FG_CTP_TIME) T(INETime, FG_CTP_TIME) T(SysVersion, 41) T(GFEXTime, FG_CTP_TIME)

// Only two text members, with no flag, int or double.
#define FG_CTP_MEMBERS_CThostFtdcUserLogoutField(T, C, I, D) T(BrokerID, FG_CTP_BROKER) T(UserID, FG_CTP_USER)

// reserve1 comes first, so InstrumentID starts 31 bytes into the record.
#define FG_CTP_MEMBERS_CThostFtdcSpecificInstrumentField(T, C, I, D) \
  T(reserve1, FG_CTP_OLDID) T(InstrumentID, FG_CTP_ID)

// ---------------------------------------------------------------- settlement

#define FG_CTP_MEMBERS_CThostFtdcQrySettlementInfoField(T, C, I, D)                     \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) T(TradingDay, FG_CTP_DATE) \
  T(AccountID, FG_CTP_ACCOUNT) T(CurrencyID, FG_CTP_CURRENCY)

// One record carries at most 500 bytes of Content, next to the int members SettlementID and
// SequenceNo.
#define FG_CTP_MEMBERS_CThostFtdcSettlementInfoField(T, C, I, D)                         \
  T(TradingDay, FG_CTP_DATE) I(SettlementID) T(BrokerID, FG_CTP_BROKER)                   \
  T(InvestorID, FG_CTP_INVESTOR) I(SequenceNo) T(Content, FG_CTP_CONTENT)                 \
  T(AccountID, FG_CTP_ACCOUNT) T(CurrencyID, FG_CTP_CURRENCY)

// ConfirmDate and ConfirmTime hold 8 characters each, and SettlementID is an int between the
// texts.
#define FG_CTP_MEMBERS_CThostFtdcSettlementInfoConfirmField(T, C, I, D)                  \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) T(ConfirmDate, FG_CTP_DATE)  \
  T(ConfirmTime, FG_CTP_TIME) I(SettlementID) T(AccountID, FG_CTP_ACCOUNT)                \
  T(CurrencyID, FG_CTP_CURRENCY)

// ---------------------------------------------------------------- instruments

#define FG_CTP_MEMBERS_CThostFtdcQryInstrumentField(T, C, I, D)                          \
  T(ExchangeID, FG_CTP_EXCH) T(ExchangeInstID, FG_CTP_ID) T(ProductID, FG_CTP_ID)        \
  T(InstrumentID, FG_CTP_ID)

// InstrumentID comes first here but last in CThostFtdcQryInstrumentField, so code reading records
// must go by member name, not position. TradingType and ClassType are flag characters.
#define FG_CTP_MEMBERS_CThostFtdcQryClassifiedInstrumentField(T, C, I, D)                \
  T(InstrumentID, FG_CTP_ID) T(ExchangeID, FG_CTP_EXCH) T(ExchangeInstID, FG_CTP_ID)     \
  T(ProductID, FG_CTP_ID) C(TradingType) C(ClassType)

// Four reserve members are spread through the record, 124 bytes in all. IsTrading is an int, not a
// flag character. The four ids sharing FG_CTP_ID close the record.
#define FG_CTP_MEMBERS_CThostFtdcInstrumentField(T, C, I, D)                              \
  T(reserve1, FG_CTP_OLDID) T(ExchangeID, FG_CTP_EXCH) T(InstrumentName, FG_CTP_NAME)     \
  T(reserve2, FG_CTP_OLDID) T(reserve3, FG_CTP_OLDID) C(ProductClass) I(DeliveryYear)    \
  I(DeliveryMonth) I(MaxMarketOrderVolume) I(MinMarketOrderVolume) I(MaxLimitOrderVolume) \
  I(MinLimitOrderVolume) I(VolumeMultiple) D(PriceTick) T(CreateDate, FG_CTP_DATE)        \
  T(OpenDate, FG_CTP_DATE) T(ExpireDate, FG_CTP_DATE) T(StartDelivDate, FG_CTP_DATE)      \
  T(EndDelivDate, FG_CTP_DATE) C(InstLifePhase) I(IsTrading) C(PositionType)              \
  C(PositionDateType) D(LongMarginRatio) D(ShortMarginRatio) C(MaxMarginSideAlgorithm)    \
  T(reserve4, FG_CTP_OLDID) D(StrikePrice) C(OptionsType) D(UnderlyingMultiple)            \
  C(CombinationType) T(InstrumentID, FG_CTP_ID) T(ExchangeInstID, FG_CTP_ID)              \
  T(ProductID, FG_CTP_ID) T(UnderlyingInstrID, FG_CTP_ID)

// SettlementGroupID uses a literal 9 bytes, so at most 8 characters. InstrumentStatus and
// EnterReason are single flag characters.
#define FG_CTP_MEMBERS_CThostFtdcInstrumentStatusField(T, C, I, D)                        \
  T(ExchangeID, FG_CTP_EXCH) T(SettlementGroupID, 9) C(InstrumentStatus)                  \
  I(TradingSegmentSN) T(EnterTime, FG_CTP_TIME) C(EnterReason) T(ExchangeInstID, FG_CTP_ID) \
  T(InstrumentID, FG_CTP_ID)

// ---------------------------------------------------------------- account

#define FG_CTP_MEMBERS_CThostFtdcQryTradingAccountField(T, C, I, D)                      \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) T(CurrencyID, FG_CTP_CURRENCY) \
  C(BizType) T(AccountID, FG_CTP_ACCOUNT)

// Nearly every member is a double. The texts BrokerID, AccountID, TradingDay and CurrencyID, the
// int SettlementID and the flag BizType are the exceptions. A member never set reads as 0.0.
#define FG_CTP_MEMBERS_CThostFtdcTradingAccountField(T, C, I, D)                         \
  T(BrokerID, FG_CTP_BROKER) T(AccountID, FG_CTP_ACCOUNT) D(PreMortgage) D(PreCredit)    \
  D(PreDeposit) D(PreBalance) D(PreMargin) D(InterestBase) D(Interest) D(Deposit)         \
  D(Withdraw) D(FrozenMargin) D(FrozenCash) D(FrozenCommission) D(CurrMargin) D(CashIn)   \
  D(Commission) D(CloseProfit) D(PositionProfit) D(Balance) D(Available) D(WithdrawQuota) \
  D(Reserve) T(TradingDay, FG_CTP_DATE) I(SettlementID) D(Credit) D(Mortgage)             \
  D(ExchangeMargin) D(DeliveryMargin) D(ExchangeDeliveryMargin) D(ReserveBalance)         \
  T(CurrencyID, FG_CTP_CURRENCY) D(PreFundMortgageIn) D(PreFundMortgageOut)               \
  D(FundMortgageIn) D(FundMortgageOut) D(FundMortgageAvailable) D(MortgageableFund)       \
  D(SpecProductMargin) D(SpecProductFrozenMargin) D(SpecProductCommission)                \
  D(SpecProductFrozenCommission) D(SpecProductPositionProfit) D(SpecProductCloseProfit)   \
  D(SpecProductPositionProfitByAlg) D(SpecProductExchangeMargin) C(BizType)               \
  D(FrozenSwap) D(RemainSwap) D(OptionValue)

// The query has only text members.
#define FG_CTP_MEMBERS_CThostFtdcQryBrokerTradingParamsField(T, C, I, D)                 \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) T(CurrencyID, FG_CTP_CURRENCY) \
  T(AccountID, FG_CTP_ACCOUNT)

// Four flag characters, each 0 until set, sit among the text members.
#define FG_CTP_MEMBERS_CThostFtdcBrokerTradingParamsField(T, C, I, D)                    \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) C(MarginPriceType)           \
  C(Algorithm) C(AvailIncludeCloseProfit) T(CurrencyID, FG_CTP_CURRENCY)                  \
  C(OptionRoyaltyPriceType) T(AccountID, FG_CTP_ACCOUNT)

// ---------------------------------------------------------------- positions

#define FG_CTP_MEMBERS_CThostFtdcQryInvestorPositionField(T, C, I, D)                    \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) T(ExchangeID, FG_CTP_EXCH)   \
  T(InvestUnitID, FG_CTP_UNIT) T(InstrumentID, FG_CTP_ID)

// Three flag characters follow the two ids. Int counts, such as YdPosition, Position and
// TodayPosition, are mixed with double amounts, and InstrumentID comes last.
#define FG_CTP_MEMBERS_CThostFtdcInvestorPositionField(T, C, I, D)                        \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) C(PosiDirection) C(HedgeFlag) \
  C(PositionDate) I(YdPosition) I(Position) I(LongFrozen) I(ShortFrozen)                  \
  D(LongFrozenAmount) D(ShortFrozenAmount) I(OpenVolume) I(CloseVolume) D(OpenAmount)     \
  D(CloseAmount) D(PositionCost) D(PreMargin) D(UseMargin) D(FrozenMargin) D(FrozenCash)  \
  D(FrozenCommission) D(CashIn) D(Commission) D(CloseProfit) D(PositionProfit)            \
  D(PreSettlementPrice) D(SettlementPrice) T(TradingDay, FG_CTP_DATE) I(SettlementID)     \
  D(OpenCost) D(ExchangeMargin) I(CombPosition) I(CombLongFrozen) I(CombShortFrozen)      \
  D(CloseProfitByDate) D(CloseProfitByTrade) I(TodayPosition) D(MarginRateByMoney)        \
  D(MarginRateByVolume) I(StrikeFrozen) D(StrikeFrozenAmount) I(AbandonFrozen)            \
  T(ExchangeID, FG_CTP_EXCH) I(YdStrikeFrozen) T(InvestUnitID, FG_CTP_UNIT)               \
  D(PositionCostOffset) I(TasPosition) D(TasPositionCost) T(InstrumentID, FG_CTP_ID)

// This member list is identical to that of CThostFtdcQryInvestorPositionField,
// CThostFtdcQryInstrumentCommissionRateField and CThostFtdcQryOptionInstrCommRateField. The
// layouts match, yet each is a distinct struct type.
#define FG_CTP_MEMBERS_CThostFtdcQryInvestorPositionDetailField(T, C, I, D)              \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) T(ExchangeID, FG_CTP_EXCH)   \
  T(InvestUnitID, FG_CTP_UNIT) T(InstrumentID, FG_CTP_ID)

// Exactly the 29 upper-case members of an open lot.
#define FG_CTP_MEMBERS_CThostFtdcInvestorPositionDetailField(T, C, I, D)                  \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) C(HedgeFlag) C(Direction)     \
  T(OpenDate, FG_CTP_DATE) T(TradeID, FG_CTP_SYSID) I(Volume) D(OpenPrice)                 \
  T(TradingDay, FG_CTP_DATE) I(SettlementID) C(TradeType) T(ExchangeID, FG_CTP_EXCH)      \
  D(CloseProfitByDate) D(CloseProfitByTrade) D(PositionProfitByDate)                      \
  D(PositionProfitByTrade) D(Margin) D(ExchMargin) D(MarginRateByMoney)                   \
  D(MarginRateByVolume) D(LastSettlementPrice) D(SettlementPrice) I(CloseVolume)          \
  D(CloseAmount) I(TimeFirstVolume) T(InvestUnitID, FG_CTP_UNIT) C(SpecPosiType)          \
  T(InstrumentID, FG_CTP_ID) T(CombInstrumentID, FG_CTP_ID)

// The same list as the position detail query, with CombInstrumentID in place of InstrumentID. Both
// are FG_CTP_ID, so the layouts match.
#define FG_CTP_MEMBERS_CThostFtdcQryInvestorPositionCombineDetailField(T, C, I, D)       \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) T(ExchangeID, FG_CTP_EXCH)   \
  T(InvestUnitID, FG_CTP_UNIT) T(CombInstrumentID, FG_CTP_ID)

// ComTradeID and TradeID are both 20-character ids. LegID, LegMultiple, TradeGroupID and TotalAmt
// are ints.
#define FG_CTP_MEMBERS_CThostFtdcInvestorPositionCombineDetailField(T, C, I, D)           \
  T(TradingDay, FG_CTP_DATE) T(OpenDate, FG_CTP_DATE) T(ExchangeID, FG_CTP_EXCH)          \
  I(SettlementID) T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR)               \
  T(ComTradeID, FG_CTP_SYSID) T(TradeID, FG_CTP_SYSID) C(HedgeFlag) C(Direction)          \
  I(TotalAmt) D(Margin) D(ExchMargin) D(MarginRateByMoney) D(MarginRateByVolume) I(LegID) \
  I(LegMultiple) I(TradeGroupID) T(InvestUnitID, FG_CTP_UNIT) T(InstrumentID, FG_CTP_ID)  \
  T(CombInstrumentID, FG_CTP_ID)

// HedgeFlag is a flag character between InvestorID and ExchangeID. ProductGroupID has the full
// FG_CTP_ID size.
#define FG_CTP_MEMBERS_CThostFtdcQryInvestorProductGroupMarginField(T, C, I, D)          \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) C(HedgeFlag)                 \
  T(ExchangeID, FG_CTP_EXCH) T(InvestUnitID, FG_CTP_UNIT) T(ProductGroupID, FG_CTP_ID)

// Most amounts come as a total with a long and a short member, for example UseMargin,
// LongUseMargin and ShortUseMargin.
#define FG_CTP_MEMBERS_CThostFtdcInvestorProductGroupMarginField(T, C, I, D)              \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) T(TradingDay, FG_CTP_DATE)    \
  I(SettlementID) D(FrozenMargin) D(LongFrozenMargin) D(ShortFrozenMargin) D(UseMargin)   \
  D(LongUseMargin) D(ShortUseMargin) D(ExchMargin) D(LongExchMargin) D(ShortExchMargin)   \
  D(CloseProfit) D(FrozenCommission) D(Commission) D(FrozenCash) D(CashIn)                \
  D(PositionProfit) D(OffsetAmount) D(LongOffsetAmount) D(ShortOffsetAmount)              \
  D(ExchOffsetAmount) D(LongExchOffsetAmount) D(ShortExchOffsetAmount) C(HedgeFlag)       \
  T(ExchangeID, FG_CTP_EXCH) T(InvestUnitID, FG_CTP_UNIT) T(ProductGroupID, FG_CTP_ID)

// Unlike the other queries, this record also carries the int MaxVolume, next to three flag
// characters.
#define FG_CTP_MEMBERS_CThostFtdcQryMaxOrderVolumeField(T, C, I, D)                      \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) C(Direction) C(OffsetFlag)   \
  C(HedgeFlag) I(MaxVolume) T(ExchangeID, FG_CTP_EXCH) T(InvestUnitID, FG_CTP_UNIT)      \
  T(InstrumentID, FG_CTP_ID)

// ---------------------------------------------------------------- rates

#define FG_CTP_MEMBERS_CThostFtdcQryInstrumentMarginRateField(T, C, I, D)                \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) C(HedgeFlag)                 \
  T(ExchangeID, FG_CTP_EXCH) T(InvestUnitID, FG_CTP_UNIT) T(InstrumentID, FG_CTP_ID)

// InvestorRange is a flag character ahead of the ids. IsRelative is an int, and there are four
// margin ratio doubles.
#define FG_CTP_MEMBERS_CThostFtdcInstrumentMarginRateField(T, C, I, D)                   \
  C(InvestorRange) T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) C(HedgeFlag) \
  D(LongMarginRatioByMoney) D(LongMarginRatioByVolume) D(ShortMarginRatioByMoney)         \
  D(ShortMarginRatioByVolume) I(IsRelative) T(ExchangeID, FG_CTP_EXCH)                    \
  T(InvestUnitID, FG_CTP_UNIT) T(InstrumentID, FG_CTP_ID)

// The same member list and layout as the position detail query.
#define FG_CTP_MEMBERS_CThostFtdcQryInstrumentCommissionRateField(T, C, I, D)            \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) T(ExchangeID, FG_CTP_EXCH)   \
  T(InvestUnitID, FG_CTP_UNIT) T(InstrumentID, FG_CTP_ID)

// Six ratio doubles, by money and by volume, for open, close and close today, plus the flag
// character BizType.
#define FG_CTP_MEMBERS_CThostFtdcInstrumentCommissionRateField(T, C, I, D)               \
  C(InvestorRange) T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR)             \
  D(OpenRatioByMoney) D(OpenRatioByVolume) D(CloseRatioByMoney) D(CloseRatioByVolume)    \
  D(CloseTodayRatioByMoney) D(CloseTodayRatioByVolume) T(ExchangeID, FG_CTP_EXCH)        \
  C(BizType) T(InvestUnitID, FG_CTP_UNIT) T(InstrumentID, FG_CTP_ID)

// Carries no InvestorID, unlike the investor-level rate queries.
#define FG_CTP_MEMBERS_CThostFtdcQryExchangeMarginRateField(T, C, I, D)                  \
  T(BrokerID, FG_CTP_BROKER) C(HedgeFlag) T(ExchangeID, FG_CTP_EXCH) T(InstrumentID, FG_CTP_ID)

// Four margin ratio doubles between HedgeFlag and ExchangeID, with no investor members.
#define FG_CTP_MEMBERS_CThostFtdcExchangeMarginRateField(T, C, I, D)                     \
  T(BrokerID, FG_CTP_BROKER) C(HedgeFlag) D(LongMarginRatioByMoney)                      \
  D(LongMarginRatioByVolume) D(ShortMarginRatioByMoney) D(ShortMarginRatioByVolume)      \
  T(ExchangeID, FG_CTP_EXCH) T(InstrumentID, FG_CTP_ID)

// A query that carries prices: InputPrice and UnderlyingPrice are doubles.
#define FG_CTP_MEMBERS_CThostFtdcQryOptionInstrTradeCostField(T, C, I, D)                \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) C(HedgeFlag) D(InputPrice)   \
  D(UnderlyingPrice) T(ExchangeID, FG_CTP_EXCH) T(InvestUnitID, FG_CTP_UNIT)             \
  T(InstrumentID, FG_CTP_ID)

// Five margin and royalty doubles between HedgeFlag and ExchangeID.
#define FG_CTP_MEMBERS_CThostFtdcOptionInstrTradeCostField(T, C, I, D)                   \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) C(HedgeFlag) D(FixedMargin)  \
  D(MiniMargin) D(Royalty) D(ExchFixedMargin) D(ExchMiniMargin) T(ExchangeID, FG_CTP_EXCH) \
  T(InvestUnitID, FG_CTP_UNIT) T(InstrumentID, FG_CTP_ID)

// The same member list and layout as the position detail query.
#define FG_CTP_MEMBERS_CThostFtdcQryOptionInstrCommRateField(T, C, I, D)                 \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) T(ExchangeID, FG_CTP_EXCH)   \
  T(InvestUnitID, FG_CTP_UNIT) T(InstrumentID, FG_CTP_ID)

// The same six ratios as the instrument commission record plus a strike pair, eight doubles in
// all, without BizType.
#define FG_CTP_MEMBERS_CThostFtdcOptionInstrCommRateField(T, C, I, D)                    \
  C(InvestorRange) T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR)             \
  D(OpenRatioByMoney) D(OpenRatioByVolume) D(CloseRatioByMoney) D(CloseRatioByVolume)    \
  D(CloseTodayRatioByMoney) D(CloseTodayRatioByVolume) D(StrikeRatioByMoney)             \
  D(StrikeRatioByVolume) T(ExchangeID, FG_CTP_EXCH) T(InvestUnitID, FG_CTP_UNIT)         \
  T(InstrumentID, FG_CTP_ID)

// ---------------------------------------------------------------- market data

#define FG_CTP_MEMBERS_CThostFtdcQryDepthMarketDataField(T, C, I, D) \
  T(ExchangeID, FG_CTP_EXCH) T(InstrumentID, FG_CTP_ID) C(ProductClass)

// Five book levels appear as price-and-volume pairs for bid and ask: 10 doubles and 10 ints.
// UpdateTime holds 8 characters, with the milliseconds in a separate int.
#define FG_CTP_MEMBERS_CThostFtdcDepthMarketDataField(T, C, I, D)                          \
  T(TradingDay, FG_CTP_DATE) T(reserve1, FG_CTP_OLDID) T(ExchangeID, FG_CTP_EXCH)           \
  T(reserve2, FG_CTP_OLDID) D(LastPrice) D(PreSettlementPrice) D(PreClosePrice)              \
  D(PreOpenInterest) D(OpenPrice) D(HighestPrice) D(LowestPrice) I(Volume) D(Turnover)      \
  D(OpenInterest) D(ClosePrice) D(SettlementPrice) D(UpperLimitPrice) D(LowerLimitPrice)    \
  D(PreDelta) D(CurrDelta) T(UpdateTime, FG_CTP_TIME) I(UpdateMillisec)                     \
  D(BidPrice1) I(BidVolume1) D(AskPrice1) I(AskVolume1) D(BidPrice2) I(BidVolume2)          \
  D(AskPrice2) I(AskVolume2) D(BidPrice3) I(BidVolume3) D(AskPrice3) I(AskVolume3)          \
  D(BidPrice4) I(BidVolume4) D(AskPrice4) I(AskVolume4) D(BidPrice5) I(BidVolume5)          \
  D(AskPrice5) I(AskVolume5) D(AveragePrice) T(ActionDay, FG_CTP_DATE)                      \
  T(InstrumentID, FG_CTP_ID) T(ExchangeInstID, FG_CTP_ID) D(BandingUpperPrice)              \
  D(BandingLowerPrice)

// ---------------------------------------------------------------- orders and trades

#define FG_CTP_MEMBERS_CThostFtdcInputOrderField(T, C, I, D)                               \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) T(reserve1, FG_CTP_OLDID)       \
  T(OrderRef, FG_CTP_ORDERREF) T(UserID, FG_CTP_USER) C(OrderPriceType) C(Direction)        \
  T(CombOffsetFlag, FG_CTP_COMBFLAG) T(CombHedgeFlag, FG_CTP_COMBFLAG) D(LimitPrice)         \
  I(VolumeTotalOriginal) C(TimeCondition) T(GTDDate, FG_CTP_DATE) C(VolumeCondition)        \
  I(MinVolume) C(ContingentCondition) D(StopPrice) C(ForceCloseReason) I(IsAutoSuspend)     \
  T(BusinessUnit, FG_CTP_BUSINESS) I(RequestID) I(UserForceClose) I(IsSwapOrder)            \
  T(ExchangeID, FG_CTP_EXCH) T(InvestUnitID, FG_CTP_UNIT) T(AccountID, FG_CTP_ACCOUNT)      \
  T(CurrencyID, FG_CTP_CURRENCY) T(ClientID, FG_CTP_CLIENT) T(MacAddress, FG_CTP_MAC)       \
  T(InstrumentID, FG_CTP_ID) T(IPAddress, FG_CTP_IP) T(OrderMemo, FG_CTP_MEMO)              \
  I(SessionReqSeq)

// The first 21 members, from BrokerID to RequestID, match CThostFtdcInputOrderField in name, type,
// size and order, so both records share that leading layout. From OrderLocalID on they differ.
#define FG_CTP_MEMBERS_CThostFtdcOrderField(T, C, I, D)                                    \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) T(reserve1, FG_CTP_OLDID)       \
  T(OrderRef, FG_CTP_ORDERREF) T(UserID, FG_CTP_USER) C(OrderPriceType) C(Direction)        \
  T(CombOffsetFlag, FG_CTP_COMBFLAG) T(CombHedgeFlag, FG_CTP_COMBFLAG) D(LimitPrice)         \
  I(VolumeTotalOriginal) C(TimeCondition) T(GTDDate, FG_CTP_DATE) C(VolumeCondition)        \
  I(MinVolume) C(ContingentCondition) D(StopPrice) C(ForceCloseReason) I(IsAutoSuspend)     \
  T(BusinessUnit, FG_CTP_BUSINESS) I(RequestID) T(OrderLocalID, FG_CTP_LOCALID)             \
  T(ExchangeID, FG_CTP_EXCH) T(ParticipantID, FG_CTP_PARTICIPANT) T(ClientID, FG_CTP_CLIENT) \
  T(reserve2, FG_CTP_OLDID) T(TraderID, FG_CTP_TRADER) I(InstallID) C(OrderSubmitStatus)    \
  I(NotifySequence) T(TradingDay, FG_CTP_DATE) I(SettlementID) T(OrderSysID, FG_CTP_SYSID)  \
  C(OrderSource) C(OrderStatus) C(OrderType) I(VolumeTraded) I(VolumeTotal)                 \
  T(InsertDate, FG_CTP_DATE) T(InsertTime, FG_CTP_TIME) T(ActiveTime, FG_CTP_TIME)          \
  T(SuspendTime, FG_CTP_TIME) T(UpdateTime, FG_CTP_TIME) T(CancelTime, FG_CTP_TIME)         \
  T(ActiveTraderID, FG_CTP_TRADER) T(ClearingPartID, FG_CTP_PARTICIPANT) I(SequenceNo)      \
  I(FrontID) I(SessionID) T(UserProductInfo, FG_CTP_PRODUCTINFO) T(StatusMsg, FG_CTP_MSG)   \
  I(UserForceClose) T(ActiveUserID, FG_CTP_USER) I(BrokerOrderSeq)                          \
  T(RelativeOrderSysID, FG_CTP_SYSID) I(ZCETotalTradedVolume) I(IsSwapOrder)                \
  T(BranchID, 9) T(InvestUnitID, FG_CTP_UNIT) T(AccountID, FG_CTP_ACCOUNT)                  \
  T(CurrencyID, FG_CTP_CURRENCY) T(MacAddress, FG_CTP_MAC) T(InstrumentID, FG_CTP_ID)       \
  T(ExchangeInstID, FG_CTP_ID) T(IPAddress, FG_CTP_IP) T(OrderMemo, FG_CTP_MEMO)            \
  I(SessionReqSeq)

// The first 12 members, from BrokerID to VolumeChange, match CThostFtdcOrderActionField. After
// them this record has UserID where the other has ActionDate.
#define FG_CTP_MEMBERS_CThostFtdcInputOrderActionField(T, C, I, D)                         \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) I(OrderActionRef)               \
  T(OrderRef, FG_CTP_ORDERREF) I(RequestID) I(FrontID) I(SessionID) T(ExchangeID, FG_CTP_EXCH) \
  T(OrderSysID, FG_CTP_SYSID) C(ActionFlag) D(LimitPrice) I(VolumeChange) T(UserID, FG_CTP_USER) \
  T(reserve1, FG_CTP_OLDID) T(InvestUnitID, FG_CTP_UNIT) T(MacAddress, FG_CTP_MAC)           \
  T(InstrumentID, FG_CTP_ID) T(IPAddress, FG_CTP_IP) T(OrderMemo, FG_CTP_MEMO) I(SessionReqSeq)

// The member list from ActionDate to SessionReqSeq matches that of CThostFtdcQuoteActionField,
// with OrderLocalID there as QuoteLocalID.
#define FG_CTP_MEMBERS_CThostFtdcOrderActionField(T, C, I, D)                              \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) I(OrderActionRef)               \
  T(OrderRef, FG_CTP_ORDERREF) I(RequestID) I(FrontID) I(SessionID) T(ExchangeID, FG_CTP_EXCH) \
  T(OrderSysID, FG_CTP_SYSID) C(ActionFlag) D(LimitPrice) I(VolumeChange)                   \
  T(ActionDate, FG_CTP_DATE) T(ActionTime, FG_CTP_TIME) T(TraderID, FG_CTP_TRADER)          \
  I(InstallID) T(OrderLocalID, FG_CTP_LOCALID) T(ActionLocalID, FG_CTP_LOCALID)             \
  T(ParticipantID, FG_CTP_PARTICIPANT) T(ClientID, FG_CTP_CLIENT)                           \
  T(BusinessUnit, FG_CTP_BUSINESS) C(OrderActionStatus) T(UserID, FG_CTP_USER)              \
  T(StatusMsg, FG_CTP_MSG) T(BranchID, 9) T(InvestUnitID, FG_CTP_UNIT)                      \
  T(MacAddress, FG_CTP_MAC) T(InstrumentID, FG_CTP_ID) T(IPAddress, FG_CTP_IP)              \
  T(OrderMemo, FG_CTP_MEMO) I(SessionReqSeq)

// InsertTimeStart and InsertTimeEnd are two separate 8-character times.
#define FG_CTP_MEMBERS_CThostFtdcQryOrderField(T, C, I, D)                                 \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) T(ExchangeID, FG_CTP_EXCH)     \
  T(OrderSysID, FG_CTP_SYSID) T(InsertTimeStart, FG_CTP_TIME) T(InsertTimeEnd, FG_CTP_TIME) \
  T(InvestUnitID, FG_CTP_UNIT) T(InstrumentID, FG_CTP_ID)

// TradeTimeStart and TradeTimeEnd are two separate 8-character times.
#define FG_CTP_MEMBERS_CThostFtdcQryTradeField(T, C, I, D)                                 \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) T(ExchangeID, FG_CTP_EXCH)     \
  T(TradeID, FG_CTP_SYSID) T(TradeTimeStart, FG_CTP_TIME) T(TradeTimeEnd, FG_CTP_TIME)     \
  T(InvestUnitID, FG_CTP_UNIT) T(InstrumentID, FG_CTP_ID)

// Both TradeID and OrderSysID are 20-character ids. Direction, TradingRole, OffsetFlag, HedgeFlag,
// TradeType, PriceSource and TradeSource are single flag characters.
#define FG_CTP_MEMBERS_CThostFtdcTradeField(T, C, I, D)                                    \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) T(reserve1, FG_CTP_OLDID)       \
  T(OrderRef, FG_CTP_ORDERREF) T(UserID, FG_CTP_USER) T(ExchangeID, FG_CTP_EXCH)            \
  T(TradeID, FG_CTP_SYSID) C(Direction) T(OrderSysID, FG_CTP_SYSID)                         \
  T(ParticipantID, FG_CTP_PARTICIPANT) T(ClientID, FG_CTP_CLIENT) C(TradingRole)            \
  T(reserve2, FG_CTP_OLDID) C(OffsetFlag) C(HedgeFlag) D(Price) I(Volume)                   \
  T(TradeDate, FG_CTP_DATE) T(TradeTime, FG_CTP_TIME) C(TradeType) C(PriceSource)           \
  T(TraderID, FG_CTP_TRADER) T(OrderLocalID, FG_CTP_LOCALID)                                \
  T(ClearingPartID, FG_CTP_PARTICIPANT) T(BusinessUnit, FG_CTP_BUSINESS) I(SequenceNo)      \
  T(TradingDay, FG_CTP_DATE) I(SettlementID) I(BrokerOrderSeq) C(TradeSource)               \
  T(InvestUnitID, FG_CTP_UNIT) T(InstrumentID, FG_CTP_ID) T(ExchangeInstID, FG_CTP_ID)

// The first 13 members, from BrokerID to CloseFlag, match CThostFtdcExecOrderField. Here
// ExchangeID follows, where the other has ExecOrderLocalID.
#define FG_CTP_MEMBERS_CThostFtdcInputExecOrderField(T, C, I, D)                           \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) T(ExecOrderRef, FG_CTP_ORDERREF) \
  T(UserID, FG_CTP_USER) I(Volume) I(RequestID) T(BusinessUnit, FG_CTP_BUSINESS)            \
  C(OffsetFlag) C(HedgeFlag) C(ActionType) C(PositionDirection) C(ReservePositionFlag)      \
  C(CloseFlag) T(ExchangeID, FG_CTP_EXCH) T(InvestUnitID, FG_CTP_UNIT)                      \
  T(AccountID, FG_CTP_ACCOUNT) T(CurrencyID, FG_CTP_CURRENCY) T(ClientID, FG_CTP_CLIENT)    \
  T(MacAddress, FG_CTP_MAC) T(InstrumentID, FG_CTP_ID) T(IPAddress, FG_CTP_IP)

// ExecResult is a flag character. Volume, RequestID, InstallID, NotifySequence and similar members
// are ints.
#define FG_CTP_MEMBERS_CThostFtdcExecOrderField(T, C, I, D)                                \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) T(ExecOrderRef, FG_CTP_ORDERREF) \
  T(UserID, FG_CTP_USER) I(Volume) I(RequestID) T(BusinessUnit, FG_CTP_BUSINESS)            \
  C(OffsetFlag) C(HedgeFlag) C(ActionType) C(PositionDirection) C(ReservePositionFlag)      \
  C(CloseFlag) T(ExecOrderLocalID, FG_CTP_LOCALID) T(ExchangeID, FG_CTP_EXCH)               \
  T(ParticipantID, FG_CTP_PARTICIPANT) T(ClientID, FG_CTP_CLIENT) T(TraderID, FG_CTP_TRADER) \
  I(InstallID) C(OrderSubmitStatus) I(NotifySequence) T(TradingDay, FG_CTP_DATE)            \
  I(SettlementID) T(ExecOrderSysID, FG_CTP_SYSID) T(InsertDate, FG_CTP_DATE)                \
  T(InsertTime, FG_CTP_TIME) T(CancelTime, FG_CTP_TIME) C(ExecResult)                       \
  T(ClearingPartID, FG_CTP_PARTICIPANT) I(SequenceNo) I(FrontID) I(SessionID)               \
  T(UserProductInfo, FG_CTP_PRODUCTINFO) T(StatusMsg, FG_CTP_MSG) T(ActiveUserID, FG_CTP_USER) \
  I(BrokerExecOrderSeq) T(BranchID, 9) T(InvestUnitID, FG_CTP_UNIT) T(AccountID, FG_CTP_ACCOUNT) \
  T(CurrencyID, FG_CTP_CURRENCY) T(MacAddress, FG_CTP_MAC) T(InstrumentID, FG_CTP_ID)       \
  T(ExchangeInstID, FG_CTP_ID) T(IPAddress, FG_CTP_IP)

// Mirrors CThostFtdcOrderActionField with Quote ids in place of Order ids, and has neither
// LimitPrice nor VolumeChange.
#define FG_CTP_MEMBERS_CThostFtdcQuoteActionField(T, C, I, D)                              \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) I(QuoteActionRef)               \
  T(QuoteRef, FG_CTP_ORDERREF) I(RequestID) I(FrontID) I(SessionID) T(ExchangeID, FG_CTP_EXCH) \
  T(QuoteSysID, FG_CTP_SYSID) C(ActionFlag) T(ActionDate, FG_CTP_DATE)                      \
  T(ActionTime, FG_CTP_TIME) T(TraderID, FG_CTP_TRADER) I(InstallID)                        \
  T(QuoteLocalID, FG_CTP_LOCALID) T(ActionLocalID, FG_CTP_LOCALID)                          \
  T(ParticipantID, FG_CTP_PARTICIPANT) T(ClientID, FG_CTP_CLIENT)                           \
  T(BusinessUnit, FG_CTP_BUSINESS) C(OrderActionStatus) T(UserID, FG_CTP_USER)              \
  T(StatusMsg, FG_CTP_MSG) T(BranchID, 9) T(InvestUnitID, FG_CTP_UNIT)                      \
  T(MacAddress, FG_CTP_MAC) T(InstrumentID, FG_CTP_ID) T(IPAddress, FG_CTP_IP)              \
  T(OrderMemo, FG_CTP_MEMO) I(SessionReqSeq)

// ---------------------------------------------------------------- notices

#define FG_CTP_MEMBERS_CThostFtdcTradingNoticeInfoField(T, C, I, D)                        \
  T(BrokerID, FG_CTP_BROKER) T(InvestorID, FG_CTP_INVESTOR) T(SendTime, FG_CTP_TIME)        \
  T(FieldContent, FG_CTP_CONTENT) I(SequenceSeries) I(SequenceNo) T(InvestUnitID, FG_CTP_UNIT)

// Literal sizes: NewsType holds 2 characters, ComeFrom 20, URLLink 200 and MarketID 30.
// NewsUrgency is a single flag character.
#define FG_CTP_MEMBERS_CThostFtdcBulletinField(T, C, I, D)                                 \
  T(ExchangeID, FG_CTP_EXCH) T(TradingDay, FG_CTP_DATE) I(BulletinID) I(SequenceNo)         \
  T(NewsType, 3) C(NewsUrgency) T(SendTime, FG_CTP_TIME) T(Abstract, FG_CTP_NAME)           \
  T(ComeFrom, 21) T(Content, FG_CTP_CONTENT) T(URLLink, 201) T(MarketID, 31)

// Every record, in name order. X(name) per record.
#define FG_CTP_ALL_RECORDS(X)                        \
  X(CThostFtdcBrokerTradingParamsField)              \
  X(CThostFtdcBulletinField)                         \
  X(CThostFtdcDepthMarketDataField)                  \
  X(CThostFtdcExchangeMarginRateField)               \
  X(CThostFtdcExecOrderField)                        \
  X(CThostFtdcFrontInfoField)                        \
  X(CThostFtdcInputExecOrderField)                   \
  X(CThostFtdcInputOrderActionField)                 \
  X(CThostFtdcInputOrderField)                       \
  X(CThostFtdcInstrumentCommissionRateField)         \
  X(CThostFtdcInstrumentField)                       \
  X(CThostFtdcInstrumentMarginRateField)             \
  X(CThostFtdcInstrumentStatusField)                 \
  X(CThostFtdcInvestorPositionCombineDetailField)    \
  X(CThostFtdcInvestorPositionDetailField)           \
  X(CThostFtdcInvestorPositionField)                 \
  X(CThostFtdcInvestorProductGroupMarginField)       \
  X(CThostFtdcOptionInstrCommRateField)              \
  X(CThostFtdcOptionInstrTradeCostField)             \
  X(CThostFtdcOrderActionField)                      \
  X(CThostFtdcOrderField)                            \
  X(CThostFtdcQryBrokerTradingParamsField)           \
  X(CThostFtdcQryClassifiedInstrumentField)          \
  X(CThostFtdcQryDepthMarketDataField)               \
  X(CThostFtdcQryExchangeMarginRateField)            \
  X(CThostFtdcQryInstrumentCommissionRateField)      \
  X(CThostFtdcQryInstrumentField)                    \
  X(CThostFtdcQryInstrumentMarginRateField)          \
  X(CThostFtdcQryInvestorPositionCombineDetailField) \
  X(CThostFtdcQryInvestorPositionDetailField)        \
  X(CThostFtdcQryInvestorPositionField)              \
  X(CThostFtdcQryInvestorProductGroupMarginField)    \
  X(CThostFtdcQryMaxOrderVolumeField)                \
  X(CThostFtdcQryOptionInstrCommRateField)           \
  X(CThostFtdcQryOptionInstrTradeCostField)          \
  X(CThostFtdcQryOrderField)                         \
  X(CThostFtdcQrySettlementInfoField)                \
  X(CThostFtdcQryTradeField)                         \
  X(CThostFtdcQryTradingAccountField)                \
  X(CThostFtdcQuoteActionField)                      \
  X(CThostFtdcReqAuthenticateField)                  \
  X(CThostFtdcReqUserLoginField)                     \
  X(CThostFtdcRspAuthenticateField)                  \
  X(CThostFtdcRspInfoField)                          \
  X(CThostFtdcRspUserLoginField)                     \
  X(CThostFtdcSettlementInfoConfirmField)            \
  X(CThostFtdcSettlementInfoField)                   \
  X(CThostFtdcSpecificInstrumentField)               \
  X(CThostFtdcTradeField)                            \
  X(CThostFtdcTradingAccountField)                   \
  X(CThostFtdcTradingNoticeInfoField)                \
  X(CThostFtdcUserLogoutField)

// A text member is declared as a char array that starts all zero, so its first byte is the NUL and
// it reads as a zero-length string.
#define FG_CTP_DECL_T(n, s) char n[s] = {};
// Default member initializers zero every member at construction. The records stay aggregates and
// trivially copyable, because no copy operation is user-declared.
#define FG_CTP_DECL_C(n) char n = 0;
#define FG_CTP_DECL_I(n) int n = 0;
#define FG_CTP_DECL_D(n) double n = 0.0;

// Token pasting picks the member list by the record's name. For example,
// FG_CTP_DECLARE_RECORD(CThostFtdcUserLogoutField) yields a struct with char BrokerID[11] = {};
// and char UserID[16] = {}; plus the record_info declaration.
#define FG_CTP_DECLARE_RECORD(R)                                                        \
  struct R {                                                                            \
    FG_CTP_MEMBERS_##R(FG_CTP_DECL_T, FG_CTP_DECL_C, FG_CTP_DECL_I, FG_CTP_DECL_D)      \
    /* The member table of this record (sorted by name). */                            \
    static const CtpRecordInfo& record_info();                                          \
  };

// Declares one struct per name in FG_CTP_ALL_RECORDS. A member list left out of that list declares
// nothing, and a listed name without its FG_CTP_MEMBERS_ macro fails to compile.
FG_CTP_ALL_RECORDS(FG_CTP_DECLARE_RECORD)

#undef FG_CTP_DECLARE_RECORD
#undef FG_CTP_DECL_T
#undef FG_CTP_DECL_C
#undef FG_CTP_DECL_I
#undef FG_CTP_DECL_D
