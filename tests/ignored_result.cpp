// Compiled by the ignored_result_diagnosed test, which expects the compiler,
// with unused results as errors, to reject both calls: a failure that nobody
// looks at must not pass a build with warnings as errors.
#include "support/sdk_error.h"

mervok::Result<void> check();
mervok::Result<int> count();

void caller() {
  check();
  count();
}
