#pragma once
// botlink: a trunk's audio handed to a voice bot over the bridge module (engines/bot/
// bot_bridge.h), one pass at a time on the scheduling thread: what the caller said since the
// last pass goes to the bot, what the bot sent is queued to the caller, keys go as JSON, and
// the bot's messages steer the call.
#include <cstdint>

#include "value/param_list.h"

namespace halyard {

// botlink(url, start text, result variable, time limit in seconds).
void BotLink(CParamList* params, CScriptVar* result);
// The trunk's call or operation ended while a bridge was open: the bridge is closed.
void CloseBotLink(int trunk, int64_t bridge);

}  // namespace halyard
