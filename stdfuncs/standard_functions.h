#pragma once
// The script functions of the standard module, behind the exported C surface of dovetail.cpp.
// Each takes the script's arguments from position 0 and the result reference, which is null
// when the script line has no target; none of them keeps anything beyond the call.
#include "value/param_list.h"

namespace dovetail {

using Function = void (*)(const CParamList& args, CScriptVar* result);

// conversions.cpp
void Cstr(const CParamList& args, CScriptVar* result);
void Cint(const CParamList& args, CScriptVar* result);  // also clng and cdbl

// date_time.cpp
void GetNowDayStr(const CParamList& args, CScriptVar* result);
void GetNowTimeStr(const CParamList& args, CScriptVar* result);
void GetNowAllTimeStr(const CParamList& args, CScriptVar* result);
void GetNowTimeData(const CParamList& args, CScriptVar* result);
void TimeStrToData(const CParamList& args, CScriptVar* result);

// text_cut.cpp
void LeftStr(const CParamList& args, CScriptVar* result);
void RightStr(const CParamList& args, CScriptVar* result);
void MidStr(const CParamList& args, CScriptVar* result);
void FindStr(const CParamList& args, CScriptVar* result);
void LenStr(const CParamList& args, CScriptVar* result);

// file_ops.cpp
void DelFile(const CParamList& args, CScriptVar* result);
void CopyFile(const CParamList& args, CScriptVar* result);

// message_box.cpp
void MsgBox(const CParamList& args, CScriptVar* result);
// Where msgbox's texts go instead of a box or standard error (UTF-8); null restores them.
// Set before the trunks run, on the thread that runs them.
using MessageObserver = void (*)(void* context, const char* utf8Text);
void ObserveMessages(MessageObserver observer, void* context);

}  // namespace dovetail
