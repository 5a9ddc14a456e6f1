#pragma once
// The agent queue's side of the agent protocol, as a plain state machine: it is fed the frames
// the agent server sends (need an agent, will transfer, connected, caller gone) and answers
// with the frames a queue sends, by a simple policy; cues from an operator or a test make it
// send the other answers (end, abandon, lost, move to another agent, an agent's command). It
// never touches a socket (see queue_client.h for the connection).
//
// Policy. A request for an agent (type 4) is given an extension at once when one is free:
// either the next entry of a scripted sequence, or, without one, the next free extension in
// round-robin order after the last one given. An extension is busy from its assignment until
// the caller of its trunk is gone (type 8) or a move gives the trunk another one. A request
// that finds no free extension waits, first come first served, until one is freed; a scripted
// sequence that has run out answers nothing more. The go-ahead (type 7) follows the server's
// will-transfer (type 6) at once unless it is switched off.
//
// Texts travel as GBK; report lines and cues are UTF-8 and converted at this boundary.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agentserver/agent_frame.h"

namespace agentq {

using Bytes = std::vector<uint8_t>;

struct Extension {
  int32_t index = 0;       // the user-channel index the core knows the extension by
  std::string agentText;   // sent with its assignment, UTF-8
};

struct QueueConfig {
  std::vector<Extension> extensions;
  std::vector<int32_t> sequence;  // when not empty: the extensions to give, in this order
  bool autoAssign = true;
  bool autoGoAhead = true;
};

// What the queue says back: frames for the server and lines for the person or test watching.
struct Reply {
  std::vector<Bytes> frames;
  std::vector<std::string> report;
};

class AgentQueue {
public:
  explicit AgentQueue(QueueConfig config);

  // A frame from the agent server.
  Reply OnFrame(const xvc::agentserver::Frame& frame);

  // One cue line (UTF-8), as typed or scripted:
  //   assign T U [TEXT]       5   give trunk T extension U (with TEXT, or its configured text)
  //   goahead T               7   ring the assigned extension and wait for the pick-up
  //   abandon T               9   the transfer is abandoned
  //   end T                   12  end the call
  //   lost T                  13  the agent side of trunk T is lost
  //   move T U                20  extension U takes the call
  //   move-afresh T U         21  extension U takes the call, and the caller's wait starts again
  //   command T CMD [DATA]    22  the agent returns command CMD with DATA
  // Nothing with `error` set for a line that is not one of these.
  std::optional<Reply> Cue(const std::string& line, std::string* error);

  // Frames of the queue's messages, for cues and tests.
  static Bytes AssignFrame(int32_t trunk, int32_t user, const std::string& gbkText);
  static Bytes GoAheadFrame(int32_t trunk);
  static Bytes TrunkFrame(uint8_t type, int32_t trunk);  // 9, 12, 13
  static Bytes MoveFrame(uint8_t type, int32_t trunk, int32_t user);  // 20, 21
  static Bytes CommandFrame(int32_t trunk, int32_t command, const std::string& gbkData);

  // The extension serving a trunk, -1 none.
  int32_t ExtensionOf(int32_t trunk) const;
  size_t Waiting() const { return m_waiting.size(); }

private:
  struct Request {
    int32_t user = -1;
    bool connected = false;
  };

  void NeedUser(const xvc::agentserver::Frame& frame, Reply& reply);
  void CallerGone(int32_t trunk, Reply& reply);
  void ServeWaiting(Reply& reply);
  std::optional<int32_t> NextExtension();
  bool Busy(int32_t user) const;
  void Give(int32_t trunk, int32_t user, Reply& reply);
  std::string TextOf(int32_t user) const;

  QueueConfig m_config;
  std::map<int32_t, Request> m_requests;  // by trunk
  std::deque<int32_t> m_waiting;          // trunks waiting for a free extension
  size_t m_nextInSequence = 0;
  size_t m_lastGiven = SIZE_MAX;          // index into m_config.extensions
};

// Parses "0,1,2" into indexes; nothing for an empty or malformed list.
std::optional<std::vector<int32_t>> ParseIndexList(const std::string& text);

}  // namespace agentq
