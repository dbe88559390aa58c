// Small helpers shared by the math kit tests.
#pragma once

#include <string>
#include <vector>

// Reads two hex digits at a time and drops a trailing odd digit. A pair that does not start with a
// hex digit makes std::stoi throw.
inline std::vector<unsigned char> Unhex(const std::string& h) {
  std::vector<unsigned char> v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return v;
}

// Lower-case hex, two characters per byte, high nibble first.
inline std::string Hex(const unsigned char* p, size_t n) {
  static const char k[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[p[i] >> 4];
    s += k[p[i] & 15];
  }
  return s;
}

inline std::string Hex(const std::vector<unsigned char>& v) { return Hex(v.data(), v.size()); }

// Copies the characters of s as raw bytes, with no hex decoding.
inline std::vector<unsigned char> Bytes(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }
