#pragma once
// How a host stops when asked to (SIGTERM, the headless command "drain"): it takes no new
// calls, lets the calls in progress run to their end and returns once the last one has ended,
// or once [流程配置] 停止等待秒 of CTI.ini has passed, or at once when `stopNow` turns true
// (a second SIGTERM); in the last two cases it hangs up the calls still in progress and gives
// their end-of-call flows a few seconds. Every step is a line in the debug list window. The
// caller then stops the host and closes the card.
#include <functional>

class HostRuntime;

void DrainHost(HostRuntime& host, const std::function<bool()>& stopNow);
