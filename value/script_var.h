#pragma once
// CScriptVar: the one value type of the script language. Every variable, parameter, constant
// and intermediate result is one: a name and a dynamically typed value (integer, 32-bit
// float or text). Only the slot selected by `type` carries the value; the other slots keep
// whatever they last held, so an unset variable reads as 0, 0.0 or "" depending on which
// slot an operation looks at.
#include <cstdint>
#include <string>
#include <vector>

#if defined(__GNUC__)
#define QUIVER_API __attribute__((visibility("default")))
#else
#define QUIVER_API
#endif

// Byte-string arrays shared by every module: query results, the names a module lists in
// GetModeFunc, compiled expressions.
using CStringArray = std::vector<std::string>;
using CUIntArray = std::vector<uint32_t>;

enum ScriptVarType : int32_t {
  kVarInt = 0,
  kVarFloat = 1,
  kVarText = 2,
  kVarUnset = -1,  // any value outside 0..2 is unset; the compiler uses -1
};

class QUIVER_API CScriptVar {
public:
  static constexpr int kNameSize = 20;  // 19 bytes and the terminating NUL

  char varName[kNameSize];
  int32_t type;
  int32_t intValue;
  float floatValue;
  std::string textValue;

  CScriptVar();
  CScriptVar(const CScriptVar& other);
  virtual ~CScriptVar();

  // Copies the value, never the name; a source that is unset leaves the target as it was.
  CScriptVar& operator=(const CScriptVar& other);
  CScriptVar& operator=(int value);
  CScriptVar& operator=(float value);
  CScriptVar& operator=(const char* value);
  CScriptVar& operator=(const std::string& value);

  CScriptVar& operator+=(int value);
  CScriptVar& operator+=(float value);
  CScriptVar& operator+=(const char* value);

  CScriptVar operator+(const CScriptVar& b) const;
  CScriptVar operator-(const CScriptVar& b) const;
  CScriptVar operator*(const CScriptVar& b) const;
  CScriptVar operator/(const CScriptVar& b) const;
  CScriptVar operator%(const CScriptVar& b) const;

  bool operator==(const CScriptVar& b) const;
  bool operator!=(const CScriptVar& b) const;
  bool operator<(const CScriptVar& b) const;
  bool operator<=(const CScriptVar& b) const;
  bool operator>(const CScriptVar& b) const;
  bool operator>=(const CScriptVar& b) const;

  // Called before every type change. Releases nothing: the text slot keeps its bytes so
  // that a later read of the text slot of a non-text value still sees the old text.
  void Free();

  // Helpers for the engine and the modules.
  bool IsText() const { return type == kVarText; }
  bool IsSet() const { return type >= kVarInt && type <= kVarText; }
  // Sets the name, cut to 19 bytes. Returns false when it had to be cut.
  bool SetName(const char* name);
  // The value as text: integer "%d", float "%.2f", text as is, unset as empty text.
  std::string Render() const;
  // Numeric reading: an integer as itself, anything else non-text as its float slot.
  double Number() const;
};
