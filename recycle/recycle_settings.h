// Conversions of the recycle-settings record (RecycleSettings, the public
// header) that the control command and the backup writer share.
#ifndef RECYCLE_RECYCLE_SETTINGS_H_
#define RECYCLE_RECYCLE_SETTINGS_H_

#include <cstdint>

#include "KezLocalWriter.h"

namespace kez {

// `value` truncated toward zero; NaN gives 0 and values beyond the int32
// range give its nearest end (a plain cast would be undefined there).
int32_t TruncateToInt32(double value);

// The recycle threshold in megabytes: 0 when `enable` is 0; otherwise `size`
// times 1 (unit 3, MB), 1024 (unit 4, GB) or 1048576 (unit 5, TB), truncated
// toward zero; 0 for any other unit.
int32_t RecycleThresholdMB(const RecycleSettings& settings);

}  // namespace kez

#endif  // RECYCLE_RECYCLE_SETTINGS_H_
