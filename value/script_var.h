#pragma once
// CScriptVar: the one value type of the script language. Every variable, parameter, constant
// and intermediate result is one: a name and a dynamically typed value (integer, 32-bit
// float or text). Only the slot selected by `type` carries the value; the other slots keep
// whatever they last held, so an unset variable reads as 0, 0.0 or "" depending on which
// slot an operation looks at.
#include <cstdint>
#include <cstring>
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

  // Inline: values are made by the thousand (literals, locals, temporaries).
  CScriptVar() : varName{}, type(kVarInt), intValue(0), floatValue(0.0f) {}
  CScriptVar(const CScriptVar& other);
  virtual ~CScriptVar();

  // Copies the value, never the name; a source that is unset leaves the target as it was.
  CScriptVar& operator=(const CScriptVar& other) {
    switch (other.type) {
      case kVarInt: return *this = static_cast<int>(other.intValue);
      case kVarFloat: return *this = other.floatValue;
      case kVarText:
        Free();
        type = kVarText;
        textValue = other.textValue;  // std::string handles self-assignment
        return *this;
      default: return *this;  // an unset source carries no value to copy
    }
  }
  // What copy-construction gives (name, type and every value slot), written into an existing
  // variable so that its text buffer is reused.
  void CopyWhole(const CScriptVar& other) {
    std::memcpy(varName, other.varName, sizeof varName);
    type = other.type;
    intValue = other.intValue;
    floatValue = other.floatValue;
    textValue.assign(other.textValue);
  }
  CScriptVar& operator=(int value) {
    Free();
    type = kVarInt;
    intValue = value;
    return *this;
  }
  CScriptVar& operator=(float value) {
    Free();
    type = kVarFloat;
    floatValue = value;
    return *this;
  }
  CScriptVar& operator=(const char* value);
  CScriptVar& operator=(const std::string& value);

  CScriptVar& operator+=(int value);
  CScriptVar& operator+=(float value);
  CScriptVar& operator+=(const char* value);

  CScriptVar operator+(const CScriptVar& b) const;
  // The same operations writing into an existing value (its name and its text buffer kept),
  // so that an evaluator can reuse its temporaries. `out` must not be `a` or `b`.
  static void AddInto(CScriptVar& out, const CScriptVar& a, const CScriptVar& b);
  static void SubInto(CScriptVar& out, const CScriptVar& a, const CScriptVar& b);
  static void MulInto(CScriptVar& out, const CScriptVar& a, const CScriptVar& b);
  static void DivInto(CScriptVar& out, const CScriptVar& a, const CScriptVar& b);
  CScriptVar operator-(const CScriptVar& b) const;
  CScriptVar operator*(const CScriptVar& b) const;
  CScriptVar operator/(const CScriptVar& b) const;
  CScriptVar operator%(const CScriptVar& b) const;

  bool operator==(const CScriptVar& b) const;
  bool operator!=(const CScriptVar& b) const;
  // Ordering reads both sides as numbers, without tolerance; a text on either side is never
  // ordered against anything.
  bool operator<(const CScriptVar& b) const { return !IsText() && !b.IsText() && Number() < b.Number(); }
  bool operator<=(const CScriptVar& b) const { return !IsText() && !b.IsText() && Number() <= b.Number(); }
  bool operator>(const CScriptVar& b) const { return !IsText() && !b.IsText() && Number() > b.Number(); }
  bool operator>=(const CScriptVar& b) const { return !IsText() && !b.IsText() && Number() >= b.Number(); }

  // Called before every type change. Releases nothing: the text slot keeps its bytes so
  // that a later read of the text slot of a non-text value still sees the old text.
  void Free() {}

  // Helpers for the engine and the modules.
  bool IsText() const { return type == kVarText; }
  bool IsSet() const { return type >= kVarInt && type <= kVarText; }
  // Sets the name, cut to 19 bytes. Returns false when it had to be cut.
  bool SetName(const char* name);
  // The value as text: integer "%d", float "%.2f", text as is, unset as empty text.
  std::string Render() const;
  // Numeric reading: an integer as itself, anything else non-text as its float slot.
  double Number() const {
    return type == kVarInt ? static_cast<double>(intValue) : static_cast<double>(floatValue);
  }
};
