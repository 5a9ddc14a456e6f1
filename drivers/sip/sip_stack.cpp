// The adapter between the driver and the SIP library (libre). Every call into the library is
// in this file and runs on the SIP thread, inside re_main's loop: timers, sockets, sessions
// and registrations belong to that loop. Requests from the host's scheduling thread arrive
// through an mqueue, whose push only writes a pointer into a pipe.
//
// A call is a Call record keyed by its generation (the line table's number for that call), so
// a request about an old call (a hang-up queued just before the caller's BYE arrived) finds
// nothing and does nothing. A line stays out of the idle pool while a session of its own
// exists, even after the host has seen its end.
#include "drivers/sip/sip_stack.h"

#include <sys/random.h>
#include <sys/resource.h>

#include <cstdarg>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <thread>
#include <vector>

extern "C" {
#include <re.h>
}
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "drivers/sip/digest_guard.h"
#include "drivers/sip/rtp_packet.h"
#include "drivers/sip/sdp_answer.h"
#include "drivers/sip/sip_request_fields.h"
#include "drivers/sip/sip_text.h"
#include "drivers/sip/srtp_stream.h"

namespace trellis {
namespace {

constexpr const char* kAllow = "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, INFO\r\n";
constexpr const char* kRealm = "xvc";
constexpr uint32_t kRegisterExpiresMax = 3600;
constexpr int64_t kFailureWindowMs = 10 * 60 * 1000;
// A phone that does not even say it is ringing within this time is not there: its extension is
// reported on hook, so a transfer moves on instead of waiting its whole limit.
constexpr uint64_t kRingUnheardMs = 4000;
// What a host that takes no calls tells a caller and a prober: try again later. A drained
// host is usually back (restarted, or given a flow) within this; a balancer probes on its own
// schedule anyway.
constexpr unsigned kRetryAfterSeconds = 30;
// How long SetServing waits for the SIP thread to turn away the callers still ringing; the
// thread answers within a turn of its loop unless the machine is stalled.
constexpr auto kServingChangeWait = std::chrono::seconds(5);

enum class Request { kHangUp, kDial, kRing, kStopRinging, kDropExtension, kTurnAwayRinging, kStop };

struct Queued {
  explicit Queued(Request w, int c = -1, uint32_t g = 0, std::string from = {}, std::string to = {})
      : what(w), channel(c), generation(g), caller(std::move(from)), number(std::move(to)) {}
  Request what;
  int channel;
  uint32_t generation;
  std::string caller;
  std::string number;
  std::shared_ptr<std::promise<void>> done;  // kept when it is handled, for one who waits
};

// A pl is a pointer and a length into the message buffer without a terminating zero, so the text
// is copied by length. A null pointer gives an empty string.
std::string Text(const pl& p) { return std::string(p.p ? p.p : "", p.p ? p.l : 0); }


// The address a message came from, without its port ("127.0.0.1").
std::string SourceAddress(const sip_msg* msg) {
  char text[64] = {};
  if (sa_ntop(&msg->src, text, sizeof text) != 0) return "";
  return text;
}

// Where a phone that sent `msg` is reached: the address and port it sent from, in URI form.
std::string SourceHostPort(const sip_msg* msg) {
  const std::string address = SourceAddress(msg);
  const std::string host = sa_af(&msg->src) == AF_INET6 ? "[" + address + "]" : address;
  return host + ":" + std::to_string(sa_port(&msg->src));
}

// The URI parameter that sends a request back over the transport `msg` came by (its TCP or
// TLS connection, which the stack reuses for the same address): empty for UDP.
std::string TransportParam(const sip_msg* msg) {
  switch (msg->tp) {
    case SIP_TRANSP_TCP: return ";transport=tcp";
    case SIP_TRANSP_TLS: return ";transport=tls";
    default: return "";
  }
}

// A fresh SRTP master key and salt for one call.
std::string NewSrtpKey() {
  std::string key(kSrtpKeyBytes, '\0');
  size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = getrandom(key.data() + got, key.size() - got, 0);
    if (n <= 0) return "";  // no key: the call is not offered SRTP (and refused under 必须)
    got += size_t(n);
  }
  return key;
}

// Whether requests to `uri` go over TLS: a sips: URI or one with ;transport=tls.
bool SecureUri(const std::string& uri) {
  std::string lower;
  for (char c : uri) lower += AsciiLowerChar(c);
  return lower.rfind("sips:", 0) == 0 || lower.find(";transport=tls") != std::string::npos;
}

// A peer that talks to us over TCP or TLS gets the requests of its call (BYE, re-INVITE) over
// the same connection, not over a new one to its Contact: a softphone behind NAT, or one that
// takes no connections (over TLS most do not, having no certificate), is reached only that way.
// The library takes a dialog's target from a message's Contact, so while it reads `msg` the
// header names the source instead. A call through a proxy (Record-Route) keeps its Contact:
// the proxy routes it.
void TargetTheConnection(sipsess* session, const sip_msg* msg) {
  if (!session || !msg || (msg->tp != SIP_TRANSP_TCP && msg->tp != SIP_TRANSP_TLS)) return;
  if (sip_msg_hdr(msg, SIP_HDR_RECORD_ROUTE)) return;
  auto* header = const_cast<sip_hdr*>(sip_msg_hdr(msg, SIP_HDR_CONTACT));
  sip_addr contact{};
  if (!header || sip_addr_decode(&contact, &header->val) != 0) return;
  const std::string user = Text(contact.uri.user);
  const std::string target = "<sip:" + (user.empty() ? "" : user + "@") + SourceHostPort(msg) + TransportParam(msg) + ">";
  const pl saved = header->val;
  pl_set_str(&header->val, target.c_str());
  sip_dialog_update(sipsess_dialog(session), msg);
  header->val = saved;
}

DigestAnswer Decoded(const httpauth_digest_resp& r) {
  DigestAnswer a;
  a.username = Text(r.username);
  a.realm = Text(r.realm);
  a.nonce = Text(r.nonce);
  a.uri = Text(r.uri);
  a.response = Text(r.response);
  a.qop = Text(r.qop);
  a.nc = Text(r.nc);
  a.cnonce = Text(r.cnonce);
  return a;
}

// The body of a message as bytes.
std::string Body(const sip_msg* msg) {
  if (!msg || !msg->mb) return "";
  // The bytes run from the buffer's current position to its end, so this reads the body without
  // moving the position.
  return std::string(reinterpret_cast<const char*>(mbuf_buf(msg->mb)), mbuf_get_left(msg->mb));
}

// A body for the library; null when there is none (an SDP text that could not be built).
mbuf* ToMbuf(const std::string& text) {
  if (text.empty()) return nullptr;
  mbuf* mb = mbuf_alloc(text.size() + 1);
  if (!mb) return nullptr;
  mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // Writing leaves the position at the end of the text; without the rewind the library would find
  // nothing left to send. The caller owns the returned reference and must release it with
  // mem_deref.
  mbuf_set_pos(mb, 0);
  return mb;
}

bool CollectValue(const sip_hdr* hdr, const sip_msg*, void* arg) {
  static_cast<std::vector<std::string>*>(arg)->push_back(Text(hdr->val));
  return false;  // every one of them
}

std::vector<std::string> Values(const sip_msg* msg, sip_hdrid id) {
  std::vector<std::string> values;
  sip_msg_hdr_apply(msg, true, id, CollectValue, &values);
  return values;
}

// A request the library took but whose framing or fields we cannot trust is answered here,
// before anything of ours reads it (see sip_request_fields.h). True when it was.
bool RefuseMalformed(sip* stack, const sip_msg* msg) {
  if (pl_strcmp(&msg->met, "ACK") == 0) return false;  // never answered; a bad one matches nothing
  RequestFields r;
  r.method = Text(msg->met);
  r.uri = Text(msg->ruri);
  r.to = Values(msg, SIP_HDR_TO);
  r.from = Values(msg, SIP_HDR_FROM);
  r.callId = Values(msg, SIP_HDR_CALL_ID);
  r.cseq = Values(msg, SIP_HDR_CSEQ);
  r.maxForwards = Values(msg, SIP_HDR_MAX_FORWARDS);
  r.contentLength = Values(msg, SIP_HDR_CONTENT_LENGTH);
  r.require = Values(msg, SIP_HDR_REQUIRE);
  r.date = Values(msg, SIP_HDR_DATE);
  r.accept = Values(msg, SIP_HDR_ACCEPT);
  if (pl_isset(&msg->ctyp.type)) {
    r.contentType = Text(msg->ctyp.type) + "/" + Text(msg->ctyp.subtype);
    for (char& ch : r.contentType) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  }
  r.bodySize = msg->mb ? mbuf_get_left(msg->mb) : 0;
  const std::optional<Refusal> refusal = RefusalOf(r);
  if (!refusal) return false;
  sip_replyf(stack, msg, uint16_t(refusal->code), refusal->reason.c_str(), "%sContent-Length: 0\r\n\r\n",
             refusal->headers.c_str());
  return true;
}

}  // namespace

struct Call;

struct SipStack::Impl {
  SipConfig config;
  LineTable* lines = nullptr;
  MediaEngine* media = nullptr;
  LogSink log;
  LogSink show;
  SipCounters counters;
  std::thread thread;
  // Owned by the SIP thread from here on.
  sip* stack = nullptr;
  sipsess_sock* sessions = nullptr;
  sip_lsnr* listener = nullptr;
  mqueue* queue = nullptr;
  sipreg* registration = nullptr;
  struct tls* tls = nullptr;
  std::map<uint32_t, std::unique_ptr<Call>> calls;
  std::unique_ptr<DigestGuard> guard;
  std::unique_ptr<LoginLimiter> limiter;
  uint64_t sdpVersion = 1;
  std::atomic<bool> running{false};
  std::atomic<bool> serving{true};  // the host takes new calls (written by SetServing)

  void Log(const std::string& line) {
    if (log) log(line);
  }
  void Show(const std::string& line) {
    if (show) show(line);
    else Log(line);
  }
  bool Post(Queued* q) {
    if (running && queue && mqueue_push(queue, int(q->what), q) == 0) return true;
    delete q;
    return false;
  }
  // What a call may do about SRTP: one that came in by `msg`, one we place to `uri`.
  MediaSecurity SecurityOf(const sip_msg* msg) const {
    return Security(msg->tp == SIP_TRANSP_TLS);
  }
  MediaSecurity SecurityFor(const std::string& uri) const { return Security(SecureUri(uri)); }
  MediaSecurity Security(bool tls) const {
    MediaSecurity s;
    s.mode = config.mediaEncryption;
    s.secureSignalling = tls;
    if (s.mode != MediaEncryption::kOff && tls) s.localKey = NewSrtpKey();
    return s;
  }
  std::string LocalUri(const std::string& user) const {
    return "sip:" + user + "@" + config.localAddress + ":" + std::to_string(config.sipPort);
  }
  void Run(std::promise<std::string>* ready);
  bool Setup(std::string* error);
  bool AddTls(std::string* error);
  void Teardown();
  void Handle(Queued& q);

  // Calls.
  Call* Find(uint32_t generation);
  void Destroy(uint32_t generation);
  void OnInvite(const sip_msg* msg);
  void OnPhoneInvite(const sip_msg* msg, int extension);
  bool OnRequest(const sip_msg* msg);
  void OnRegister(const sip_msg* msg);
  void Answer(Call& call);
  void Ended(Call& call, int err, const sip_msg* msg);
  void StartDial(const Queued& q);
  void StartRing(const Queued& q);
  void HangUpCall(int channel, uint32_t generation);
  void RefuseNotServing(const sip_msg* msg);
  void TurnAwayRinging();

  // Digest authentication of the phones.
  int FindExtension(const std::string& user) const;
  bool FromRegisteredPhone(const sip_msg* msg, int extension);
  bool Authenticate(const sip_msg* msg, int extension);
  void Challenge(const sip_msg* msg, bool stale);
  void Failed(const sip_msg* msg);
};

struct Call {
  enum Kind { kInbound, kOutbound, kRingExtension, kPhoneCall };
  Call(SipStack::Impl* owner, int line, uint32_t number, Kind k)
      : stack(owner), channel(line), generation(number), kind(k) {
    tmr_init(&ringTimer);
    tmr_init(&dialTimer);
    tmr_init(&reaper);
  }
  SipStack::Impl* stack = nullptr;
  sipsess* session = nullptr;
  int channel = -1;
  uint32_t generation = 0;
  Kind kind = kInbound;
  bool answered = false;
  bool ended = false;
  bool heard = false;  // a provisional or final response came
  std::string signalling;  // the address the caller's INVITE came from, for symmetric RTP
  std::optional<Negotiated> stream;
  MediaSecurity security;  // fixed when the call starts: its transport and our key
  std::string answerSdp;
  uint32_t lastInfoCseq = 0;
  tmr ringTimer{};
  tmr dialTimer{};
  tmr reaper{};
};

namespace {

// ---- library callbacks: each finds its Call and hands over to the Impl ----

int OnOffer(mbuf** descp, const sip_msg* msg, void* arg) {
  auto* call = static_cast<Call*>(arg);
  const std::string body = Body(msg);
  const std::optional<SessionDescription> sdp = ParseSdp(body.data(), body.size());
  const std::optional<Negotiated> chosen = sdp ? Negotiate(*sdp, call->security) : std::nullopt;
  if (!chosen) return EPROTO;
  call->stream = chosen;
  call->stack->media->Connect(call->channel, *chosen, SourceAddress(msg));
  const SipConfig& c = call->stack->config;
  *descp = ToMbuf(BuildAnswer(*sdp, *chosen, c.localAddress, call->stack->media->LocalPort(call->channel),
                              call->generation, ++call->stack->sdpVersion));
  return *descp ? 0 : ENOMEM;
}

int OnAnswer(const sip_msg* msg, void* arg) {
  auto* call = static_cast<Call*>(arg);
  const std::string body = Body(msg);
  const std::optional<SessionDescription> sdp = ParseSdp(body.data(), body.size());
  const std::optional<Negotiated> chosen = sdp ? AcceptAnswer(*sdp, call->security) : std::nullopt;
  if (!chosen) return EPROTO;
  call->stream = chosen;
  call->stack->media->Connect(call->channel, *chosen, SourceAddress(msg));
  return 0;
}

// 18x of an outgoing call: with SDP the far end plays its own ring-back or announcement (early
// media), which then replaces ours.
void OnProgress(const sip_msg* msg, void* arg) {
  auto* call = static_cast<Call*>(arg);
  call->heard = true;
  if (call->kind != Call::kOutbound || !msg || msg->scode < 180) return;
  const std::string body = Body(msg);
  if (body.empty()) return;
  const std::optional<SessionDescription> sdp = ParseSdp(body.data(), body.size());
  const std::optional<Negotiated> chosen = sdp ? AcceptAnswer(*sdp, call->security) : std::nullopt;
  if (!chosen) return;
  call->stream = chosen;
  call->stack->media->Connect(call->channel, *chosen, SourceAddress(msg));
  call->stack->media->SetRingBack(call->channel, false);
}

void OnEstablished(const sip_msg* msg, void* arg) {
  auto* call = static_cast<Call*>(arg);
  if (call->kind == Call::kOutbound || call->kind == Call::kRingExtension) TargetTheConnection(call->session, msg);
  // A call we answered sends and takes media only once its ACK came: a forged INVITE, which
  // never acknowledges, cannot aim our RTP at a third party.
  const bool weAnswered = call->kind == Call::kInbound || call->kind == Call::kPhoneCall;
  if (weAnswered && call->stream && !call->ended)
    call->stack->media->Connect(call->channel, *call->stream, call->signalling);
  Line& line = call->stack->lines->at(call->channel);
  std::lock_guard lock(line.lock);
  if (line.generation != call->generation) return;
  call->answered = true;
  tmr_cancel(&call->dialTimer);
  call->stack->media->SetRingBack(call->channel, false);
  if (call->kind == Call::kOutbound) {
    line.stage = Stage::kOutUp;
    line.outcome = kOutcomeAnswered;
  } else if (call->kind == Call::kRingExtension) {
    line.ringing = false;
    line.offHook = true;
  }
}

void OnInfo(struct sip* sip, const sip_msg* msg, void* arg) {
  auto* call = static_cast<Call*>(arg);
  const bool relay = msg_ctype_cmp(&msg->ctyp, "application", "dtmf-relay");
  const bool plain = msg_ctype_cmp(&msg->ctyp, "application", "dtmf");
  if (!relay && !plain) {
    sip_reply(sip, msg, 415, "Unsupported Media Type");
    return;
  }
  // The request is acknowledged before the key is decoded, so the sender gets its 200 even for a
  // repeat, for an unreadable key or when INFO keys are switched off.
  sip_reply(sip, msg, 200, "OK");
  // A retransmitted INFO (our 200 was lost or late) carries the same CSeq: one key per press.
  if (call->lastInfoCseq != 0 && msg->cseq.num == call->lastInfoCseq) return;
  call->lastInfoCseq = msg->cseq.num;
  if (!call->stack->config.keysInfo) return;
  const std::string body = Body(msg);
  const char key = ParseDtmfRelay(body.data(), body.size(), relay);
  if (key != 0) call->stack->lines->PushKey(call->channel, key);
}

void OnClose(int err, const sip_msg* msg, void* arg) {
  auto* call = static_cast<Call*>(arg);
  call->stack->Ended(*call, err, msg);
}

int OnAuth(char** user, char** password, const char*, void* arg) {
  auto* impl = static_cast<SipStack::Impl*>(arg);
  // Without a user name there is nothing to answer a challenge with. The argument is the Impl
  // rather than a Call, because registration and outgoing calls share these credentials.
  if (impl->config.user.empty()) return EAUTH;
  int err = str_dup(user, impl->config.user.c_str());
  err |= str_dup(password, impl->config.password.c_str());
  return err;
}

void OnConnect(const sip_msg* msg, void* arg) { static_cast<SipStack::Impl*>(arg)->OnInvite(msg); }

bool OnAnyRequest(const sip_msg* msg, void* arg) { return static_cast<SipStack::Impl*>(arg)->OnRequest(msg); }

void OnQueued(int, void* data, void* arg) {
  // The unique_ptr takes over the object that Post released into the queue, so it is freed on
  // every path through Handle.
  std::unique_ptr<Queued> q(static_cast<Queued*>(data));
  static_cast<SipStack::Impl*>(arg)->Handle(*q);
}

void OnRingTimer(void* arg) {
  auto* call = static_cast<Call*>(arg);
  call->stack->Answer(*call);
}

void OnDialTimeout(void* arg) {
  auto* call = static_cast<Call*>(arg);
  call->stack->Log("外呼超时: 通道 " + std::to_string(call->channel));
  call->stack->Ended(*call, ETIMEDOUT, nullptr);
}

void OnRingUnheard(void* arg) {
  auto* call = static_cast<Call*>(arg);
  if (call->heard || call->answered) return;
  call->stack->Log("内线无响应: 通道 " + std::to_string(call->channel));
  call->stack->Ended(*call, ETIMEDOUT, nullptr);
}

void OnReap(void* arg) {
  auto* call = static_cast<Call*>(arg);
  // Only the generation is handed over: Destroy looks the record up again and frees it, so the
  // call pointer must not be used afterwards.
  call->stack->Destroy(call->generation);
}

void OnRegistered(int err, const sip_msg* msg, void* arg) {
  auto* impl = static_cast<SipStack::Impl*>(arg);
  if (err) impl->Log("注册失败: " + std::string(strerror(err)));
  else if (msg && msg->scode >= 300) impl->Log("注册被拒绝: " + std::to_string(msg->scode));
}

}  // namespace

// ---- the certificates of the TLS peers we call ----

// The host of a SIP URI or of "host:port" text: "carrier.example" of
// "sip:{号码}@carrier.example:5061;transport=tls", "2001:db8::1" of "[2001:db8::1]:5061".
std::string HostOf(const std::string& text) {
  size_t start = text.find('@');
  start = start == std::string::npos ? (text.rfind("sip:", 0) == 0 ? 4 : text.rfind("sips:", 0) == 0 ? 5 : 0) : start + 1;
  if (start < text.size() && text[start] == '[') {
    const size_t close = text.find(']', start);
    return close == std::string::npos ? "" : text.substr(start + 1, close - start - 1);
  }
  const size_t end = text.find_first_of(":;>?", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// OpenSSL hands this every chain a TLS peer shows. A peer that connected to us (a phone)
// proves who it is by its digest login, so its chain, if any, is not judged. A peer we called
// (a carrier on ;transport=tls) must show a chain that a trusted authority signed (TLS信任证书,
// else the system's authorities), for the address we reached or for a host we are told to
// call (外呼地址模板, 注册服务器): otherwise anyone in the path could read the call, its SRTP
// keys and its digest answers. The check sits where the library's own per-connection hooks
// cannot replace it (and where the library's sockets are out of sight: the names come from
// the settings).
int VerifyCalledPeer(X509_STORE_CTX* store, void* arg) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl || SSL_is_server(ssl)) return 1;
  auto* impl = static_cast<SipStack::Impl*>(arg);
  std::string why;
  if (X509_verify_cert(store) != 1) {
    why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
  } else {
    X509* certificate = X509_STORE_CTX_get0_cert(store);
    bool named = false;
    for (const std::string& host : {HostOf(impl->config.dialTemplate), HostOf(impl->config.registrar)}) {
      if (named || host.empty() || !certificate) continue;
      named = X509_check_ip_asc(certificate, host.c_str(), 0) == 1 ||
              X509_check_host(certificate, host.c_str(), host.size(), 0, nullptr) == 1;
    }
    if (!named) {
      why = "证书不属于外呼地址模板或注册服务器的主机";
      X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    }
  }
  if (why.empty()) return 1;
  impl->Log("TLS: 不信任对端的证书: " + why);
  return 0;
}

// ---- the SIP thread ----

bool SipStack::Impl::Setup(std::string* error) {
  // Hundreds of RTP sockets come before the SIP socket: the loop's descriptor table must
  // reach past 1024 before the library opens anything.
  fd_setsize(4096);
  // A phone answering a nonce after its lifetime is told stale=true and answers a new one
  // without asking its user.
  guard = std::make_unique<DigestGuard>(kRealm, int64_t(config.nonceSeconds) * 1000);
  limiter = std::make_unique<LoginLimiter>(config.authFailureLimit, kFailureWindowMs,
                                           int64_t(config.lockMinutes) * 60 * 1000);
  int err = libre_init();
  if (err) {
    *error = "libre_init: " + std::string(strerror(err));
    return false;
  }
  sa laddr{};
  if (sa_set_str(&laddr, config.localAddress.c_str(), config.sipPort) != 0) {
    *error = "本机地址不是 IP 地址: " + config.localAddress;
    return false;
  }
  err = sip_alloc(&stack, nullptr, 32, 32, 32, "xvc-trellis", nullptr, nullptr);
  if (!err) err = sip_transp_add(stack, SIP_TRANSP_UDP, &laddr);
  if (!err && config.tcp) err = sip_transp_add(stack, SIP_TRANSP_TCP, &laddr);
  if (err) {
    *error = "SIP 端口 " + config.localAddress + ":" + std::to_string(config.sipPort) + " 无法使用: " + strerror(err);
    return false;
  }
  if (config.tlsPort != 0 && !AddTls(error)) return false;
  // Registered before the session socket, so OPTIONS and REGISTER are ours to answer.
  err = sip_listen(&listener, stack, true, OnAnyRequest, this);
  if (!err) err = sipsess_listen(&sessions, stack, 32, OnConnect, this);
  if (!err) err = mqueue_alloc(&queue, OnQueued, this);
  if (err) {
    *error = "SIP: " + std::string(strerror(err));
    return false;
  }
  if (!config.registrar.empty() && !config.user.empty()) {
    const std::string aor = "sip:" + config.user + "@" + config.registrar;
    const std::string registrarUri = "sip:" + config.registrar;
    err = sipreg_register(&registration, stack, registrarUri.c_str(), aor.c_str(), nullptr, aor.c_str(), 600,
                          config.user.c_str(), nullptr, 0, 0, OnAuth, this, false, OnRegistered, this, nullptr, nullptr);
    if (err) Log("注册无法开始: " + std::string(strerror(err)));
  }
  return true;
}

// TLS on its own port, with the certificate and key of CTI.ini (PEM files). A certificate
// that cannot be read stops the start: a host that was told to speak TLS must not quietly
// listen without it.
bool SipStack::Impl::AddTls(std::string* error) {
  auto read = [](const std::string& path, std::string* text) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text->append(buffer, n);
    std::fclose(f);
    return !text->empty();
  };
  std::string certificate, key;
  if (!read(config.tlsCertificate, &certificate) || !read(config.tlsPrivateKey, &key)) {
    *error = "TLS证书 或 TLS私钥 无法读取: " + config.tlsCertificate + ", " + config.tlsPrivateKey;
    return false;
  }
  int err = tls_alloc(&tls, TLS_METHOD_SSLV23, nullptr, nullptr);
  if (!err) err = tls_set_certificate_pem(tls, certificate.data(), certificate.size(), key.data(), key.size());
  if (err) {
    *error = "TLS证书 或 TLS私钥 不可用: " + std::string(strerror(err));
    return false;
  }
  SSL_CTX* context = tls_openssl_context(tls);
  const bool trusted = config.tlsTrusted.empty()
                           ? SSL_CTX_set_default_verify_paths(context) == 1
                           : SSL_CTX_load_verify_locations(context, config.tlsTrusted.c_str(), nullptr) == 1;
  if (!trusted) {
    *error = "TLS信任证书 无法读取: " + config.tlsTrusted;
    return false;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(context, VerifyCalledPeer, this);
  sa taddr{};
  sa_set_str(&taddr, config.localAddress.c_str(), config.tlsPort);
  err = sip_transp_add(stack, SIP_TRANSP_TLS, &taddr, tls);
  if (err) {
    *error = "TLS 端口 " + config.localAddress + ":" + std::to_string(config.tlsPort) + " 无法使用: " + strerror(err);
    return false;
  }
  return true;
}

void SipStack::Impl::Run(std::promise<std::string>* ready) {
  std::string error;
  if (!Setup(&error)) {
    Teardown();
    ready->set_value(error.empty() ? "SIP 无法启动" : error);
    return;
  }
  // Set before the promise is fulfilled, so a request posted as soon as Start returns is not
  // discarded by Post.
  running = true;
  ready->set_value("");
  // Blocks for the life of the stack, until the kStop request calls re_cancel. Every callback in
  // this file runs inside this call.
  re_main(nullptr);  // no signal handlers: the process is the host's
  running = false;
  Teardown();
}

void SipStack::Impl::Teardown() {
  for (auto& [generation, call] : calls) {
    tmr_cancel(&call->ringTimer);
    tmr_cancel(&call->dialTimer);
    tmr_cancel(&call->reaper);
    call->session = static_cast<sipsess*>(mem_deref(call->session));
  }
  calls.clear();
  registration = static_cast<sipreg*>(mem_deref(registration));
  sessions = static_cast<sipsess_sock*>(mem_deref(sessions));
  listener = static_cast<sip_lsnr*>(mem_deref(listener));
  if (stack) sip_close(stack, true);
  stack = static_cast<sip*>(mem_deref(stack));
  tls = static_cast<struct tls*>(mem_deref(tls));
  queue = static_cast<mqueue*>(mem_deref(queue));
  libre_close();
}

void SipStack::Impl::Handle(Queued& q) {
  switch (q.what) {
    case Request::kHangUp: HangUpCall(q.channel, q.generation); break;
    case Request::kDial: StartDial(q); break;
    case Request::kRing: StartRing(q); break;
    case Request::kStopRinging:
      for (auto& [g, call] : calls) {
        if (call->channel == q.channel && call->kind == Call::kRingExtension && !call->answered) {
          Ended(*call, ECANCELED, nullptr);
          break;
        }
      }
      break;
    case Request::kDropExtension:
      for (auto& [g, call] : calls) {
        if (call->channel == q.channel && !call->ended) {
          Ended(*call, ECANCELED, nullptr);
          break;
        }
      }
      break;
    case Request::kTurnAwayRinging:
      TurnAwayRinging();
      if (q.done) q.done->set_value();
      break;
    case Request::kStop:
      // Each session is released through its call, which holds the only reference: closing
      // them all through the session socket would free them under the calls' pointers.
      for (auto& [g, call] : calls) call->session = static_cast<sipsess*>(mem_deref(call->session));
      re_cancel();
      break;
  }
}

Call* SipStack::Impl::Find(uint32_t generation) {
  auto it = calls.find(generation);
  return it == calls.end() ? nullptr : it->second.get();
}

void SipStack::Impl::Destroy(uint32_t generation) {
  auto it = calls.find(generation);
  if (it == calls.end()) return;
  Call& call = *it->second;
  // The timers live inside the Call. One left pending would fire on freed memory.
  tmr_cancel(&call.ringTimer);
  tmr_cancel(&call.dialTimer);
  tmr_cancel(&call.reaper);
  call.session = static_cast<sipsess*>(mem_deref(call.session));  // BYE or CANCEL as the stage needs
  // Copied because the erase below destroys the Call that the reference points to.
  const int channel = call.channel;
  calls.erase(it);
  bool otherSession = false;
  // sessionOpen is per line, not per call: it is cleared only when no other record, ended or not,
  // still uses this line.
  for (auto& [g, other] : calls) otherSession |= other->channel == channel;
  if (!otherSession && lines->Valid(channel)) {
    Line& line = lines->at(channel);
    std::lock_guard lock(line.lock);
    line.sessionOpen = false;
  }
}

// Every way a call ends: the far end's BYE or CANCEL, a refusal, a timeout, or our own
// hang-up. The session is released on the next loop turn, outside the library's callback.
void SipStack::Impl::Ended(Call& call, int err, const sip_msg* msg) {
  if (call.ended) return;
  call.ended = true;
  tmr_cancel(&call.ringTimer);
  tmr_cancel(&call.dialTimer);
  media->SetRingBack(call.channel, false);
  media->Disconnect(call.channel);
  {
    Line& line = lines->at(call.channel);
    std::lock_guard lock(line.lock);
    // If the line has moved on to another call, only this call's own resources are released and
    // the line's state is left alone.
    if (line.generation == call.generation) {
      switch (call.kind) {
        case Call::kInbound:
          // A caller who gave up before the answer was never seen by the host.
          line.stage = call.answered ? Stage::kEnded : Stage::kIdle;
          break;
        case Call::kOutbound:
          line.dialled = true;
          // Keeps an answered outcome; only a call still waiting for its result becomes failed.
          if (line.outcome == kOutcomeWaiting) line.outcome = kOutcomeFailed;
          line.stage = call.answered ? Stage::kOutEnded : Stage::kOutFailed;
          break;
        case Call::kRingExtension:
        case Call::kPhoneCall:
          line.ringing = false;
          // A phone that was still ringing when we cancelled it (ECANCELED, not off hook) never
          // took part, so no hang-up is reported. A refusal or an error while ringing does set
          // hungUp, as does any end after it was picked up.
          if (line.offHook || err != ECANCELED) line.hungUp = true;
          line.offHook = false;
          // A phone that hangs up before its number was dialled out takes the number back.
          if (call.kind == Call::kPhoneCall) line.dialledDigits.clear();
          break;
      }
    }
  }
  (void)msg;
  // A zero delay means the next turn of the loop. Ended can run inside a callback of the very
  // session to be freed, or inside a loop over the calls map, so freeing it at once would pull it
  // away from its user.
  tmr_start(&call.reaper, 0, OnReap, &call);
}

void SipStack::Impl::HangUpCall(int channel, uint32_t generation) {
  Call* call = Find(generation);
  // The call may have ended and been removed while the request was waiting in the queue; then
  // there is nothing left to do.
  if (!call || call->channel != channel) return;
  // An unanswered incoming call gets an explicit 480. In the other cases releasing the session in
  // Destroy sends what its stage requires.
  if (call->kind == Call::kInbound && !call->answered && call->session) {
    sipsess_reject(call->session, 480, "Temporarily Unavailable", nullptr);
  }
  Ended(*call, ECANCELED, nullptr);
}

// A host that takes no new call says so, the same way to every caller and prober.
void SipStack::Impl::RefuseNotServing(const sip_msg* msg) {
  sip_treplyf(nullptr, nullptr, stack, msg, false, 503, "Service Unavailable",
              "Retry-After: %u\r\nContent-Length: 0\r\n\r\n", kRetryAfterSeconds);
}

// Callers that rang but were not answered yet never reached the host: they are turned away
// as a new caller is now, and the line is free again (Ended of an unanswered call).
void SipStack::Impl::TurnAwayRinging() {
  for (auto& [generation, call] : calls) {
    if (call->kind != Call::kInbound || call->answered || call->ended || !call->session) continue;
    ++counters.refusedNotServing;
    sipsess_reject(call->session, 503, "Service Unavailable", "Retry-After: %u\r\n", kRetryAfterSeconds);
    Ended(*call, ECANCELED, nullptr);
  }
}

void SipStack::Impl::OnInvite(const sip_msg* msg) {
  ++counters.invites;
  if (!serving) {
    ++counters.refusedNotServing;
    RefuseNotServing(msg);
    return;
  }
  const std::string caller = Text(msg->from.uri.user);
  const std::string called = Text(msg->uri.user);
  // A phone's own call comes from where it registered. Anything else naming an extension as
  // its caller is an outside call like any other, so that a scan calling with every From
  // cannot tell configured extensions (challenged) from the rest (taken into the flow).
  const int extension = FindExtension(caller);
  if (extension >= 0 && FromRegisteredPhone(msg, extension)) {
    OnPhoneInvite(msg, extension);
    return;
  }
  if (!config.sources.Allows(SourceAddress(msg))) {
    ++counters.refusedSource;
    sip_treply(nullptr, stack, msg, 403, "Forbidden");
    return;
  }
  const std::string body = Body(msg);
  const MediaSecurity security = SecurityOf(msg);
  std::optional<SessionDescription> sdp;
  std::optional<Negotiated> chosen;
  // Under 必须 a call whose keys could only travel in the clear is not taken, with or
  // without an offer.
  const bool cannotEncrypt = config.mediaEncryption == MediaEncryption::kRequired && !security.Usable();
  if (cannotEncrypt || !body.empty()) {
    sdp = ParseSdp(body.data(), body.size());
    if (sdp) chosen = Negotiate(*sdp, security);
    if (!chosen) {
      ++counters.refusedCodec;
      sip_treply(nullptr, stack, msg, 488, "Not Acceptable Here");
      return;
    }
  }
  uint32_t generation = 0;
  const int channel = lines->TakeIdleTrunk(called, caller, &generation);
  if (channel < 0) {
    ++counters.refusedBusy;
    sip_treply(nullptr, stack, msg, 486, "Busy Here");
    return;
  }
  auto owned = std::make_unique<Call>(this, channel, generation, Call::kInbound);
  Call& call = *owned;
  call.stream = chosen;
  call.security = security;
  call.signalling = SourceAddress(msg);
  const uint16_t port = media->LocalPort(channel);
  call.answerSdp = chosen ? BuildAnswer(*sdp, *chosen, config.localAddress, port, generation, ++sdpVersion)
                          : BuildOffer(config.localAddress, port, generation, ++sdpVersion, security);
  const char* user = called.empty() ? "ivr" : called.c_str();
  // 100 goes out without a transaction of its own: the session's transaction sends the rest.
  sip_reply(stack, msg, 100, "Trying");
  const int err = sipsess_accept(&call.session, sessions, msg, 180, "Ringing", user, "application/sdp", nullptr,
                                 nullptr, nullptr, false, OnOffer, OnAnswer, OnEstablished, OnInfo, nullptr, OnClose,
                                 &call, kAllow);
  if (err) {
    Log("来电无法接受: " + std::string(strerror(err)));
    Line& line = lines->at(channel);
    std::lock_guard lock(line.lock);
    line.stage = Stage::kIdle;
    return;
  }
  TargetTheConnection(call.session, msg);
  {
    Line& line = lines->at(channel);
    std::lock_guard lock(line.lock);
    line.sessionOpen = true;
  }
  calls.emplace(generation, std::move(owned));
  tmr_start(&call.ringTimer, uint64_t(config.answerDelayMs), OnRingTimer, &call);
}

void SipStack::Impl::Answer(Call& call) {
  if (call.ended || call.answered) return;
  mbuf* body = ToMbuf(call.answerSdp);
  const int err = body ? sipsess_answer(call.session, 200, "OK", body, kAllow) : ENOMEM;
  mem_deref(body);
  if (err) {
    Log("应答失败: " + std::string(strerror(err)));
    Ended(call, err, nullptr);
    return;
  }
  call.answered = true;
  ++counters.answered;
  if (call.kind == Call::kPhoneCall) return;
  Line& line = lines->at(call.channel);
  std::lock_guard lock(line.lock);
  if (line.generation == call.generation && line.stage == Stage::kOffered) line.stage = Stage::kAnswered;
}

// A registered phone calling out through the platform: it must prove who it is, then its call
// is taken at once and the number it dialled waits for the extension-dialling scan.
void SipStack::Impl::OnPhoneInvite(const sip_msg* msg, int extension) {
  const ExtensionAccount& account = config.extensions[size_t(extension)];
  if (!Authenticate(msg, extension)) return;
  // The rule covers the number as dialled, before anything is taken from it.
  if (!DialAllowed(config, Text(msg->uri.user))) {
    ++counters.refusedDialRule;
    Log("内线 " + account.user + " 拨打的号码不在允许范围内");
    sip_treply(nullptr, stack, msg, 403, "Forbidden");
    return;
  }
  const int channel = lines->trunks() + extension;
  const std::string body = Body(msg);
  const std::optional<SessionDescription> sdp = ParseSdp(body.data(), body.size());
  const MediaSecurity security = SecurityOf(msg);
  const std::optional<Negotiated> chosen = sdp ? Negotiate(*sdp, security) : std::nullopt;
  if (!chosen) {
    ++counters.refusedCodec;
    sip_treply(nullptr, stack, msg, 488, "Not Acceptable Here");
    return;
  }
  Line& line = lines->at(channel);
  {
    std::lock_guard lock(line.lock);
    if (line.sessionOpen || line.offHook) {
      sip_treply(nullptr, stack, msg, 486, "Busy Here");
      return;
    }
  }
  auto owned = std::make_unique<Call>(this, channel, lines->NextGeneration(), Call::kPhoneCall);
  Call& call = *owned;
  call.stream = chosen;
  call.security = security;
  call.signalling = SourceAddress(msg);
  call.answerSdp = BuildAnswer(*sdp, *chosen, config.localAddress, media->LocalPort(channel), call.generation, ++sdpVersion);
  const std::string user = account.user;
  if (sipsess_accept(&call.session, sessions, msg, 180, "Ringing", user.c_str(), "application/sdp", nullptr,
                     nullptr, nullptr, false, OnOffer, OnAnswer, OnEstablished, OnInfo, nullptr, OnClose, &call,
                     kAllow) != 0) {
    return;
  }
  TargetTheConnection(call.session, msg);
  std::string digits;
  for (char ch : Text(msg->uri.user))
    if ((ch >= '0' && ch <= '9') || ch == '*' || ch == '#') digits += ch;
  {
    std::lock_guard lock(line.lock);
    line.generation = call.generation;
    line.sessionOpen = true;
    line.offHook = true;
    line.hungUp = false;
    line.dialledDigits = digits;
  }
  calls.emplace(call.generation, std::move(owned));
  Answer(call);
}

bool SipStack::Impl::OnRequest(const sip_msg* msg) {
  // Every request passes here first, in-dialog ones included: a locked-out address is
  // answered 403 whatever it sends (an ACK has no answer).
  if (limiter->Locked(SourceAddress(msg), SteadyMs())) {
    if (pl_strcmp(&msg->met, "INVITE") == 0) ++counters.refusedLocked;
    if (pl_strcmp(&msg->met, "ACK") != 0) sip_reply(stack, msg, 403, "Forbidden");
    return true;
  }
  if (RefuseMalformed(stack, msg)) return true;
  if (pl_strcmp(&msg->met, "OPTIONS") == 0) {
    // A probe from outside any call asks whether the host takes calls; one within a call
    // (a keep-alive) only whether we are still there.
    if (!serving && !pl_isset(&msg->to.tag)) {
      sip_replyf(stack, msg, 503, "Service Unavailable", "Retry-After: %u\r\n%sContent-Length: 0\r\n\r\n",
                 kRetryAfterSeconds, kAllow);
      return true;
    }
    sip_replyf(stack, msg, 200, "OK", "%sAccept: application/sdp\r\nContent-Length: 0\r\n\r\n", kAllow);
    return true;
  }
  if (pl_strcmp(&msg->met, "REGISTER") == 0) {
    OnRegister(msg);
    return true;
  }
  return false;
}

bool SipStack::Impl::FromRegisteredPhone(const sip_msg* msg, int extension) {
  Line& line = lines->at(lines->trunks() + extension);
  std::lock_guard lock(line.lock);
  return line.Registered(SteadyMs()) && line.registeredFrom == SourceHostPort(msg);
}

int SipStack::Impl::FindExtension(const std::string& user) const {
  // A message without a user part must not match an extension whose configured name is empty. With
  // duplicate names the first entry wins.
  if (user.empty()) return -1;
  for (size_t k = 0; k < config.extensions.size(); ++k)
    if (config.extensions[k].user == user) return int(k);
  return -1;
}

void SipStack::Impl::Challenge(const sip_msg* msg, bool stale) {
  const std::string challenge = guard->Challenge(SteadyMs(), stale);
  sip_replyf(stack, msg, 401, "Unauthorized", "WWW-Authenticate: %s\r\nContent-Length: 0\r\n\r\n", challenge.c_str());
}

// A failed answer from the message's source is told 403, not challenged again: a phone with a
// wrong password then stops after one try instead of answering every new challenge (and
// locking its own address out), and a guesser needs a fresh round for each password.
void SipStack::Impl::Failed(const sip_msg* msg) {
  ++counters.authFailures;
  if (pl_strcmp(&msg->met, "INVITE") == 0) ++counters.refusedAuth;
  const std::string source = SourceAddress(msg);
  if (limiter->Failed(source, SteadyMs())) {
    ++counters.lockouts;
    Show("SIP: 地址 " + source + " 认证失败 " + std::to_string(config.authFailureLimit) + " 次, 封锁 " +
         std::to_string(config.lockMinutes) + " 分钟");
  }
  sip_treply(nullptr, stack, msg, 403, "Forbidden");
}

// Digest (RFC 2617 with qop=auth, MD5) against the password of `extension` (-1: no such
// account, which is answered exactly as a known one, so that nothing tells them apart). True
// when the request may go on; otherwise the request has been answered.
bool SipStack::Impl::Authenticate(const sip_msg* msg, int extension) {
  const sip_hdr* header = sip_msg_hdr(msg, SIP_HDR_AUTHORIZATION);
  if (!header) {
    Challenge(msg, false);  // the first round of every login: not a failure
    return false;
  }
  httpauth_digest_resp resp{};
  DigestAnswer answer;
  if (httpauth_digest_response_decode(&resp, &header->val) == 0) {
    answer = Decoded(resp);
    answer.algorithm = AlgorithmOf(Text(header->val));  // the library's decoder skips it
  }
  static const ExtensionAccount kNobody;
  const ExtensionAccount& account = extension >= 0 ? config.extensions[size_t(extension)] : kNobody;
  switch (guard->Check(answer, Text(msg->met), Text(msg->ruri), account.user, account.password, SteadyMs())) {
    case DigestVerdict::kAccepted: return true;
    case DigestVerdict::kStale: Challenge(msg, true); return false;
    case DigestVerdict::kRefused: Failed(msg); return false;
  }
  return false;
}

void SipStack::Impl::OnRegister(const sip_msg* msg) {
  const int extension = FindExtension(Text(msg->to.uri.user));
  if (!Authenticate(msg, extension) || extension < 0) return;
  const ExtensionAccount& account = config.extensions[size_t(extension)];
  const sip_hdr* contactHeader = sip_msg_hdr(msg, SIP_HDR_CONTACT);
  sip_addr contact{};
  if (!contactHeader || sip_addr_decode(&contact, &contactHeader->val) != 0) {
    // A REGISTER without a contact only asks what is registered.
    sip_replyf(stack, msg, 200, "OK", "Content-Length: 0\r\n\r\n");
    return;
  }
  uint32_t expires = kRegisterExpiresMax;
  pl value{};
  if (msg_param_decode(&contact.params, "expires", &value) == 0) expires = pl_u32(&value);
  else if (pl_isset(&msg->expires)) expires = pl_u32(&msg->expires);
  if (expires > kRegisterExpiresMax) expires = kRegisterExpiresMax;
  const int channel = lines->trunks() + extension;
  {
    Line& line = lines->at(channel);
    std::lock_guard lock(line.lock);
    // The phone is rung where this REGISTER came from, whatever host its Contact names: a
    // registration cannot send the phone's calls to a third address (and a phone behind NAT,
    // whose Contact names its private address, is still reached).
    const std::string user = Text(contact.uri.user);
    line.contact = expires > 0 ? "sip:" + (user.empty() ? "" : user + "@") + SourceHostPort(msg) + TransportParam(msg) : "";
    line.registeredFrom = expires > 0 ? SourceHostPort(msg) : "";
    line.registeredUntilMs = expires > 0 ? SteadyMs() + int64_t(expires) * 1000 : 0;
  }
  Log("内线 " + account.user + (expires > 0 ? " 已注册" : " 已注销"));
  sip_replyf(stack, msg, 200, "OK", "Contact: <%s>;expires=%u\r\nExpires: %u\r\nContent-Length: 0\r\n\r\n",
             Text(contact.auri).c_str(), expires, expires);
}

void SipStack::Impl::StartDial(const Queued& q) {
  Line& line = lines->at(q.channel);
  auto fail = [&](const std::string& why) {
    Log("外呼失败: 通道 " + std::to_string(q.channel) + ": " + why);
    std::lock_guard lock(line.lock);
    if (line.generation != q.generation) return;
    line.dialled = true;
    line.outcome = kOutcomeFailed;
    line.stage = Stage::kOutFailed;
  };
  const std::string uri = DialUri(config.dialTemplate, q.number);
  if (uri.empty()) {
    fail("号码不能拨打: " + q.number);
    return;
  }
  const MediaSecurity security = SecurityFor(uri);
  if (config.mediaEncryption == MediaEncryption::kRequired && !security.Usable()) {
    fail("媒体加密=必须, 但呼叫不经 TLS: " + uri);
    return;
  }
  auto owned = std::make_unique<Call>(this, q.channel, q.generation, Call::kOutbound);
  Call& call = *owned;
  call.security = security;
  std::string callerUser;
  for (char ch : q.caller)
    if ((ch >= '0' && ch <= '9') || ch == '+') callerUser += ch;
  if (callerUser.empty()) callerUser = config.user.empty() ? "ivr" : config.user;
  const std::string from = LocalUri(callerUser);
  mbuf* offer = ToMbuf(BuildOffer(config.localAddress, media->LocalPort(q.channel), q.generation, ++sdpVersion, security));
  const int err = !offer ? ENOMEM : sipsess_connect(&call.session, sessions, uri.c_str(), nullptr, from.c_str(), callerUser.c_str(),
                                  nullptr, 0, "application/sdp", offer, OnAuth, this, false, OnOffer, OnAnswer,
                                  OnProgress, OnEstablished, OnInfo, nullptr, OnClose, &call, kAllow);
  mem_deref(offer);
  if (err) {
    fail(strerror(err));
    return;
  }
  {
    std::lock_guard lock(line.lock);
    line.sessionOpen = true;
    if (line.generation == q.generation) line.dialled = true;
  }
  media->SetRingBack(q.channel, true);
  calls.emplace(call.generation, std::move(owned));
  tmr_start(&call.dialTimer, uint64_t(config.dialTimeoutMs), OnDialTimeout, &call);
}

void SipStack::Impl::StartRing(const Queued& q) {
  Line& line = lines->at(q.channel);
  std::string contact;
  {
    std::lock_guard lock(line.lock);
    if (!line.Registered(SteadyMs())) {
      line.ringing = false;
      return;
    }
    contact = line.contact;
  }
  const MediaSecurity security = SecurityFor(contact);
  if (config.mediaEncryption == MediaEncryption::kRequired && !security.Usable()) {
    Log("内线振铃失败: 媒体加密=必须, 但内线不经 TLS 注册");
    std::lock_guard lock(line.lock);
    line.ringing = false;
    line.hungUp = true;
    return;
  }
  auto owned = std::make_unique<Call>(this, q.channel, q.generation, Call::kRingExtension);
  Call& call = *owned;
  call.security = security;
  const std::string from = LocalUri("ivr");
  mbuf* offer = ToMbuf(BuildOffer(config.localAddress, media->LocalPort(q.channel), q.generation, ++sdpVersion, security));
  const int err = !offer ? ENOMEM : sipsess_connect(&call.session, sessions, contact.c_str(), nullptr, from.c_str(), "ivr", nullptr, 0,
                                  "application/sdp", offer, nullptr, nullptr, false, OnOffer, OnAnswer, OnProgress,
                                  OnEstablished, OnInfo, nullptr, OnClose, &call, kAllow);
  mem_deref(offer);
  if (err) {
    Log("内线振铃失败: " + std::string(strerror(err)));
    std::lock_guard lock(line.lock);
    line.ringing = false;
    line.hungUp = true;  // the ring cannot be delivered: the extension answers as on hook
    return;
  }
  {
    std::lock_guard lock(line.lock);
    line.sessionOpen = true;
  }
  calls.emplace(call.generation, std::move(owned));
  tmr_start(&call.dialTimer, kRingUnheardMs, OnRingUnheard, &call);
}

// ---- SRTP of the media thread's packets ----

struct SrtpStream::Impl {
  struct srtp* context = nullptr;
  mbuf* buffer = nullptr;  // one packet at a time, reused: no allocation per packet
  ~Impl() {
    mem_deref(context);
    mem_deref(buffer);
  }
};

SrtpStream::SrtpStream(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
SrtpStream::~SrtpStream() = default;

std::unique_ptr<SrtpStream> SrtpStream::Create(const std::string& masterKeyAndSalt) {
  if (masterKeyAndSalt.size() != kSrtpKeyBytes) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->buffer = mbuf_alloc(2048);
  if (!impl->buffer ||
      srtp_alloc(&impl->context, SRTP_AES_CM_128_HMAC_SHA1_80,
                 reinterpret_cast<const uint8_t*>(masterKeyAndSalt.data()), masterKeyAndSalt.size(), 0) != 0) {
    return nullptr;
  }
  return std::unique_ptr<SrtpStream>(new SrtpStream(std::move(impl)));
}

bool SrtpStream::Protect(uint8_t* packet, size_t* length, size_t capacity) {
  mbuf* mb = m_impl->buffer;
  if (*length + kSrtpTagBytes > capacity || *length + kSrtpTagBytes > mb->size) return false;
  mbuf_rewind(mb);
  mbuf_write_mem(mb, packet, *length);
  mbuf_set_pos(mb, 0);
  if (srtp_encrypt(m_impl->context, mb) != 0) return false;
  const size_t n = mbuf_get_left(mb);
  if (n > capacity) return false;
  std::memcpy(packet, mbuf_buf(mb), n);
  *length = n;
  return true;
}

bool SrtpStream::Unprotect(uint8_t* packet, size_t* length) {
  mbuf* mb = m_impl->buffer;
  if (*length <= kRtpHeaderBytes + kSrtpTagBytes || *length > mb->size) return false;
  mbuf_rewind(mb);
  mbuf_write_mem(mb, packet, *length);
  mbuf_set_pos(mb, 0);
  if (srtp_decrypt(m_impl->context, mb) != 0) return false;
  const size_t n = mbuf_get_left(mb);
  if (n > *length) return false;
  std::memcpy(packet, mbuf_buf(mb), n);
  *length = n;
  return true;
}

// ---- the public face, usable from any thread ----

SipStack::SipStack() : m_impl(std::make_unique<Impl>()) {}
SipStack::~SipStack() { Stop(); }

bool SipStack::Start(const SipConfig& config, LineTable* lines, MediaEngine* media, LogSink log, LogSink show,
                     std::string* error, bool serving) {
  Stop();
  m_impl = std::make_unique<Impl>();
  m_impl->serving = serving;
  m_impl->config = config;
  m_impl->lines = lines;
  m_impl->media = media;
  m_impl->log = std::move(log);
  m_impl->show = std::move(show);
  std::promise<std::string> ready;
  std::future<std::string> result = ready.get_future();
  Impl* impl = m_impl.get();
  impl->thread = std::thread([impl, &ready] { impl->Run(&ready); });
  const std::string problem = result.get();
  if (!problem.empty()) {
    impl->thread.join();
    if (error) *error = problem;
    return false;
  }
  return true;
}

void SipStack::Stop() {
  // Makes repeated calls harmless, including the destructor's after an explicit Stop or a failed
  // Start.
  if (!m_impl || !m_impl->thread.joinable()) return;
  m_impl->Post(new Queued(Request::kStop));
  m_impl->thread.join();
}

void SipStack::HangUp(int channel, uint32_t generation) {
  m_impl->Post(new Queued(Request::kHangUp, channel, generation));
}

void SipStack::Dial(int channel, uint32_t generation, const std::string& caller, const std::string& number) {
  m_impl->Post(new Queued(Request::kDial, channel, generation, caller, number));
}

// In these three calls `extension` is used directly as an index into the line table, so it must
// already include the trunks: with 30 trunks the first phone is 30, not 0.
void SipStack::Ring(int extension, uint32_t generation) { m_impl->Post(new Queued(Request::kRing, extension, generation)); }
void SipStack::StopRinging(int extension) { m_impl->Post(new Queued(Request::kStopRinging, extension)); }
void SipStack::DropExtension(int extension) { m_impl->Post(new Queued(Request::kDropExtension, extension)); }

void SipStack::SetServing(bool serving) {
  const bool was = m_impl->serving.exchange(serving);
  if (serving || !was) return;
  // Posted after the flag is down: whatever rings by the time the SIP thread handles it was
  // let in before, and anything later is refused at the door.
  auto q = std::make_unique<Queued>(Request::kTurnAwayRinging);
  q->done = std::make_shared<std::promise<void>>();
  std::future<void> handled = q->done->get_future();
  if (m_impl->Post(q.release())) handled.wait_for(kServingChangeWait);
}

// The reference points into the current Impl, which Start replaces, so it must be fetched again
// after a restart.
SipCounters& SipStack::counters() { return m_impl->counters; }

}  // namespace trellis
