/*
 * Turns a recycle size and its unit into whole megabytes: the product is formed in double, so 1.5
 * GB gives 1536 and an oversized product is pinned by the truncation instead of overflowing.
 */
#include "recycle/recycle_settings.h"

#include <cmath>

namespace kez {

int32_t TruncateToInt32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

int32_t RecycleThresholdMB(const RecycleSettings& settings) {
  if (settings.enable == 0) return 0;
  const double size = settings.size;
  switch (settings.unit) {
    case KEZ_UNIT_MEGABYTES:
      return TruncateToInt32(size);
    case KEZ_UNIT_GIGABYTES:
      return TruncateToInt32(size * 1024.0);
    case KEZ_UNIT_TERABYTES:
      return TruncateToInt32(size * 1048576.0);
    default:
      return 0;
  }
}

}  // namespace kez
