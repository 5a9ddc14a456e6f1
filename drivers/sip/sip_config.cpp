/*
 * Turns the driver's ini section into a SipConfig and answers the questions that depend on it
 * later. ReadSipConfig does the reading: a number outside its range is replaced and reported,
 * settings that contradict each other are resolved after both are read, and the dial rule and
 * source list are compiled once. DialAllowed, SourceList::Allows and DialUri then work from their
 * arguments or the stored result, without reading the ini again. Complaints are collected in an
 * optional list, and a null list changes only the reporting, not the values chosen.
 */
#include "drivers/sip/sip_config.h"

#include <arpa/inet.h>

#include <sstream>

#include "drivers/sip/sip_text.h"
#include "platform/profile.h"

namespace trellis {
namespace {

constexpr const char* kNumberField = "{号码}";

// Both bounds are inclusive. The fallback itself is not range-checked, so callers must pass one
// that fits.
int ReadRange(const std::string& ini, const char* key, int fallback, int low, int high,
              std::vector<std::string>* problems) {
  const int value = xvc::ReadProfileInt(ini, kSection, key, fallback);
  if (value >= low && value <= high) return value;
  if (problems) {
    problems->push_back(std::string(key) + "=" + std::to_string(value) + " 超出范围 " +
                        std::to_string(low) + "-" + std::to_string(high) + ", 使用 " +
                        std::to_string(fallback));
  }
  return fallback;
}

// Clears all three flags first, so the list replaces the struct's defaults instead of adding to
// them. Names are case-sensitive, and an unknown one is skipped without a report.
void ReadKeyMethods(const std::string& text, SipConfig& c) {
  c.keysRfc4733 = c.keysInfo = c.keysInband = false;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');) {
    item = std::string(Trim(item));
    if (item == "rfc4733") c.keysRfc4733 = true;
    else if (item == "info") c.keysInfo = true;
    else if (item == "inband") c.keysInband = true;
  }
}

}  // namespace

SipConfig ReadSipConfig(const std::string& ini, std::vector<std::string>* problems) {
  SipConfig c;
  c.localAddress = xvc::ReadProfileString(ini, kSection, "本机地址", c.localAddress);
  // The SIP thread's setup fails on text that is not an IP address, so an empty value becomes
  // loopback here.
  if (c.localAddress.empty()) c.localAddress = "127.0.0.1";
  // The range check comes before the cast, so narrowing to 16 bits cannot change a port.
  c.sipPort = uint16_t(ReadRange(ini, "SIP端口", 5060, 1, 65535, problems));
  c.tcp = ReadRange(ini, "TCP", 0, 0, 1, problems) != 0;
  c.tlsPort = uint16_t(ReadRange(ini, "TLS端口", 0, 0, 65535, problems));
  c.tlsCertificate = xvc::ReadProfileString(ini, kSection, "TLS证书", "");
  c.tlsPrivateKey = xvc::ReadProfileString(ini, kSection, "TLS私钥", "");
  c.tlsTrusted = xvc::ReadProfileString(ini, kSection, "TLS信任证书", "");
  // Must precede the media encryption check below, which treats a zero port as no TLS.
  if (c.tlsPort != 0 && (c.tlsCertificate.empty() || c.tlsPrivateKey.empty())) {
    if (problems) problems->push_back("TLS端口 需要 TLS证书 和 TLS私钥, 不监听 TLS");
    c.tlsPort = 0;
  }
  c.rtpFirstPort = uint16_t(ReadRange(ini, "RTP起始端口", 20000, 1024, 65534, problems));
  c.rtpLastPort = uint16_t(ReadRange(ini, "RTP结束端口", 21999, 1025, 65535, problems));
  // Each port can be in range while the pair is not: a first port of 30000 with the last left at
  // 21999 resets both to 20000-21999.
  if (c.rtpLastPort <= c.rtpFirstPort) {
    if (problems) problems->push_back("RTP结束端口 不大于 RTP起始端口, 使用 20000-21999");
    c.rtpFirstPort = 20000;
    c.rtpLastPort = 21999;
  }
  c.trunks = ReadRange(ini, "通道数", 30, 1, kMaxTrunks, problems);
  c.answerDelayMs = ReadRange(ini, "应答延时毫秒", 0, 0, 60000, problems);
  c.dialTimeoutMs = ReadRange(ini, "外呼超时毫秒", 60000, 1000, 600000, problems);
  c.symmetricRtp = ReadRange(ini, "对称RTP", 1, 0, 1, problems) != 0;
  const std::string encryption(Trim(xvc::ReadProfileString(ini, kSection, "媒体加密", "关闭")));
  if (encryption == "可选") {
    c.mediaEncryption = MediaEncryption::kOptional;
  } else if (encryption == "必须") {
    c.mediaEncryption = MediaEncryption::kRequired;
  } else if (encryption != "关闭" && !encryption.empty()) {
    if (problems) problems->push_back("媒体加密 应为 关闭, 可选 或 必须, 不是 " + encryption + ": 使用 关闭");
  }
  // Only a warning: the chosen mode stays in force.
  if (c.mediaEncryption != MediaEncryption::kOff && c.tlsPort == 0 && problems) {
    problems->push_back(c.mediaEncryption == MediaEncryption::kRequired
                            ? "媒体加密=必须 但没有 TLS端口: 来电都被拒绝 (488)"
                            : "媒体加密=可选 但没有 TLS端口: 呼叫都不加密");
  }
  c.dialTemplate = xvc::ReadProfileString(ini, kSection, "外呼地址模板", c.dialTemplate);
  c.registrar = xvc::ReadProfileString(ini, kSection, "注册服务器", "");
  c.user = xvc::ReadProfileString(ini, kSection, "用户名", "");
  c.password = xvc::ReadProfileString(ini, kSection, "密码", "");
  ReadKeyMethods(xvc::ReadProfileString(ini, kSection, "按键方式", "rfc4733,info"), c);
  const int extensions = ReadRange(ini, "内线数", 0, 0, kMaxExtensions, problems);
  // Position matters: the stack uses extension k as channel trunks + k. Keys count from 1, so k =
  // 0 reads 内线1用户名 and defaults to 8001.
  for (int k = 0; k < extensions; ++k) {
    const std::string n = std::to_string(k + 1);
    ExtensionAccount a;
    a.user = xvc::ReadProfileString(ini, kSection, "内线" + n + "用户名", std::to_string(8000 + k + 1));
    a.password = xvc::ReadProfileString(ini, kSection, "内线" + n + "密码", "");
    c.extensions.push_back(a);
  }
  c.authFailureLimit = ReadRange(ini, "认证失败上限", 5, 1, 1000, problems);
  c.lockMinutes = ReadRange(ini, "封锁分钟", 15, 1, 24 * 60, problems);
  c.nonceSeconds = ReadRange(ini, "认证随机数有效秒", 300, 1, 3600, problems);
  c.dialRule = xvc::ReadProfileString(ini, kSection, "内线可拨号码", "");
  if (!c.dialRule.empty()) {
    try {
      // Copies of the config share this one compiled, read-only pattern.
      c.dialPattern = std::make_shared<const std::regex>(c.dialRule, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      // Without the flag, a failed compile would leave the same null pattern as an empty rule,
      // which DialAllowed takes as no restriction.
      c.dialRuleBroken = true;
      if (problems) problems->push_back("内线可拨号码 不是正则表达式 (" + std::string(e.what()) + "), 内线不能外拨");
    }
  }
  c.sources = ParseSources(xvc::ReadProfileString(ini, kSection, "允许来源", ""), problems);
  return c;
}

bool DialAllowed(const SipConfig& c, const std::string& number) {
  // Tested before the null pattern, because a broken rule has one too.
  if (c.dialRuleBroken) return false;
  if (!c.dialPattern) return true;
  return std::regex_match(number, *c.dialPattern);
}

namespace {

// Yields host byte order, so masks can be built with plain shifts. On failure the output is left
// untouched.
bool ParseIpv4(const std::string& text, uint32_t* address) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *address = ntohl(a.s_addr);
  return true;
}

}  // namespace

SourceList ParseSources(const std::string& text, std::vector<std::string>* problems) {
  SourceList list;
  std::stringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    item = std::string(Trim(item));
    if (item.empty()) continue;
    list.any = false;
    const size_t slash = item.find('/');
    uint32_t address = 0;
    int bits = 32;
    // Without a slash, find gives npos and substr takes the whole item, which keeps the 32-bit
    // length of a single host.
    bool ok = ParseIpv4(item.substr(0, slash), &address);
    if (ok && slash != std::string::npos) {
      const std::string length = item.substr(slash + 1);
      // Digits only and at most two of them, so stoi cannot throw; 99 still gets this far and is
      // stopped by the limit of 32.
      ok = !length.empty() && length.size() <= 2 && length.find_first_not_of("0123456789") == std::string::npos;
      if (ok) bits = std::stoi(length);
      ok = ok && bits <= 32;
    }
    if (!ok) {
      if (problems) problems->push_back("允许来源 中的 \"" + item + "\" 不是 IPv4 地址或网段, 已忽略");
      continue;
    }
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for /0. For /24 the
    // shift is 8, giving 0xFFFFFF00.
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    // Host bits are cleared here because Allows compares the masked caller with this value; left
    // in, they would keep the entry from ever matching.
    list.ranges.push_back({address & mask, mask});
  }
  return list;
}

bool SourceList::Allows(const std::string& address) const {
  if (any) return true;
  uint32_t a = 0;
  // Text that is not IPv4, such as an IPv6 source or an empty string, is refused once a list is
  // configured.
  if (!ParseIpv4(address, &a)) return false;
  for (const Range& r : ranges)
    if ((a & r.mask) == r.network) return true;
  return false;
}

std::string DialUri(const std::string& templ, const std::string& number) {
  if (number.empty()) return "";
  for (char ch : number) {
    const bool ok = (ch >= '0' && ch <= '9') || ch == '*' || ch == '#' || ch == '+';
    if (!ok) return "";
  }
  std::string uri = templ;
  const std::string field = kNumberField;
  // The search resumes after the inserted number, so replaced text is not scanned again.
  for (size_t at = uri.find(field); at != std::string::npos; at = uri.find(field, at + number.size())) {
    uri.replace(at, field.size(), number);
  }
  // '#' is not allowed in a URI's user part: it travels escaped.
  std::string escaped;
  // Runs over the finished URI, so a '#' from the template is escaped as well: 12# becomes 12%23.
  for (char ch : uri) escaped += ch == '#' ? std::string("%23") : std::string(1, ch);
  return escaped;
}

}  // namespace trellis
