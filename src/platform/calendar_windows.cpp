#include "platform/calendar.hpp"

namespace ovantra::platform {

LocalTime localTime(std::time_t when) {
  LocalTime local;
  if (localtime_s(&local.fields, &when) != 0) return local;
  // The local fields read as UTC, minus the moment itself, is the zone's offset then (daylight
  // saving time included).
  std::tm copy = local.fields;
  std::time_t asUtc = _mkgmtime(&copy);
  if (asUtc != static_cast<std::time_t>(-1)) local.utcOffsetSeconds = static_cast<long>(asUtc - when);
  return local;
}

std::tm utcTime(std::time_t when) {
  std::tm fields{};
  gmtime_s(&fields, &when);
  return fields;
}

// _mkgmtime is the CRT's timegm; it takes no moment before 1970, which the callers never name.
std::optional<std::time_t> fromUtcTime(const std::tm& fields) {
  std::tm copy = fields;
  std::time_t when = _mkgmtime(&copy);
  if (when == static_cast<std::time_t>(-1)) return std::nullopt;
  return when;
}

}  // namespace ovantra::platform
