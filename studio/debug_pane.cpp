/*
 * Keeps one record per function name: three tables and, for each table, a hash from variable key
 * to row number. Rebuild replaces all the records together; after that a report passes through
 * ShowVariable to PutRow, which either rewrites one cell or appends a row. Hidden tables are
 * filled like shown ones, so ChooseFunction only has to switch visibility, with m_shown naming the
 * record to hide next. The debug button flips m_debugging and emits a signal; the page itself
 * sends no command.
 */
#include "studio/debug_pane.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

const char* const DebugPane::kAllFunctions = "所有";

namespace {

constexpr const char* kBegin = "开始调试";
constexpr const char* kStop = "停止调试";
constexpr const char* kFunctionColumn = "所在函数";
constexpr const char* kValueColumn = "值";
// Indexed by DebugPane::Kind, so the order must stay strings, integers, floats.
constexpr const char* kNameColumns[3] = {"串变量名", "整型变量名", "浮点变量名"};
constexpr int kColumnWidths[3] = {90, 90, 200};
constexpr int kHighestChannel = 10;
constexpr int kFunctionListWidth = 120;

QString Text(const char* utf8) { return QString::fromUtf8(utf8); }

// As atoi reads it: an optional sign and the digits that follow; anything else reads 0.
int DecimalPrefix(const QString& text) {
  const QString trimmed = text.trimmed();
  int i = 0;
  bool negative = false;
  if (i < trimmed.size() && (trimmed[i] == u'-' || trimmed[i] == u'+')) negative = trimmed[i++] == u'-';
  long long value = 0;
  for (; i < trimmed.size() && trimmed[i] >= u'0' && trimmed[i] <= u'9'; ++i) {
    value = value * 10 + (trimmed[i].unicode() - u'0');
    // Checked after each digit, so value is at most INT32_MAX before the next multiplication and
    // cannot overflow long long. "2147483648" gives INT32_MAX; with a minus sign it gives
    // INT32_MIN, which is exact for that number and the limit for larger ones.
    if (value > INT32_MAX) return negative ? INT32_MIN : INT32_MAX;
  }
  return int(negative ? -value : value);
}

}  // namespace

// The child widgets start without a parent; the layouts give them one when they are installed or
// filled.
DebugPane::DebugPane(QWidget* parent)
    : QWidget(parent),
      m_channel(new QComboBox),
      m_button(new QPushButton(Text(kBegin))),
      m_functions(new QListWidget),
      m_listArea(new QWidget) {
  setObjectName("debugPane");
  m_channel->setObjectName("channelBox");
  m_channel->setEditable(true);
  for (int channel = 0; channel <= kHighestChannel; ++channel) m_channel->addItem(QString::number(channel));
  m_channel->setCurrentText(QStringLiteral("0"));
  m_button->setObjectName("debugButton");
  m_functions->setObjectName("functionList");
  connect(m_button, &QPushButton::clicked, this, &DebugPane::OnDebugButton);
  connect(m_functions, &QListWidget::currentRowChanged, this, &DebugPane::ChooseFunction);

  auto* left = new QVBoxLayout;
  left->addWidget(m_channel);
  left->addWidget(m_button);
  left->addWidget(m_functions, 1);
  auto* leftBox = new QWidget;
  leftBox->setFixedWidth(kFunctionListWidth);
  leftBox->setLayout(left);
  left->setContentsMargins(0, 0, 0, 0);
  auto* lists = new QHBoxLayout(m_listArea);
  lists->setContentsMargins(0, 0, 0, 0);
  lists->setSpacing(15);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(5, 5, 5, 5);
  layout->setSpacing(10);
  layout->addWidget(leftBox);
  layout->addWidget(m_listArea, 1);
  // Must come after m_listArea has its layout, because CreateList adds each table to it. Until a
  // script's functions are known, "所有" is the only entry.
  Rebuild({Text(kAllFunctions)});
}

QTableWidget* DebugPane::CreateList(Kind kind) {
  auto* list = new QTableWidget(0, 3, m_listArea);
  list->setHorizontalHeaderLabels(
      {Text(kFunctionColumn), Text(kNameColumns[kind]), Text(kValueColumn)});
  for (int column = 0; column < 3; ++column) list->setColumnWidth(column, kColumnWidths[column]);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->setShowGrid(true);
  list->verticalHeader()->hide();
  // Tables start hidden and a hidden widget takes no room in the layout, so only the three that
  // ShowRecord makes visible share the width.
  list->hide();
  static_cast<QHBoxLayout*>(m_listArea->layout())->addWidget(list, 1);
  return list;
}

// Rows and their values are lost here, along with the hashes that point at them. Row numbers are
// meaningful only for the tables they were recorded with, so both must go together.
void DebugPane::Rebuild(const QStringList& functions) {
  for (Record& record : m_records) {
    for (QTableWidget* list : record.lists) delete list;
  }
  m_records.clear();
  m_shown.clear();
  // Clearing and refilling the list would otherwise emit currentRowChanged and run ChooseFunction
  // while the records are only half built.
  const QSignalBlocker quiet(m_functions);
  m_functions->clear();
  for (const QString& name : functions) {
    m_functions->addItem(name);
    // A repeated name gets a second list entry but shares the first one's record. Creating tables
    // again would overwrite the pointers and leave the earlier tables in the layout with nothing
    // to delete them in the next Rebuild.
    if (m_records.contains(name)) continue;
    Record& record = m_records[name];
    for (Kind kind : {Strings, Integers, Floats}) record.lists[kind] = CreateList(kind);
  }
  const QString all = Text(kAllFunctions);
  // Shown directly, since the blocked signals keep setCurrentRow below from reaching
  // ChooseFunction.
  if (m_records.contains(all)) ShowRecord(all, true);
  if (m_functions->count() > 0) m_functions->setCurrentRow(0);
}

// An unknown name changes nothing, which also covers the empty m_shown left by Rebuild. Hiding
// leaves m_shown as it is.
void DebugPane::ShowRecord(const QString& function, bool shown) {
  auto it = m_records.find(function);
  if (it == m_records.end()) return;
  for (QTableWidget* list : it->lists) list->setVisible(shown);
  if (shown) m_shown = function;
}

// The row is -1 when the list has no current entry; item() then returns null and the shown tables
// stay.
void DebugPane::ChooseFunction(int row) {
  QListWidgetItem* item = m_functions->item(row);
  if (item == nullptr) return;
  ShowRecord(m_shown, false);
  ShowRecord(item->text(), true);
}

void DebugPane::PutRow(Record& record, Kind kind, const QString& key, const QString& function,
                       const QString& name, const QString& value) {
  QTableWidget* list = record.lists[kind];
  auto row = record.rows[kind].find(key);
  // A stored row number stays valid because rows are only appended, never removed or sorted.
  // Adding either would require updating record.rows as well.
  if (row != record.rows[kind].end()) {
    list->item(*row, 2)->setText(value);
    return;
  }
  const int at = list->rowCount();
  list->insertRow(at);
  auto* first = new QTableWidgetItem(function);
  first->setFlags(first->flags() | Qt::ItemIsUserCheckable);
  first->setCheckState(Qt::Unchecked);
  list->setItem(at, 0, first);
  list->setItem(at, 1, new QTableWidgetItem(name));
  list->setItem(at, 2, new QTableWidgetItem(value));
  record.rows[kind].insert(key, at);
}

// A first report of "n" in "f" adds a row under "f" and another under "所有"; the next one rewrites
// the value in both. The two records hash the same key separately, since the row numbers usually
// differ.
void DebugPane::ShowVariable(const QString& function, Kind kind, const QString& name,
                             const QString& value) {
  const QString key = function + u'_' + name;
  const QString all = Text(kAllFunctions);
  // A report that names "所有" itself is left to the lookup below, so its record is not written
  // twice.
  if (function != all) {
    auto own = m_records.find(function);
    if (own != m_records.end()) PutRow(*own, kind, key, function, name, value);
  }
  auto everything = m_records.find(all);
  if (everything != m_records.end()) PutRow(*everything, kind, key, function, name, value);
}

QTableWidget* DebugPane::List(const QString& function, Kind kind) const {
  auto it = m_records.find(function);
  return it == m_records.end() ? nullptr : it->lists[kind];
}

// The box is editable, so the result is not limited to the 0 to 10 it offers.
int DebugPane::Channel() const { return DecimalPrefix(m_channel->currentText()); }

void DebugPane::ResetDebugging() {
  m_debugging = false;
  m_button->setText(Text(kBegin));
}

// The state and the button text change before the signal goes out, so a directly connected slot
// already sees the new Debugging() value.
void DebugPane::OnDebugButton() {
  const int channel = Channel();
  if (!m_debugging) {
    m_button->setText(Text(kStop));
    m_debugging = true;
    emit beginDebug(channel);
  } else {
    ResetDebugging();
    emit stopDebug();
  }
}
