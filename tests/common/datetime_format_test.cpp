// The digit-by-digit date-time text is the printf text of the same parts, for every value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "common/datetime.h"

namespace korvane {
namespace {

// Reference text for the tests below. It starts from DecodeDateTime's own parts, so the comparison
// covers only how the parts are written out: a wrong decode would show alike on both sides. The
// widths are minimums, so a year of 10000 takes five digits.
std::string Printf(TDateTime value) {
  const DateTimeParts p = DecodeDateTime(value);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02d-%02d-%04d %02d:%02d:%02d", p.day, p.month, p.year,
                p.hour, p.minute, p.second);
  return buffer;
}

TEST(DateTimeText, MatchesThePrintfFormOverTheWholeRange) {
  std::vector<double> values = {0,
                                -1,
                                1e-12,
                                EncodeDateTime(1, 1, 1, 0, 0, 0),
                                EncodeDateTime(1, 1, 1, 0, 0, 0) - 1,  // year 0
                                EncodeDateTime(1, 1, 1, 0, 0, 0) - 400,
                                EncodeDateTime(9999, 12, 31, 23, 59, 59),
                                EncodeDateTime(9999, 12, 31, 23, 59, 59) + 1,  // year 10000
                                1.0e8,
                                -1.0e8,
                                1.0e8 + 1,
                                std::nan(""),
                                -HUGE_VAL};
  // The fixed seed gives the same values on each run, so a failure can be repeated. The range runs
  // past both ends of the four-digit years: 31-12-9999 is day 2958465.
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> days(-3.0e6, 3.0e6);
  for (int i = 0; i < 20000; ++i) values.push_back(days(random));
  for (double value : values) {
    EXPECT_EQ(FormatDateTime(value), Printf(value)) << value;
    // Starting from a string with text in it shows that AppendDateTime adds at the end and keeps
    // what was there.
    std::string out = "113 x|";
    AppendDateTime(out, value);
    EXPECT_EQ(out, "113 x|" + Printf(value)) << value;
  }
}

}  // namespace
}  // namespace korvane
