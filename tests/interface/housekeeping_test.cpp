// The housekeeping exports through the shared library: version, last error
// and string ownership.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "host_text.h"
#include "mervok_sdk.h"

namespace {

using mervok::test::last_error;
using mervok::test::take;

TEST(Housekeeping, VersionIsANewTextEachCall) {
  char* a = mervok_sdk_version();
  char* b = mervok_sdk_version();
  ASSERT_NE(a, nullptr);
  // Two calls give two separate allocations, each of which the host frees on its own.
  EXPECT_NE(a, b);
  EXPECT_STREQ(a, "0.1.0");
  EXPECT_STREQ(b, "0.1.0");
  mervok_sdk_string_free(a);
  mervok_sdk_string_free(b);
}

// A new thread has no error from an earlier call, yet the result is still an allocated empty text,
// not null.
TEST(Housekeeping, LastErrorOnAFreshThreadIsEmptyAllocation) {
  std::thread([] {
    char* text = mervok_sdk_last_error_message();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    mervok_sdk_string_free(text);
  }).join();
}

TEST(Housekeeping, StringFreeIgnoresNull) { mervok_sdk_string_free(nullptr); }

// Neither a version call nor freeing null may set an error, and reading the error twice shows that
// reading it does not change it.
TEST(Housekeeping, HousekeepingCallsLeaveTheLastErrorAlone) {
  std::thread([] {
    mervok_sdk_string_free(mervok_sdk_version());
    mervok_sdk_string_free(nullptr);
    EXPECT_EQ(take(mervok_sdk_last_error_message()), "");
    EXPECT_EQ(take(mervok_sdk_last_error_message()), "");
  }).join();
}

}  // namespace
