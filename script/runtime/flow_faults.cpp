// The flows that end for a fault instead of at their end, said where the operator looks: a
// caller otherwise hears silence and no log tells why. Every text of these lines is spelled
// here.
#include "script/runtime/flow_faults.h"

#include <cstdio>

#include "platform/encoding.h"
#include "script/program/program.h"
#include "script/program/run_context.h"

namespace {

constexpr const char* kFaultLine = "行%d 流程出错结束: 文件 %s 第%s行 函数 %s: %s";

std::string Utf8(const std::string& gbk) { return xvc::GbkToUtf8(gbk); }

}  // namespace

namespace flow_fault {

std::string NoVariable(std::string_view name) { return "变量 " + Utf8(std::string(name)) + " 不存在"; }
std::string Recursion(std::string_view name) {
  return "函数 " + Utf8(std::string(name)) + " 已在本通道的调用链中 (递归调用)";
}
std::string NoFunction(std::string_view name) { return "函数 " + Utf8(std::string(name)) + " 不存在"; }
std::string NoLabel(std::string_view name) {
  return "标号 " + Utf8(std::string(name)) + " 不存在 (等待" + std::to_string(kMissingLabelMs / 1000) + "秒后结束)";
}
std::string DownLimit(int seconds) { return "downmain 运行 " + std::to_string(seconds) + " 秒仍未结束"; }
std::string BadRecord() { return "无法执行的记录"; }

std::string Line(int t, const CRunFuncBase& func, const OneHangRunST* rec, const std::string& reason) {
  const std::string line = rec && rec->sourceLine >= 0 ? std::to_string(rec->sourceLine) : "?";
  char text[1024];
  std::snprintf(text, sizeof text, kFaultLine, t, Utf8(func.fileName).c_str(), line.c_str(),
                Utf8(func.funcName).c_str(), reason.c_str());
  return text;
}

}  // namespace flow_fault

CRunFuncBase* CRunFuncBase::Fault(int t, const OneHangRunST* rec, const std::string& reason) {
  return context && context->host ? context->host->FlowFault(t, *this, rec, reason) : nullptr;
}
