/*
 * Shows channel rows in a table with a tab strip beneath. The constructor fills the headings and
 * column widths from kChannelColumns and loads both row images. InsertRow gives a new row an item
 * in every column, and the cell methods then work on those items and tolerate a missing one. Child
 * geometry is set only from resizeEvent.
 */
#include "host/channel_list.h"

#include <QHeaderView>
#include <QResizeEvent>
#include <QTableWidget>
#include <algorithm>

#include "host/channel_columns.h"
#include "host/channel_tab_strip.h"
#include "host/painted_icons.h"

namespace {

constexpr int kTabStripHeight = 20;
// The list leaves a margin of 6 pixels to the right and room for the strip below; the strip
// sits 2 pixels in from the left, flush with the bottom.
constexpr int kRightMargin = 6;
constexpr int kListBottomMargin = kTabStripHeight + 2;
constexpr int kTabStripLeft = 2;
// The image number is kept in the item beside its icon, because Image() could not recover it from
// a QIcon.
constexpr int kImageRole = Qt::UserRole;

}  // namespace

ChannelList::ChannelList(QWidget* parent) : QWidget(parent) {
  setObjectName("channelList");
  m_rows = new QTableWidget(0, kChannelColumnCount, this);
  m_rows->setObjectName("channelRows");
  m_rows->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_rows->setSelectionMode(QAbstractItemView::SingleSelection);
  m_rows->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_rows->setShowGrid(true);
  m_rows->setWordWrap(false);
  m_rows->setIconSize(QSize(14, 16));
  m_rows->verticalHeader()->hide();
  // Rows grow with the font but never drop below 18 pixels: a font height of 17 gives 21, one of
  // 12 gives 18.
  m_rows->verticalHeader()->setDefaultSectionSize(std::max(18, fontMetrics().height() + 4));
  QHeaderView* header = m_rows->horizontalHeader();
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  header->setStretchLastSection(false);
  header->setHighlightSections(false);
  for (int column = 0; column < kChannelColumnCount; ++column) {
    m_rows->setHorizontalHeaderItem(column,
                                    new QTableWidgetItem(QString::fromUtf8(kChannelColumns[column].heading)));
    m_rows->setColumnWidth(column, kChannelColumns[column].width);
  }
  m_tabs = new ChannelTabStrip(this);
  m_images[kImageIdle] = painted_icons::Channel(kImageIdle);
  m_images[kImageConnected] = painted_icons::Channel(kImageConnected);
}

void ChannelList::InsertRow(int row) {
  // QTableWidget ignores an insert outside 0..rowCount, so the index is clamped first: with 3
  // rows, 9 appends as row 3 and -1 becomes row 0.
  row = std::clamp(row, 0, m_rows->rowCount());
  m_rows->insertRow(row);
  // Every cell gets its item now, so a later write only changes text or image.
  for (int column = 0; column < kChannelColumnCount; ++column) {
    auto* item = new QTableWidgetItem;
    item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_rows->setItem(row, column, item);
  }
}

void ChannelList::SetText(int row, int column, const QString& text) {
  // Unchanged text is skipped, which spares the table a change signal and a repaint.
  if (QTableWidgetItem* item = m_rows->item(row, column); item != nullptr && item->text() != text)
    item->setText(text);
}

void ChannelList::SetImage(int row, int column, int image) {
  QTableWidgetItem* item = m_rows->item(row, column);
  if (item == nullptr || item->data(kImageRole) == image) return;
  item->setData(kImageRole, image);
  // Any number other than kImageConnected shows the idle icon, yet the role keeps the number as
  // given and Image() returns that.
  item->setIcon(m_images[image == kImageConnected ? kImageConnected : kImageIdle]);
}

QString ChannelList::Text(int row, int column) const {
  const QTableWidgetItem* item = m_rows->item(row, column);
  return item != nullptr ? item->text() : QString();
}

int ChannelList::Image(int row, int column) const {
  const QTableWidgetItem* item = m_rows->item(row, column);
  // The validity test is needed because toInt() on an unset role gives 0, which would pass for a
  // stored image number.
  return item != nullptr && item->data(kImageRole).isValid() ? item->data(kImageRole).toInt() : -1;
}

void ChannelList::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PlaceChildren(event->size().width(), event->size().height());
}

// The strip stays 20 pixels high at the bottom whatever the size; the list takes the rest.
void ChannelList::PlaceChildren(int width, int height) {
  // At 400 by 300 both children are 394 wide; the list is 278 high and the strip starts at y 280,
  // leaving a 2-pixel gap.
  const int childWidth = std::max(0, width - kRightMargin);
  m_rows->setGeometry(0, 0, childWidth, std::max(0, height - kListBottomMargin));
  m_tabs->setGeometry(kTabStripLeft, height - kTabStripHeight, childWidth, kTabStripHeight);
}
