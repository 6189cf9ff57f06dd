// Python's text forms of values. Every function here reproduces what CPython 3 prints for the same
// data, so notices, logs and files read as the host language would have written them.
#include "core/textforms.hpp"

#include <locale.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace fg {

namespace {

// ------------------------------------------------------------------ UTF-8 and printability

// Code points that Python's str.isprintable() rejects (Unicode 14, as CPython 3.11), as sorted
// inclusive ranges: control and format characters, separators other than the space, surrogates,
// private use and unassigned code points.
struct CpRange {
  // Both bounds are inclusive, so a range of one code point is stored with lo equal to hi.
  uint32_t lo, hi;
};
// The ranges must stay sorted by lo and must not overlap, because printable() finds the one
// candidate range by a binary search on lo alone.
constexpr CpRange kNonPrintable[] = {
    {0x0, 0x1F}, {0x7F, 0xA0}, {0xAD, 0xAD}, {0x378, 0x379}, {0x380, 0x383}, {0x38B, 0x38B},
    {0x38D, 0x38D}, {0x3A2, 0x3A2}, {0x530, 0x530}, {0x557, 0x558}, {0x58B, 0x58C}, {0x590, 0x590},
    {0x5C8, 0x5CF}, {0x5EB, 0x5EE}, {0x5F5, 0x605}, {0x61C, 0x61C}, {0x6DD, 0x6DD}, {0x70E, 0x70F},
    {0x74B, 0x74C}, {0x7B2, 0x7BF}, {0x7FB, 0x7FC}, {0x82E, 0x82F}, {0x83F, 0x83F}, {0x85C, 0x85D},
    {0x85F, 0x85F}, {0x86B, 0x86F}, {0x88F, 0x897}, {0x8E2, 0x8E2}, {0x984, 0x984}, {0x98D, 0x98E},
    {0x991, 0x992}, {0x9A9, 0x9A9}, {0x9B1, 0x9B1}, {0x9B3, 0x9B5}, {0x9BA, 0x9BB}, {0x9C5, 0x9C6},
    {0x9C9, 0x9CA}, {0x9CF, 0x9D6}, {0x9D8, 0x9DB}, {0x9DE, 0x9DE}, {0x9E4, 0x9E5}, {0x9FF, 0xA00},
    {0xA04, 0xA04}, {0xA0B, 0xA0E}, {0xA11, 0xA12}, {0xA29, 0xA29}, {0xA31, 0xA31}, {0xA34, 0xA34},
    {0xA37, 0xA37}, {0xA3A, 0xA3B}, {0xA3D, 0xA3D}, {0xA43, 0xA46}, {0xA49, 0xA4A}, {0xA4E, 0xA50},
    {0xA52, 0xA58}, {0xA5D, 0xA5D}, {0xA5F, 0xA65}, {0xA77, 0xA80}, {0xA84, 0xA84}, {0xA8E, 0xA8E},
    {0xA92, 0xA92}, {0xAA9, 0xAA9}, {0xAB1, 0xAB1}, {0xAB4, 0xAB4}, {0xABA, 0xABB}, {0xAC6, 0xAC6},
    {0xACA, 0xACA}, {0xACE, 0xACF}, {0xAD1, 0xADF}, {0xAE4, 0xAE5}, {0xAF2, 0xAF8}, {0xB00, 0xB00},
    {0xB04, 0xB04}, {0xB0D, 0xB0E}, {0xB11, 0xB12}, {0xB29, 0xB29}, {0xB31, 0xB31}, {0xB34, 0xB34},
    {0xB3A, 0xB3B}, {0xB45, 0xB46}, {0xB49, 0xB4A}, {0xB4E, 0xB54}, {0xB58, 0xB5B}, {0xB5E, 0xB5E},
    {0xB64, 0xB65}, {0xB78, 0xB81}, {0xB84, 0xB84}, {0xB8B, 0xB8D}, {0xB91, 0xB91}, {0xB96, 0xB98},
    {0xB9B, 0xB9B}, {0xB9D, 0xB9D}, {0xBA0, 0xBA2}, {0xBA5, 0xBA7}, {0xBAB, 0xBAD}, {0xBBA, 0xBBD},
    {0xBC3, 0xBC5}, {0xBC9, 0xBC9}, {0xBCE, 0xBCF}, {0xBD1, 0xBD6}, {0xBD8, 0xBE5}, {0xBFB, 0xBFF},
    {0xC0D, 0xC0D}, {0xC11, 0xC11}, {0xC29, 0xC29}, {0xC3A, 0xC3B}, {0xC45, 0xC45}, {0xC49, 0xC49},
    {0xC4E, 0xC54}, {0xC57, 0xC57}, {0xC5B, 0xC5C}, {0xC5E, 0xC5F}, {0xC64, 0xC65}, {0xC70, 0xC76},
    {0xC8D, 0xC8D}, {0xC91, 0xC91}, {0xCA9, 0xCA9}, {0xCB4, 0xCB4}, {0xCBA, 0xCBB}, {0xCC5, 0xCC5},
    {0xCC9, 0xCC9}, {0xCCE, 0xCD4}, {0xCD7, 0xCDC}, {0xCDF, 0xCDF}, {0xCE4, 0xCE5}, {0xCF0, 0xCF0},
    {0xCF3, 0xCFF}, {0xD0D, 0xD0D}, {0xD11, 0xD11}, {0xD45, 0xD45}, {0xD49, 0xD49}, {0xD50, 0xD53},
    {0xD64, 0xD65}, {0xD80, 0xD80}, {0xD84, 0xD84}, {0xD97, 0xD99}, {0xDB2, 0xDB2}, {0xDBC, 0xDBC},
    {0xDBE, 0xDBF}, {0xDC7, 0xDC9}, {0xDCB, 0xDCE}, {0xDD5, 0xDD5}, {0xDD7, 0xDD7}, {0xDE0, 0xDE5},
    {0xDF0, 0xDF1}, {0xDF5, 0xE00}, {0xE3B, 0xE3E}, {0xE5C, 0xE80}, {0xE83, 0xE83}, {0xE85, 0xE85},
    {0xE8B, 0xE8B}, {0xEA4, 0xEA4}, {0xEA6, 0xEA6}, {0xEBE, 0xEBF}, {0xEC5, 0xEC5}, {0xEC7, 0xEC7},
    {0xECE, 0xECF}, {0xEDA, 0xEDB}, {0xEE0, 0xEFF}, {0xF48, 0xF48}, {0xF6D, 0xF70}, {0xF98, 0xF98},
    {0xFBD, 0xFBD}, {0xFCD, 0xFCD}, {0xFDB, 0xFFF}, {0x10C6, 0x10C6}, {0x10C8, 0x10CC},
    {0x10CE, 0x10CF}, {0x1249, 0x1249}, {0x124E, 0x124F}, {0x1257, 0x1257}, {0x1259, 0x1259},
    {0x125E, 0x125F}, {0x1289, 0x1289}, {0x128E, 0x128F}, {0x12B1, 0x12B1}, {0x12B6, 0x12B7},
    {0x12BF, 0x12BF}, {0x12C1, 0x12C1}, {0x12C6, 0x12C7}, {0x12D7, 0x12D7}, {0x1311, 0x1311},
    {0x1316, 0x1317}, {0x135B, 0x135C}, {0x137D, 0x137F}, {0x139A, 0x139F}, {0x13F6, 0x13F7},
    {0x13FE, 0x13FF}, {0x1680, 0x1680}, {0x169D, 0x169F}, {0x16F9, 0x16FF}, {0x1716, 0x171E},
    {0x1737, 0x173F}, {0x1754, 0x175F}, {0x176D, 0x176D}, {0x1771, 0x1771}, {0x1774, 0x177F},
    {0x17DE, 0x17DF}, {0x17EA, 0x17EF}, {0x17FA, 0x17FF}, {0x180E, 0x180E}, {0x181A, 0x181F},
    {0x1879, 0x187F}, {0x18AB, 0x18AF}, {0x18F6, 0x18FF}, {0x191F, 0x191F}, {0x192C, 0x192F},
    {0x193C, 0x193F}, {0x1941, 0x1943}, {0x196E, 0x196F}, {0x1975, 0x197F}, {0x19AC, 0x19AF},
    {0x19CA, 0x19CF}, {0x19DB, 0x19DD}, {0x1A1C, 0x1A1D}, {0x1A5F, 0x1A5F}, {0x1A7D, 0x1A7E},
    {0x1A8A, 0x1A8F}, {0x1A9A, 0x1A9F}, {0x1AAE, 0x1AAF}, {0x1ACF, 0x1AFF}, {0x1B4D, 0x1B4F},
    {0x1B7F, 0x1B7F}, {0x1BF4, 0x1BFB}, {0x1C38, 0x1C3A}, {0x1C4A, 0x1C4C}, {0x1C89, 0x1C8F},
    {0x1CBB, 0x1CBC}, {0x1CC8, 0x1CCF}, {0x1CFB, 0x1CFF}, {0x1F16, 0x1F17}, {0x1F1E, 0x1F1F},
    {0x1F46, 0x1F47}, {0x1F4E, 0x1F4F}, {0x1F58, 0x1F58}, {0x1F5A, 0x1F5A}, {0x1F5C, 0x1F5C},
    {0x1F5E, 0x1F5E}, {0x1F7E, 0x1F7F}, {0x1FB5, 0x1FB5}, {0x1FC5, 0x1FC5}, {0x1FD4, 0x1FD5},
    {0x1FDC, 0x1FDC}, {0x1FF0, 0x1FF1}, {0x1FF5, 0x1FF5}, {0x1FFF, 0x200F}, {0x2028, 0x202F},
    {0x205F, 0x206F}, {0x2072, 0x2073}, {0x208F, 0x208F}, {0x209D, 0x209F}, {0x20C1, 0x20CF},
    {0x20F1, 0x20FF}, {0x218C, 0x218F}, {0x2427, 0x243F}, {0x244B, 0x245F}, {0x2B74, 0x2B75},
    {0x2B96, 0x2B96}, {0x2CF4, 0x2CF8}, {0x2D26, 0x2D26}, {0x2D28, 0x2D2C}, {0x2D2E, 0x2D2F},
    {0x2D68, 0x2D6E}, {0x2D71, 0x2D7E}, {0x2D97, 0x2D9F}, {0x2DA7, 0x2DA7}, {0x2DAF, 0x2DAF},
    {0x2DB7, 0x2DB7}, {0x2DBF, 0x2DBF}, {0x2DC7, 0x2DC7}, {0x2DCF, 0x2DCF}, {0x2DD7, 0x2DD7},
    {0x2DDF, 0x2DDF}, {0x2E5E, 0x2E7F}, {0x2E9A, 0x2E9A}, {0x2EF4, 0x2EFF}, {0x2FD6, 0x2FEF},
    {0x2FFC, 0x3000}, {0x3040, 0x3040}, {0x3097, 0x3098}, {0x3100, 0x3104}, {0x3130, 0x3130},
    {0x318F, 0x318F}, {0x31E4, 0x31EF}, {0x321F, 0x321F}, {0xA48D, 0xA48F}, {0xA4C7, 0xA4CF},
    {0xA62C, 0xA63F}, {0xA6F8, 0xA6FF}, {0xA7CB, 0xA7CF}, {0xA7D2, 0xA7D2}, {0xA7D4, 0xA7D4},
    {0xA7DA, 0xA7F1}, {0xA82D, 0xA82F}, {0xA83A, 0xA83F}, {0xA878, 0xA87F}, {0xA8C6, 0xA8CD},
    {0xA8DA, 0xA8DF}, {0xA954, 0xA95E}, {0xA97D, 0xA97F}, {0xA9CE, 0xA9CE}, {0xA9DA, 0xA9DD},
    {0xA9FF, 0xA9FF}, {0xAA37, 0xAA3F}, {0xAA4E, 0xAA4F}, {0xAA5A, 0xAA5B}, {0xAAC3, 0xAADA},
    {0xAAF7, 0xAB00}, {0xAB07, 0xAB08}, {0xAB0F, 0xAB10}, {0xAB17, 0xAB1F}, {0xAB27, 0xAB27},
    {0xAB2F, 0xAB2F}, {0xAB6C, 0xAB6F}, {0xABEE, 0xABEF}, {0xABFA, 0xABFF}, {0xD7A4, 0xD7AF},
    {0xD7C7, 0xD7CA}, {0xD7FC, 0xF8FF}, {0xFA6E, 0xFA6F}, {0xFADA, 0xFAFF}, {0xFB07, 0xFB12},
    {0xFB18, 0xFB1C}, {0xFB37, 0xFB37}, {0xFB3D, 0xFB3D}, {0xFB3F, 0xFB3F}, {0xFB42, 0xFB42},
    {0xFB45, 0xFB45}, {0xFBC3, 0xFBD2}, {0xFD90, 0xFD91}, {0xFDC8, 0xFDCE}, {0xFDD0, 0xFDEF},
    {0xFE1A, 0xFE1F}, {0xFE53, 0xFE53}, {0xFE67, 0xFE67}, {0xFE6C, 0xFE6F}, {0xFE75, 0xFE75},
    {0xFEFD, 0xFF00}, {0xFFBF, 0xFFC1}, {0xFFC8, 0xFFC9}, {0xFFD0, 0xFFD1}, {0xFFD8, 0xFFD9},
    {0xFFDD, 0xFFDF}, {0xFFE7, 0xFFE7}, {0xFFEF, 0xFFFB}, {0xFFFE, 0xFFFF}, {0x1000C, 0x1000C},
    {0x10027, 0x10027}, {0x1003B, 0x1003B}, {0x1003E, 0x1003E}, {0x1004E, 0x1004F},
    {0x1005E, 0x1007F}, {0x100FB, 0x100FF}, {0x10103, 0x10106}, {0x10134, 0x10136},
    {0x1018F, 0x1018F}, {0x1019D, 0x1019F}, {0x101A1, 0x101CF}, {0x101FE, 0x1027F},
    {0x1029D, 0x1029F}, {0x102D1, 0x102DF}, {0x102FC, 0x102FF}, {0x10324, 0x1032C},
    {0x1034B, 0x1034F}, {0x1037B, 0x1037F}, {0x1039E, 0x1039E}, {0x103C4, 0x103C7},
    {0x103D6, 0x103FF}, {0x1049E, 0x1049F}, {0x104AA, 0x104AF}, {0x104D4, 0x104D7},
    {0x104FC, 0x104FF}, {0x10528, 0x1052F}, {0x10564, 0x1056E}, {0x1057B, 0x1057B},
    {0x1058B, 0x1058B}, {0x10593, 0x10593}, {0x10596, 0x10596}, {0x105A2, 0x105A2},
    {0x105B2, 0x105B2}, {0x105BA, 0x105BA}, {0x105BD, 0x105FF}, {0x10737, 0x1073F},
    {0x10756, 0x1075F}, {0x10768, 0x1077F}, {0x10786, 0x10786}, {0x107B1, 0x107B1},
    {0x107BB, 0x107FF}, {0x10806, 0x10807}, {0x10809, 0x10809}, {0x10836, 0x10836},
    {0x10839, 0x1083B}, {0x1083D, 0x1083E}, {0x10856, 0x10856}, {0x1089F, 0x108A6},
    {0x108B0, 0x108DF}, {0x108F3, 0x108F3}, {0x108F6, 0x108FA}, {0x1091C, 0x1091E},
    {0x1093A, 0x1093E}, {0x10940, 0x1097F}, {0x109B8, 0x109BB}, {0x109D0, 0x109D1},
    {0x10A04, 0x10A04}, {0x10A07, 0x10A0B}, {0x10A14, 0x10A14}, {0x10A18, 0x10A18},
    {0x10A36, 0x10A37}, {0x10A3B, 0x10A3E}, {0x10A49, 0x10A4F}, {0x10A59, 0x10A5F},
    {0x10AA0, 0x10ABF}, {0x10AE7, 0x10AEA}, {0x10AF7, 0x10AFF}, {0x10B36, 0x10B38},
    {0x10B56, 0x10B57}, {0x10B73, 0x10B77}, {0x10B92, 0x10B98}, {0x10B9D, 0x10BA8},
    {0x10BB0, 0x10BFF}, {0x10C49, 0x10C7F}, {0x10CB3, 0x10CBF}, {0x10CF3, 0x10CF9},
    {0x10D28, 0x10D2F}, {0x10D3A, 0x10E5F}, {0x10E7F, 0x10E7F}, {0x10EAA, 0x10EAA},
    {0x10EAE, 0x10EAF}, {0x10EB2, 0x10EFF}, {0x10F28, 0x10F2F}, {0x10F5A, 0x10F6F},
    {0x10F8A, 0x10FAF}, {0x10FCC, 0x10FDF}, {0x10FF7, 0x10FFF}, {0x1104E, 0x11051},
    {0x11076, 0x1107E}, {0x110BD, 0x110BD}, {0x110C3, 0x110CF}, {0x110E9, 0x110EF},
    {0x110FA, 0x110FF}, {0x11135, 0x11135}, {0x11148, 0x1114F}, {0x11177, 0x1117F},
    {0x111E0, 0x111E0}, {0x111F5, 0x111FF}, {0x11212, 0x11212}, {0x1123F, 0x1127F},
    {0x11287, 0x11287}, {0x11289, 0x11289}, {0x1128E, 0x1128E}, {0x1129E, 0x1129E},
    {0x112AA, 0x112AF}, {0x112EB, 0x112EF}, {0x112FA, 0x112FF}, {0x11304, 0x11304},
    {0x1130D, 0x1130E}, {0x11311, 0x11312}, {0x11329, 0x11329}, {0x11331, 0x11331},
    {0x11334, 0x11334}, {0x1133A, 0x1133A}, {0x11345, 0x11346}, {0x11349, 0x1134A},
    {0x1134E, 0x1134F}, {0x11351, 0x11356}, {0x11358, 0x1135C}, {0x11364, 0x11365},
    {0x1136D, 0x1136F}, {0x11375, 0x113FF}, {0x1145C, 0x1145C}, {0x11462, 0x1147F},
    {0x114C8, 0x114CF}, {0x114DA, 0x1157F}, {0x115B6, 0x115B7}, {0x115DE, 0x115FF},
    {0x11645, 0x1164F}, {0x1165A, 0x1165F}, {0x1166D, 0x1167F}, {0x116BA, 0x116BF},
    {0x116CA, 0x116FF}, {0x1171B, 0x1171C}, {0x1172C, 0x1172F}, {0x11747, 0x117FF},
    {0x1183C, 0x1189F}, {0x118F3, 0x118FE}, {0x11907, 0x11908}, {0x1190A, 0x1190B},
    {0x11914, 0x11914}, {0x11917, 0x11917}, {0x11936, 0x11936}, {0x11939, 0x1193A},
    {0x11947, 0x1194F}, {0x1195A, 0x1199F}, {0x119A8, 0x119A9}, {0x119D8, 0x119D9},
    {0x119E5, 0x119FF}, {0x11A48, 0x11A4F}, {0x11AA3, 0x11AAF}, {0x11AF9, 0x11BFF},
    {0x11C09, 0x11C09}, {0x11C37, 0x11C37}, {0x11C46, 0x11C4F}, {0x11C6D, 0x11C6F},
    {0x11C90, 0x11C91}, {0x11CA8, 0x11CA8}, {0x11CB7, 0x11CFF}, {0x11D07, 0x11D07},
    {0x11D0A, 0x11D0A}, {0x11D37, 0x11D39}, {0x11D3B, 0x11D3B}, {0x11D3E, 0x11D3E},
    {0x11D48, 0x11D4F}, {0x11D5A, 0x11D5F}, {0x11D66, 0x11D66}, {0x11D69, 0x11D69},
    {0x11D8F, 0x11D8F}, {0x11D92, 0x11D92}, {0x11D99, 0x11D9F}, {0x11DAA, 0x11EDF},
    {0x11EF9, 0x11FAF}, {0x11FB1, 0x11FBF}, {0x11FF2, 0x11FFE}, {0x1239A, 0x123FF},
    {0x1246F, 0x1246F}, {0x12475, 0x1247F}, {0x12544, 0x12F8F}, {0x12FF3, 0x12FFF},
    {0x1342F, 0x143FF}, {0x14647, 0x167FF}, {0x16A39, 0x16A3F}, {0x16A5F, 0x16A5F},
    {0x16A6A, 0x16A6D}, {0x16ABF, 0x16ABF}, {0x16ACA, 0x16ACF}, {0x16AEE, 0x16AEF},
    {0x16AF6, 0x16AFF}, {0x16B46, 0x16B4F}, {0x16B5A, 0x16B5A}, {0x16B62, 0x16B62},
    {0x16B78, 0x16B7C}, {0x16B90, 0x16E3F}, {0x16E9B, 0x16EFF}, {0x16F4B, 0x16F4E},
    {0x16F88, 0x16F8E}, {0x16FA0, 0x16FDF}, {0x16FE5, 0x16FEF}, {0x16FF2, 0x16FFF},
    {0x187F8, 0x187FF}, {0x18CD6, 0x18CFF}, {0x18D09, 0x1AFEF}, {0x1AFF4, 0x1AFF4},
    {0x1AFFC, 0x1AFFC}, {0x1AFFF, 0x1AFFF}, {0x1B123, 0x1B14F}, {0x1B153, 0x1B163},
    {0x1B168, 0x1B16F}, {0x1B2FC, 0x1BBFF}, {0x1BC6B, 0x1BC6F}, {0x1BC7D, 0x1BC7F},
    {0x1BC89, 0x1BC8F}, {0x1BC9A, 0x1BC9B}, {0x1BCA0, 0x1CEFF}, {0x1CF2E, 0x1CF2F},
    {0x1CF47, 0x1CF4F}, {0x1CFC4, 0x1CFFF}, {0x1D0F6, 0x1D0FF}, {0x1D127, 0x1D128},
    {0x1D173, 0x1D17A}, {0x1D1EB, 0x1D1FF}, {0x1D246, 0x1D2DF}, {0x1D2F4, 0x1D2FF},
    {0x1D357, 0x1D35F}, {0x1D379, 0x1D3FF}, {0x1D455, 0x1D455}, {0x1D49D, 0x1D49D},
    {0x1D4A0, 0x1D4A1}, {0x1D4A3, 0x1D4A4}, {0x1D4A7, 0x1D4A8}, {0x1D4AD, 0x1D4AD},
    {0x1D4BA, 0x1D4BA}, {0x1D4BC, 0x1D4BC}, {0x1D4C4, 0x1D4C4}, {0x1D506, 0x1D506},
    {0x1D50B, 0x1D50C}, {0x1D515, 0x1D515}, {0x1D51D, 0x1D51D}, {0x1D53A, 0x1D53A},
    {0x1D53F, 0x1D53F}, {0x1D545, 0x1D545}, {0x1D547, 0x1D549}, {0x1D551, 0x1D551},
    {0x1D6A6, 0x1D6A7}, {0x1D7CC, 0x1D7CD}, {0x1DA8C, 0x1DA9A}, {0x1DAA0, 0x1DAA0},
    {0x1DAB0, 0x1DEFF}, {0x1DF1F, 0x1DFFF}, {0x1E007, 0x1E007}, {0x1E019, 0x1E01A},
    {0x1E022, 0x1E022}, {0x1E025, 0x1E025}, {0x1E02B, 0x1E0FF}, {0x1E12D, 0x1E12F},
    {0x1E13E, 0x1E13F}, {0x1E14A, 0x1E14D}, {0x1E150, 0x1E28F}, {0x1E2AF, 0x1E2BF},
    {0x1E2FA, 0x1E2FE}, {0x1E300, 0x1E7DF}, {0x1E7E7, 0x1E7E7}, {0x1E7EC, 0x1E7EC},
    {0x1E7EF, 0x1E7EF}, {0x1E7FF, 0x1E7FF}, {0x1E8C5, 0x1E8C6}, {0x1E8D7, 0x1E8FF},
    {0x1E94C, 0x1E94F}, {0x1E95A, 0x1E95D}, {0x1E960, 0x1EC70}, {0x1ECB5, 0x1ED00},
    {0x1ED3E, 0x1EDFF}, {0x1EE04, 0x1EE04}, {0x1EE20, 0x1EE20}, {0x1EE23, 0x1EE23},
    {0x1EE25, 0x1EE26}, {0x1EE28, 0x1EE28}, {0x1EE33, 0x1EE33}, {0x1EE38, 0x1EE38},
    {0x1EE3A, 0x1EE3A}, {0x1EE3C, 0x1EE41}, {0x1EE43, 0x1EE46}, {0x1EE48, 0x1EE48},
    {0x1EE4A, 0x1EE4A}, {0x1EE4C, 0x1EE4C}, {0x1EE50, 0x1EE50}, {0x1EE53, 0x1EE53},
    {0x1EE55, 0x1EE56}, {0x1EE58, 0x1EE58}, {0x1EE5A, 0x1EE5A}, {0x1EE5C, 0x1EE5C},
    {0x1EE5E, 0x1EE5E}, {0x1EE60, 0x1EE60}, {0x1EE63, 0x1EE63}, {0x1EE65, 0x1EE66},
    {0x1EE6B, 0x1EE6B}, {0x1EE73, 0x1EE73}, {0x1EE78, 0x1EE78}, {0x1EE7D, 0x1EE7D},
    {0x1EE7F, 0x1EE7F}, {0x1EE8A, 0x1EE8A}, {0x1EE9C, 0x1EEA0}, {0x1EEA4, 0x1EEA4},
    {0x1EEAA, 0x1EEAA}, {0x1EEBC, 0x1EEEF}, {0x1EEF2, 0x1EFFF}, {0x1F02C, 0x1F02F},
    {0x1F094, 0x1F09F}, {0x1F0AF, 0x1F0B0}, {0x1F0C0, 0x1F0C0}, {0x1F0D0, 0x1F0D0},
    {0x1F0F6, 0x1F0FF}, {0x1F1AE, 0x1F1E5}, {0x1F203, 0x1F20F}, {0x1F23C, 0x1F23F},
    {0x1F249, 0x1F24F}, {0x1F252, 0x1F25F}, {0x1F266, 0x1F2FF}, {0x1F6D8, 0x1F6DC},
    {0x1F6ED, 0x1F6EF}, {0x1F6FD, 0x1F6FF}, {0x1F774, 0x1F77F}, {0x1F7D9, 0x1F7DF},
    {0x1F7EC, 0x1F7EF}, {0x1F7F1, 0x1F7FF}, {0x1F80C, 0x1F80F}, {0x1F848, 0x1F84F},
    {0x1F85A, 0x1F85F}, {0x1F888, 0x1F88F}, {0x1F8AE, 0x1F8AF}, {0x1F8B2, 0x1F8FF},
    {0x1FA54, 0x1FA5F}, {0x1FA6E, 0x1FA6F}, {0x1FA75, 0x1FA77}, {0x1FA7D, 0x1FA7F},
    {0x1FA87, 0x1FA8F}, {0x1FAAD, 0x1FAAF}, {0x1FABB, 0x1FABF}, {0x1FAC6, 0x1FACF},
    {0x1FADA, 0x1FADF}, {0x1FAE8, 0x1FAEF}, {0x1FAF7, 0x1FAFF}, {0x1FB93, 0x1FB93},
    {0x1FBCB, 0x1FBEF}, {0x1FBFA, 0x1FFFF}, {0x2A6E0, 0x2A6FF}, {0x2B739, 0x2B73F},
    {0x2B81E, 0x2B81F}, {0x2CEA2, 0x2CEAF}, {0x2EBE1, 0x2F7FF}, {0x2FA1E, 0x2FFFF},
    {0x3134B, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

// Printable ASCII answers at once. Otherwise upper_bound returns the first range whose lo is above
// cp, so the range just before it is the only one that can hold cp. cp is printable exactly when
// it lies past that range's hi. For example, 0xE9 lands after {0xAD, 0xAD} and, being above 0xAD,
// is printable, while 0xAD itself is not.
bool printable(uint32_t cp) noexcept {
  if (cp >= 0x20 && cp < 0x7f) return true;
  auto it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), cp,
                             [](uint32_t c, const CpRange& r) { return c < r.lo; });
  // Guards the decrement below: if no range starts at or below cp, there is nothing to step back
  // to and cp is in no range.
  if (it == std::begin(kNonPrintable)) return true;
  --it;
  return cp > it->hi;
}

// No code point can have this value, so callers can tell a malformed byte from any decoded
// character; they show it as U+FFFD.
constexpr uint32_t kBadByte = 0xFFFFFFFF;

// Decodes one code point at s[i]; advances i. Encoded surrogates (as Python's surrogatepass writes
// them) are accepted; any other malformed sequence yields kBadByte and consumes one byte.
uint32_t next_cp(std::string_view s, size_t& i) noexcept {
  // The caller must ensure i < s.size(). An ASCII byte decodes to itself in one step.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len;
  uint32_t cp;
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above would
  // exceed U+10FFFF. Those bytes, and stray continuation bytes 0x80 to 0xBF, fall through to the
  // malformed branch.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    // The free low bits of the lead byte become the top bits of the code point, and each
    // continuation byte then adds six more bits.
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    ++i;
    return kBadByte;
  }
  // A sequence cut off by the end of the text is malformed. Only its lead byte is consumed, so the
  // bytes after it are scanned again.
  if (i + len > s.size()) {
    ++i;
    return kBadByte;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    // A byte that is not a continuation ends the sequence early. Consuming only the lead byte lets
    // the next call decode that byte on its own, so 0xC3 followed by 'A' gives kBadByte and then
    // 'A'.
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return kBadByte;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong three-byte and four-byte forms and values beyond U+10FFFF. Three-byte values
  // in the surrogate block are not rejected, which is how surrogatepass text gets through.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    ++i;
    return kBadByte;
  }
  i += len;
  return cp;
}

// Encodes cp as one to four bytes, chosen by its magnitude. The caller must pass cp no greater
// than 0x10FFFF. Surrogate values are written as three bytes, like any other value below 0x10000.
void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly width lowercase hex digits, most significant nibble first and zero-padded; v 0x7
// with width 2 gives "07". Bits above width*4 are dropped.
void put_hex(std::string& out, uint32_t v, int width) {
  for (int sh = (width - 1) * 4; sh >= 0; sh -= 4) out += kHex[(v >> sh) & 0xF];
}

// Runs a block with the "C" numeric conventions whatever locale the host process has set.
class CLocale {
 public:
  // The "C" locale object is made once, on first use, and shared by every instance. uselocale
  // switches only the calling thread and returns that thread's previous locale, which the
  // destructor restores.
  CLocale() {
    static locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    old_ = uselocale(c);
  }
  // Restores the locale saved by this instance, so nested instances unwind in reverse order.
  ~CLocale() { uselocale(old_); }
  // Copying is removed so that exactly one destructor restores each saved locale.
  CLocale(const CLocale&) = delete;
  CLocale& operator=(const CLocale&) = delete;

 private:
  locale_t old_;
};

// ------------------------------------------------------------------ floats

// Shortest round-trip digits of |d| (finite): digits without leading zeros (just "0" for zero)
// and the position of the decimal point (value = 0.DIGITS * 10^decpt).
void shortest_digits(double d, char* digits, int& ndigits, int& decpt) {
  // 64 bytes is ample: a double in scientific form has at most 17 significant digits, a point and
  // an exponent such as e-308.
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double;
  // 1234.5 becomes "1.2345e+03". The sign is dropped here, and repr_float adds it back.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  ndigits = 0;
  // Copies the mantissa digits and skips the point, so "1.2345" yields "12345" with ndigits 5.
  while (p < end && *p != 'e') {
    if (*p != '.') digits[ndigits++] = *p;
    ++p;
  }
  int exp = 0;
  // from_chars does not accept a leading '+', so it is skipped here. A '-' is left for from_chars
  // to read.
  if (p < end) std::from_chars(p + 1 + (p[1] == '+'), end, exp);
  while (ndigits > 1 && digits[ndigits - 1] == '0') --ndigits;
  // Scientific form has one digit before the point, so decpt is one past the exponent. For
  // 1.2345e+03, decpt is 4, meaning 0.12345 * 10^4.
  decpt = exp + 1;
}

}  // namespace

std::string repr_float(double d) {
  std::string out;
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char digits[32];
  int n, decpt;
  shortest_digits(d, digits, n, decpt);
  // signbit is used rather than d < 0, so negative zero prints as "-0.0".
  if (std::signbit(d)) out += '-';
  if (decpt > -4 && decpt <= 16) {
    // For a value below one, zeros follow the point and then the digits: 0.00125 has decpt -2 and
    // gives "0." + "00" + "125".
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-decpt), '0');
      out.append(digits, static_cast<size_t>(n));
    } else if (decpt < n) {
      out.append(digits, static_cast<size_t>(decpt));
      out += '.';
      out.append(digits + decpt, static_cast<size_t>(n - decpt));
    } else {
      out.append(digits, static_cast<size_t>(n));
      out.append(static_cast<size_t>(decpt - n), '0');
      out += ".0";
    }
  } else {
    // Exponent form has one digit, then the rest after a point only when more digits remain, so
    // 1e+16 has no point.
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, static_cast<size_t>(n - 1));
    }
    int e = decpt - 1;
    out += 'e';
    out += e < 0 ? '-' : '+';
    int ae = e < 0 ? -e : e;
    // The exponent always has at least two digits, as in "1e-05" and "1e+16".
    if (ae < 10) out += '0';
    out += std::to_string(ae);
  }
  return out;
}

namespace {

// Single quotes are used unless the text holds a single quote and no double quote. So it's becomes
// "it's", while text with both kinds keeps single quotes and escapes each single quote as \'.
void repr_str_append(std::string& out, std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char quote = (has_single && !has_double) ? '"' : '\'';
  // The reserve covers the common all-ASCII case; escapes can still grow the string.
  out.reserve(out.size() + s.size() + 2);
  out += quote;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Printable ASCII is copied directly. Only the chosen quote and the backslash get a backslash
    // in front.
    if (c >= 0x20 && c < 0x7f) {
      if (c == static_cast<unsigned char>(quote) || c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t start = i;
    uint32_t cp = next_cp(s, i);
    if (cp == kBadByte) cp = 0xFFFD;  // what the text reads as once it is a Python str
    if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x80) {
      out += "\\x";
      put_hex(out, cp, 2);
    } else if (printable(cp)) {
      // A malformed byte was consumed alone but stands for U+FFFD, so the replacement character's
      // own three UTF-8 bytes are written instead of the stray byte. A genuinely encoded U+FFFD
      // spans three bytes and is copied as it is.
      if (cp == 0xFFFD && i - start == 1)
        put_utf8(out, cp);
      else
        out.append(s.data() + start, i - start);
    } else if (cp <= 0xFF) {
      out += "\\x";
      put_hex(out, cp, 2);
    } else if (cp <= 0xFFFF) {
      out += "\\u";
      put_hex(out, cp, 4);
    } else {
      out += "\\U";
      put_hex(out, cp, 8);
    }
  }
  out += quote;
}

// 24 bytes hold the longest int64_t text, a minus sign and 19 digits.
void append_int(std::string& out, int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

}  // namespace

std::string repr_str(std::string_view s) {
  std::string out;
  repr_str_append(out, s);
  return out;
}

// Appends the repr of v to out and recurses into containers, so nested values share one output
// buffer.
void repr_append(std::string& out, const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::None: out += "None"; return;
    case K::Bool: out += v.as_bool() ? "True" : "False"; return;
    case K::Int: append_int(out, v.as_int()); return;
    case K::Float: out += repr_float(v.as_float()); return;
    case K::Date: {
      const Date::Civil c = v.as_date().civil();
      out += "datetime.date(";
      append_int(out, c.year);
      out += ", ";
      append_int(out, c.month);
      out += ", ";
      append_int(out, c.day);
      out += ')';
      return;
    }
    case K::DateTime: {
      // Python leaves out a zero microsecond, and a zero second when the microsecond is zero too.
      const DateTime::Civil c = v.as_datetime().civil();
      out += "datetime.datetime(";
      // A value with second 0 and microsecond 0 prints five fields. One with second 0 but
      // microsecond 5 prints all seven, the zero second included.
      const unsigned fields = c.microsecond ? 7 : c.second ? 6 : 5;
      const int64_t parts[] = {c.year, c.month, c.day, c.hour, c.minute, c.second, c.microsecond};
      for (unsigned k = 0; k < fields; ++k) {
        if (k) out += ", ";
        append_int(out, parts[k]);
      }
      out += ')';
      return;
    }
    case K::Str: repr_str_append(out, v.as_str()); return;
    case K::List:
    case K::Tuple:
    case K::Set: {
      const List& l = v.as_list();
      // An empty set would otherwise print "{}", which reads as an empty dict, so it gets its own
      // text.
      if (v.is_set() && l.empty()) {
        out += "set()";
        return;
      }
      // Lists, tuples and sets share the List storage. They differ only in their brackets and in
      // the one-element tuple comma.
      out += v.is_list() ? '[' : v.is_tuple() ? '(' : '{';
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) out += ", ";
        repr_append(out, l[i]);
      }
      // A one-element tuple needs the trailing comma, as in "(1,)", to tell it apart from a value
      // in parentheses.
      if (v.is_tuple() && l.size() == 1) out += ',';
      out += v.is_list() ? ']' : v.is_tuple() ? ')' : '}';
      return;
    }
    case K::Map: {
      out += '{';
      bool first = true;
      // Entries print in whatever order the map iterates them.
      for (const auto& [k, val] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        repr_append(out, k);
        out += ": ";
        repr_append(out, val);
      }
      out += '}';
      return;
    }
    case K::Table: out += "DataFrame"; return;
    case K::Object: {
      const Opaque& o = v.as_object();
      // An object with stored text prints that text verbatim. Otherwise it gets the default form,
      // e.g. "<Foo object>" for type name Foo.
      if (!o.text.empty()) {
        out += o.text;
      } else {
        out += '<';
        out += o.type_name;
        out += " object>";
      }
      return;
    }
  }
}

std::string repr(const Value& v) {
  std::string out;
  repr_append(out, v);
  return out;
}

// Strings come back without quotes and dates in ISO form; everything else goes through repr. So
// str of a list still quotes the strings inside it.
std::string str(const Value& v) {
  if (v.is_str()) return v.as_str();
  if (v.is_date()) return date_text(v.as_date());
  if (v.is_datetime()) return datetime_text(v.as_datetime());
  return repr(v);
}

std::string date_text(Date d) {
  const Date::Civil c = d.civil();
  char buf[32];
  // Years are zero-padded to four digits, so year 5 prints as "0005".
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", c.year, c.month, c.day);
  return buf;
}

std::string datetime_text(DateTime t) {
  const DateTime::Civil c = t.civil();
  char buf[48];
  // The fraction appears only when nonzero, and then always with six digits.
  if (c.microsecond)
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u.%06u", c.year, c.month, c.day, c.hour, c.minute,
                  c.second, c.microsecond);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u", c.year, c.month, c.day, c.hour, c.minute,
                  c.second);
  return buf;
}

// ------------------------------------------------------------------ json.dumps

namespace {

void json_str(std::string& out, std::string_view s, bool ensure_ascii) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Printable ASCII needs no escape except for the double quote and the backslash.
    if (c >= 0x20 && c < 0x7f) {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x20) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: out += "\\u00"; put_hex(out, c, 2);
      }
      ++i;
      continue;
    }
    size_t start = i;
    uint32_t cp = next_cp(s, i);
    if (!ensure_ascii) {
      if (cp == kBadByte)
        put_utf8(out, 0xFFFD);
      else
        out.append(s.data() + start, i - start);
      continue;
    }
    if (cp == kBadByte) cp = 0xFFFD;
    if (cp < 0x10000) {
      out += "\\u";
      put_hex(out, cp, 4);
    } else {
      // Splits the value into a UTF-16 surrogate pair. 0x1F600 gives v 0xF600, then a high half of
      // 0xD800 | 0x3D = 0xD83D and a low half of 0xDC00 | 0x200 = 0xDE00.
      uint32_t v = cp - 0x10000;
      out += "\\u";
      put_hex(out, 0xD800 | (v >> 10), 4);
      out += "\\u";
      put_hex(out, 0xDC00 | (v & 0x3FF), 4);
    }
  }
  out += '"';
}

// Non-finite floats are written as NaN, Infinity and -Infinity, which strict JSON does not allow.
// Finite values use the same text as repr_float.
void json_float(std::string& out, double d) {
  if (std::isnan(d))
    out += "NaN";
  else if (std::isinf(d))
    out += d > 0 ? "Infinity" : "-Infinity";
  else
    out += repr_float(d);
}

// An object counts as a big integer when its type name is "int" and its text is not empty. That
// text holds the digits, and this test lets such values be written as numbers.
bool is_big_int(const Value& v) {
  return v.is_object() && v.as_object().type_name == "int" && !v.as_object().text.empty();
}

[[noreturn]] void not_serializable(const Value& v) {
  throw TypeError(std::string("Object of type ") + v.type_name() + " is not JSON serializable");
}

// JSON keys must be strings, so scalar keys are turned into quoted text. 3 becomes "3", True
// becomes "true" and None becomes "null". A float key uses the same text as a float value, so NaN
// becomes "NaN".
void json_key(std::string& out, const Value& k, bool ensure_ascii) {
  using K = Value::Kind;
  switch (k.kind()) {
    case K::Str: json_str(out, k.as_str(), ensure_ascii); return;
    case K::Int:
      out += '"';
      append_int(out, k.as_int());
      out += '"';
      return;
    case K::Float:
      out += '"';
      json_float(out, k.as_float());
      out += '"';
      return;
    case K::Bool: out += k.as_bool() ? "\"true\"" : "\"false\""; return;
    case K::None: out += "\"null\""; return;
    default:
      if (is_big_int(k)) {
        out += '"';
        out += k.as_object().text;
        out += '"';
        return;
      }
      // json names a key's type by its full name: the calendar kinds with their module.
      throw TypeError(std::string("keys must be str, int, float, bool or None, not ") +
                      (k.is_date() ? "datetime.date" : k.is_datetime() ? "datetime.datetime" : k.type_name()));
  }
}

// Starts a new line indented by indent * level spaces. An indent of 0 still breaks lines, just
// without spaces.
void newline_indent(std::string& out, int indent, int level) {
  out += '\n';
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
}

// An indent below zero gives the compact form, with ", " between items. An indent of zero or more
// puts each item on its own line at level + 1 and the closing bracket back at level; indent 2 on
// [1, 2] gives "[\n  1,\n  2\n]". Every key is followed by ": ".
void json_append(std::string& out, const Value& v, bool ensure_ascii, int indent, int level) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::None: out += "null"; return;
    case K::Bool: out += v.as_bool() ? "true" : "false"; return;
    case K::Int: append_int(out, v.as_int()); return;
    case K::Float: json_float(out, v.as_float()); return;
    case K::Str: json_str(out, v.as_str(), ensure_ascii); return;
    // Tuples are written as JSON arrays, just like lists. Sets, dates and every other kind reach
    // the default and throw.
    case K::List:
    case K::Tuple: {
      const List& l = v.as_list();
      // Empty containers stay "[]" or "{}" even when indenting, with no line break inside.
      if (l.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < l.size(); ++i) {
        if (indent >= 0) {
          if (i) out += ',';
          newline_indent(out, indent, level + 1);
        } else if (i) {
          out += ", ";
        }
        json_append(out, l[i], ensure_ascii, indent, level + 1);
      }
      if (indent >= 0) newline_indent(out, indent, level);
      out += ']';
      return;
    }
    case K::Map: {
      const Record& m = v.as_map();
      if (m.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, val] : m) {
        if (indent >= 0) {
          // With indentation, the comma goes right after the previous item and before the line
          // break, so no line ends in a space.
          if (!first) out += ',';
          newline_indent(out, indent, level + 1);
        } else if (!first) {
          out += ", ";
        }
        first = false;
        json_key(out, k, ensure_ascii);
        out += ": ";
        json_append(out, val, ensure_ascii, indent, level + 1);
      }
      if (indent >= 0) newline_indent(out, indent, level);
      out += '}';
      return;
    }
    case K::Object:
      // A big integer is written as its bare digits; any other object is rejected.
      if (is_big_int(v)) {
        out += v.as_object().text;
        return;
      }
      not_serializable(v);
    default: not_serializable(v);
  }
}

}  // namespace

// The whole text is built in one string, starting at nesting level 0.
std::string json_dumps(const Value& v, bool ensure_ascii, int indent) {
  std::string out;
  json_append(out, v, ensure_ascii, indent, 0);
  return out;
}

// ------------------------------------------------------------------ dates and times

namespace {

// Converts the time point to civil time in the process's local time zone. It formats either the
// date alone or the date and time, with a six-digit fraction only when the fraction is nonzero.
std::string format_local(std::chrono::system_clock::time_point tp, bool with_time) {
  using namespace std::chrono;
  // Floors to whole microseconds, so anything finer is dropped toward the past and never rounded
  // up.
  const int64_t us = floor<microseconds>(tp.time_since_epoch()).count();
  int64_t sec = us / 1000000;
  int64_t frac = us % 1000000;
  // C++ division truncates toward zero, so a time before the epoch would leave a negative
  // fraction. One second is borrowed instead: -1 microsecond becomes second -1 with fraction
  // 999999.
  if (frac < 0) {
    frac += 1000000;
    sec -= 1;
  }
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  // tm_year counts from 1900 and tm_mon from 0, hence the adjustments in the formats below.
  localtime_r(&t, &tm);
  char buf[64];
  if (!with_time) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  } else if (frac == 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(frac));
  }
  return buf;
}

}  // namespace

std::string datetime_str(std::chrono::system_clock::time_point tp) { return format_local(tp, true); }
std::string now_str() { return datetime_str(std::chrono::system_clock::now()); }
// Gives only the local calendar date of tp.
std::string date_str(std::chrono::system_clock::time_point tp) { return format_local(tp, false); }

// ------------------------------------------------------------------ rounding and fixed notation

double py_round(double x, int ndigits) {
  // NaN and the infinities round to themselves.
  if (!std::isfinite(x)) return x;
  // Beyond these every double rounds to itself, or to a zero of its sign (as CPython decides).
  if (ndigits > 323) return x;
  // 0.0 * x keeps the sign of x, so -5.0 gives -0.0.
  if (ndigits < -308) return 0.0 * x;
  // A whole number is its own rounding to any number of places (its sign kept, a zero's too):
  // the common case of a fee, without the print and read back.
  if (ndigits >= 0 && x == std::trunc(x)) return x;
  // Forces '.' as the decimal point for both snprintf and strtod below. Under a locale with a
  // decimal comma, the printed text would not read back.
  CLocale c_locale;
  if (ndigits >= 0) {
    // glibc prints the exact binary value rounded half-even at the last place, which is what
    // Python's correctly rounded dtoa gives; reading it back picks the nearest double.
    std::vector<char> buf(static_cast<size_t>(ndigits) + 400);
    std::snprintf(buf.data(), buf.size(), "%.*f", ndigits, x);
    return std::strtod(buf.data(), nullptr);
  }
  // Rounding to tens, hundreds, ...: work on the exact decimal digits of the integer part; the
  // fraction only matters to tell an exact half from a bit more than half.
  const size_t k = static_cast<size_t>(-ndigits);
  const double ax = std::fabs(x);
  const double ip = std::trunc(ax);
  const bool has_fraction = ax != ip;
  std::vector<char> buf(400);
  // The integer part is a whole double, so "%.0f" prints its exact digits with nothing to round.
  std::snprintf(buf.data(), buf.size(), "%.0f", ip);
  std::string digits(buf.data());
  // Zeros are padded on the left so at least one digit sits above the rounded places. 7 with
  // ndigits -2 becomes "007", giving high "0" and low "07", and rounds to 0.
  if (digits.size() < k + 1) digits.insert(0, k + 1 - digits.size(), '0');
  std::string high = digits.substr(0, digits.size() - k);
  std::string_view low(digits.data() + high.size(), k);
  bool up;
  // The dropped digits decide: above half rounds up and below half rounds down. Exactly half,
  // meaning "5", then zeros and no fraction, rounds to even on the last kept digit. With ndigits
  // -2, 1250 (high "12", low "50") stays 1200, 1350 goes to 1400, and 1250.5 has a fraction and
  // goes to 1300.
  if (low[0] != '5') {
    up = low[0] > '5';
  } else if (low.find_first_not_of('0', 1) != std::string_view::npos || has_fraction) {
    up = true;
  } else {
    up = (high.back() - '0') % 2 == 1;
  }
  // Adds one to the kept digits with carry, and a run of nines grows a digit: high "99" becomes
  // "100".
  if (up) {
    size_t p = high.size();
    while (p > 0 && high[p - 1] == '9') high[--p] = '0';
    if (p == 0)
      high.insert(high.begin(), '1');
    else
      ++high[p - 1];
  }
  // Builds text such as "14e2" and lets strtod read the nearest double. The sign comes from
  // signbit, so -7 rounded to hundreds gives -0.0.
  std::string text = (std::signbit(x) ? "-" : "") + high + "e" + std::to_string(k);
  errno = 0;
  double r = std::strtod(text.c_str(), nullptr);
  // A carry can push the result past the largest double. strtod then returns infinity, which is
  // reported as an overflow error.
  if (std::isinf(r)) throw std::overflow_error("rounded value too large to represent");
  return r;
}

// Writes x in fixed notation with decimals places, rounded by the C library. A negative place
// count is treated as zero, and NaN and the infinities print as "nan", "inf" and "-inf".
std::string format_fixed(double x, int decimals) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (decimals < 0) decimals = 0;
  CLocale c_locale;
  // The largest double has 309 integer digits, so decimals plus 400 leaves room for the sign,
  // point and terminator.
  std::vector<char> buf(static_cast<size_t>(decimals) + 400);
  std::snprintf(buf.data(), buf.size(), "%.*f", decimals, x);
  return buf.data();
}

// ------------------------------------------------------------------ exact decimal remainder

namespace {

// A decimal number as Python's Decimal reads it: sign, coefficient digits and exponent.
struct Dec {
  // Kind separates finite numbers from the special values. Quiet and signalling NaN are kept apart
  // because is_multiple_of_decimal treats them differently.
  enum Kind { Finite, Infinite, QuietNaN, SignalNaN } kind = Finite;
  // The sign is recorded for zeros and special values too, though the remainder test never reads
  // it.
  bool neg = false;
  std::string coef;  // no leading or trailing zeros; empty for zero
  int64_t exp = 0;   // value = coef * 10^exp
  // Zero is a finite value with an empty coefficient, so special values are never zero.
  bool zero() const { return kind == Finite && coef.empty(); }
  // Gives the exponent of the leading digit. coef "125" with exp -2 (1.25) gives 0, and coef "3"
  // with exp -1 (0.3) gives -1.
  int64_t adjusted() const { return exp + static_cast<int64_t>(coef.size()) - 1; }
};

// Only a is lowercased, so b must already be lowercase, as every literal passed here is.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// Returns true for the empty string too, so a bare "nan" or "snan" passes the payload check.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses decimal literal syntax into a Dec, or throws invalid_argument quoting the input text.
Dec parse_decimal(std::string_view text) {
  auto bad = [&]() -> std::invalid_argument {
    return std::invalid_argument("invalid literal for a decimal number: " + repr_str(text));
  };
  // Decimal() ignores surrounding white space and underscores, and reads full-width digits.
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A full-width digit is a three-byte sequence whose third byte's offset from 0x90 is the
    // digit's value. It is replaced by the matching ASCII digit.
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBC &&
        static_cast<unsigned char>(text[i + 2]) >= 0x90 && static_cast<unsigned char>(text[i + 2]) <= 0x99) {
      s += static_cast<char>('0' + (static_cast<unsigned char>(text[i + 2]) - 0x90));
      i += 3;
      continue;
    }
    // Underscores are dropped wherever they stand, before any other check.
    if (c != '_') s += static_cast<char>(c);
    ++i;
  }
  size_t b = s.find_first_not_of(" \t\n\r\f\v");
  size_t e = s.find_last_not_of(" \t\n\r\f\v");
  // Empty or all-blank text is invalid.
  if (b == std::string::npos) throw bad();
  std::string_view t(s.data() + b, e - b + 1);
  Dec d;
  if (t[0] == '+' || t[0] == '-') {
    d.neg = t[0] == '-';
    t.remove_prefix(1);
  }
  // Infinity is matched in any letter case, after an optional sign.
  if (iequals(t, "inf") || iequals(t, "infinity")) {
    d.kind = Dec::Infinite;
    return d;
  }
  // NaN may carry a payload of digits, as in "nan123"; the payload is accepted and then discarded.
  if (t.size() >= 3 && iequals(t.substr(0, 3), "nan") && all_digits(t.substr(3))) {
    d.kind = Dec::QuietNaN;
    return d;
  }
  if (t.size() >= 4 && iequals(t.substr(0, 4), "snan") && all_digits(t.substr(4))) {
    d.kind = Dec::SignalNaN;
    return d;
  }
  size_t i = 0;
  std::string digits;
  int64_t frac_len = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') digits += t[i++];
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      digits += t[i++];
      ++frac_len;
    }
  }
  if (digits.empty()) throw bad();
  int64_t exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
    // An 'e' must be followed by something, so "1e" and "1e+" fail here. "1e+x" reads no digits
    // and fails at the end check instead.
    if (i >= t.size()) throw bad();
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // Stops before exp * 10 could overflow int64_t.
      if (exp > 100000000000000000LL) throw bad();  // far outside any decimal context
      exp = exp * 10 + (t[i++] - '0');
    }
    if (eneg) exp = -exp;
  }
  // Anything left over, such as a second point or trailing letters, makes the literal invalid.
  if (i != t.size()) throw bad();
  size_t lead = digits.find_first_not_of('0');
  // Zero in any form keeps coef empty and exp 0, with its sign.
  if (lead == std::string::npos) return d;  // zero
  size_t trail = digits.find_last_not_of('0');
  d.coef = digits.substr(lead, trail - lead + 1);
  // Trailing zeros move into the exponent. For "12.500e1": digits is "12500", frac_len is 3, exp
  // is 1 and trail is 2. That gives coef "125" and exp 1 - 3 + 2 = 0, i.e. 125.
  d.exp = exp - frac_len + static_cast<int64_t>(digits.size() - 1 - trail);
  return d;
}

// Each value is read through its text. A float goes through repr_float, so 0.1 becomes coef "1"
// with exp -1 rather than its binary expansion.
Dec to_decimal(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Float: return parse_decimal(repr_float(v.as_float()));
    case Value::Kind::Int: return parse_decimal(std::to_string(v.as_int()));
    case Value::Kind::Str: return parse_decimal(v.as_str());
    default:
      if (is_big_int(v)) return parse_decimal(v.as_object().text);
      // str(True), str(None), ... are no decimal literals either.
      throw std::invalid_argument("invalid literal for a decimal number: " + repr(v));
  }
}

constexpr int kDecimalPrecision = 28;  // the default decimal context

// Digit strings without leading zeros.
int cmp_digits(const std::string& a, const std::string& b) {
  // A longer string is larger, and strings of equal length compare lexicographically. The empty
  // string, which stands for zero, sorts below every nonzero digit string.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

void sub_digits(std::string& a, const std::string& b) {  // a -= b, a >= b
  int borrow = 0;
  size_t ia = a.size(), ib = b.size();
  // Subtracts from right to left with a borrow, treating b's missing high digits as zeros.
  while (ia > 0) {
    --ia;
    int d = (a[ia] - '0') - borrow - (ib > 0 ? (b[--ib] - '0') : 0);
    borrow = d < 0;
    a[ia] = static_cast<char>('0' + (d + (borrow ? 10 : 0)));
  }
  // Strips leading zeros to keep the form cmp_digits needs. "100" minus "1" gives "099", stored as
  // "99", and a zero result leaves the empty string.
  size_t lead = a.find_first_not_of('0');
  a.erase(0, lead == std::string::npos ? a.size() : lead);
}

// Quotient digit count and whether the remainder is zero, for digit strings a and b (b nonzero).
void divide_digits(const std::string& a, const std::string& b, size_t& qdigits, bool& exact) {
  // Any number of up to 38 digits is below 10^38 and so under 2^128. Both operands fit in unsigned
  // __int128, and one division gives both quotient and remainder: 125 and 25 give quotient 5,
  // qdigits 1 and exact true.
  if (a.size() <= 38 && b.size() <= 38) {
    unsigned __int128 x = 0, y = 0;
    for (char c : a) x = x * 10 + static_cast<unsigned>(c - '0');
    for (char c : b) y = y * 10 + static_cast<unsigned>(c - '0');
    unsigned __int128 q = x / y;
    exact = x % y == 0;
    qdigits = 0;
    // Counts the quotient's decimal digits; a zero quotient has none.
    while (q) {
      q /= 10;
      ++qdigits;
    }
    return;
  }
  // Long division. The remainder starts as the leading digits of a that are shorter than b,
  // so only the few quotient positions after them are worked one by one.
  size_t start = std::min(a.size(), b.size() > 0 ? b.size() - 1 : 0);
  std::string rem = a.substr(0, start);
  size_t lead = rem.find_first_not_of('0');
  rem.erase(0, lead == std::string::npos ? rem.size() : lead);
  qdigits = 0;
  // Each step brings down one digit and subtracts b as often as it fits. That is at most nine
  // times, since rem stays below ten times b.
  for (size_t i = start; i < a.size(); ++i) {
    // A zero is not appended to an empty remainder, which keeps rem free of leading zeros for
    // cmp_digits.
    if (!(rem.empty() && a[i] == '0')) rem += a[i];
    int q = 0;
    while (cmp_digits(rem, b) >= 0) {
      sub_digits(rem, b);
      ++q;
    }
    // Leading zero digits of the quotient are not counted, so qdigits ends as the quotient's
    // length.
    if (q || qdigits) ++qdigits;
  }
  exact = rem.empty();
}

}  // namespace

// Returns whether dividend % divisor is zero in decimal arithmetic. Special values are checked
// first, in this order. A signalling NaN throws and a quiet NaN gives false. An infinite dividend
// or a zero divisor throws. An infinite divisor makes only a zero dividend a multiple.
bool is_multiple_of_decimal(const Value& dividend, const Value& divisor) {
  const Dec a = to_decimal(dividend);
  const Dec b = to_decimal(divisor);
  if (a.kind == Dec::SignalNaN || b.kind == Dec::SignalNaN)
    throw std::domain_error("invalid operation: signalling NaN");
  if (a.kind == Dec::QuietNaN || b.kind == Dec::QuietNaN) return false;  // NaN == 0 is false
  if (a.kind == Dec::Infinite) throw std::domain_error("invalid operation: infinite dividend");
  if (b.zero()) throw std::domain_error("invalid operation: division by zero");
  if (b.kind == Dec::Infinite) return a.zero();  // x % inf is x
  if (a.zero()) return true;
  const int64_t adj_a = a.adjusted(), adj_b = b.adjusted();
  // If a's leading digit sits below b's, then |a| < |b|, so the remainder is a itself and nonzero.
  if (adj_a < adj_b) return false;  // |a| < |b|: the remainder is a itself
  // The quotient has at least adj_a - adj_b digits. This rejects quotients far beyond the
  // precision cheaply, before any long strings are built.
  if (adj_a - adj_b - 1 >= kDecimalPrecision)
    throw std::domain_error("invalid operation: division impossible (quotient exceeds precision)");
  // Both on a common exponent; the lengths stay within the input lengths plus the precision.
  const int64_t e = std::min(a.exp, b.exp);
  std::string x = a.coef + std::string(static_cast<size_t>(a.exp - e), '0');
  std::string y = b.coef + std::string(static_cast<size_t>(b.exp - e), '0');
  size_t qdigits = 0;
  bool exact = false;
  divide_digits(x, y, qdigits, exact);
  // The exact quotient length settles the borderline cases that the adjusted-exponent check let
  // through.
  if (qdigits > static_cast<size_t>(kDecimalPrecision))
    throw std::domain_error("invalid operation: division impossible (quotient exceeds precision)");
  return exact;
}

}  // namespace fg
