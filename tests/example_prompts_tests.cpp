// The example flows play prompts from their voc folder; the build speaks them. A flow that
// names a prompt the build did not make plays silence where its menu should speak.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

const std::filesystem::path kSource = XVC_SOURCE_DIR;
const std::filesystem::path kPrompts = std::filesystem::path(XVC_BIN_DIR) / ".." / "examples" / "voc";

TEST(ExamplePromptsTest, EveryPromptAnExampleFlowPlaysIsMadeAndSpeaks) {
  const std::regex named(R"(voc\\([A-Za-z0-9_]+\.vox))");
  int checked = 0;
  for (const char* flow : {"demo.xvc", "transfer.xvc"}) {
    std::ifstream in(kSource / "examples" / flow, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string script = text.str();
    ASSERT_FALSE(script.empty()) << flow;
    for (std::sregex_iterator it(script.begin(), script.end(), named), end; it != end; ++it) {
      const std::filesystem::path prompt = kPrompts / (*it)[1].str();
      ASSERT_TRUE(std::filesystem::exists(prompt)) << flow << " plays " << prompt;
      std::ifstream file(prompt, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      EXPECT_GE(bytes.size(), 8000u) << prompt << ": less than a second";
      // Speech, not A-law silence (0xD5/0x55 are the two codes nearest zero).
      const auto loud = std::count_if(bytes.begin(), bytes.end(), [](char c) {
        const unsigned char b = static_cast<unsigned char>(c) ^ 0x55;
        return (b & 0x7F) >= 0x30;  // segment 3 and up: well above the noise floor
      });
      EXPECT_GT(loud, int64_t(bytes.size() / 10)) << prompt << " is (nearly) silent";
      ++checked;
    }
  }
  EXPECT_GE(checked, 4) << "menu, agent, bye and wait";
}

}  // namespace
