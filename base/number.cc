#include "base/number.h"

#include <charconv>

size_t parse_leading_number(std::string_view text, uint64_t max, uint64_t& value, int base) {
  uint64_t read = 0;
  // from_chars takes no sign, no space and no prefix for an unsigned type.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), read, base);
  if (error != std::errc{} || read > max) return 0;
  value = read;
  return static_cast<size_t>(end - text.data());
}

bool parse_number_text(std::string_view text, uint64_t max, uint64_t& value, int base) {
  uint64_t read = 0;
  if (text.empty() || parse_leading_number(text, max, read, base) != text.size()) return false;
  value = read;
  return true;
}
