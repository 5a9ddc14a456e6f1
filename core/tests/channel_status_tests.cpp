// The channel list's time texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/channel_status.h"

namespace {

TEST(ChannelStatusTexts, TalkTimeCountsHoursWithinTheDay) {
  // Whole days drop out and a negative count wraps back from midnight: 25 * 3600 = 90000 leaves
  // 3600, "01:00:00", and -1 becomes 86399, "23:59:59".
  const struct { int64_t seconds; const char* text; } rows[] = {
      {0, "00:00:00"}, {59, "00:00:59"}, {61, "00:01:01"}, {3600, "01:00:00"},
      {86399, "23:59:59"}, {86400, "00:00:00"}, {25 * 3600, "01:00:00"}, {-1, "23:59:59"},
  };
  for (const auto& row : rows) EXPECT_EQ(ChannelTalkText(row.seconds), row.text) << row.seconds;
}

TEST(ChannelStatusTexts, StartTimeIsLocalTimeAndFollowsEachNewSecond) {
  // The expected texts hold only in UTC; tzset makes the C library take up the new TZ before the
  // first conversion.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(ChannelStartText(0), "1970-01-01 00:00:00");
  // The same second must repeat its text, while a stale one would fail at the later or earlier
  // seconds below.
  EXPECT_EQ(ChannelStartText(0), "1970-01-01 00:00:00");
  EXPECT_EQ(ChannelStartText(1), "1970-01-01 00:00:01");
  EXPECT_EQ(ChannelStartText(1797415200), "2026-12-16 10:00:00");
  EXPECT_EQ(ChannelStartText(0), "1970-01-01 00:00:00") << "an earlier second again";
}

}  // namespace
