// Date-times as days since 30-12-1899 00:00 local time, the fraction being the time of day.
// Zero means "no time" and prints as 30-12-1899 00:00:00.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

using TDateTime = double;

constexpr double kSecondsPerDay = 86400.0;

// The current local time.
TDateTime NowLocal();

// Clock handed to time-driven code, so tests can move time.
using Clock = std::function<TDateTime()>;

// Builds a date-time from its parts (no range checks: callers validate).
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second);

struct DateTimeParts {
  int year, month, day, hour, minute, second;
};
DateTimeParts DecodeDateTime(TDateTime value);  // the second the value falls in

// "dd-MM-yyyy HH:mm:ss"
std::string FormatDateTime(TDateTime value);
// FormatDateTime(value) appended to out, without a temporary string.
void AppendDateTime(std::string& out, TDateTime value);
// "HH:mm:ss"
std::string FormatTime(TDateTime value);

// Strict parsers of "dd-MM-yyyy" (returns the whole day) and "HH:mm:ss" (returns the fraction).
// Only those exact shapes with valid values are accepted.
std::optional<TDateTime> ParseDate(std::string_view text);
std::optional<TDateTime> ParseTime(std::string_view text);

// Adds whole seconds.
inline TDateTime AddSeconds(TDateTime value, double seconds) { return value + seconds / kSecondsPerDay; }

}  // namespace korvane
