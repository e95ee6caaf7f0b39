/*
 * Runs one table of texts through both number parsers and checks the count or verdict they return
 * as well as the output value, which a refused text must leave alone.
 */
#include "base/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace {

struct NumberCase {
  std::string_view text;
  uint64_t max;
  int base;
  size_t leading;  // characters parse_leading_number reads; 0: refused
  uint64_t value;  // when read
  bool whole;      // parse_number_text takes it
};

TEST(Numbers, DigitsUpToTheMaximum) {
  const NumberCase cases[] = {
      {"0", 9, 10, 1, 0, true},
      {"007", 9, 10, 3, 7, true},
      {"1023", 1023, 10, 4, 1023, true},
      {"1024", 1023, 10, 0, 0, false},
      {"18446744073709551615", UINT64_MAX, 10, 20, UINT64_MAX, true},
      {"18446744073709551616", UINT64_MAX, 10, 0, 0, false},  // out of range
      {"12,34", 99, 10, 2, 12, false},
      {"5 ", 9, 10, 1, 5, false},
      {"", 9, 10, 0, 0, false},
      {" 5", 9, 10, 0, 0, false},
      {"+5", 9, 10, 0, 0, false},
      {"-5", 9, 10, 0, 0, false},
      {"x5", 9, 10, 0, 0, false},
      {"fF", 255, 16, 2, 255, true},
      {"0x10", 255, 16, 1, 0, false},  // the prefix is the caller's
      {"1f", 255, 10, 1, 1, false},
  };
  for (const NumberCase& c : cases) {
    // 77 is no case's expected value, so finding it afterwards shows that a refusal wrote nothing.
    uint64_t value = 77;
    EXPECT_EQ(parse_leading_number(c.text, c.max, value, c.base), c.leading) << c.text;
    EXPECT_EQ(value, c.leading ? c.value : 77) << c.text;
    uint64_t whole = 77;
    // The two parsers part on trailing text: for "12,34" the first reads 2 characters and gives
    // 12, while this one refuses and leaves 77.
    EXPECT_EQ(parse_number_text(c.text, c.max, whole, c.base), c.whole) << c.text;
    EXPECT_EQ(whole, c.whole ? c.value : 77) << c.text;
  }
}

}  // namespace
