// Builds without cairo (the 32-bit one) print the summary only.
#include "tools/kezctl/kezctl.h"

namespace kez::ctl {

bool CanDrawPictures() { return false; }

bool DrawTimeline(const TimelineDay&, const std::string&, std::string* error) {
  *error = "this build has no PNG support";
  return false;
}

}  // namespace kez::ctl
