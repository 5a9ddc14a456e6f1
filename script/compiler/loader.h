#pragma once
// CLarkspurt turns the bytes of one script file into source functions registered with its
// owner (the script system that drives the compile), after handling the file-level lines before the first function (#include and
// dim). It fixes the lexical rules: CR LF line ends, "'" comments outside literals, the space
// as the only blank, and lower case outside double-quoted literals.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "script/compiler/compile_sink.h"
#include "script/compiler/text_scan.h"

class CFunctionAct;

// What a loader hands the content of its file to, besides its messages.
class CLarkspurtOwner : public CompileSink {
public:
  // Registers a source function; false when one of that name is registered already.
  virtual bool AddFunc(std::unique_ptr<CFunctionAct> func) = 0;
  // Declares the globals of one "dim" line before the first function (the text after "dim ").
  virtual bool AddQuanVar(const char* text) = 0;
  // The #include at stored line `lineIndex` names this file (a file-system path).
  virtual void LoadIncludeFile(const std::string& fsPath, int lineIndex) = 0;

protected:
  ~CLarkspurtOwner() = default;
};

class CLarkspurt {
public:
  static constexpr int kMaxStoredLines = xvc::lex::kMaxStoredLines;
  static constexpr int kMaxLineBytes = xvc::lex::kMaxLineBytes;
  static constexpr int kMaxPathBytes = xvc::lex::kMaxPathBytes;

  // With a null owner the loader only parses: no messages, no includes, no globals.
  CLarkspurt(CLarkspurtOwner* owner, std::string fileName);
  virtual ~CLarkspurt() = default;

  // False when the text is empty. Reads the text up to its first NUL byte, as a C string.
  bool LoadScript(const char* text, int length);

  // In-place helpers over one line (C strings, spaces only count as blanks).
  static void DelZhuCe(std::string& line);
  // Lower-cases outside literals; on an unpaired quote leaves the line as it is and reports.
  std::string& ChangToMin(int storedIndex, std::string& line);
  void ChangToMin(int storedIndex, char* line, size_t size);

  int LoadInclude();
  void LoadFunction(int start);

  int StoredCount() const { return int(m_stored.size()); }
  std::string_view StoredLine(int i) const {
    return std::string_view(m_text).substr(m_stored[size_t(i)].offset, m_stored[size_t(i)].size);
  }
  int StoredSource(int i) const { return m_stored[size_t(i)].source; }
  const std::string& FileName() const { return m_fileName; }

private:
  void StoreLine(std::string_view raw, int sourceLine);
  void IncludeLine(int index, std::string_view rest);
  // Loads one function starting at header line i; returns the index after its end line, or
  // -1 when loading of the file stops.
  int LoadOneFunction(int i);
  bool ReadParams(const std::string& funcName, int i, std::string_view list,
                  std::vector<std::string>& params);
  void Error(const char* gbkFormat, ...) __attribute__((format(printf, 2, 3)));

  CLarkspurtOwner* m_owner;
  std::string m_fileName;
  // The stored lines, cleaned, one after another in one text.
  struct Stored {
    uint32_t offset;
    uint32_t size;
    int source;
  };
  std::string m_text;
  std::vector<Stored> m_stored;
  std::string m_functionWord = "function";
  bool m_overflowReported = false;
};
