#pragma once
// The control protocol of the simulated exchange, for test peers in other processes: one
// command per line, one reply line per command. It is a plain function of a line and the
// exchange; the socket that carries the lines is elsewhere.
//
//   call T [CALLER [CALLED]]   a call arrives on trunk T          -> ok | error refused
//                              (refused too while the host is not serving)
//   keys T DIGITS              the caller on trunk T presses keys -> ok | error refused
//   speak T HEX                the caller on trunk T says A-law bytes (hex) -> ok | error refused
//   heard T                    the streamed audio trunk T played since last asked: ok HEX
//   hangup T                   the far end of trunk T hangs up    -> ok | error refused
//   answer T / fail T          the outgoing call on trunk T is answered / fails
//   offhook U / onhook U       extension U lifts / puts down its handset
//   dial U DIGITS              extension U dials
//   log [CH]                   the command log (of absolute channel CH): ok LINE<TAB>LINE...
//   trunkstate T / userstate U one line describing the trunk or extension: ok TEXT
//   reset                      every line idle, the log emptied -> ok
//
// Trunks and extensions are named by their index within their group, as with the control
// exports. A reply begins with "ok" or "error"; log lines never hold a tab or a line end.
#include <string>
#include <string_view>

#include "drivers/simulated/exchange.h"

namespace simexchange {

// The reply to one line, without its line end. A trailing carriage return is ignored.
std::string ExecuteControlLine(Exchange& exchange, std::string_view line);

}  // namespace simexchange
