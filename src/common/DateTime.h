#pragma once
// Date-times as the system keeps them: a double counting days since
// 1899-12-30 00:00 local time, the fraction being the time of day.

#include <cstdint>

namespace orvanet {

using TDateTime = double;

inline constexpr int64_t MSecsPerDay = 86'400'000;

// The current local date-time.
TDateTime Now();

// Whole milliseconds since 1899-12-30 00:00 (days × 86,400,000 plus the
// milliseconds of the day, rounded to the nearest millisecond).
int64_t DateTimeToMilliseconds(TDateTime value);
TDateTime MillisecondsToDateTime(int64_t milliseconds);

// Absolute difference of two date-times in whole milliseconds.
int64_t MillisecondsBetween(TDateTime a, TDateTime b);

} // namespace orvanet
