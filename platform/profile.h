#pragma once
// Profile files (CTI.ini) with the classic semantics: [section] and key=value lines,
// reads with a default, writes that change one key in place and keep every other line.
// Files are UTF-8 (a leading byte-order mark is allowed and kept); a file that is not valid
// UTF-8 is read as GBK and written back as GBK.
// Section and key names match exactly (case counts); surrounding spaces and tabs are ignored,
// and so are lines beginning with ';' or '#'. The first matching key wins.
#include <string>

namespace xvc {

std::string ReadProfileString(const std::string& path, const std::string& section,
                              const std::string& key, const std::string& defaultValue);
// The value's leading sign and digits, as atoi reads them (0 when it has none); the default
// when the key is missing or its value is empty. Beyond the range of int it stops at the limit.
int ReadProfileInt(const std::string& path, const std::string& section, const std::string& key,
                   int defaultValue);
// Changes the key's value in place, or adds the key after the last line of its section, or
// adds the section at the end; a missing file is created (as UTF-8). Every other line keeps
// its bytes, and new lines take the file's line ends. The file is replaced atomically.
// Returns false when the file cannot be read or written.
bool WriteProfileString(const std::string& path, const std::string& section,
                        const std::string& key, const std::string& value);

}  // namespace xvc
