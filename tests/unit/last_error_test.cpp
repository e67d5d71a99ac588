/*
 * Checks the per-thread last-error slot of the foreign interface and the conversion of texts to C
 * strings that are freed with release_block. Each error test makes its calls on a fresh thread, so
 * the slot starts empty and nothing carries over between tests; one test makes the calls from a
 * pthread key destructor that runs while its thread exits.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <string>
#include <thread>

#include "ffi/c_string.h"
#include "ffi/last_error.h"
#include "support/memory_block.h"

namespace mervok::ffi {
namespace {

std::string take(char* text) {
  std::string copy(text, std::strlen(text));
  support::release_block(text);
  return copy;
}

TEST(LastError, StoreReadTwiceThenClear) {
  std::thread([] {
    set_last_error("Invalid input: first");
    set_last_error("Invalid input: second");
    EXPECT_EQ(last_error_text(), "Invalid input: second");
    EXPECT_EQ(last_error_text(), "Invalid input: second");
    clear_last_error();
    EXPECT_EQ(last_error_text(), std::nullopt);
  }).join();
}

TEST(LastError, ThreadsDoNotSeeEachOthersErrors) {
  std::thread([] {
    set_last_error("mine");
    std::thread([] { EXPECT_EQ(last_error_text(), std::nullopt); }).join();
    EXPECT_EQ(last_error_text(), "mine");
  }).join();
}

// A thread-exit hook that runs after the slot is gone must not crash.
pthread_key_t late_key;
void late_hook(void*) {
  set_last_error("during exit");
  clear_last_error();
  (void)last_error_text();
}

TEST(LastError, CallsDuringThreadExitDoNotCrash) {
  ASSERT_EQ(pthread_key_create(&late_key, late_hook), 0);
  std::thread([] {
    set_last_error("alive");
    // A non-null value is what makes late_hook run when this thread exits.
    pthread_setspecific(late_key, &late_key);
  }).join();
  pthread_key_delete(late_key);
}

TEST(CString, NulBytesBecomeSpacesAtFullLength) {
  // Four bytes with two NULs: the expected bytes show each NUL turned into a space, so the C
  // string keeps its full length, followed by a terminating NUL.
  const std::string text("a\0b\0", 4);
  char* c = str_to_c_string(text);
  EXPECT_EQ(std::memcmp(c, "a b \0", 5), 0);
  support::release_block(c);
  EXPECT_EQ(take(str_to_c_string("")), "");
}

}  // namespace
}  // namespace mervok::ffi
