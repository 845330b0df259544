#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "testsupport/helper_process.h"

int main(int argc, char** argv) {
  // With TZ unset, glibc's mktime re-reads the zone and rewrites its cached
  // rules on every call, under a lock of its own that ThreadSanitizer does
  // not see: every mktime beside another thread's localtime_r would be
  // reported.  Naming the default zone (the same /etc/localtime) keeps the
  // cache, so the times are the same and the reports are gone.
  if (getenv("TZ") == nullptr) setenv("TZ", ":/etc/localtime", 0);
  tzset();
  bool ran = false;
  int rc = kez::test::RunHelperIfRequested(argc, argv, &ran);
  if (ran) return rc;
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
