#pragma once
// The reasons a flow ends for a fault, as the line that says so reads them (UTF-8); the
// names come in as the script wrote them (GBK).
#include <string>
#include <string_view>

class CRunFuncBase;
struct OneHangRunST;

namespace flow_fault {

std::string NoVariable(std::string_view name);
std::string Recursion(std::string_view name);
std::string NoFunction(std::string_view name);
std::string NoLabel(std::string_view name);
std::string DownLimit(int seconds);
std::string BadRecord();
// The line that says trunk t's flow ended: the trunk, file, line, function and reason.
std::string Line(int t, const CRunFuncBase& func, const OneHangRunST* rec, const std::string& reason);

}  // namespace flow_fault
