#include "agentserver/agent_config.h"

#include <arpa/inet.h>

#include "platform/profile.h"

namespace xvc::agentserver {
namespace {

constexpr const char* kSection = "CTI网络配置";
constexpr const char* kPortKey = "服务器端口";
constexpr const char* kQueueAddressKey = "排队服务器IP";
constexpr const char* kListenAddressKey = "服务器地址";
constexpr const char* kSendLimitKey = "发送队列上限KB";

}  // namespace

AgentNetConfig ReadAgentNetConfig(const std::string& iniPath) {
  AgentNetConfig config;
  config.port = ReadProfileInt(iniPath, kSection, kPortKey, 0);
  config.queueAddress = ReadProfileString(iniPath, kSection, kQueueAddressKey, "");
  config.listenAddress = ReadProfileString(iniPath, kSection, kListenAddressKey, "");
  // Zero or less keeps the default: an unbounded queue is what the setting exists to prevent.
  const int limitKb = ReadProfileInt(iniPath, kSection, kSendLimitKey,
                                     int(AgentNetConfig::kDefaultSendLimitKb));
  if (limitKb > 0) config.sendLimitBytes = size_t(limitKb) * 1024;
  return config;
}

bool AdmitsPeer(const AgentNetConfig& config, std::optional<uint32_t> peer) {
  if (config.queueAddress.empty()) return true;
  in_addr wanted{};
  if (inet_pton(AF_INET, config.queueAddress.c_str(), &wanted) != 1) return false;
  return peer && *peer == ntohl(wanted.s_addr);
}

std::optional<uint32_t> ListenAddress(const AgentNetConfig& config) {
  if (config.queueAddress.empty()) return INADDR_LOOPBACK;
  if (config.listenAddress.empty()) return INADDR_ANY;
  in_addr parsed{};
  if (inet_pton(AF_INET, config.listenAddress.c_str(), &parsed) != 1) return std::nullopt;
  return ntohl(parsed.s_addr);
}

std::string DottedAddress(std::optional<uint32_t> address) {
  in_addr raw{};
  raw.s_addr = htonl(address.value_or(0));
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &raw, text, sizeof text);
  return text;
}

}  // namespace xvc::agentserver
