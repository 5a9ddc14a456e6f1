#pragma once
// The sound-card driver's keys in CTI.ini, shared with the virtual telephone so that both meet
// on the same port without a command-line argument.
namespace gavotte {

inline constexpr const char* kProfileName = "CTI.ini";
inline constexpr const char* kProfileSection = "声卡驱动";
// The UDP port the driver listens on for virtual phones.
inline constexpr const char* kPortKey = "虚拟电话UDP端口";
inline constexpr int kDefaultPort = 5800;
// The address that port is bound on. A virtual phone can start and end calls and press keys,
// so by default only this machine reaches it.
inline constexpr const char* kAddressKey = "虚拟电话地址";
inline constexpr const char* kDefaultAddress = "127.0.0.1";
// 1: play and record on the timed null device even when a sound card is present.
inline constexpr const char* kNullDeviceKey = "使用空设备";
// 1: one line on standard output for each thing the channel does (a call, a prompt started or
// ended, a key, a recording, a hang-up), so that a headless demonstration shows the call.
inline constexpr const char* kShowActionsKey = "显示动作";

}  // namespace gavotte
