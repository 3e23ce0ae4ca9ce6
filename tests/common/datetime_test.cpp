/*
 * Checks the conversions between calendar dates, their text and a day count held in a double,
 * where 30-12-1899 is 0 and the time of day is the fraction. The first tests fix that count
 * against known days and walk the whole calendar through encode and decode. Later ones build
 * values with EncodeDateTime and compare the formatted text, then parse text back into the same
 * numbers. The tests share no changing state, so they can run in any order.
 */
#include "common/datetime.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <optional>
#include <string>

namespace korvane {
namespace {

// One second as a fraction of a day, for building offsets that fall between whole seconds.
constexpr double kOneSecond = 1.0 / kSecondsPerDay;

// Whole day numbers are exact in a double, so plain equality is right here. The count runs
// straight through zero: the day before the base date is -1, and noon adds 0.5 to 25569.
TEST(DateTime, KnownDayNumbers) {
  EXPECT_EQ(EncodeDateTime(1899, 12, 30, 0, 0, 0), 0.0);
  EXPECT_EQ(EncodeDateTime(1899, 12, 31, 0, 0, 0), 1.0);
  EXPECT_EQ(EncodeDateTime(1900, 1, 1, 0, 0, 0), 2.0);
  EXPECT_EQ(EncodeDateTime(1970, 1, 1, 0, 0, 0), 25569.0);
  EXPECT_EQ(EncodeDateTime(2000, 1, 1, 0, 0, 0), 36526.0);
  EXPECT_EQ(EncodeDateTime(1899, 12, 29, 0, 0, 0), -1.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime(1970, 1, 1, 12, 0, 0), 25569.5);
}

// Every day of years 0001 to 9999, at the last second of the day, survives encode and decode,
// and consecutive days are exactly one apart.
TEST(DateTime, EveryDayRoundTripsFromYear1To9999) {
  // Seeded with the day before 01-01-0001, so that the first pass of the loop has a predecessor to
  // compare with.
  double previousDay = EncodeDateTime(1, 1, 1, 0, 0, 0) - 1;
  for (int year = 1; year <= 9999; ++year) {
    for (int month = 1; month <= 12; ++month) {
      static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      // The century rule matters over this range: 1900 has 28 days in February, 2000 has 29. A
      // wrong length here would break the one-apart check on the next date.
      const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
      const int days = month == 2 && leap ? 29 : kDays[month - 1];
      for (int day = 1; day <= days; ++day) {
        const double midnight = EncodeDateTime(year, month, day, 0, 0, 0);
        // An assertion that ends the test, because one slip would otherwise be reported again for
        // a great many later days.
        ASSERT_EQ(midnight, previousDay + 1) << day << "-" << month << "-" << year;
        previousDay = midnight;
        // The last second is 86399/86400 of a day, the whole second closest to the next date, so
        // rounding up too far would show as a wrong day.
        const DateTimeParts p = DecodeDateTime(EncodeDateTime(year, month, day, 23, 59, 59));
        ASSERT_TRUE(p.year == year && p.month == month && p.day == day && p.hour == 23 &&
                    p.minute == 59 && p.second == 59)
            << day << "-" << month << "-" << year;
      }
    }
  }
}

// Day and month differ in the 03-02-0001 case, so swapping them would be caught, and the year
// shows padding to four digits.
TEST(DateTime, FormatsDayFirstWithZeroPadding) {
  EXPECT_EQ(FormatDateTime(0), "30-12-1899 00:00:00");
  EXPECT_EQ(FormatDateTime(EncodeDateTime(2031, 1, 1, 8, 0, 0)), "01-01-2031 08:00:00");
  EXPECT_EQ(FormatDateTime(EncodeDateTime(1, 2, 3, 4, 5, 6)), "03-02-0001 04:05:06");
  EXPECT_EQ(FormatDateTime(EncodeDateTime(9999, 12, 31, 23, 59, 59)), "31-12-9999 23:59:59");
  EXPECT_EQ(FormatTime(EncodeDateTime(2024, 5, 6, 7, 8, 9)), "07:08:09");
  EXPECT_EQ(FormatTime(0), "00:00:00");
}

// A time prints as the second it falls in, as a clock shows it: 23:59:59.6 is still 23:59:59 of
// its own day. Only the representation error of a stored value (far below a millisecond) is
// absorbed, so a whole second never prints as the one before it.
TEST(DateTime, ShowsTheSecondTheTimeFallsIn) {
  const double day = EncodeDateTime(2024, 2, 29, 0, 0, 0);
  const double noon = EncodeDateTime(2024, 2, 29, 12, 0, 0);
  // The cases close in on the point where a time tips over. 86399.9994 seconds is 0.6 ms short of
  // midnight and stays on 29-02, while 86399.9996 is 0.4 ms short and becomes 01-03, 2024 being a
  // leap year. Times before midnight belong to the day before, even by 0.4 s.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {day + 86399.6 * kOneSecond, "29-02-2024 23:59:59"},
      {day + 86399.9994 * kOneSecond, "29-02-2024 23:59:59"},
      {day + 86399.9996 * kOneSecond, "01-03-2024 00:00:00"},
      {day + 12.5001 * kOneSecond, "29-02-2024 00:00:12"},
      {day + 12.9 * kOneSecond, "29-02-2024 00:00:12"},
      {day - 0.4 * kOneSecond, "28-02-2024 23:59:59"},
      {noon - 1e-12, "29-02-2024 12:00:00"},
      {noon + 1e-12, "29-02-2024 12:00:00"},
      {EncodeDateTime(2024, 12, 31, 23, 59, 59) + 0.9 * kOneSecond, "31-12-2024 23:59:59"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.value), c.text) << c.text;
  EXPECT_EQ(FormatTime(day + 12.9 * kOneSecond), "00:00:12");
  // 0.0000001 of a day is about 8.6 ms, too much to be absorbed, so the time stays in the last
  // second of the previous day.
  EXPECT_EQ(FormatTime(day - 0.0000001), "23:59:59");
}

TEST(DateTime, NonFiniteValuesFormatAsZero) {
  EXPECT_EQ(FormatDateTime(std::nan("")), "30-12-1899 00:00:00");
  EXPECT_EQ(FormatDateTime(HUGE_VAL), "30-12-1899 00:00:00");
}

// Adding 45 to 23:59:30 carries through minute, hour, day, month and year. The text is compared,
// not the double, since a sum of day fractions need not be exact.
TEST(DateTime, AddSecondsMovesByWholeSeconds) {
  const double t = EncodeDateTime(2024, 12, 31, 23, 59, 30);
  EXPECT_EQ(FormatDateTime(AddSeconds(t, 45)), "01-01-2025 00:00:15");
  EXPECT_EQ(FormatDateTime(AddSeconds(t, -60)), "31-12-2024 23:58:30");
}

TEST(DateTime, NowLocalMatchesTheLocalWallClock) {
  // Retry once in case the wall clock ticks over a second between the two readings.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const time_t seconds = time(nullptr);
    struct tm local {};
    localtime_r(&seconds, &local);
    // The struct counts years from 1900 and months from 0, hence the two corrections.
    const double expected = EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                           local.tm_hour, local.tm_min, local.tm_sec);
    const double now = NowLocal();
    // NowLocal is read second, so it may not be earlier than the expected whole second. The
    // two-second window leaves room for the fraction of a second and for one tick in between.
    if (now >= expected && now < expected + 2 * kOneSecond) return;
  }
  ADD_FAILURE() << "NowLocal() is not the local time";
}

// One parser input with its expected day count, or nullopt for a refusal. The date and time tests
// both use it.
struct DateCase {
  std::string_view in;
  std::optional<double> out;
};

// The first case matters for callers: 0.0 is a valid date and differs from nullopt, so success
// must be judged by the optional and not by the number.
TEST(ParseDate, AcceptsOnlyTheFullFormWithAValidDay) {
  const DateCase cases[] = {
      {"30-12-1899", 0.0},
      {"01-01-1970", 25569.0},
      {"29-02-2024", EncodeDateTime(2024, 2, 29, 0, 0, 0)},
      {"29-02-2000", EncodeDateTime(2000, 2, 29, 0, 0, 0)},
      {"31-12-9999", EncodeDateTime(9999, 12, 31, 0, 0, 0)},
      {"01-01-0001", EncodeDateTime(1, 1, 1, 0, 0, 0)},
      {"31-01-2024", EncodeDateTime(2024, 1, 31, 0, 0, 0)},
      {"31-02-2024", std::nullopt},
      {"29-02-2023", std::nullopt},
      {"29-02-1900", std::nullopt},
      {"31-04-2024", std::nullopt},
      {"00-01-2024", std::nullopt},
      {"01-00-2024", std::nullopt},
      {"01-13-2024", std::nullopt},
      {"32-01-2024", std::nullopt},
      {"01-01-0000", std::nullopt},
      {"1-1-2024", std::nullopt},
      {"01-01-24", std::nullopt},
      {"01/01/2024", std::nullopt},
      {"2024-01-01", std::nullopt},
      {"01-01-2024 ", std::nullopt},
      {" 01-01-2024", std::nullopt},
      {"01-01-2024x", std::nullopt},
      {"01-01-20a4", std::nullopt},
      {"+1-01-2024", std::nullopt},
      {"", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDate(c.in), c.out) << "input \"" << c.in << "\"";
  }
}

// Results are fractions of a day, so 12:00:00 gives 0.5. The divisions need kSecondsPerDay to be a
// floating-point value, as integer division would turn 28800 / 86400 into 0. Hour 24 and second 60
// are refused.
TEST(ParseTime, AcceptsOnlyTheFullFormWithAValidTime) {
  const DateCase cases[] = {
      {"00:00:00", 0.0},
      {"12:00:00", 0.5},
      {"08:00:00", 8 * 3600 / kSecondsPerDay},
      {"23:59:59", 86399 / kSecondsPerDay},
      {"24:00:00", std::nullopt},
      {"12:60:00", std::nullopt},
      {"12:00:60", std::nullopt},
      {"8:00:00", std::nullopt},
      {"08:00", std::nullopt},
      {"08-00-00", std::nullopt},
      {"08:00:00 ", std::nullopt},
      {"08:00:00PM", std::nullopt},
      {"0a:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseTime(c.in), c.out) << "input \"" << c.in << "\"";
  }
}

// A date and a time combine by plain addition, also before the base date: noon on 29-12-1899 is -1
// + 0.5 = -0.5, so the fraction still counts forward from midnight. The 1850 case covers this.
TEST(ParseDateTime, DatePlusTimeFormatsBackToTheSameText) {
  for (std::string_view text : {"31-12-2030 23:59:59", "01-01-0001 00:00:01", "15-06-1850 12:34:56",
                                "29-02-2024 06:07:08"}) {
    // The date fills the first ten characters and the time starts at index 11, after the space.
    const auto date = ParseDate(text.substr(0, 10));
    const auto time = ParseTime(text.substr(11));
    ASSERT_TRUE(date && time) << text;
    EXPECT_EQ(FormatDateTime(*date + *time), text);
  }
}

}  // namespace
}  // namespace korvane
