#include "support/out_of_memory.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <new>
#include <vector>

namespace mervok::support {
namespace {

// OpenSSL queues an allocation failure and then the failures of the calls
// that gave up on it: it is found wherever it stands, and the queue is left
// empty either way.
TEST(OutOfMemory, AnAllocationFailureAnywhereInOpenSslsQueueIsRaised) {
  struct Case {
    const char* name;
    std::vector<int> reasons;  // queued in this order
    bool ran_out;
  };
  const Case cases[] = {
      {"empty queue", {}, false},
      {"allocation failure alone", {ERR_R_MALLOC_FAILURE}, true},
      {"allocation failure under others", {ERR_R_MALLOC_FAILURE, EVP_R_UNSUPPORTED_ALGORITHM, ERR_R_INIT_FAIL}, true},
      {"other failures only", {EVP_R_UNSUPPORTED_ALGORITHM, ERR_R_INIT_FAIL}, false},
  };
  for (const Case& c : cases) {
    ERR_clear_error();
    for (const int reason : c.reasons) ERR_raise(ERR_LIB_EVP, reason);
    bool thrown = false;
    try {
      throw_if_openssl_ran_out_of_memory();
    } catch (const std::bad_alloc&) {
      thrown = true;
    }
    EXPECT_EQ(thrown, c.ran_out) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0UL) << c.name;
  }
}

}  // namespace
}  // namespace mervok::support
