#include "platform/windows_argument_split.h"

#include <gtest/gtest.h>

namespace {

using Arguments = std::vector<std::string>;

TEST(SplitWindowsArguments, FollowsTheRuntimesRules) {
  struct Case {
    std::string line;
    Arguments arguments;
  };
  const Case cases[] = {
      {"", {}},
      {" a\tb  c ", {"a", "b", "c"}},
      {"\"a b\" \"\" x", {"a b", "", "x"}},
      {"a\\b\\\\c", {"a\\b\\\\c"}},
      {"\"a\\\\\" b", {"a\\", "b"}},
      {"a\\\"b", {"a\"b"}},
      {"\"a\"\"b\" c", {"a\"b", "c"}},
      {"x\"y z\"w", {"xy zw"}},
      // Measured with a program that records its argv: an unescaped trailing
      // backslash runs the following arguments into this one.
      {"\"C:\\dir\\\" \"x&y|z^<>\" \"-name=R2 D2\"", {"C:\\dir\" x&y|z^<> -name=R2", "D2"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splitWindowsArguments(c.line), c.arguments) << c.line;
  }
}

}  // namespace
