#pragma once
// Where the compiler says what it found. The loader and the statement compiler report through
// this alone: whoever drives a compile implements it (the script system does, counting the
// errors and warnings and passing every text on to its message callback), so the compiler
// needs nothing of that object. Texts are GBK, like the scripts they talk about.
#include <string>

class CompileSink {
public:
  // Something the compile cannot accept; it counts as an error.
  virtual void CompileError(const std::string& text) = 0;
  // Something suspicious that still compiles; it counts as a warning.
  virtual void CompileWarning(const std::string& text) = 0;
  // Progress (the line being compiled); it counts as nothing.
  virtual void CompileNote(const std::string& text) = 0;
  // Whether notes reach anyone: the compiler builds its per-line notes only then.
  virtual bool HearsNotes() const = 0;

protected:
  ~CompileSink() = default;
};
