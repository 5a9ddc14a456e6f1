// Which syllables read a value out: one row per text and type, the syllables joined by
// spaces. The rows for 万 and 亿 inside runs of zeros record how the core speaks them.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/read_out.h"
#include "platform/encoding.h"

namespace {

using halyard::BuildReadOut;

struct ReadOutRow {
  const char* name;
  const char* text;  // UTF-8; the read-out gets its GBK bytes
  int type;
  const char* syllables;  // joined by single spaces; nullptr: cannot be read out
  friend void PrintTo(const ReadOutRow& row, std::ostream* os) { *os << row.name; }
};

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

class ReadOutTest : public ::testing::TestWithParam<ReadOutRow> {};

TEST_P(ReadOutTest, Syllables) {
  const ReadOutRow& row = GetParam();
  const auto names = BuildReadOut(xvc::Utf8ToGbk(row.text), row.type);
  if (!row.syllables) {
    EXPECT_FALSE(names.has_value()) << Joined(*names);
    return;
  }
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(Joined(*names), row.syllables);
}

const ReadOutRow kRows[] = {
    // Numbers.
    {"number_10500", "10500", 1, "1 万 0 5 百"},
    {"number_3_14", "3.14", 1, "3 点 1 4"},
    {"number_zero", "0", 1, "0"},
    {"number_units_only", "7", 1, "7"},
    {"number_ten", "10", 1, "1 十"},
    {"number_twelve", "12", 1, "1 十 2"},
    {"number_one_zero_run", "1005", 1, "1 千 0 5"},
    {"number_zero_inside_and_at_end", "1050", 1, "1 千 0 5 十"},
    {"number_leading_zeros_say_nothing", "007", 1, "7"},
    {"number_digit_at_ten_thousand", "1050000", 1, "1 百 0 5 万"},
    {"number_hundred_million", "100000005", 1, "1 亿 0 5"},
    {"number_all_units", "123456789", 1, "1 亿 2 千 3 百 4 十 5 万 6 千 7 百 8 十 9"},
    {"number_two_points", "1.2.3", 1, "1 点 2 点 3"},
    {"number_only_fraction", ".5", 1, "点 5"},
    {"number_integer_part_zero", "0.5", 1, "0 点 5"},
    {"number_zeros_only", "00", 1, ""},
    {"number_past_the_units", "1234567890123", 1, "1 2 千 3 百 4 十 5 亿 6 千 7 百 8 十 9 万 0 1 百 2 十 3"},
    // 万 and 亿 where their own digit is 0 but their group holds digits: the unit is spoken
    // where the run of zeros passes it, and the run's 零 comes after it, before the next
    // digit. A run that is only the zero at the unit's own place speaks no 零.
    {"wan_group_ten", "100000", 1, "1 十 万"},
    {"wan_group_hundred", "1000000", 1, "1 百 万"},
    {"wan_before_ling", "1005000", 1, "1 百 万 0 5 千"},
    {"wan_run_below_the_unit_keeps_ling", "100500", 1, "1 十 万 0 5 百"},
    {"wan_zero_alone_speaks_no_ling", "105000", 1, "1 十 万 5 千"},
    {"wan_thousand_then_ling", "10005000", 1, "1 千 万 0 5 千"},
    {"yi_group_ten", "1000000000", 1, "1 十 亿"},
    {"yi_before_ling", "1000050000", 1, "1 十 亿 0 5 万"},
    {"yi_spoken_wan_group_empty", "1000000005", 1, "1 十 亿 0 5"},
    {"yi_zero_alone_speaks_no_ling", "1050000000", 1, "1 十 亿 5 千 万"},
    // Money.
    {"money_12_05", "12.05", 2, "1 十 2 元 0 5 分"},
    {"money_8_50", "8.50", 2, "8 元 5 角"},
    {"money_jiao_and_fen", "3.45", 2, "3 元 4 角 5 分"},
    {"money_whole", "20", 2, "2 十 元"},
    {"money_no_decimals_after_point", "5.", 2, "5 元"},
    {"money_zero_cents", "6.00", 2, "6 元"},
    {"money_one_decimal", "6.7", 2, "6 元 7 角"},
    {"money_more_decimals_ignored", "1.239", 2, "1 元 2 角 3 分"},
    {"money_below_one", "0.50", 2, "0 元 5 角"},
    {"money_wan", "100000.00", 2, "1 十 万 元"},
    // Negative numbers and amounts: 负, then the number's own reading.
    {"number_minus_five", "-5", 1, "负 5"},
    {"number_minus_twelve_fifty", "-12.50", 1, "负 1 十 2 点 5 0"},
    {"number_minus_half", "-0.5", 1, "负 0 点 5"},
    {"money_minus_twelve_fifty", "-12.50", 2, "负 1 十 2 元 5 角"},
    {"money_minus_half", "-0.5", 2, "负 0 元 5 角"},
    {"number_yuan_minus", "-3", 3, "负 3 元"},
    {"characters_keep_the_minus", "-5", 0, "- 5"},
    // Number with currency.
    {"number_yuan", "3.5", 3, "3 点 5 元"},
    {"number_yuan_whole", "15", 3, "1 十 5 元"},
    // Dates and times.
    {"date", "2008-03-25", 4, "2 0 0 8 年 3 月 2 十 5 日"},
    {"date_tenth_month_tenth_day", "2010-10-10", 4, "2 0 1 0 年 十 月 十 日"},
    {"date_december_first", "1999-12-01", 4, "1 9 9 9 年 十 2 月 1 日"},
    {"date_thirtieth", "2008-01-30", 4, "2 0 0 8 年 1 月 3 十 日"},
    {"date_with_time_reads_date", "2008-03-25 10:05:00", 4, "2 0 0 8 年 3 月 2 十 5 日"},
    {"time", "2008-03-25 10:05:00", 5, "十 点 5 分 秒"},
    {"time_all_fields", "2008-03-25 23:59:17", 5, "2 十 3 点 5 十 9 分 十 7 秒"},
    {"time_midnight", "2008-03-25 00:00:00", 5, "点 分 秒"},
    // Characters.
    {"characters", "A1#", 0, "A 1 #"},
    {"characters_chinese", "您好", 0, "您 好"},
    // What cannot be read out.
    {"empty_text", "", 1, nullptr},
    {"type_below_range", "12", -1, nullptr},
    {"type_above_range", "12", 6, nullptr},
    {"date_too_short", "2008-03", 4, nullptr},
    {"time_without_time", "2008-03-25", 5, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Texts, ReadOutTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Every syllable a number, an amount, a date or a time can need is among the prompts that
// ship in examples/SysVox, as real audio of a few kilobytes.
TEST(SysVoxTest, ShipsEverySyllableTheReadOutUses) {
  std::set<std::string> used;
  const std::pair<const char*, int> values[] = {
      {"1234567890.5", 1}, {"-9876543210", 1}, {"10500", 1}, {"0.05", 2}, {"3.45", 2}, {"15", 3},
      {"2008-03-25 10:05:00", 4}, {"2008-03-25 10:05:00", 5}};
  for (auto [text, type] : values) {
    const auto names = BuildReadOut(text, type);
    ASSERT_TRUE(names.has_value()) << text;
    used.insert(names->begin(), names->end());
  }
  EXPECT_EQ(used.size(), 24u) << "ten digits, five place units, 点, 负, three money and four date units";
  used.insert("duo");  // the beep before a recording
  const std::filesystem::path folder = std::filesystem::path(XVC_SOURCE_DIR) / "examples" / "SysVox";
  for (const std::string& name : used) {
    const std::filesystem::path file = folder / (name + ".vox");
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    const auto size = std::filesystem::file_size(file);
    EXPECT_GT(size, 800u) << file << ": at least 0.1 s of audio";
    EXPECT_LT(size, 8000u) << file << ": a syllable is short";
  }
}

}  // namespace
