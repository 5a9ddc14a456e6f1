#pragma once
// The agent transfer: the script function that hands a caller to a human agent through the
// agent queue, with the module-function signature of the voice functions (position 0 the
// trunk index, position 1 the completion flag, the script's arguments after them).
#include <cstdint>
#include <string>

#include "value/param_list.h"

namespace halyard {

void TurnAgint(CParamList* params, CScriptVar* result);

// The name of the file a transferred conversation is recorded into: the agent text in
// parentheses, then the local time of the connection to the millisecond, 17 digits in all,
// and ".vox". Characters of the text that would name a folder become '_'.
std::string AgentRecordingName(const std::string& agentText, int64_t seconds, int millis);

}  // namespace halyard
