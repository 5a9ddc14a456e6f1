#pragma once
// The agent server's settings in CTI.ini and the rule they give for who may be the client.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace xvc::agentserver {

struct AgentNetConfig {
  int port = 0;               // "服务器端口"; a missing or empty key gives 0
  std::string queueAddress;   // "排队服务器IP"; empty admits any peer
  std::string listenAddress;  // "服务器地址"; empty: every address (used only with a queue address)
  // "发送队列上限KB": how much may wait unsent for the client before it is dropped. A client
  // that stops reading must not grow the host without limit; a few MB hold minutes of the
  // frames a busy site sends, so only a client that has stopped reading reaches it.
  size_t sendLimitBytes = kDefaultSendLimitKb * 1024;

  static constexpr size_t kDefaultSendLimitKb = 4096;
};

// Reads section "CTI网络配置" of the profile file at `iniPath`.
AgentNetConfig ReadAgentNetConfig(const std::string& iniPath);

// Whether a peer may become the client. `peer` is the IPv4 address in host byte order, or
// nothing when it could not be read. With a queue address set, only a peer with that address
// is admitted, and an unknown peer is not; a set value that is not a dotted IPv4 address
// admits nobody rather than everybody, since the key exists to keep strangers out.
bool AdmitsPeer(const AgentNetConfig& config, std::optional<uint32_t> peer);

// Where the server listens (IPv4, host byte order). Without a queue address anyone who
// reaches the port may become the client, so the port is reached from this machine only
// (127.0.0.1) and the listen address is not used. With one, the listen address (every
// address when empty), since the queue is usually another machine and only it is admitted.
// Nothing when the listen address is needed and is not a dotted IPv4 address: the server then
// does not start, rather than listen somewhere it was not told to.
std::optional<uint32_t> ListenAddress(const AgentNetConfig& config);

// The dotted form for the log; "0.0.0.0" when the address is unknown.
std::string DottedAddress(std::optional<uint32_t> address);

}  // namespace xvc::agentserver
