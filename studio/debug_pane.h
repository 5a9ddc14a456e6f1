#pragma once
// The "变量调试" page: the channel to follow, the debug button, the list of the script's
// functions and, per function (and for "所有", all of them), three lists of the variables the
// debugged channel reported — strings, integers and floating-point numbers — one row per
// variable, updated in place when the same variable is reported again.
//
// Only the GUI thread touches the page: reports from the debug link's thread reach it queued
// (DebugClient), so the lists need no lock of their own.
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <array>

class QComboBox;
class QListWidget;
class QPushButton;
class QTableWidget;

class DebugPane final : public QWidget {
  Q_OBJECT

public:
  enum Kind { Strings = 0, Integers = 1, Floats = 2 };
  static const char* const kAllFunctions;  // "所有"

  explicit DebugPane(QWidget* parent = nullptr);

  // Destroys every function's lists and builds new ones for `functions` ("所有" first).
  void Rebuild(const QStringList& functions);
  // Shows (or updates) variable `name` of `function` with `value`, in that function's lists
  // and in those of "所有". A function without lists changes only "所有".
  void ShowVariable(const QString& function, Kind kind, const QString& name, const QString& value);
  // Shows the lists of the function in row `row` of the function list.
  void ChooseFunction(int row);

  bool Debugging() const { return m_debugging; }
  // Back to "开始调试" without telling anyone: a simulation start stops debugging itself.
  void ResetDebugging();
  // The channel box's text read as a decimal integer (0 when it starts with no digits).
  int Channel() const;

  QComboBox* ChannelBox() const { return m_channel; }
  QPushButton* DebugButton() const { return m_button; }
  QListWidget* FunctionList() const { return m_functions; }
  // The list of `kind` for `function`; null when the function has none.
  QTableWidget* List(const QString& function, Kind kind) const;
  QString ShownFunction() const { return m_shown; }

signals:
  void beginDebug(int trunk);
  void stopDebug();

private:
  struct Record {
    std::array<QTableWidget*, 3> lists{};
    std::array<QHash<QString, int>, 3> rows;
  };

  void OnDebugButton();
  QTableWidget* CreateList(Kind kind);
  void ShowRecord(const QString& function, bool shown);
  static void PutRow(Record& record, Kind kind, const QString& key, const QString& function,
                     const QString& name, const QString& value);

  QComboBox* m_channel;
  QPushButton* m_button;
  QListWidget* m_functions;
  QWidget* m_listArea;
  QMap<QString, Record> m_records;
  QString m_shown;
  bool m_debugging = false;
};
