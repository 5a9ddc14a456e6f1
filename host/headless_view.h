#pragma once
// The host without a window: every change of a channel row becomes one line on standard
// output, so a server log or a test can follow every call.
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "host/host_runtime.h"

class HeadlessView final : public HostView {
public:
  explicit HeadlessView(std::FILE* out = stdout) : m_out(out) {}
  void InsertRow(int row) override;
  void SetText(int row, int column, const std::string& text) override;
  void SetImage(int row, int column, int image) override;
  std::string GetText(int row, int column) override;
  void Warn(const std::string& text) override;

private:
  std::mutex m_lock;
  std::FILE* m_out;
  std::map<std::pair<int, int>, std::string> m_cells;
};
