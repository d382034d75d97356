// A library the program opens on first use is one of its dependencies: when
// it cannot be opened, or lacks a function, the program ends with a
// sentence naming it, as the dynamic loader would have refused to start it.

#include "core/lazy_library.hpp"

#include <gtest/gtest.h>

namespace kelvo::lazy_library {
namespace {

TEST(LazyLibraryDeathTest, AMissingLibraryOrFunctionEndsTheProgramNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(open("libkelvo-not-installed.so.7"), "the library libkelvo-not-installed.so.7 could not be loaded");
  void* libc = open("libc.so.6");
  ASSERT_NE(libc, nullptr);
  EXPECT_DEATH(function(libc, "libc.so.6", "kelvo_no_such_function"),
               "the library libc.so.6 has no kelvo_no_such_function");
}

}  // namespace
}  // namespace kelvo::lazy_library
