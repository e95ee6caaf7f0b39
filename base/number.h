// Numbers in text, as options, fault rules and typed answers give them:
// digits only, no sign, no spaces, no base prefix (the callers take those
// off themselves), never more than the caller's maximum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Reads the digits of `base` (10 or 16, either case) at the start of `text`
// into `value`: the count of characters read; 0, with `value` untouched,
// when `text` does not start with a digit or the number is above `max`.
size_t parse_leading_number(std::string_view text, uint64_t max, uint64_t& value, int base = 10);

// True when the whole of `text` is one such number.
bool parse_number_text(std::string_view text, uint64_t max, uint64_t& value, int base = 10);
