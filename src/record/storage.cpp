/*
 * A full cleaning result wins outright; otherwise room divided by the daily rate gives days, left
 * at −1 when total or rate is unknown.
 */
#include "record/storage.hpp"

namespace vistrel::record {

StorageVerdict judgeStorage(const CleanResult& cleaned, double rate, int64_t room) {
  StorageVerdict v;
  if (cleaned.full) {
    v.state = kDiskFull;
    return v;
  }
  if (cleaned.total > 0 && rate > 0) {
    v.fits = double(room) / rate;
    if (v.fits < 1.0 / 24) v.state = kDiskTooSmall;
  }
  return v;
}

}  // namespace vistrel::record
