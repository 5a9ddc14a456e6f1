#pragma once
// Rookery, the agent server: the C surface through which the CTI core talks to the agent
// queue. The queue application connects as the one TCP client; Rookery frames the core's
// requests to it and hands the queue's answers to the event handler the core registered.
//
// Configuration comes from CTI.ini in the application directory ($XVC_HOME when set),
// section "CTI网络配置": "服务器端口" the listening port, "排队服务器IP" the dotted IPv4
// address of the queue, the only peer accepted when the key is set. Connections, losses and
// failures are appended to NetSvrLog.txt in the same directory.
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(__GNUC__)
#define ROOKERY_API __attribute__((visibility("default")))
#else
#define ROOKERY_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Called on the server's threads with (user value, code, payload, argument):
//
//   code -123                 payload NULL, argument 0      the queue connected as the client
//   code -1                   payload NULL, argument 12345  the client's connection closed
//                                                           (every trunk is affected)
//   code -1                   payload NULL, argument trunk  a type-13 message: the agent side
//                                                           of that one trunk is lost
//   code 5 7 9 12 20 21 22    the message payload,           a message of that type arrived
//                             argument its length
//                             (28 5 4 4 32 32 42)
//
// The payload is valid only during the call. Integers in it are 32-bit little-endian; text
// fields are passed as received, so a field may lack its terminating NUL and must be read
// bounded by its width (one zero byte always follows the payload's last byte). Calls for one
// connection come one at a time and in arrival order; -1/12345 for a lost client comes
// before the -123 of the next one. The handler may call every export; CTIStopNet does
// nothing there.
typedef void (*CTINetEventHandler)(int32_t userValue, int32_t code, const void* payload,
                                   int32_t argument);

// Reads the configuration and starts listening; then registers the handler and user value
// (also when the start failed or the server was already running: the last call's pair
// counts). True only when this call started the server; a failed start may be retried.
ROOKERY_API bool StartCTINet(int32_t userValue, CTINetEventHandler handler);

// Stops the server: no handler call is made once this returns, the client and every other
// connection are closed without a report, and the port is released. A later StartCTINet
// starts afresh. Does nothing when called from inside the handler.
ROOKERY_API void CTIStopNet(void);
// Whether the agent-queue application is connected now (for monitoring).
ROOKERY_API bool CTIQueueConnected(void);

// The senders hand one frame to the client's connection and return true; they return false
// and send nothing when no client is connected. A text longer than its field (19, 19, 29,
// 14 and 14 bytes) is cut at the last whole character that fits; NULL counts as empty.
ROOKERY_API bool CTINeedUser(int32_t trunk, const char* calledNumber, const char* callerNumber,
                             const char* text3, const char* text4, const char* text5);
// Only the low byte of `value` travels.
ROOKERY_API bool CTIWillTurnUser(int32_t trunk, int32_t value);
ROOKERY_API bool CTIDownUser(int32_t trunk);
ROOKERY_API bool CTIToUserOK(int32_t trunk);

#ifdef __cplusplus
}  // extern "C"
#endif
