#pragma once
// The SIP driver's settings: section [SIP驱动] of CTI.ini in the application directory.
// Read once by InitCard; every key has a default that runs a self-contained demonstration on
// the loopback address.
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "drivers/sip/sdp_answer.h"

namespace trellis {

inline constexpr const char* kSection = "SIP驱动";
inline constexpr int kMaxTrunks = 360;
inline constexpr int kMaxExtensions = 64;

struct ExtensionAccount {
  std::string user;      // the SIP user name the phone registers as, e.g. 8001
  std::string password;  // digest password; never logged
};

// Where outside calls may come from: IPv4 addresses and CIDR ranges. An empty text allows any
// source; a text whose every entry is wrong allows none (a typing error must not open the host).
struct SourceList {
  struct Range {
    uint32_t network;  // host byte order
    uint32_t mask;
  };
  bool any = true;
  std::vector<Range> ranges;
  bool Allows(const std::string& address) const;
};

struct SipConfig {
  std::string localAddress = "127.0.0.1";  // 本机地址: SIP and RTP are bound here
  uint16_t sipPort = 5060;                 // SIP端口 (UDP, and TCP with TCP=1)
  bool tcp = false;                        // TCP: also listen on TCP at SIP端口
  uint16_t tlsPort = 0;                    // TLS端口: 0, no TLS
  std::string tlsCertificate;              // TLS证书: PEM file of the certificate (chain)
  std::string tlsPrivateKey;               // TLS私钥: PEM file of its private key
  std::string tlsTrusted;                  // TLS信任证书: PEM file of the authorities trusted for
                                           // the TLS peers we call; empty: the system's
  uint16_t rtpFirstPort = 20000;           // RTP起始端口
  uint16_t rtpLastPort = 21999;            // RTP结束端口
  int trunks = 30;                         // 通道数, 1..360
  int answerDelayMs = 0;                   // 应答延时毫秒: ringing time before 200
  std::string dialTemplate = "sip:{号码}@127.0.0.1:5090";  // 外呼地址模板
  std::string registrar;                   // 注册服务器: empty, no registration
  std::string user;                        // 用户名: for the registrar and for digest
  std::string password;                    // 密码: challenges of the far end
  bool keysRfc4733 = true;                 // 按键方式 lists rfc4733, info, inband
  bool keysInfo = true;
  bool keysInband = false;
  int dialTimeoutMs = 60000;               // 外呼超时毫秒: no answer within it fails
  bool symmetricRtp = true;                // 对称RTP: media goes where the caller sends from
  // 媒体加密 关闭 / 可选 / 必须: SDES-SRTP on calls whose signalling is TLS.
  MediaEncryption mediaEncryption = MediaEncryption::kOff;
  std::vector<ExtensionAccount> extensions;  // 内线数, 内线N用户名, 内线N密码
  int authFailureLimit = 5;                // 认证失败上限: failed answers of one address in 10 minutes
  int lockMinutes = 15;                    // 封锁分钟: how long such an address gets 403
  int nonceSeconds = 300;                  // 认证随机数有效秒: how long a challenge may be answered
  // 内线可拨号码: what an extension may dial, matched against the whole number; empty, anything.
  // A pattern that does not compile lets nothing through.
  std::string dialRule;
  std::shared_ptr<const std::regex> dialPattern;
  bool dialRuleBroken = false;
  SourceList sources;                      // 允许来源
};

// Whether an extension may dial `number` under the configured rule.
bool DialAllowed(const SipConfig& config, const std::string& number);

// Reads 允许来源's text; entries that are not an address or range are named in `problems`.
SourceList ParseSources(const std::string& text, std::vector<std::string>* problems);

// Reads the section from `iniPath`; out-of-range values fall back to their defaults, with a
// reason appended to `problems` (one line each) so the driver can say what it ignored.
SipConfig ReadSipConfig(const std::string& iniPath, std::vector<std::string>* problems);

// The called URI of an outgoing call: every "{号码}" of the template replaced by the number,
// which may hold only digits, '*', '#' and '+' (anything else would change the URI).
// Empty when the number is not of that form.
std::string DialUri(const std::string& templ, const std::string& number);

}  // namespace trellis
