// Agent-server throughput, without any sleeping.
// (a) frames_per_s: frames per second from a loopback TCP client through the server's
//     receive, reassembly and dispatch to a handler that counts them, as the agent queue
//     would send them (type-5 frames, written in batches of 100). Timed from the first
//     byte sent to the last handler call.
// (b) reassembly_frames_per_s: the same stream fed to the reassembly alone in receives of
//     4096 bytes, without sockets or threads.
// There is no outside anchor for this protocol.
//
// XVC_BENCH_SHORT=1: 400 000 frames instead of 2 000 000. A run in which frames went missing
// prints no figure and exits non-zero.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agentserver/agent_frame.h"
#include "agentserver/frame_reassembler.h"
#include "agentserver/rookery.h"
#include "bench_short.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace xvc::agentserver;

// Must stay a multiple of 10 000, the frames in one reassembly round (100 batches of 100): 400 000
// makes 40 rounds and 2 000 000 makes 200. With a remainder, the division there would drop frames
// and the final equality test would fail.
const long kFrames = BenchShort() ? 400'000 : 2'000'000;
constexpr long kBatch = 100;
constexpr auto kArrivalLimit = std::chrono::seconds(120);

// Atomic because the handler raises the counters while the main thread is still sending or polling
// them.
std::atomic<long> g_frames{0};
std::atomic<int> g_accepted{0};

void CountEvents(int32_t, int32_t code, const void*, int32_t) {
  if (code == kEventClientAccepted) {
    g_accepted.fetch_add(1);
  } else if (code == kUserAssigned) {
    // Relaxed is enough: the count is the only thing read, and no other data is published through
    // it.
    g_frames.fetch_add(1, std::memory_order_relaxed);
  }
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Polls by yielding instead of sleeping, so that the end of a timed run is not rounded up to a
// sleep interval. Gives false once kArrivalLimit passes, which keeps a lost frame from hanging the
// run.
template <typename Done>
bool WaitUntil(Done done) {
  const auto deadline = Clock::now() + kArrivalLimit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Each payload is two 32-bit integers and a 20-byte zero-padded text field: frame 37 carries 37, 5
// (37 % 16) and "agent-37".
std::vector<uint8_t> Batch() {
  std::vector<uint8_t> batch;
  for (long i = 0; i < kBatch; ++i) {
    std::array<uint8_t, 28> payload{};
    WriteInt32(payload.data(), int32_t(i));
    WriteInt32(payload.data() + 4, int32_t(i % 16));
    std::snprintf(reinterpret_cast<char*>(payload.data() + 8), 20, "agent-%ld", i);
    const auto frame = BuildFrame(kUserAssigned, payload);
    batch.insert(batch.end(), frame.begin(), frame.end());
  }
  return batch;
}

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
// socket is closed again so that the server can bind that port itself.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the process.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

double LoopbackFramesPerSecond() {
  char home[] = "/tmp/xvc-bench-agent-XXXXXX";
  if (mkdtemp(home) == nullptr) return 0;
  const uint16_t port = FreePort();
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before the server starts.
  std::ofstream(std::string(home) + "/CTI.ini") << "[CTI网络配置]\n服务器端口=" << port << "\n";
  setenv("XVC_HOME", home, 1);

  // Stays 0 when any step below fails, which main takes as an incomplete run; the clean-up is
  // reached either way.
  double rate = 0;
  if (StartCTINet(0, &CountEvents)) {
    const int fd = Connect(port);
    // Waiting for the accept event keeps connection set-up out of the timed part.
    if (fd >= 0 && WaitUntil([] { return g_accepted.load() == 1; })) {
      const std::vector<uint8_t> batch = Batch();
      const auto start = Clock::now();
      bool sent = true;
      for (long n = 0; sent && n < kFrames; n += kBatch) sent = SendAll(fd, batch);
      // A finished send only means the kernel has taken the bytes, so the clock runs until the
      // handler has counted them all.
      if (sent && WaitUntil([] { return g_frames.load() >= kFrames; })) rate = kFrames / Seconds(start);
    }
    if (fd >= 0) close(fd);
    CTIStopNet();
  }
  std::filesystem::remove_all(home);
  return rate;
}

// One reassembler serves all rounds, so a frame cut at a 4096-byte boundary has to be completed by
// the next piece. The last piece of a round is shorter than 4096 unless the stream divides evenly.
double ReassemblyFramesPerSecond() {
  const std::vector<uint8_t> batch = Batch();
  std::vector<uint8_t> stream;
  for (int i = 0; i < 100; ++i) stream.insert(stream.end(), batch.begin(), batch.end());
  FrameReassembler reassembler;
  std::vector<Frame> frames;
  long taken = 0;
  const auto start = Clock::now();
  for (long round = 0; round < kFrames / (100 * kBatch); ++round) {
    for (size_t at = 0; at < stream.size(); at += 4096) {
      const size_t piece = std::min<size_t>(4096, stream.size() - at);
      // Emptied before each feed, so the size added below covers this piece alone and the vector's
      // storage is reused.
      frames.clear();
      reassembler.Feed(std::span<const uint8_t>(stream.data() + at, piece), frames);
      taken += long(frames.size());
    }
  }
  const double seconds = Seconds(start);
  return taken == kFrames ? taken / seconds : 0;
}

}  // namespace

int main() {
  const double loopback = LoopbackFramesPerSecond();
  if (loopback <= 0) {
    std::fprintf(stderr, "the loopback run did not complete\n");
    return 1;
  }
  const double reassembly = ReassemblyFramesPerSecond();
  if (reassembly <= 0) {
    std::fprintf(stderr, "the reassembly did not give back every frame\n");
    return 1;
  }
  // Printed only after both runs succeed, so a failed reassembly also withholds the loopback
  // figure.
  std::printf("frames_per_s: %.0f\n", loopback);
  std::printf("reassembly_frames_per_s: %.0f\n", reassembly);
  return 0;
}
