/*
 * Converts between calendar dates and a day count held in a double, and prints and parses the
 * fixed text forms. Whole days go through the two civil-date helpers, which count from 01-01-1970;
 * kUnixEpochDay shifts that to the day numbers used outside. Printing passes through
 * DecodeDateTime, which settles rounding, negative values and garbage in one place. The functions
 * share no changing state, so no call depends on an earlier one.
 */
#include "common/datetime.h"

#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace korvane {

namespace {

constexpr int64_t kUnixEpochDay = 25569;  // 01-01-1970 as a day number
constexpr int64_t kMsPerDay = 86'400'000;
// Far outside 0001..9999; keeps the integer conversions defined for garbage input.
constexpr double kMaxAbsDays = 1.0e8;

// Days since 01-01-1970 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day at the end of the year: January and
  // February belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: -1 gives
  // era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 01-01-1970, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is
  // 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The leap days are taken out before dividing by 365; without that, days late in the 400-year
  // cycle would land in the following year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // Months 10 and 11 of the March-based year are January and February, which belong to the next
  // calendar year, hence the added 1.
  year = static_cast<int>(yoe + era * 400 + (m <= 2));
  month = static_cast<int>(m);
  day = static_cast<int>(d);
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table is indexed by month - 1, so month must be 1 to 12; ParseDate checks that first.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Reads exactly `count` decimal digits at text[pos].
std::optional<int> Digits(std::string_view text, std::size_t pos, std::size_t count) {
  // The caller must make sure that pos + count lies within text. Signs and spaces are refused, so
  // a value is never negative.
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

TDateTime NowLocal() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const time_t seconds = system_clock::to_time_t(now);
  struct tm local {};
  localtime_r(&seconds, &local);
  const double unixSeconds = duration<double>(now.time_since_epoch()).count();
  // tm_gmtoff is the number of seconds east of UTC at this very moment, daylight saving included;
  // an offset of 3600 adds 1/24 of a day.
  return static_cast<double>(kUnixEpochDay) +
         (unixSeconds + static_cast<double>(local.tm_gmtoff)) / kSecondsPerDay;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second) {
  const int64_t days = DaysFromCivil(year, month, day) + kUnixEpochDay;
  const int64_t seconds = int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  // Noon on 01-01-1970 gives 25569 + 43200 / 86400, which is 25569.5.
  return static_cast<double>(days) + static_cast<double>(seconds) / kSecondsPerDay;
}

DateTimeParts DecodeDateTime(TDateTime value) {
  // NaN, infinities and huge values become the "no time" value, since llround has no defined
  // result for what does not fit.
  if (!std::isfinite(value) || std::fabs(value) > kMaxAbsDays) value = 0;
  // A time shows the second it falls in. Rounding to the millisecond first absorbs the
  // representation error of a stored value, so a whole second never prints as the one before it.
  const int64_t totalMs = std::llround(value * kSecondsPerDay * 1000.0);
  int64_t days = totalMs / kMsPerDay;
  int64_t msOfDay = totalMs % kMsPerDay;
  // The remainder of a negative value is negative, so a day is borrowed. For -0.25 the remainder
  // is -21600000 ms, which becomes 64800000 on day -1: 29-12-1899 18:00:00.
  if (msOfDay < 0) {
    msOfDay += kMsPerDay;
    --days;
  }
  const int64_t secondOfDay = msOfDay / 1000;
  DateTimeParts parts{};
  CivilFromDays(days - kUnixEpochDay, parts.year, parts.month, parts.day);
  parts.hour = static_cast<int>(secondOfDay / 3600);
  parts.minute = static_cast<int>(secondOfDay / 60 % 60);
  parts.second = static_cast<int>(secondOfDay % 60);
  return parts;
}

void AppendDateTime(std::string& out, TDateTime value) {
  const DateTimeParts p = DecodeDateTime(value);
  // The digit writer below handles only 0 to 99, so a year outside four digits goes to the
  // formatter.
  if (p.year < 0 || p.year > 9999) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%02d-%02d-%04d %02d:%02d:%02d", p.day, p.month, p.year,
                  p.hour, p.minute, p.second);
    out.append(buffer);
    return;
  }
  // The same text as the format above, written digit by digit: every line of a user list carries
  // two of these, so the formatter's cost was most of the list's.
  char text[19];
  const auto two = [&text](int at, int number) {
    text[at] = static_cast<char>('0' + number / 10);
    text[at + 1] = static_cast<char>('0' + number % 10);
  };
  two(0, p.day);
  text[2] = '-';
  two(3, p.month);
  text[5] = '-';
  // The year is written as two pairs: 2024 as 20 and 24.
  two(6, p.year / 100);
  two(8, p.year % 100);
  text[10] = ' ';
  two(11, p.hour);
  text[13] = ':';
  two(14, p.minute);
  text[16] = ':';
  two(17, p.second);
  // The array has no terminating null, so its length must be passed.
  out.append(text, sizeof text);
}

std::string FormatDateTime(TDateTime value) {
  std::string text;
  text.reserve(19);
  AppendDateTime(text, value);
  return text;
}

std::string FormatTime(TDateTime value) {
  const DateTimeParts p = DecodeDateTime(value);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", p.hour, p.minute, p.second);
  return buffer;
}

std::optional<TDateTime> ParseDate(std::string_view text) {
  // Fixing the length first keeps every index used below inside the text.
  if (text.size() != 10 || text[2] != '-' || text[5] != '-') return std::nullopt;
  const auto day = Digits(text, 0, 2);
  const auto month = Digits(text, 3, 2);
  const auto year = Digits(text, 6, 4);
  if (!day || !month || !year) return std::nullopt;
  // The order matters: DaysInMonth is reached only with a month in 1 to 12. 29-02-2000 passes and
  // 29-02-1900 does not.
  if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > DaysInMonth(*year, *month)) {
    return std::nullopt;
  }
  return EncodeDateTime(*year, *month, *day, 0, 0, 0);
}

std::optional<TDateTime> ParseTime(std::string_view text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  const auto hour = Digits(text, 0, 2);
  const auto minute = Digits(text, 3, 2);
  const auto second = Digits(text, 6, 2);
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  // The result is at least 0 and below 1 (06:00:00 gives 0.25), so it can be added to a ParseDate
  // day. 24:00:00 and a second of 60 are refused above.
  return static_cast<double>(*hour * 3600 + *minute * 60 + *second) / kSecondsPerDay;
}

}  // namespace korvane
