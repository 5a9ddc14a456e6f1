#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/encoding.h"
#include "platform/private_files.h"

namespace xvc {
namespace {

// A line as it is in the file: its bytes (in the file's encoding) and its own line end, so
// lines the caller did not touch are written back exactly as they were.
struct Line {
  std::string raw;
  std::string end;  // "\n", "\r\n", or "" for a last line without one
};

struct ProfileText {
  std::string bom;  // kept so a file saved by a Windows editor stays as it was
  std::vector<Line> lines;
  bool gbk = false;
};

enum class Kind { Blank, Comment, Section, Entry, Other };

struct ParsedLine {
  Kind kind = Kind::Other;
  std::string_view name = {};
  std::string_view value = {};
};

std::string_view Trim(std::string_view text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

ParsedLine Parse(std::string_view line) {
  std::string_view text = Trim(line);
  if (text.empty()) return {Kind::Blank};
  if (text[0] == ';' || text[0] == '#') return {Kind::Comment};
  size_t close = text.find(']');
  if (text[0] == '[' && close != std::string_view::npos)
    return {Kind::Section, Trim(text.substr(1, close - 1))};
  size_t equals = text.find('=');
  if (equals == std::string_view::npos) return {Kind::Other};
  return {Kind::Entry, Trim(text.substr(0, equals)), Trim(text.substr(equals + 1))};
}

enum class LoadResult { Loaded, Missing, Failed };

LoadResult LoadBytes(const std::string& path, std::string& bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? LoadResult::Missing : LoadResult::Failed;
  char buffer[8192];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, size_t(got));
  close(fd);
  return got == 0 ? LoadResult::Loaded : LoadResult::Failed;
}

ProfileText Split(std::string_view bytes) {
  ProfileText text;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    text.bom = bytes.substr(0, 3);
    bytes.remove_prefix(3);
  }
  text.gbk = !IsValidUtf8(bytes);
  while (!bytes.empty()) {
    size_t newline = bytes.find('\n');
    std::string_view line = bytes.substr(0, newline);
    std::string end = newline == std::string_view::npos ? "" : "\n";
    if (!end.empty() && line.ends_with('\r')) {
      line.remove_suffix(1);
      end = "\r\n";
    }
    text.lines.push_back({std::string(line), end});
    bytes.remove_prefix(newline == std::string_view::npos ? bytes.size() : newline + 1);
  }
  return text;
}

// Where a key is, or where it would go: the first section of that name and its last
// non-blank line.
struct Location {
  std::optional<size_t> section;
  size_t sectionLast = 0;
  std::optional<size_t> key;
  std::string value;
};

Location Locate(const ProfileText& text, std::string_view section, std::string_view key) {
  Location found;
  bool inside = false, inFirst = false;
  for (size_t i = 0; i < text.lines.size(); ++i) {
    std::string utf8 = text.gbk ? GbkToUtf8(text.lines[i].raw) : text.lines[i].raw;
    ParsedLine line = Parse(utf8);
    if (line.kind == Kind::Section) {
      inside = line.name == section;
      inFirst = inside && !found.section;
      if (inFirst) found.section = found.sectionLast = i;
    } else if (inside && line.kind == Kind::Entry && line.name == key) {
      found.key = i;
      found.value = line.value;
      return found;
    } else if (inFirst && line.kind != Kind::Blank) {
      found.sectionLast = i;
    }
  }
  return found;
}

std::optional<std::string> ReadValue(const std::string& path, const std::string& section,
                                     const std::string& key) {
  std::string bytes;
  if (LoadBytes(path, bytes) != LoadResult::Loaded) return std::nullopt;
  Location location = Locate(Split(bytes), section, key);
  if (!location.key) return std::nullopt;
  return location.value;
}

// Like atoi, but a number too large for an int stops at INT_MAX or INT_MIN.
int LeadingInt(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  long long magnitude = 0;
  for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    magnitude = std::min(magnitude * 10 + (text[i] - '0'), 1LL + INT_MAX);
  if (negative) return int(-magnitude);
  return int(std::min<long long>(magnitude, INT_MAX));
}

std::string FileNewline(const ProfileText& text) {
  for (const Line& line : text.lines)
    if (!line.end.empty()) return line.end;
  return "\n";
}

// The key's own spelling and the spaces around '=' stay; only the value changes.
void ReplaceValue(Line& line, const std::string& value) {
  size_t valueStart = line.raw.find_first_not_of(" \t", line.raw.find('=') + 1);
  line.raw.resize(std::min(valueStart, line.raw.size()));
  line.raw += value;
}

void InsertLine(ProfileText& text, size_t index, std::string raw, const std::string& newline) {
  if (index > 0 && text.lines[index - 1].end.empty()) text.lines[index - 1].end = newline;
  text.lines.insert(text.lines.begin() + long(index), Line{std::move(raw), newline});
}

// A blank line keeps the new section apart from the one before it.
void AppendSection(ProfileText& text, std::string header, std::string entry,
                   const std::string& newline) {
  if (!text.lines.empty() && !Trim(text.lines.back().raw).empty())
    InsertLine(text, text.lines.size(), "", newline);
  InsertLine(text, text.lines.size(), std::move(header), newline);
  InsertLine(text, text.lines.size(), std::move(entry), newline);
}

std::string Join(const ProfileText& text) {
  std::string bytes = text.bom;
  for (const Line& line : text.lines) bytes += line.raw + line.end;
  return bytes;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(size_t(written));
  }
  return fsync(fd) == 0;
}

// Readers see the old file or the new one, never half of one: the new content goes to a
// temporary file beside it, which then replaces it.
bool ReplaceFile(const std::string& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  std::string temporary =
      path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
  // A new CTI.ini may come to hold passwords (SIP accounts, a registrar's): it is made private,
  // whatever umask the writing program (the studio) runs with; an existing one keeps its mode.
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return false;
  struct stat existing;
  if (stat(path.c_str(), &existing) == 0) fchmod(fd, existing.st_mode & 07777);
  bool ok = WriteAll(fd, bytes);
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temporary.c_str());
  return ok;
}

// Two threads writing different keys of one file must not lose each other's change.
std::mutex g_writeMutex;

}  // namespace

std::string ReadProfileString(const std::string& path, const std::string& section,
                              const std::string& key, const std::string& defaultValue) {
  return ReadValue(path, section, key).value_or(defaultValue);
}

int ReadProfileInt(const std::string& path, const std::string& section, const std::string& key,
                   int defaultValue) {
  std::optional<std::string> value = ReadValue(path, section, key);
  if (!value || value->empty()) return defaultValue;
  return LeadingInt(*value);
}

bool WriteProfileString(const std::string& path, const std::string& section,
                        const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(g_writeMutex);
  std::string bytes;
  if (LoadBytes(path, bytes) == LoadResult::Failed) return false;
  ProfileText text = Split(bytes);
  Location location = Locate(text, section, key);
  std::string newline = FileNewline(text);
  auto encode = [&](const std::string& utf8) { return text.gbk ? Utf8ToGbk(utf8) : utf8; };
  if (location.key)
    ReplaceValue(text.lines[*location.key], encode(value));
  else if (location.section)
    InsertLine(text, location.sectionLast + 1, encode(key + "=" + value), newline);
  else
    AppendSection(text, encode("[" + section + "]"), encode(key + "=" + value), newline);
  return ReplaceFile(path, Join(text));
}

}  // namespace xvc
