#pragma once
// Calendar time in UTC and in the local time zone (the log lines, the speech service's dates).

#include <ctime>
#include <optional>

namespace ovantra::platform {

struct LocalTime {
  std::tm fields{};
  long utcOffsetSeconds = 0;  // local time minus UTC
};

// `when` in the local time zone.
LocalTime localTime(std::time_t when);

// `when` in UTC.
std::tm utcTime(std::time_t when);

// The moment that the UTC calendar fields name (tm_wday, tm_yday and tm_isdst are not read);
// nullopt when it cannot be represented.
std::optional<std::time_t> fromUtcTime(const std::tm& fields);

}  // namespace ovantra::platform
