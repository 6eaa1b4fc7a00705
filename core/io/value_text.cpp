#include "core/io/value_text.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>

#include "core/io/ascii_case.h"

namespace tabulo {
namespace {

inline bool IsDigit(uint8_t b) noexcept { return static_cast<uint8_t>(b - '0') < 10; }

// ---------------------------------------------------------------------------
// Dates.

constexpr int64_t kFractionWeights[7] = {1'000'000, 100'000, 10'000, 1'000, 100, 10, 1};

inline bool IsLeapYear(int32_t y) noexcept { return (y % 4 == 0) && (y % 100 != 0 || y % 400 == 0); }

inline int32_t DaysInMonth(int32_t y, int32_t m) noexcept {
  static constexpr int8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Days from 0001-01-01 to the given (valid) proleptic Gregorian date.
inline int64_t DaysFromCivil(int32_t y, int32_t m, int32_t d) noexcept {
  static constexpr int16_t kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int64_t py = y - 1;
  int64_t days = py * 365 + py / 4 - py / 100 + py / 400 + kBefore[m - 1] + (d - 1);
  if (m > 2 && IsLeapYear(y)) ++days;
  return days;
}

inline int32_t Two(const uint8_t* p) noexcept { return (p[0] - '0') * 10 + (p[1] - '0'); }

inline bool DigitsAt(const uint8_t* p, size_t from, size_t to) noexcept {
  for (size_t i = from; i < to; ++i) {
    if (!IsDigit(p[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Numbers.

constexpr double kExactPowers[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

struct Pow128 {
  uint64_t high;
  uint64_t low;
};

// 10^q for q = -64..64 as 128-bit mantissas with the top bit set (the power
// of two goes into the exponent formula, so these are the normalised powers
// of five). q >= 0: 5^q shifted to 128 bits and truncated; q < 0:
// floor(2^b / 5^-q) + 1 for the b that normalises it (truncated again to 128
// bits below 10^-27), the rounding the method's error bound assumes.
// Generated from exact integers by a short big-integer script.
constexpr Pow128 kPowers[129] = {
    {0xA87FEA27A539E9A5ULL, 0x3F2398D747B36224ULL},  // 1e-64
    {0xD29FE4B18E88640EULL, 0x8EEC7F0D19A03AADULL},  // 1e-63
    {0x83A3EEEEF9153E89ULL, 0x1953CF68300424ACULL},  // 1e-62
    {0xA48CEAAAB75A8E2BULL, 0x5FA8C3423C052DD7ULL},  // 1e-61
    {0xCDB02555653131B6ULL, 0x3792F412CB06794DULL},  // 1e-60
    {0x808E17555F3EBF11ULL, 0xE2BBD88BBEE40BD0ULL},  // 1e-59
    {0xA0B19D2AB70E6ED6ULL, 0x5B6ACEAEAE9D0EC4ULL},  // 1e-58
    {0xC8DE047564D20A8BULL, 0xF245825A5A445275ULL},  // 1e-57
    {0xFB158592BE068D2EULL, 0xEED6E2F0F0D56712ULL},  // 1e-56
    {0x9CED737BB6C4183DULL, 0x55464DD69685606BULL},  // 1e-55
    {0xC428D05AA4751E4CULL, 0xAA97E14C3C26B886ULL},  // 1e-54
    {0xF53304714D9265DFULL, 0xD53DD99F4B3066A8ULL},  // 1e-53
    {0x993FE2C6D07B7FABULL, 0xE546A8038EFE4029ULL},  // 1e-52
    {0xBF8FDB78849A5F96ULL, 0xDE98520472BDD033ULL},  // 1e-51
    {0xEF73D256A5C0F77CULL, 0x963E66858F6D4440ULL},  // 1e-50
    {0x95A8637627989AADULL, 0xDDE7001379A44AA8ULL},  // 1e-49
    {0xBB127C53B17EC159ULL, 0x5560C018580D5D52ULL},  // 1e-48
    {0xE9D71B689DDE71AFULL, 0xAAB8F01E6E10B4A6ULL},  // 1e-47
    {0x9226712162AB070DULL, 0xCAB3961304CA70E8ULL},  // 1e-46
    {0xB6B00D69BB55C8D1ULL, 0x3D607B97C5FD0D22ULL},  // 1e-45
    {0xE45C10C42A2B3B05ULL, 0x8CB89A7DB77C506AULL},  // 1e-44
    {0x8EB98A7A9A5B04E3ULL, 0x77F3608E92ADB242ULL},  // 1e-43
    {0xB267ED1940F1C61CULL, 0x55F038B237591ED3ULL},  // 1e-42
    {0xDF01E85F912E37A3ULL, 0x6B6C46DEC52F6688ULL},  // 1e-41
    {0x8B61313BBABCE2C6ULL, 0x2323AC4B3B3DA015ULL},  // 1e-40
    {0xAE397D8AA96C1B77ULL, 0xABEC975E0A0D081AULL},  // 1e-39
    {0xD9C7DCED53C72255ULL, 0x96E7BD358C904A21ULL},  // 1e-38
    {0x881CEA14545C7575ULL, 0x7E50D64177DA2E54ULL},  // 1e-37
    {0xAA242499697392D2ULL, 0xDDE50BD1D5D0B9E9ULL},  // 1e-36
    {0xD4AD2DBFC3D07787ULL, 0x955E4EC64B44E864ULL},  // 1e-35
    {0x84EC3C97DA624AB4ULL, 0xBD5AF13BEF0B113EULL},  // 1e-34
    {0xA6274BBDD0FADD61ULL, 0xECB1AD8AEACDD58EULL},  // 1e-33
    {0xCFB11EAD453994BAULL, 0x67DE18EDA5814AF2ULL},  // 1e-32
    {0x81CEB32C4B43FCF4ULL, 0x80EACF948770CED7ULL},  // 1e-31
    {0xA2425FF75E14FC31ULL, 0xA1258379A94D028DULL},  // 1e-30
    {0xCAD2F7F5359A3B3EULL, 0x096EE45813A04330ULL},  // 1e-29
    {0xFD87B5F28300CA0DULL, 0x8BCA9D6E188853FCULL},  // 1e-28
    {0x9E74D1B791E07E48ULL, 0x775EA264CF55347EULL},  // 1e-27
    {0xC612062576589DDAULL, 0x95364AFE032A819EULL},  // 1e-26
    {0xF79687AED3EEC551ULL, 0x3A83DDBD83F52205ULL},  // 1e-25
    {0x9ABE14CD44753B52ULL, 0xC4926A9672793543ULL},  // 1e-24
    {0xC16D9A0095928A27ULL, 0x75B7053C0F178294ULL},  // 1e-23
    {0xF1C90080BAF72CB1ULL, 0x5324C68B12DD6339ULL},  // 1e-22
    {0x971DA05074DA7BEEULL, 0xD3F6FC16EBCA5E04ULL},  // 1e-21
    {0xBCE5086492111AEAULL, 0x88F4BB1CA6BCF585ULL},  // 1e-20
    {0xEC1E4A7DB69561A5ULL, 0x2B31E9E3D06C32E6ULL},  // 1e-19
    {0x9392EE8E921D5D07ULL, 0x3AFF322E62439FD0ULL},  // 1e-18
    {0xB877AA3236A4B449ULL, 0x09BEFEB9FAD487C3ULL},  // 1e-17
    {0xE69594BEC44DE15BULL, 0x4C2EBE687989A9B4ULL},  // 1e-16
    {0x901D7CF73AB0ACD9ULL, 0x0F9D37014BF60A11ULL},  // 1e-15
    {0xB424DC35095CD80FULL, 0x538484C19EF38C95ULL},  // 1e-14
    {0xE12E13424BB40E13ULL, 0x2865A5F206B06FBAULL},  // 1e-13
    {0x8CBCCC096F5088CBULL, 0xF93F87B7442E45D4ULL},  // 1e-12
    {0xAFEBFF0BCB24AAFEULL, 0xF78F69A51539D749ULL},  // 1e-11
    {0xDBE6FECEBDEDD5BEULL, 0xB573440E5A884D1CULL},  // 1e-10
    {0x89705F4136B4A597ULL, 0x31680A88F8953031ULL},  // 1e-9
    {0xABCC77118461CEFCULL, 0xFDC20D2B36BA7C3EULL},  // 1e-8
    {0xD6BF94D5E57A42BCULL, 0x3D32907604691B4DULL},  // 1e-7
    {0x8637BD05AF6C69B5ULL, 0xA63F9A49C2C1B110ULL},  // 1e-6
    {0xA7C5AC471B478423ULL, 0x0FCF80DC33721D54ULL},  // 1e-5
    {0xD1B71758E219652BULL, 0xD3C36113404EA4A9ULL},  // 1e-4
    {0x83126E978D4FDF3BULL, 0x645A1CAC083126EAULL},  // 1e-3
    {0xA3D70A3D70A3D70AULL, 0x3D70A3D70A3D70A4ULL},  // 1e-2
    {0xCCCCCCCCCCCCCCCCULL, 0xCCCCCCCCCCCCCCCDULL},  // 1e-1
    {0x8000000000000000ULL, 0x0000000000000000ULL},  // 1e0
    {0xA000000000000000ULL, 0x0000000000000000ULL},  // 1e1
    {0xC800000000000000ULL, 0x0000000000000000ULL},  // 1e2
    {0xFA00000000000000ULL, 0x0000000000000000ULL},  // 1e3
    {0x9C40000000000000ULL, 0x0000000000000000ULL},  // 1e4
    {0xC350000000000000ULL, 0x0000000000000000ULL},  // 1e5
    {0xF424000000000000ULL, 0x0000000000000000ULL},  // 1e6
    {0x9896800000000000ULL, 0x0000000000000000ULL},  // 1e7
    {0xBEBC200000000000ULL, 0x0000000000000000ULL},  // 1e8
    {0xEE6B280000000000ULL, 0x0000000000000000ULL},  // 1e9
    {0x9502F90000000000ULL, 0x0000000000000000ULL},  // 1e10
    {0xBA43B74000000000ULL, 0x0000000000000000ULL},  // 1e11
    {0xE8D4A51000000000ULL, 0x0000000000000000ULL},  // 1e12
    {0x9184E72A00000000ULL, 0x0000000000000000ULL},  // 1e13
    {0xB5E620F480000000ULL, 0x0000000000000000ULL},  // 1e14
    {0xE35FA931A0000000ULL, 0x0000000000000000ULL},  // 1e15
    {0x8E1BC9BF04000000ULL, 0x0000000000000000ULL},  // 1e16
    {0xB1A2BC2EC5000000ULL, 0x0000000000000000ULL},  // 1e17
    {0xDE0B6B3A76400000ULL, 0x0000000000000000ULL},  // 1e18
    {0x8AC7230489E80000ULL, 0x0000000000000000ULL},  // 1e19
    {0xAD78EBC5AC620000ULL, 0x0000000000000000ULL},  // 1e20
    {0xD8D726B7177A8000ULL, 0x0000000000000000ULL},  // 1e21
    {0x878678326EAC9000ULL, 0x0000000000000000ULL},  // 1e22
    {0xA968163F0A57B400ULL, 0x0000000000000000ULL},  // 1e23
    {0xD3C21BCECCEDA100ULL, 0x0000000000000000ULL},  // 1e24
    {0x84595161401484A0ULL, 0x0000000000000000ULL},  // 1e25
    {0xA56FA5B99019A5C8ULL, 0x0000000000000000ULL},  // 1e26
    {0xCECB8F27F4200F3AULL, 0x0000000000000000ULL},  // 1e27
    {0x813F3978F8940984ULL, 0x4000000000000000ULL},  // 1e28
    {0xA18F07D736B90BE5ULL, 0x5000000000000000ULL},  // 1e29
    {0xC9F2C9CD04674EDEULL, 0xA400000000000000ULL},  // 1e30
    {0xFC6F7C4045812296ULL, 0x4D00000000000000ULL},  // 1e31
    {0x9DC5ADA82B70B59DULL, 0xF020000000000000ULL},  // 1e32
    {0xC5371912364CE305ULL, 0x6C28000000000000ULL},  // 1e33
    {0xF684DF56C3E01BC6ULL, 0xC732000000000000ULL},  // 1e34
    {0x9A130B963A6C115CULL, 0x3C7F400000000000ULL},  // 1e35
    {0xC097CE7BC90715B3ULL, 0x4B9F100000000000ULL},  // 1e36
    {0xF0BDC21ABB48DB20ULL, 0x1E86D40000000000ULL},  // 1e37
    {0x96769950B50D88F4ULL, 0x1314448000000000ULL},  // 1e38
    {0xBC143FA4E250EB31ULL, 0x17D955A000000000ULL},  // 1e39
    {0xEB194F8E1AE525FDULL, 0x5DCFAB0800000000ULL},  // 1e40
    {0x92EFD1B8D0CF37BEULL, 0x5AA1CAE500000000ULL},  // 1e41
    {0xB7ABC627050305ADULL, 0xF14A3D9E40000000ULL},  // 1e42
    {0xE596B7B0C643C719ULL, 0x6D9CCD05D0000000ULL},  // 1e43
    {0x8F7E32CE7BEA5C6FULL, 0xE4820023A2000000ULL},  // 1e44
    {0xB35DBF821AE4F38BULL, 0xDDA2802C8A800000ULL},  // 1e45
    {0xE0352F62A19E306EULL, 0xD50B2037AD200000ULL},  // 1e46
    {0x8C213D9DA502DE45ULL, 0x4526F422CC340000ULL},  // 1e47
    {0xAF298D050E4395D6ULL, 0x9670B12B7F410000ULL},  // 1e48
    {0xDAF3F04651D47B4CULL, 0x3C0CDD765F114000ULL},  // 1e49
    {0x88D8762BF324CD0FULL, 0xA5880A69FB6AC800ULL},  // 1e50
    {0xAB0E93B6EFEE0053ULL, 0x8EEA0D047A457A00ULL},  // 1e51
    {0xD5D238A4ABE98068ULL, 0x72A4904598D6D880ULL},  // 1e52
    {0x85A36366EB71F041ULL, 0x47A6DA2B7F864750ULL},  // 1e53
    {0xA70C3C40A64E6C51ULL, 0x999090B65F67D924ULL},  // 1e54
    {0xD0CF4B50CFE20765ULL, 0xFFF4B4E3F741CF6DULL},  // 1e55
    {0x82818F1281ED449FULL, 0xBFF8F10E7A8921A4ULL},  // 1e56
    {0xA321F2D7226895C7ULL, 0xAFF72D52192B6A0DULL},  // 1e57
    {0xCBEA6F8CEB02BB39ULL, 0x9BF4F8A69F764490ULL},  // 1e58
    {0xFEE50B7025C36A08ULL, 0x02F236D04753D5B4ULL},  // 1e59
    {0x9F4F2726179A2245ULL, 0x01D762422C946590ULL},  // 1e60
    {0xC722F0EF9D80AAD6ULL, 0x424D3AD2B7B97EF5ULL},  // 1e61
    {0xF8EBAD2B84E0D58BULL, 0xD2E0898765A7DEB2ULL},  // 1e62
    {0x9B934C3B330C8577ULL, 0x63CC55F49F88EB2FULL},  // 1e63
    {0xC2781F49FFCFA6D5ULL, 0x3CBF6B71C76B25FBULL},  // 1e64
};

constexpr uint64_t kOnes = 0x0101010101010101ULL;

// Value of eight digit values (0..9 each, the first digit in the lowest
// byte): pairs, then quads, then the whole, by multiplies.
inline uint64_t ParseEightDigits(uint64_t d) noexcept {
  d = d * 10 + (d >> 8);
  return (((d & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
          (((d >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
         32;
}

constexpr int32_t kMinComposePower = -64;
constexpr int32_t kMaxComposePower = 64;

// ---------------------------------------------------------------------------
// Date formats.

inline bool IsDateLetter(uint32_t c) noexcept {
  switch (c) {
    case 'y': case 'Y': case 'm': case 'M': case 'd': case 'D':
    case 'h': case 'H': case 's': case 'S':
      return true;
    default:
      return false;
  }
}

template <typename Char>
bool IsDateFormatCode(std::basic_string_view<Char> code) noexcept {
  bool any = false;
  for (Char c : code) {
    if (IsDateLetter(static_cast<uint32_t>(c))) {
      any = true;
      break;
    }
  }
  if (!any) return false;
  const size_t n = code.size();
  size_t i = 0;
  while (i < n) {
    const uint32_t c = static_cast<uint32_t>(code[i]);
    if (c == '"' || c == '[') {
      const Char close = static_cast<Char>(c == '"' ? '"' : ']');
      size_t j = code.find(close, i + 1);
      if (j == std::basic_string_view<Char>::npos) return false;  // unclosed: the scan ends
      i = j + 1;
    } else if (c == '\\') {
      i += 2;
    } else if (IsDateLetter(c)) {
      return true;
    } else {
      ++i;
    }
  }
  return false;
}

}  // namespace

bool IsoDateTime::TryParse(const uint8_t* p, size_t n, int64_t& ticks) noexcept {
  return n == 27 ? TryParse27(p, n, ticks) : TryParseScalar(p, n, ticks);
}

bool IsoDateTime::TryParse27(const uint8_t* p, size_t n, int64_t& ticks) noexcept {
  ticks = 0;
  if (n != 27) return false;
  // "yyyy-MM-ddTHH:mm:ss.fffffff" checked eight bytes at a time: after the
  // xor with the template a digit byte holds its value 0..9 and a separator
  // byte is 0. Position 10 (space or 'T') is tested on its own. The last
  // word overlaps the third so that no byte past the text is read.
  static constexpr char kTemplate[] = "0000-00-00T00:00:00.0000000";
  uint64_t w[4], t[4];
  static constexpr size_t kAt[4] = {0, 8, 16, 19};
  for (int k = 0; k < 4; ++k) {
    std::memcpy(&w[k], p + kAt[k], 8);
    std::memcpy(&t[k], kTemplate + kAt[k], 8);
  }
  // Separator bytes of each word (position 10 left out: byte 2 of word 1).
  static constexpr uint64_t kSeparators[4] = {0xFF0000FF00000000ULL, 0x0000FF0000000000ULL,
                                              0x00000000FF0000FFULL, 0x00000000000000FFULL};
  static constexpr uint64_t kSkip10 = 0x0000000000FF0000ULL;
  uint64_t bad = 0;
  for (int k = 0; k < 4; ++k) {
    uint64_t x = w[k] ^ t[k];
    if (k == 1) x &= ~kSkip10;
    // A digit byte must be 0..9: zero high nibble in x | (x + 6). Carries
    // out of a byte happen only for bytes that fail themselves.
    bad |= (x | (x + 0x06 * kOnes)) & (0xF0 * kOnes);
    bad |= x & kSeparators[k];
  }
  if (bad != 0 || (p[10] != 'T' && p[10] != ' ')) return false;
  const int32_t year = Two(p) * 100 + Two(p + 2);
  const int32_t month = Two(p + 5);
  const int32_t day = Two(p + 8);
  const int32_t hour = Two(p + 11);
  const int32_t minute = Two(p + 14);
  const int32_t second = Two(p + 17);
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  // The seven fraction digits, as an eight-digit number with the '.' byte
  // zeroed to a leading zero, are the ticks themselves.
  const int64_t fraction =
      static_cast<int64_t>(ParseEightDigits((w[3] ^ t[3]) & ~uint64_t{0xFF}));
  ticks = DaysFromCivil(year, month, day) * kTicksPerDay +
          ((hour * 60 + minute) * 60 + second) * kTicksPerSecond + fraction;
  return true;
}

bool IsoDateTime::TryParseScalar(const uint8_t* p, size_t n, int64_t& ticks) noexcept {
  ticks = 0;
  if (!(n == 10 || n == 19 || (n >= 21 && n <= 27))) return false;
  if (p[4] != '-' || p[7] != '-' || !DigitsAt(p, 0, 4) || !DigitsAt(p, 5, 7) || !DigitsAt(p, 8, 10)) {
    return false;
  }
  const int32_t year = Two(p) * 100 + Two(p + 2);
  const int32_t month = Two(p + 5);
  const int32_t day = Two(p + 8);
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  int64_t t = DaysFromCivil(year, month, day) * kTicksPerDay;
  if (n > 10) {
    if ((p[10] != ' ' && p[10] != 'T') || p[13] != ':' || p[16] != ':' || !DigitsAt(p, 11, 13) ||
        !DigitsAt(p, 14, 16) || !DigitsAt(p, 17, 19)) {
      return false;
    }
    const int32_t hour = Two(p + 11);
    const int32_t minute = Two(p + 14);
    const int32_t second = Two(p + 17);
    if (hour > 23 || minute > 59 || second > 59) return false;
    t += ((hour * 60 + minute) * 60 + second) * kTicksPerSecond;
    if (n > 19) {
      if (p[19] != '.' || !DigitsAt(p, 20, n)) return false;
      for (size_t i = 20; i < n; ++i) t += (p[i] - '0') * kFractionWeights[i - 20];
    }
  }
  ticks = t;
  return true;
}

int32_t NumberText::CountSignificantDigits(const uint8_t* p, size_t n) noexcept {
  int32_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    if (b == '.' || (b == '0' && count == 0)) continue;
    ++count;
  }
  return count;
}

bool NumberText::TryParseExponent(const uint8_t* p, size_t n, int32_t& exponent) noexcept {
  if (n == 0) return false;
  size_t i = 0;
  bool negative = false;
  if (p[0] == '+' || p[0] == '-') {
    negative = p[0] == '-';
    i = 1;
  }
  const size_t digits = n - i;
  if (digits < 1 || digits > 3) return false;
  int32_t v = 0;
  for (; i < n; ++i) {
    if (!IsDigit(p[i])) return false;
    v = v * 10 + (p[i] - '0');
  }
  exponent = negative ? -v : v;
  return true;
}

bool NumberText::TryParseDecimal(const uint8_t* p, size_t n, int32_t cap, double& value) noexcept {
  if (n == 0) return false;
  if (cap > kMaxCap) cap = kMaxCap;
  size_t i = 0;
  bool negative = false;
  if (p[0] == '+' || p[0] == '-') {
    negative = p[0] == '-';
    i = 1;
  }
  const size_t start = i;
  // Wraps only for inputs the digit cap rejects below: leading zeros add
  // nothing to m, so an accepted m has at most 19 digits.
  uint64_t m = 0;
  while (i < n && IsDigit(p[i])) {
    m = m * 10 + (p[i] - '0');
    ++i;
  }
  const size_t int_digits = i - start;
  size_t fraction_digits = 0;
  if (i < n && p[i] == '.') {
    ++i;
    const size_t fraction_start = i;
    while (i < n && IsDigit(p[i])) {
      m = m * 10 + (p[i] - '0');
      ++i;
    }
    fraction_digits = i - fraction_start;
  }
  if (int_digits + fraction_digits == 0) return false;
  if (int_digits + fraction_digits > static_cast<size_t>(cap < 0 ? 0 : cap) &&
      CountSignificantDigits(p + start, i - start) > cap) {
    return false;
  }
  int32_t e = 0;
  if (i < n) {
    if (p[i] != 'e' && p[i] != 'E') return false;
    if (!TryParseExponent(p + i + 1, n - i - 1, e)) return false;
  }
  // 64-bit: the fraction may run to the length limit of the text.
  const int64_t q = int64_t{e} - static_cast<int64_t>(fraction_digits);
  if (q >= -22 && q <= 22 && m <= (uint64_t{1} << 53)) {
    // Both operands exact, so one correctly rounded operation is the
    // correctly rounded result.
    double x = static_cast<double>(m);
    if (q < 0) {
      x /= kExactPowers[-q];
    } else {
      x *= kExactPowers[q];
    }
    value = negative ? -x : x;
    return true;
  }
  if (q < kMinComposePower || q > kMaxComposePower) return false;
  return TryComposeDouble(m, static_cast<int32_t>(q), negative, value);
}

bool NumberText::TryComposeDouble(uint64_t m, int32_t q, bool negative, double& value) noexcept {
  using U128 = unsigned __int128;
  if (q < kMinComposePower || q > kMaxComposePower) return false;
  if (m == 0) {
    value = negative ? -0.0 : 0.0;
    return true;
  }
  const int lz = std::countl_zero(m);
  m <<= lz;
  const Pow128& pw = kPowers[q - kMinComposePower];
  const U128 first = static_cast<U128>(m) * pw.high;
  uint64_t hi = static_cast<uint64_t>(first >> 64);
  uint64_t lo = static_cast<uint64_t>(first);
  // The 9 bits below the 55 we keep are all ones: the truncated power may
  // have cost a carry, so add the next 64 bits of the product.
  if ((hi & 0x1FF) == 0x1FF) {
    const U128 second = static_cast<U128>(m) * pw.low;
    const uint64_t add = static_cast<uint64_t>(second >> 64);
    lo += add;
    if (lo < add) ++hi;
    if (lo == ~uint64_t{0} && (q < -27 || q > 55)) return false;
  }
  const int upper = static_cast<int>(hi >> 63);
  uint64_t mantissa = hi >> (upper + 9);
  // floor(q * log2(10)) via 217706 / 2^16; 1086 = 1023 (bias) + 63.
  int32_t exponent = upper + ((q * 217706) >> 16) - lz + 1086;
  if (lo <= 1 && q >= -4 && q <= 23 && (mantissa & 3) == 1 && (mantissa << (upper + 9)) == hi) {
    // Exactly halfway between two doubles: round to even.
    mantissa &= ~uint64_t{1};
  }
  if (exponent <= 0) return false;  // subnormal: left to the general parser
  mantissa += mantissa & 1;
  mantissa >>= 1;
  if (mantissa >= (uint64_t{2} << 52)) {
    mantissa = uint64_t{1} << 52;
    ++exponent;
  }
  mantissa &= ~(uint64_t{1} << 52);
  if (exponent > 2046) return false;
  const uint64_t bits = (uint64_t{negative} << 63) | (static_cast<uint64_t>(exponent) << 52) | mantissa;
  value = std::bit_cast<double>(bits);
  return true;
}

bool DateFormats::IsDateFormatString(std::u16string_view code) noexcept {
  return IsDateFormatCode(code);
}

bool DateFormats::IsDateFormatString(std::string_view code) noexcept {
  return IsDateFormatCode(code);
}

// ---------------------------------------------------------------------------
// General invariant parsers.

namespace {

inline bool IsWhite(uint8_t b) noexcept { return b == ' ' || (b >= 0x09 && b <= 0x0D); }
inline bool IsAlpha(uint8_t b) noexcept { return static_cast<uint8_t>((b | 0x20) - 'a') < 26; }


void Trim(const uint8_t*& p, const uint8_t*& end) noexcept {
  while (p < end && IsWhite(*p)) ++p;
  while (end > p && IsWhite(end[-1])) --end;
}

size_t DigitRun(const uint8_t* p, const uint8_t* end) noexcept {
  size_t n = 0;
  while (p + n < end && IsDigit(p[n])) ++n;
  return n;
}

size_t AlphaRun(const uint8_t* p, const uint8_t* end) noexcept {
  size_t n = 0;
  while (p + n < end && IsAlpha(p[n])) ++n;
  return n;
}

int32_t DigitsValue(const uint8_t* p, size_t n) noexcept {
  int32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
  return v;
}

}  // namespace

bool InvariantNumber::TryParseDouble(const uint8_t* bytes, size_t length, uint32_t style,
                                     double& value) {
  value = 0;
  const uint8_t* p = bytes;
  const uint8_t* end = bytes + length;
  Trim(p, end);
  if (p == end) return false;
  const uint8_t* const signed_start = p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  const uint8_t* const unsigned_start = p;
  if ((style & kAllowNamedValues) != 0) {
    const size_t n = static_cast<size_t>(end - p);
    if (p == signed_start && EqualsLowerAscii(p, n, "nan")) {
      value = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    if (EqualsLowerAscii(p, n, "infinity")) {
      value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return true;
    }
  }

  // Walk the grammar first, so that the converter only ever sees a plain
  // decimal text.
  size_t int_digits = 0;
  size_t leading_zeros = 0;  // integer digits before the first non-zero one
  size_t group = 0;
  bool grouped = false;
  for (; p < end; ++p) {
    if (IsDigit(*p)) {
      if (*p == '0' && leading_zeros == int_digits) ++leading_zeros;
      ++int_digits;
      ++group;
    } else if (*p == ',' && (style & kAllowThousands) != 0) {
      if (int_digits == 0 || (grouped ? group != 3 : group > 3)) return false;
      grouped = true;
      group = 0;
    } else {
      break;
    }
  }
  if (grouped && group != 3) return false;
  size_t frac_digits = 0;
  size_t frac_zeros = 0;  // fraction digits before the first non-zero one
  if (p < end && *p == '.') {
    for (++p; p < end && IsDigit(*p); ++p) {
      if (*p == '0' && frac_zeros == frac_digits) ++frac_zeros;
      ++frac_digits;
    }
  }
  if (int_digits + frac_digits == 0) return false;
  int64_t exponent = 0;  // saturates: only its sign matters past the range
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
      exp_negative = *p == '-';
      ++p;
    }
    if (p == end || !IsDigit(*p)) return false;
    for (; p < end && IsDigit(*p); ++p) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  if (p != end) return false;

  // std::from_chars takes '-' but not '+', and no group separators.
  const char* first = reinterpret_cast<const char*>(negative ? signed_start : unsigned_start);
  const char* last = reinterpret_cast<const char*>(end);
  char small[256];
  std::string large;
  if (grouped) {
    char* out = small;
    if (static_cast<size_t>(last - first) > sizeof small) {
      large.resize(static_cast<size_t>(last - first));
      out = large.data();
    }
    char* q = out;
    for (const char* c = first; c < last; ++c) {
      if (*c != ',') *q++ = *c;
    }
    first = out;
    last = q;
  }
  double v = 0;
  const auto res = std::from_chars(first, last, v, std::chars_format::general);
  if (res.ptr != last) return false;
  if (res.ec == std::errc::result_out_of_range) {
    // Past the range: the decimal magnitude's sign says which way.
    const int64_t significant_int = static_cast<int64_t>(int_digits - leading_zeros);
    const int64_t magnitude =
        significant_int > 0 ? significant_int + exponent : exponent - static_cast<int64_t>(frac_zeros);
    v = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) v = -v;
  } else if (res.ec != std::errc()) {
    return false;
  }
  value = v;
  return true;
}

bool InvariantNumber::TryParseInt64(const uint8_t* bytes, size_t length, int64_t& value) noexcept {
  value = 0;
  const uint8_t* p = bytes;
  const uint8_t* end = bytes + length;
  Trim(p, end);
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  if (p == end) return false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t m = 0;
  for (; p < end; ++p) {
    if (!IsDigit(*p)) return false;
    const uint64_t d = static_cast<uint64_t>(*p - '0');
    if (m > (limit - d) / 10) return false;
    m = m * 10 + d;
  }
  value = negative ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
  return true;
}

namespace {

constexpr std::string_view kMonthNames[12] = {"january", "february", "march",     "april",
                                              "may",     "june",     "july",      "august",
                                              "september", "october", "november", "december"};
// 0001-01-01 was a Monday, so a day count modulo 7 indexes this list.
constexpr std::string_view kDayNames[7] = {"monday", "tuesday",  "wednesday", "thursday",
                                           "friday", "saturday", "sunday"};

// The index of a full or three-letter English name, or -1.
template <size_t N>
int32_t NameIndex(const std::string_view (&names)[N], const uint8_t* p, size_t n) noexcept {
  for (size_t i = 0; i < N; ++i) {
    if (EqualsLowerAscii(p, n, names[i]) || EqualsLowerAscii(p, n, names[i].substr(0, 3))) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

struct Civil {
  int32_t year = 0, month = 0, day = 0;
  bool year_first = false;  // the numeric yyyy-M-d form, which alone takes 'T'
};

// One of the date forms at p; advances p only on success.
bool TryDatePart(const uint8_t*& p, const uint8_t* end, Civil& c) noexcept {
  const uint8_t* q = p;
  const size_t lead = DigitRun(q, end);
  if (lead == 4) {  // yyyy-M-d, yyyy/M/d
    c.year = DigitsValue(q, 4);
    q += 4;
    if (q == end || (*q != '-' && *q != '/')) return false;
    const uint8_t sep = *q++;
    const size_t mn = DigitRun(q, end);
    if (mn < 1 || mn > 2) return false;
    c.month = DigitsValue(q, mn);
    q += mn;
    if (q == end || *q != sep) return false;
    ++q;
    const size_t dn = DigitRun(q, end);
    if (dn < 1 || dn > 2) return false;
    c.day = DigitsValue(q, dn);
    q += dn;
    c.year_first = true;
  } else if (lead == 1 || lead == 2) {
    const int32_t first = DigitsValue(q, lead);
    q += lead;
    if (q < end && *q == '/') {  // M/d/yyyy
      ++q;
      const size_t dn = DigitRun(q, end);
      if (dn < 1 || dn > 2) return false;
      c.month = first;
      c.day = DigitsValue(q, dn);
      q += dn;
      if (q == end || *q != '/') return false;
      ++q;
      if (DigitRun(q, end) != 4) return false;
      c.year = DigitsValue(q, 4);
      q += 4;
    } else {  // d MMM yyyy, d-MMM-yyyy
      const bool dash = q < end && *q == '-';
      if (dash) {
        ++q;
      } else {
        if (q == end || !IsWhite(*q)) return false;
        while (q < end && IsWhite(*q)) ++q;
      }
      const size_t an = AlphaRun(q, end);
      const int32_t month = NameIndex(kMonthNames, q, an);
      if (month < 0) return false;
      q += an;
      if (dash) {
        if (q == end || *q != '-') return false;
        ++q;
      } else {
        if (q == end || !IsWhite(*q)) return false;
        while (q < end && IsWhite(*q)) ++q;
      }
      if (DigitRun(q, end) != 4) return false;
      c.day = first;
      c.month = month + 1;
      c.year = DigitsValue(q, 4);
      q += 4;
    }
  } else if (lead == 0 && q < end && IsAlpha(*q)) {  // MMM d yyyy, MMM d, yyyy
    const size_t an = AlphaRun(q, end);
    const int32_t month = NameIndex(kMonthNames, q, an);
    if (month < 0) return false;
    q += an;
    if (q == end || !IsWhite(*q)) return false;
    while (q < end && IsWhite(*q)) ++q;
    const size_t dn = DigitRun(q, end);
    if (dn < 1 || dn > 2) return false;
    c.day = DigitsValue(q, dn);
    q += dn;
    bool separated = false;
    if (q < end && *q == ',') {
      ++q;
      separated = true;
    }
    while (q < end && IsWhite(*q)) {
      ++q;
      separated = true;
    }
    if (!separated || DigitRun(q, end) != 4) return false;
    c.month = month + 1;
    c.year = DigitsValue(q, 4);
    q += 4;
  } else {
    return false;
  }
  // A date ends at the end, or before white space or 'T'; never inside a
  // longer run of digits or letters.
  if (q < end && (IsDigit(*q) || (IsAlpha(*q) && !(c.year_first && *q == 'T')))) return false;
  p = q;
  return true;
}

// AM or PM at p as a whole word: 0 for AM, 12 for PM, -1 for neither.
int32_t MeridiemAt(const uint8_t* p, const uint8_t* end) noexcept {
  const size_t n = AlphaRun(p, end);
  if (EqualsLowerAscii(p, n, "am")) return 0;
  if (EqualsLowerAscii(p, n, "pm")) return 12;
  return -1;
}

// A time of day at p, as ticks since midnight; advances p only on success.
bool TryTimePart(const uint8_t*& p, const uint8_t* end, int64_t& ticks) noexcept {
  const uint8_t* q = p;
  const size_t hn = DigitRun(q, end);
  if (hn < 1 || hn > 2) return false;
  const int32_t hour = DigitsValue(q, hn);
  q += hn;
  int32_t minute = 0, second = 0;
  int64_t fraction = 0;
  const bool colon = q < end && *q == ':';
  if (colon) {
    ++q;
    if (DigitRun(q, end) != 2) return false;
    minute = DigitsValue(q, 2);
    q += 2;
    if (q < end && *q == ':') {
      ++q;
      if (DigitRun(q, end) != 2) return false;
      second = DigitsValue(q, 2);
      q += 2;
      if (q < end && *q == '.') {
        ++q;
        const size_t fn = DigitRun(q, end);
        if (fn < 1 || fn > 7) return false;
        for (size_t i = 0; i < fn; ++i) fraction += (q[i] - '0') * kFractionWeights[i];
        q += fn;
      }
    }
  }
  // An optional AM/PM, with or without white space before it.
  const uint8_t* m = q;
  while (m < end && IsWhite(*m)) ++m;
  const int32_t meridiem = MeridiemAt(m, end);
  if (meridiem >= 0) {
    q = m + 2;
  } else if (!colon) {
    return false;  // a bare number is not a time
  }
  int32_t h = hour;
  if (meridiem >= 0) {
    if (hour > 12) return false;
    h = hour % 12 + meridiem;
  } else if (hour > 23) {
    return false;
  }
  if (minute > 59 || second > 59) return false;
  if (q < end && (IsDigit(*q) || IsAlpha(*q))) {
    // Only a zone letter may touch a time ("10:00Z").
    if (!(*q == 'Z' || *q == 'z') || AlphaRun(q, end) != 1) return false;
  }
  ticks = ((static_cast<int64_t>(h) * 60 + minute) * 60 + second) * kTicksPerSecond + fraction;
  p = q;
  return true;
}

// A zone after a time; advances p only on success.
bool TryZonePart(const uint8_t*& p, const uint8_t* end, int32_t& offset_minutes) noexcept {
  const uint8_t* q = p;
  while (q < end && IsWhite(*q)) ++q;
  if (q == end) return false;
  const size_t an = AlphaRun(q, end);
  if (an > 0) {
    if (!EqualsLowerAscii(q, an, "z") && !EqualsLowerAscii(q, an, "utc") &&
        !EqualsLowerAscii(q, an, "gmt")) {
      return false;
    }
    offset_minutes = 0;
    p = q + an;
    return true;
  }
  if (*q != '+' && *q != '-') return false;
  const int32_t sign = *q == '-' ? -1 : 1;
  ++q;
  const size_t n = DigitRun(q, end);
  int32_t hours = 0, minutes = 0;
  if (n == 2) {
    hours = DigitsValue(q, 2);
    q += 2;
    if (q < end && *q == ':') {
      ++q;
      if (DigitRun(q, end) != 2) return false;
      minutes = DigitsValue(q, 2);
      q += 2;
    }
  } else if (n == 4) {
    hours = DigitsValue(q, 2);
    minutes = DigitsValue(q + 2, 2);
    q += 4;
  } else {
    return false;
  }
  // Zones span -14:00 to +14:00; "+14:30" is no offset anywhere.
  if (hours > 14 || minutes > 59 || hours * 60 + minutes > 14 * 60) return false;
  offset_minutes = sign * (hours * 60 + minutes);
  p = q;
  return true;
}

}  // namespace

bool InvariantDateTime::TryParse(const uint8_t* bytes, size_t length, Result& result) noexcept {
  result = Result{};
  const uint8_t* p = bytes;
  const uint8_t* end = bytes + length;
  Trim(p, end);
  if (p == end) return false;

  int32_t weekday = -1;
  if (IsAlpha(*p)) {
    const size_t n = AlphaRun(p, end);
    weekday = NameIndex(kDayNames, p, n);
    if (weekday >= 0) {
      p += n;
      if (p < end && *p == ',') ++p;
      while (p < end && IsWhite(*p)) ++p;
    }
  }
  Civil civil;
  const bool has_date = TryDatePart(p, end, civil);
  if (weekday >= 0 && !has_date) return false;
  bool has_time = false;
  int64_t time_of_day = 0;
  if (has_date) {
    if (p < end) {
      if (civil.year_first && *p == 'T') {
        ++p;
      } else if (IsWhite(*p)) {
        while (p < end && IsWhite(*p)) ++p;
      } else {
        return false;
      }
      if (!TryTimePart(p, end, time_of_day)) return false;
      has_time = true;
    }
  } else {
    if (!TryTimePart(p, end, time_of_day)) return false;
    has_time = true;
  }
  int32_t offset = 0;
  bool has_zone = false;
  if (has_time && p < end) {
    if (!TryZonePart(p, end, offset)) return false;
    has_zone = true;
  }
  if (p != end) return false;

  int64_t days = 0;
  if (has_date) {
    if (civil.year < 1 || civil.month < 1 || civil.month > 12 || civil.day < 1 ||
        civil.day > DaysInMonth(civil.year, civil.month)) {
      return false;
    }
    days = DaysFromCivil(civil.year, civil.month, civil.day);
    if (weekday >= 0 && days % 7 != weekday) return false;
  }
  result.ticks = days * kTicksPerDay + time_of_day;
  result.offset_minutes = offset;
  result.has_date = has_date;
  result.has_time = has_time;
  result.has_zone = has_zone;
  return true;
}

}  // namespace tabulo
