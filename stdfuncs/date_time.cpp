// The current local date and time, read from the system clock so that tests can set it, and
// the parsing of a "year-month-day hour:minute:second" text into its six numbers.
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "stdfuncs/standard_functions.h"
#include "stdfuncs/value_text.h"

namespace dovetail {
namespace {

struct LocalNow {
  std::tm fields{};
  int millis = 0;
};

// Seconds and milliseconds come from two clock readings; a second that ends between them
// would pair the old second with the new millisecond. Reading the seconds again around the
// milliseconds catches that, and one more round gives a consistent pair.
LocalNow ReadLocalNow() {
  xvc::Clock& clock = xvc::SystemClock();
  std::time_t seconds = 0;
  LocalNow now;
  for (int attempt = 0; attempt < 3; ++attempt) {
    seconds = clock.Now();
    now.millis = clock.NowMillis();
    if (clock.Now() == seconds) break;
  }
  localtime_r(&seconds, &now.fields);
  return now;
}

void SetFormattedNow(CScriptVar* result, const char* pattern) {
  if (result == nullptr) return;
  LocalNow now = ReadLocalNow();
  char buf[64];
  size_t length = std::strftime(buf, sizeof buf, pattern, &now.fields);
  *result = std::string(buf, length);
}

// The fields "%d-%d-%d %d:%d:%d" reads, in order; a field the text does not reach stays 0.
struct DateFields {
  int32_t values[6] = {};
};

DateFields ParseDateText(std::string_view text) {
  // What comes before fields 1 to 5: '-' and ':' must stand there exactly, while the blank
  // matches any white space, none included, as a blank in a scanf pattern does.
  static constexpr char kSeparators[5] = {'-', '-', ' ', ':', ':'};
  DateFields date;
  size_t pos = 0;
  for (int field = 0; field < 6; ++field) {
    if (field > 0) {
      char separator = kSeparators[field - 1];
      if (separator == ' ') {
        SkipWhiteSpace(text, pos);
      } else if (pos < text.size() && text[pos] == separator) {
        ++pos;
      } else {
        break;
      }
    }
    std::optional<int32_t> value = ReadDecimal(text, pos);
    if (!value) break;
    date.values[field] = *value;
  }
  return date;
}

}  // namespace

void GetNowDayStr(const CParamList&, CScriptVar* result) { SetFormattedNow(result, "%Y-%m-%d"); }

void GetNowTimeStr(const CParamList&, CScriptVar* result) {
  SetFormattedNow(result, "%Y-%m-%d %H:%M:%S");
}

void GetNowAllTimeStr(const CParamList&, CScriptVar* result) {
  if (result == nullptr) return;
  LocalNow now = ReadLocalNow();
  const std::tm& t = now.fields;
  char buf[80];
  std::snprintf(buf, sizeof buf, "%d%02d%02d%02d%02d%02d%03d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, now.millis);
  *result = buf;
}

// Writes into the script's "out " arguments only; the result reference is not used.
void GetNowTimeData(const CParamList& args, CScriptVar*) {
  const std::tm t = ReadLocalNow().fields;
  const int parts[6] = {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
  for (int i = 0; i < args.Count() && i < 6; ++i) *args.At(i) = parts[i];
}

// Position 0 is the text; positions 1 to 6 receive the fields. Further arguments only become
// integers, keeping their integer slot. The result reference is not used.
void TimeStrToData(const CParamList& args, CScriptVar*) {
  if (args.Count() < 1) return;
  // Parsed before anything is written: an out argument may be the very text variable.
  const DateFields date = ParseDateText(args.At(0)->textValue);
  for (int i = 1; i < args.Count(); ++i) {
    CScriptVar& target = *args.At(i);
    if (i <= 6) {
      target = static_cast<int>(date.values[i - 1]);
    } else {
      target.Free();
      target.type = kVarInt;
    }
  }
}

}  // namespace dovetail
