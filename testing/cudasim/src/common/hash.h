/*
 * Folds strings into two running 64-bit states and prints them as 32 hex digits; the order of the
 * add calls matters.
 */
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace cudasim {

// 128 bits from two FNV-1a passes with different bases: names cache files.
class Hasher {
 public:
  void add(const std::string& s) {
    for (unsigned char c : s) {
      a_ = (a_ ^ c) * 1099511628211ull;
      b_ = (b_ ^ c) * 1099511628211ull;
      b_ ^= b_ >> 29;
    }
    add_sep();
  }
  std::string hex() const {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(a_),
                  static_cast<unsigned long long>(b_));
    return buf;
  }

 private:
  // Ends each string, so that "ab" then "c" feeds other bytes than "a" then "bc".
  void add_sep() {
    a_ = (a_ ^ 0xff) * 1099511628211ull;
    b_ = (b_ ^ 0xfe) * 1099511628211ull;
  }
  uint64_t a_ = 14695981039346656037ull;
  uint64_t b_ = 0x9e3779b97f4a7c15ull;
};

}  // namespace cudasim
