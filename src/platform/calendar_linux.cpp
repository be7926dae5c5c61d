/*
 * Converts between time_t and calendar fields with the reentrant C library calls, which fill the
 * caller's own struct.
 */
#include "platform/calendar.hpp"

namespace ovantra::platform {

LocalTime localTime(std::time_t when) {
  LocalTime local;
  localtime_r(&when, &local.fields);
  local.utcOffsetSeconds = local.fields.tm_gmtoff;
  return local;
}

std::tm utcTime(std::time_t when) {
  std::tm fields{};
  gmtime_r(&when, &fields);
  return fields;
}

std::optional<std::time_t> fromUtcTime(const std::tm& fields) {
  // timegm() normalises the fields in place, and the check below reads the result: second -1 of
  // 1970-01-01T00:00 becomes 23:59:59 the day before and is accepted.
  std::tm copy = fields;
  std::time_t when = timegm(&copy);
  // -1 is also 1969-12-31T23:59:59Z, which is a moment like any other.
  if (when == static_cast<std::time_t>(-1) && !(copy.tm_year == 69 && copy.tm_mon == 11 && copy.tm_mday == 31 &&
                                                 copy.tm_hour == 23 && copy.tm_min == 59 && copy.tm_sec == 59)) {
    return std::nullopt;
  }
  return when;
}

}  // namespace ovantra::platform
