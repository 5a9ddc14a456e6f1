#pragma once
// The channel list: one report row per trunk with the eight columns of channel_columns.h and
// the row's image in the first column, and the tab strip below it. Only the GUI thread
// touches it; QtHostView carries the rows that other threads write.
#include <QIcon>
#include <QString>
#include <QWidget>

class ChannelTabStrip;
class QTableWidget;

class ChannelList final : public QWidget {
  Q_OBJECT

public:
  explicit ChannelList(QWidget* parent = nullptr);

  // Inserts an empty row before `row` (at the end when `row` is the row count or more).
  void InsertRow(int row);
  // Writes to a row that does not exist are ignored; reads of one give empty text.
  void SetText(int row, int column, const QString& text);
  void SetImage(int row, int column, int image);
  QString Text(int row, int column) const;
  // The image last set in the cell, -1 when none was.
  int Image(int row, int column) const;

  QTableWidget* Rows() const { return m_rows; }
  ChannelTabStrip* Tabs() const { return m_tabs; }

protected:
  void resizeEvent(QResizeEvent* event) override;

private:
  void PlaceChildren(int width, int height);

  QTableWidget* m_rows = nullptr;
  ChannelTabStrip* m_tabs = nullptr;
  QIcon m_images[2];  // the small-icon image list: idle, connected
};
