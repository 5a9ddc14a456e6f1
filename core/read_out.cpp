#include "core/read_out.h"

#include "platform/encoding.h"

namespace halyard {
namespace {

using Names = std::vector<std::string>;

// Where the fields of "%Y-%m-%d %H:%M:%S" stand.
constexpr size_t kMonthTens = 5, kMonthUnits = 6, kDayTens = 8, kDayUnits = 9;
constexpr size_t kDateLength = 10;
constexpr size_t kHour = 11, kMinute = 14, kSecond = 17;
constexpr size_t kTimeLength = 19;

// The 万 and 亿 places open a group of four places (万 to 千万, 亿 to 千亿).
constexpr int kTenThousandPlace = 5;
constexpr int kHundredMillionPlace = 9;
constexpr int kGroupPlaces = 4;

bool IsNonZeroDigit(char c) { return c >= '1' && c <= '9'; }

// One byte of a number's text as its syllable name.
std::string Syllable(char c) { return xvc::GbkToUtf8(std::string_view(&c, 1)); }

// The unit spoken after the digit at place p (1 is the units place).
const char* PlaceUnit(int p) {
  switch (p) {
    case 2: case 6: case 10: return "十";
    case 3: case 7: case 11: return "百";
    case 4: case 8: case 12: return "千";
    case kTenThousandPlace: return "万";
    case kHundredMillionPlace: return "亿";
    default: return nullptr;
  }
}

// Whether the group that the 万 or 亿 place `p` opens holds a digit other than 0.
bool GroupHasDigits(std::string_view digits, int p) {
  const int n = int(digits.size());
  for (int place = p; place < p + kGroupPlaces && place <= n; ++place)
    if (IsNonZeroDigit(digits[size_t(n - place)])) return true;
  return false;
}

// The integer part, digit by digit with place units. A run of zeros speaks nothing of its
// own except: the 万 or 亿 of a group that holds digits (100000 is 十万), and one 零 before
// the digit that ends the run when a digit came before it (10500 is 一万零五百). That 零
// follows any 万 or 亿 of the same run (1005000 is 一百万零五千), and a run that is nothing
// but the zero at the 万 or 亿 place speaks no 零 (105000 is 十万五千).
void IntegerPart(std::string_view digits, Names& out) {
  const int n = int(digits.size());
  // The integer part zero reads 零, whatever follows it (0, 0.5, 0.50 as money).
  if (digits == "0") {
    out.push_back("0");
    return;
  }
  int runStart = -1;
  for (int i = 0; i < n; ++i) {
    const int p = n - i;
    const char c = digits[size_t(i)];
    if (c != '0') {
      out.push_back(Syllable(c));
      if (const char* unit = PlaceUnit(p)) out.push_back(unit);
      runStart = -1;
      continue;
    }
    if (runStart < 0) runStart = i;
    if ((p == kTenThousandPlace || p == kHundredMillionPlace) && GroupHasDigits(digits, p))
      out.push_back(PlaceUnit(p));
    const bool runEndsBeforeDigit = i + 1 < n && digits[size_t(i + 1)] != '0';
    if (!runEndsBeforeDigit) continue;
    const bool digitBefore = runStart > 0 && IsNonZeroDigit(digits[size_t(runStart - 1)]);
    const int startPlace = n - runStart;
    const bool unitZeroAlone =
        runStart == i && (startPlace == kTenThousandPlace || startPlace == kHundredMillionPlace);
    if (digitBefore && !unitZeroAlone) out.push_back("0");
  }
}

// After the integer part of a number: 点 for the point, every other character as itself.
void Decimals(std::string_view fraction, Names& out) {
  for (char c : fraction) out.push_back(c == '.' ? "点" : Syllable(c));
}

// 角 and 分 from the first two decimals; a zero 角 speaks 零 only before a non-zero 分.
void Cents(std::string_view decimals, Names& out) {
  if (decimals.empty()) return;
  const char jiao = decimals[0];
  const char fen = decimals.size() > 1 ? decimals[1] : '\0';
  if (jiao != '0') {
    out.push_back(Syllable(jiao));
    out.push_back("角");
  } else if (fen != '\0' && fen != '0') {
    out.push_back("0");
  }
  if (fen != '\0' && fen != '0') {
    out.push_back(Syllable(fen));
    out.push_back("分");
  }
}

// Two digits of a date or time field and its unit: 十 for a tens digit 1, a units digit 0
// speaks the unit alone.
void TwoDigitField(char tens, char units, const char* unit, Names& out) {
  if (tens == '1') {
    out.push_back("十");
  } else if (tens != '0') {
    out.push_back(Syllable(tens));
    out.push_back("十");
  }
  if (units != '0') out.push_back(Syllable(units));
  out.push_back(unit);
}

void Date(std::string_view text, Names& out) {
  for (size_t i = 0; i < 4; ++i) out.push_back(Syllable(text[i]));
  out.push_back("年");
  // A month's tens digit is 0 or 1: it speaks 十 or nothing.
  if (text[kMonthTens] != '0') out.push_back("十");
  if (text[kMonthUnits] != '0') out.push_back(Syllable(text[kMonthUnits]));
  out.push_back("月");
  TwoDigitField(text[kDayTens], text[kDayUnits], "日", out);
}

void Time(std::string_view text, Names& out) {
  TwoDigitField(text[kHour], text[kHour + 1], "点", out);
  TwoDigitField(text[kMinute], text[kMinute + 1], "分", out);
  TwoDigitField(text[kSecond], text[kSecond + 1], "秒", out);
}

// Every character of a GBK text: a lead byte and its trail byte are one character.
void Characters(std::string_view gbk, Names& out) {
  for (size_t i = 0; i < gbk.size();) {
    const size_t length = uint8_t(gbk[i]) >= 0x81 && i + 1 < gbk.size() ? 2 : 1;
    out.push_back(xvc::GbkToUtf8(gbk.substr(i, length)));
    i += length;
  }
}

}  // namespace

std::optional<std::vector<std::string>> BuildReadOut(std::string_view text, int type) {
  if (text.empty()) return std::nullopt;
  Names out;
  // A leading minus of a number or an amount is 负, then the number as it would be read.
  const bool reading = type == kReadNumber || type == kReadMoney || type == kReadNumberYuan;
  if (reading && text.front() == '-' && text.size() > 1) {
    out.push_back("负");
    text.remove_prefix(1);
  }
  const size_t point = text.find('.');
  const std::string_view integer = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point);
  switch (type) {
    case kReadCharacters:
      Characters(text, out);
      break;
    case kReadNumber:
    case kReadNumberYuan:
      IntegerPart(integer, out);
      Decimals(fraction, out);
      if (type == kReadNumberYuan) out.push_back("元");
      break;
    case kReadMoney:
      IntegerPart(integer, out);
      out.push_back("元");
      Cents(fraction.empty() ? fraction : fraction.substr(1), out);
      break;
    case kReadDate:
      if (text.size() < kDateLength) return std::nullopt;
      Date(text, out);
      break;
    case kReadTime:
      if (text.size() < kTimeLength) return std::nullopt;
      Time(text, out);
      break;
    default:
      return std::nullopt;
  }
  return out;
}

}  // namespace halyard
