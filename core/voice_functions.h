#pragma once
// The voice functions of the core: the script functions that a call flow uses on its own
// trunk to play, collect keys, record, read out values, fetch the call's numbers, hang up,
// wait and call out. Each has the module-function signature: position 0 of the list holds
// the trunk index, position 1 the completion flag, the script's arguments follow; `result`
// may be null. A function that takes time starts its operation, returns with the flag 0 and
// is called again on every pass until it sets the flag; what it keeps between passes lives
// in the trunk's transient fields, which the operation reset clears when it completes.
#include "value/param_list.h"

namespace halyard {

void PlayVox(CParamList* params, CScriptVar* result);
void RecordVox(CParamList* params, CScriptVar* result);
void PlayTts(CParamList* params, CScriptVar* result);
void GetDiaTel(CParamList* params, CScriptVar* result);
void GetReDiaTel(CParamList* params, CScriptVar* result);
void GetAllTel(CParamList* params, CScriptVar* result);
void DownLine(CParamList* params, CScriptVar* result);
void WaitTime(CParamList* params, CScriptVar* result);
void CallOut(CParamList* params, CScriptVar* result);
void PlayText(CParamList* params, CScriptVar* result);

}  // namespace halyard
