/*
 * Prints channel row events as lines of text and remembers each cell's last text for GetText. One
 * mutex covers both the map and the output, so lines from different threads do not mix.
 */
#include "host/headless_view.h"

#include "host/channel_columns.h"

namespace {

const char* ColumnName(int column) {
  return column >= 0 && column < kChannelColumnCount ? kChannelColumns[column].heading : "?";
}

}  // namespace

void HeadlessView::InsertRow(int row) {
  std::lock_guard guard(m_lock);
  std::fprintf(m_out, "行%d 新建\n", row);
  std::fflush(m_out);
}

void HeadlessView::SetText(int row, int column, const std::string& text) {
  std::lock_guard guard(m_lock);
  // A cell not yet written starts as empty text, so a first write of "" prints nothing.
  std::string& cell = m_cells[{row, column}];
  if (cell == text) return;  // one line per change
  cell = text;
  std::fprintf(m_out, "行%d %s=%s\n", row, ColumnName(column), text.c_str());
  // Flushing after each line lets a redirected log show it at once.
  std::fflush(m_out);
}

void HeadlessView::SetImage(int row, int column, int image) {
  std::lock_guard guard(m_lock);
  std::fprintf(m_out, "行%d 图标=%s\n", row, image ? "通话" : "空闲");
  std::fflush(m_out);
}

std::string HeadlessView::GetText(int row, int column) {
  std::lock_guard guard(m_lock);
  // Using find keeps a read from adding an empty cell.
  auto it = m_cells.find({row, column});
  return it == m_cells.end() ? std::string() : it->second;
}

void HeadlessView::Warn(const std::string& text) {
  std::lock_guard guard(m_lock);
  std::fprintf(m_out, "提示: %s\n", text.c_str());
  std::fflush(m_out);
}
