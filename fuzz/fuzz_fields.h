#pragma once
// A fuzzer's bytes as several text fields, for targets that feed decoded fields (a header's
// parameters, a request's headers) rather than a whole message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// Up to `count` fields separated by NUL bytes; missing ones are empty.
inline std::vector<std::string> NulFields(const uint8_t* data, size_t size, size_t count) {
  std::vector<std::string> fields(count);
  size_t k = 0;
  for (size_t i = 0; i < size && k < count; ++i) {
    if (data[i] == 0) ++k;
    else fields[k] += char(data[i]);
  }
  return fields;
}

}  // namespace fuzz
