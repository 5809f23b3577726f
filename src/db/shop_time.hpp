#pragma once
// The shop's time zone: server sessions, local days and report periods all
// read time in it. SQL texts splice the macros in as literals.
#include <chrono>
#include <string_view>

#define KV_SHOP_TIME_ZONE "America/Santo_Domingo"
// A timestamp read as, or turned into, the shop's local time.
#define KV_AT_SHOP_TIME " AT TIME ZONE '" KV_SHOP_TIME_ZONE "'"

namespace kv {

inline constexpr std::string_view kShopTimeZone = KV_SHOP_TIME_ZONE;
// The zone keeps no summer time: local time is always UTC-4.
inline constexpr std::chrono::seconds kShopUtcOffset{-4 * 3600};

}  // namespace kv
