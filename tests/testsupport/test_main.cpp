#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/helper_process.h"

int main(int argc, char** argv) {
  bool ran = false;
  int rc = kez::test::RunHelperIfRequested(argc, argv, &ran);
  if (ran) return rc;
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
