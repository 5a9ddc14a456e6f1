// The log line: its exact form, that lines are appended to NetSvrLog.txt in the application
// directory, that the file is private, and that it rotates at its size limit.
#include "agentserver/net_log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "scoped_env.h"
#include "scoped_umask.h"
#include "temp_dir.h"

namespace xvc::agentserver {
namespace {

// Local time of a fixed zone (UTC+8) for one test; the process's zone is read again after it.
class FixedZone {
public:
  // The members are built before this body runs, so TZ already holds the fixed zone when tzset()
  // reads it.
  FixedZone() { tzset(); }

private:
  struct ReadZoneOnExit {
    ~ReadZoneOnExit() { tzset(); }
  } m_readZoneOnExit;  // declared first, so it runs after m_zone has put TZ back
  // In a POSIX TZ value the offset is what is added to local time to get UTC, so eight hours east
  // of Greenwich is written -8.
  xvc::test::ScopedEnv m_zone{"TZ", "CST-8"};
};

struct LineRow {
  const char* name;
  std::time_t when;
  const char* message;
  const char* line;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the row's name in failures
// instead of a dump of the struct's bytes.
void PrintTo(const LineRow& row, std::ostream* out) { *out << row.name; }

class LogLine : public ::testing::TestWithParam<LineRow> {};

TEST_P(LogLine, IsDateTimeColonFourSpacesMessageAndAnEmptyLine) {
  FixedZone zone;
  EXPECT_EQ(FormatLogLine(GetParam().when, GetParam().message), GetParam().line);
}

// The three times check that no field is padded and that the zone is applied. 22:13:20 UTC plus 8
// hours is 6:13:20 on the next day, hence the 15th; 01:02:03 becomes 9:2:3 on the same day;
// 15:59:59 becomes 23:59:59, still in the old year. The last row also shows that an empty message
// keeps the colon, the four spaces and both newlines.
INSTANTIATE_TEST_SUITE_P(
    Lines, LogLine,
    ::testing::Values(
        // 2023-11-14 22:13:20 UTC
        LineRow{"NoLeadingZeros", 1700000000, "Ip: 127.0.0.1,Socket : 9 Disconneted",
                "2023年11月15日6时13分20秒:    Ip: 127.0.0.1,Socket : 9 Disconneted\n\n"},
        // 2024-02-03 01:02:03 UTC
        LineRow{"SingleDigitsEverywhere", 1706922123, "x",
                "2024年2月3日9时2分3秒:    x\n\n"},
        // 2023-12-31 15:59:59 UTC, the last second of the year here
        LineRow{"TwoDigitsEverywhere", 1704038399, "",
                "2023年12月31日23时59分59秒:    \n\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogFile, AppendsStampedLinesInTheApplicationDirectory) {
  FixedZone zone;
  xvc::test::TempDir home;
  // Declared after home, so the variable is put back before the directory object is destroyed.
  xvc::test::ScopedEnv env("XVC_HOME", home.Dir().c_str());
  xvc::ManualClock clock(1700000000);
  SetSystemClock(&clock);

  LogConnected("127.0.0.1", 12);
  // The step is in milliseconds: 61'000 is 61 seconds, which takes the second stamp from 6:13:20
  // to 6:14:21.
  clock.Advance(61'000);
  LogSendFailure(32);
  // The clock is a local object, so its pointer has to be withdrawn before this test returns.
  SetSystemClock(nullptr);

  EXPECT_EQ(home.Read(kLogFileName),
            "2023年11月15日6时13分20秒:    UserIP: 127.0.0.1 ,Socket : 12 Connected!\n\n"
            "2023年11月15日6时14分21秒:    WSASend With Error : 32\n\n");
}

// The test's limit is put back to the default when it ends.
class SmallLimit {
public:
  explicit SmallLimit(size_t bytes) { SetLogSizeLimit(bytes); }
  ~SmallLimit() { SetLogSizeLimit(0); }
};

// Consumes lines[*next], lines[*next + 1], … from the front of `text` while they match; true
// when that uses up all of `text`, so the text is nothing but whole lines in their order.
bool WholeLines(std::string text, const std::vector<std::string>& lines, size_t* next) {
  while (*next < lines.size() && text.rfind(lines[*next], 0) == 0) text.erase(0, lines[(*next)++].size());
  return text.empty();
}

TEST(LogFile, RotatesAtTheLimitKeepingOneOldFileOfWholeLines) {
  xvc::test::TempDir home;
  xvc::test::ScopedEnv env("XVC_HOME", home.Dir().c_str());
  xvc::ManualClock clock(1700000000);
  SetSystemClock(&clock);
  constexpr size_t kLimit = 1000;  // a dozen lines
  SmallLimit limit(kLimit);

  // A flood of connections from many addresses: lines of different lengths.
  std::vector<std::string> written;
  for (int i = 0; i < 400; ++i) {
    const std::string address = "10." + std::to_string(i % 3) + ".0." + std::to_string(i);
    LogConnected(address, i);
    written.push_back(FormatLogLine(clock.Now(), "UserIP: " + address + " ,Socket : " + std::to_string(i) + " Connected!"));
    clock.Advance(1000);
  }
  SetSystemClock(nullptr);

  const std::string current = home.Read(kLogFileName);
  const std::string old = home.Read(std::string(kLogFileName) + kOldLogSuffix);
  EXPECT_LE(current.size(), kLimit);
  EXPECT_LE(old.size(), kLimit);
  // The old file and the current one hold the newest lines, whole and in order, with none
  // lost between them; the old file was moved only when the next line no longer fitted.
  size_t next = 0;
  while (next < written.size() && old.rfind(written[next], 0) != 0) ++next;
  ASSERT_LT(next, written.size()) << "the old file does not start with a written line";
  EXPECT_TRUE(WholeLines(old, written, &next)) << old;
  ASSERT_LT(next, written.size());
  EXPECT_GT(old.size() + written[next].size(), kLimit) << "rotated before the file was full";
  EXPECT_TRUE(WholeLines(current, written, &next)) << current;
  EXPECT_EQ(next, written.size()) << "the newest line is in the current file";
}

TEST(LogFile, IsPrivateWhateverTheUmaskAndSoIsTheOldFile) {
  xvc::test::TempDir home;
  xvc::test::ScopedEnv env("XVC_HOME", home.Dir().c_str());
  xvc::test::ScopedUmask permissive(0);
  SmallLimit limit(200);
  for (int i = 0; i < 5; ++i) LogConnected("127.0.0.1", i);
  EXPECT_EQ(xvc::test::AccessForOthers(home.File(kLogFileName)), 0);
  EXPECT_EQ(xvc::test::AccessForOthers(home.File(std::string(kLogFileName) + kOldLogSuffix)), 0);
}

struct MessageRow {
  const char* name;
  // A plain function pointer is enough because the lambdas in the rows capture nothing.
  void (*write)();
  const char* message;
};

void PrintTo(const MessageRow& row, std::ostream* out) { *out << row.name; }

class LogMessages : public ::testing::TestWithParam<MessageRow> {};

TEST_P(LogMessages, AreSpelledAsTheOperatorsKnowThem) {
  xvc::test::TempDir home;
  xvc::test::ScopedEnv env("XVC_HOME", home.Dir().c_str());
  GetParam().write();
  const std::string text = home.Read(kLogFileName);
  // No manual clock is set here, so the stamp varies and just the end of the file, from the colon
  // on, is compared.
  const std::string expected = std::string(":    ") + GetParam().message + "\n\n";
  // This has to stop the test on failure: with a shorter text the unsigned subtraction below would
  // wrap and substr would throw.
  ASSERT_GE(text.size(), expected.size());
  EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
}

// The texts are compared byte for byte, spelling and spacing included. Note that the connected
// line has a space before its comma and the disconnected line has none.
INSTANTIATE_TEST_SUITE_P(
    Messages, LogMessages,
    ::testing::Values(
        MessageRow{"HostName", [] { LogStartFailure(StartFailure::kHostName, 1); },
                   "gethostname faild with Error: 1"},
        MessageRow{"HostAddress", [] { LogStartFailure(StartFailure::kHostAddress, -2); },
                   "GetHostIp faild with Error: -2"},
        MessageRow{"CreateSocket", [] { LogStartFailure(StartFailure::kCreateSocket, 24); },
                   "CreateSocket faild with Error: 24"},
        MessageRow{"Bind", [] { LogStartFailure(StartFailure::kBind, 98); },
                   "bind Socket faild with Error: 98"},
        MessageRow{"Listen", [] { LogStartFailure(StartFailure::kListen, 3); },
                   "listen Socket faild with Error: 3"},
        MessageRow{"CompletionPort", [] { LogStartFailure(StartFailure::kCompletionPort, 4); },
                   "CreateIoCompletionPort faild with Error: 4"},
        MessageRow{"WorkerThread", [] { LogStartFailure(StartFailure::kWorkerThread, 11); },
                   "Create Server Work Thread faild with Error: 11"},
        MessageRow{"ListenThread", [] { LogStartFailure(StartFailure::kListenThread, 12); },
                   "Create Listen Thread faild with Error: 12"},
        MessageRow{"PeerName", [] { LogPeerNameFailure(107); }, "getpeername() faild : 107"},
        MessageRow{"Connected", [] { LogConnected("10.0.0.5", 7); },
                   "UserIP: 10.0.0.5 ,Socket : 7 Connected!"},
        MessageRow{"Disconnected", [] { LogDisconnected("10.0.0.5", 7); },
                   "Ip: 10.0.0.5,Socket : 7 Disconneted"},
        MessageRow{"SendFailure", [] { LogSendFailure(104); }, "WSASend With Error : 104"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace xvc::agentserver
