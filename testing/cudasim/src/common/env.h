// Reading the stand-in's settings from the environment. A value that does
// not parse falls back to the default.
#pragma once
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace cudasim {

inline const char* env_raw(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// A byte count with an optional K, M or G suffix (powers of 1024).
inline bool parse_bytes(const std::string& s, uint64_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (errno || end == s.c_str() || s[0] == '-') return false;
  std::string suffix(end);
  uint64_t mul = 1;
  if (suffix == "K" || suffix == "k") mul = 1ull << 10;
  else if (suffix == "M" || suffix == "m") mul = 1ull << 20;
  else if (suffix == "G" || suffix == "g") mul = 1ull << 30;
  else if (!suffix.empty()) return false;
  if (v > UINT64_MAX / mul) return false;
  *out = v * mul;
  return true;
}

inline long env_long(const char* name, long def, long lo, long hi) {
  const char* v = env_raw(name);
  if (!v) return def;
  char* end = nullptr;
  errno = 0;
  long x = std::strtol(v, &end, 10);
  if (errno || *end || x < lo || x > hi) return def;
  return x;
}

// Comma-separated per-device values; the last one holds for the remaining
// devices.
inline std::vector<std::string> env_list(const char* name) {
  std::vector<std::string> out;
  const char* v = env_raw(name);
  if (!v) return out;
  std::string s(v), cur;
  for (char c : s) {
    if (c == ',') {
      out.push_back(cur);
      cur.clear();
    } else if (c != ' ') {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

inline std::string list_item(const std::vector<std::string>& l, size_t i) {
  if (l.empty()) return std::string();
  return i < l.size() ? l[i] : l.back();
}

}  // namespace cudasim
