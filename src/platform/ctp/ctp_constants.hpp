// Constants of the trading API: resume modes of the private and public topics, and the flag
// characters of the field records (names and values of the vendor API).
#pragma once

#include <vector>

// How the private and public topics are resumed at each login.
enum THOST_TE_RESUME_TYPE {
  // Enumerators count up from 0, so RESTART, RESUME, QUICK and NONE are 0, 1, 2 and 3.
  // CtpConstant.value holds these numbers, with is_char false.
  THOST_TERT_RESTART = 0,  // everything of the trading day again
  THOST_TERT_RESUME,       // from where this API object left off
  THOST_TERT_QUICK,        // only what comes after the login
  THOST_TERT_NONE,         // nothing
};

// Flag characters. X(name, character) per constant, grouped by the member they belong to.
#define FG_CTP_ALL_CONSTANTS(X) \
  X(THOST_FTDC_D_Buy, '0') \
  X(THOST_FTDC_D_Sell, '1') \
  X(THOST_FTDC_PD_Net, '1') \
  X(THOST_FTDC_PD_Long, '2') \
  X(THOST_FTDC_PD_Short, '3') \
  X(THOST_FTDC_PSD_Today, '1') \
  X(THOST_FTDC_PSD_History, '2') \
  X(THOST_FTDC_PDT_UseHistory, '1') \
  X(THOST_FTDC_PDT_NoUseHistory, '2') \
  X(THOST_FTDC_PT_Net, '1') \
  X(THOST_FTDC_PT_Gross, '2') \
  X(THOST_FTDC_OF_Open, '0') \
  X(THOST_FTDC_OF_Close, '1') \
  X(THOST_FTDC_OF_ForceClose, '2') \
  X(THOST_FTDC_OF_CloseToday, '3') \
  X(THOST_FTDC_OF_CloseYesterday, '4') \
  X(THOST_FTDC_OF_ForceOff, '5') \
  X(THOST_FTDC_OF_LocalForceClose, '6') \
  X(THOST_FTDC_HF_Speculation, '1') \
  X(THOST_FTDC_HF_Arbitrage, '2') \
  X(THOST_FTDC_HF_Hedge, '3') \
  X(THOST_FTDC_HF_MarketMaker, '5') \
  X(THOST_FTDC_HF_SpecHedge, '6') \
  X(THOST_FTDC_HF_BothHedge, '7') \
  X(THOST_FTDC_OPT_AnyPrice, '1') \
  X(THOST_FTDC_OPT_LimitPrice, '2') \
  X(THOST_FTDC_OPT_BestPrice, '3') \
  X(THOST_FTDC_OPT_LastPrice, '4') \
  X(THOST_FTDC_OPT_LastPricePlusOneTicks, '5') \
  X(THOST_FTDC_OPT_LastPricePlusTwoTicks, '6') \
  X(THOST_FTDC_OPT_LastPricePlusThreeTicks, '7') \
  X(THOST_FTDC_OPT_AskPrice1, '8') \
  X(THOST_FTDC_OPT_AskPrice1PlusOneTicks, '9') \
  X(THOST_FTDC_OPT_AskPrice1PlusTwoTicks, 'A') \
  X(THOST_FTDC_OPT_AskPrice1PlusThreeTicks, 'B') \
  X(THOST_FTDC_OPT_BidPrice1, 'C') \
  X(THOST_FTDC_OPT_BidPrice1PlusOneTicks, 'D') \
  X(THOST_FTDC_OPT_BidPrice1PlusTwoTicks, 'E') \
  X(THOST_FTDC_OPT_BidPrice1PlusThreeTicks, 'F') \
  X(THOST_FTDC_OPT_FiveLevelPrice, 'G') \
  X(THOST_FTDC_TC_IOC, '1') \
  X(THOST_FTDC_TC_GFS, '2') \
  X(THOST_FTDC_TC_GFD, '3') \
  X(THOST_FTDC_TC_GTD, '4') \
  X(THOST_FTDC_TC_GTC, '5') \
  X(THOST_FTDC_TC_GFA, '6') \
  X(THOST_FTDC_VC_AV, '1') \
  X(THOST_FTDC_VC_MV, '2') \
  X(THOST_FTDC_VC_CV, '3') \
  X(THOST_FTDC_CC_Immediately, '1') \
  X(THOST_FTDC_CC_Touch, '2') \
  X(THOST_FTDC_CC_TouchProfit, '3') \
  X(THOST_FTDC_CC_ParkedOrder, '4') \
  X(THOST_FTDC_CC_LastPriceGreaterThanStopPrice, '5') \
  X(THOST_FTDC_CC_LastPriceGreaterEqualStopPrice, '6') \
  X(THOST_FTDC_CC_LastPriceLesserThanStopPrice, '7') \
  X(THOST_FTDC_CC_LastPriceLesserEqualStopPrice, '8') \
  X(THOST_FTDC_FCC_NotForceClose, '0') \
  X(THOST_FTDC_FCC_LackDeposit, '1') \
  X(THOST_FTDC_FCC_ClientOverPositionLimit, '2') \
  X(THOST_FTDC_FCC_MemberOverPositionLimit, '3') \
  X(THOST_FTDC_FCC_NotMultiple, '4') \
  X(THOST_FTDC_FCC_Violation, '5') \
  X(THOST_FTDC_FCC_Other, '6') \
  X(THOST_FTDC_FCC_PersonDeliv, '7') \
  X(THOST_FTDC_OST_AllTraded, '0') \
  X(THOST_FTDC_OST_PartTradedQueueing, '1') \
  X(THOST_FTDC_OST_PartTradedNotQueueing, '2') \
  X(THOST_FTDC_OST_NoTradeQueueing, '3') \
  X(THOST_FTDC_OST_NoTradeNotQueueing, '4') \
  X(THOST_FTDC_OST_Canceled, '5') \
  X(THOST_FTDC_OST_Unknown, 'a') \
  X(THOST_FTDC_OST_NotTouched, 'b') \
  X(THOST_FTDC_OST_Touched, 'c') \
  X(THOST_FTDC_OSS_InsertSubmitted, '0') \
  X(THOST_FTDC_OSS_CancelSubmitted, '1') \
  X(THOST_FTDC_OSS_ModifySubmitted, '2') \
  X(THOST_FTDC_OSS_Accepted, '3') \
  X(THOST_FTDC_OSS_InsertRejected, '4') \
  X(THOST_FTDC_OSS_CancelRejected, '5') \
  X(THOST_FTDC_OSS_ModifyRejected, '6') \
  X(THOST_FTDC_AF_Delete, '0') \
  X(THOST_FTDC_AF_Modify, '3') \
  X(THOST_FTDC_OAS_Submitted, 'a') \
  X(THOST_FTDC_OAS_Accepted, 'b') \
  X(THOST_FTDC_OAS_Rejected, 'c') \
  X(THOST_FTDC_PC_Futures, '1') \
  X(THOST_FTDC_PC_Options, '2') \
  X(THOST_FTDC_PC_Combination, '3') \
  X(THOST_FTDC_PC_Spot, '4') \
  X(THOST_FTDC_PC_EFP, '5') \
  X(THOST_FTDC_PC_SpotOption, '6') \
  X(THOST_FTDC_PC_TAS, '7') \
  X(THOST_FTDC_PC_MI, 'I') \
  X(THOST_FTDC_CP_CallOptions, '1') \
  X(THOST_FTDC_CP_PutOptions, '2') \
  X(THOST_FTDC_TRDT_SplitCombination, '#') \
  X(THOST_FTDC_TRDT_Common, '0') \
  X(THOST_FTDC_TRDT_OptionsExecution, '1') \
  X(THOST_FTDC_TRDT_OTC, '2') \
  X(THOST_FTDC_TRDT_EFPDerived, '3') \
  X(THOST_FTDC_TRDT_CombinationDerived, '4') \
  X(THOST_FTDC_TRDT_BlockTrade, '5') \
  X(THOST_FTDC_ER_Broker, '1') \
  X(THOST_FTDC_ER_Host, '2') \
  X(THOST_FTDC_ER_Maker, '3') \
  X(THOST_FTDC_PSRC_LastPrice, '0') \
  X(THOST_FTDC_PSRC_Buy, '1') \
  X(THOST_FTDC_PSRC_Sell, '2') \
  X(THOST_FTDC_PSRC_OTC, '3') \
  X(THOST_FTDC_TSRC_NORMAL, '0') \
  X(THOST_FTDC_TSRC_QUERY, '1') \
  X(THOST_FTDC_OSRC_Participant, '0') \
  X(THOST_FTDC_OSRC_Administrator, '1') \
  X(THOST_FTDC_ORDT_Normal, '0') \
  X(THOST_FTDC_ORDT_DeriveFromQuote, '1') \
  X(THOST_FTDC_ORDT_DeriveFromCombination, '2') \
  X(THOST_FTDC_ORDT_Combination, '3') \
  X(THOST_FTDC_ORDT_ConditionalOrder, '4') \
  X(THOST_FTDC_ORDT_Swap, '5') \
  X(THOST_FTDC_IP_NotStart, '0') \
  X(THOST_FTDC_IP_Started, '1') \
  X(THOST_FTDC_IP_Pause, '2') \
  X(THOST_FTDC_IP_Expired, '3') \
  X(THOST_FTDC_MMSA_NO, '0') \
  X(THOST_FTDC_MMSA_YES, '1') \
  X(THOST_FTDC_COMBT_Future, '0') \
  X(THOST_FTDC_COMBT_BUL, '1') \
  X(THOST_FTDC_COMBT_BER, '2') \
  X(THOST_FTDC_COMBT_STD, '3') \
  X(THOST_FTDC_COMBT_STG, '4') \
  X(THOST_FTDC_COMBT_PRT, '5') \
  X(THOST_FTDC_COMBT_CAS, '6') \
  X(THOST_FTDC_COMBT_OPL, '7') \
  X(THOST_FTDC_COMBT_BFO, '8') \
  X(THOST_FTDC_COMBT_BLS, '9') \
  X(THOST_FTDC_COMBT_BES, 'a') \
  X(THOST_FTDC_IR_All, '1') \
  X(THOST_FTDC_IR_Group, '2') \
  X(THOST_FTDC_IR_Single, '3') \
  X(THOST_FTDC_MPT_PreSettlementPrice, '1') \
  X(THOST_FTDC_MPT_SettlementPrice, '2') \
  X(THOST_FTDC_MPT_AveragePrice, '3') \
  X(THOST_FTDC_MPT_OpenPrice, '4') \
  X(THOST_FTDC_AG_All, '1') \
  X(THOST_FTDC_AG_OnlyLost, '2') \
  X(THOST_FTDC_AG_OnlyGain, '3') \
  X(THOST_FTDC_AG_None, '4') \
  X(THOST_FTDC_ICP_Include, '0') \
  X(THOST_FTDC_ICP_NotInclude, '2') \
  X(THOST_FTDC_ORPT_PreSettlementPrice, '1') \
  X(THOST_FTDC_ORPT_OpenPrice, '4') \
  X(THOST_FTDC_ORPT_MaxPreSettlementPrice, '5') \
  X(THOST_FTDC_APP_TYPE_Investor, '1') \
  X(THOST_FTDC_APP_TYPE_InvestorRelay, '2') \
  X(THOST_FTDC_APP_TYPE_OperatorRelay, '3') \
  X(THOST_FTDC_APP_TYPE_UnKnown, '4') \
  X(THOST_FTDC_BZTP_Future, '1') \
  X(THOST_FTDC_BZTP_Stock, '2') \
  X(THOST_FTDC_ACTP_Exec, '1') \
  X(THOST_FTDC_ACTP_Abandon, '2') \
  X(THOST_FTDC_EOPF_Reserve, '0') \
  X(THOST_FTDC_EOPF_UnReserve, '1') \
  X(THOST_FTDC_EOCF_AutoClose, '0') \
  X(THOST_FTDC_EOCF_NotToClose, '1') \
  X(THOST_FTDC_OER_NoExec, 'n') \
  X(THOST_FTDC_OER_Canceled, 'c') \
  X(THOST_FTDC_OER_OK, '0') \
  X(THOST_FTDC_SPOST_Common, '#') \
  X(THOST_FTDC_SPOST_Tas, '0') \
  X(THOST_FTDC_IS_BeforeTrading, '0') \
  X(THOST_FTDC_IS_NoTrading, '1') \
  X(THOST_FTDC_IS_Continous, '2') \
  X(THOST_FTDC_IS_AuctionOrdering, '3') \
  X(THOST_FTDC_IS_AuctionBalance, '4') \
  X(THOST_FTDC_IS_AuctionMatch, '5') \
  X(THOST_FTDC_IS_Closed, '6') \
  X(THOST_FTDC_IER_Automatic, '1') \
  X(THOST_FTDC_IER_Manual, '2') \
  X(THOST_FTDC_IER_Fuse, '3') \
  X(THOST_FTDC_INS_ALL, '0') \
  X(THOST_FTDC_INS_FUTURE, '1') \
  X(THOST_FTDC_INS_OPTION, '2') \
  X(THOST_FTDC_INS_COMB, '3') \
  X(THOST_FTDC_TD_ALL, '0') \
  X(THOST_FTDC_TD_TRADE, '1') \
  X(THOST_FTDC_TD_UNTRADE, '2')

// Each X entry of the list becomes one inline constexpr char, so X(THOST_FTDC_D_Buy, '0') yields
// inline constexpr char THOST_FTDC_D_Buy = '0'. Being inline, each constant is a single entity
// across every file that includes this header. Characters repeat between groups:
// THOST_FTDC_D_Sell, THOST_FTDC_PD_Net and THOST_FTDC_HF_Speculation are all '1', and
// THOST_FTDC_OST_Unknown and THOST_FTDC_OAS_Submitted are both 'a'. A character alone therefore
// names no constant and has meaning only within its group.
#define FG_CTP_DEFINE_CONSTANT(name, ch) inline constexpr char name = ch;
// Each line of the list becomes one variable here, so a new constant needs only a new X line. A
// name that appears twice fails to compile as a redefinition. Groups are not contiguous ranges:
// THOST_FTDC_ICP_ has '0' and '2' but no '1', and THOST_FTDC_ORPT_ has '1', '4' and '5'. A check
// of "between first and last" would therefore accept characters that no constant has.
FG_CTP_ALL_CONSTANTS(FG_CTP_DEFINE_CONSTANT)
#undef FG_CTP_DEFINE_CONSTANT

struct CtpConstant {
  const char* name;
  // A flag character is stored as its character code: '0' gives 48, 'A' gives 65 and '#' gives 35.
  // Every listed character is ASCII, so the conversion from char is never negative. A resume mode
  // stores its enumerator, 0 to 3.
  int value;      // the character code for flag characters, the number for resume modes
  // Both kinds share one int, so only this flag tells the character '1' (value 49) from a plain
  // number.
  bool is_char;   // true: a flag character; false: an integer (THOST_TERT_...)
};

// Every constant above (resume modes first), for generic wrappers.
const std::vector<CtpConstant>& ctp_all_constants();
