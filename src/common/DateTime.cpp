/*
 * Converts between the wall clock and TDateTime day counts. Now shifts the Unix milliseconds by
 * the local UTC offset and by the days between the two epochs, and the millisecond helpers scale
 * by MSecsPerDay, rounding on the way back.
 */
#include "common/DateTime.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace orvanet {
namespace {
// Days from 1899-12-30 to 1970-01-01.
constexpr int64_t UnixEpochDays = 25'569;
} // namespace

TDateTime Now() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  const int64_t ms = duration_cast<milliseconds>(since).count();
  const time_t seconds = static_cast<time_t>(ms / 1000);
  tm local{};
  localtime_r(&seconds, &local);
  // tm_gmtoff is in seconds east of UTC, so a zone one hour ahead adds 3,600,000 ms before the
  // epoch shift.
  const int64_t localMs = ms + static_cast<int64_t>(local.tm_gmtoff) * 1000;
  return MillisecondsToDateTime(localMs + UnixEpochDays * MSecsPerDay);
}

int64_t DateTimeToMilliseconds(TDateTime value) {
  return std::llround(value * static_cast<double>(MSecsPerDay));
}

TDateTime MillisecondsToDateTime(int64_t milliseconds) {
  return static_cast<double>(milliseconds) / static_cast<double>(MSecsPerDay);
}

int64_t MillisecondsBetween(TDateTime a, TDateTime b) {
  const int64_t ma = DateTimeToMilliseconds(a);
  const int64_t mb = DateTimeToMilliseconds(b);
  return ma > mb ? ma - mb : mb - ma;
}

} // namespace orvanet
