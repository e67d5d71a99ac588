/*
 * Checks the exact text each error kind produces: a fixed kind prefix, a colon, then the message;
 * and for an OS error code, the system's description of that code followed by the code in
 * parentheses.
 */
#include <gtest/gtest.h>

#include "support/sdk_error.h"

namespace mervok {
namespace {

TEST(SdkError, TextIsKindPrefixThenMessage) {
  const struct {
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {ErrorKind::Io, "IO error: m"},
      {ErrorKind::InvalidInput, "Invalid input: m"},
      {ErrorKind::Connection, "Connection error: m"},
      {ErrorKind::Server, "Server error: m"},
      {ErrorKind::Serialization, "Serialization error: m"},
  };
  for (const auto& c : cases) EXPECT_EQ(SdkError(c.kind, "m").text(), c.text);
}

TEST(SdkError, OsErrorCarriesSystemDescriptionAndCode) {
  EXPECT_EQ(SdkError::os(2).text(), "IO error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace mervok
