/*
 * Checks what the platform layer reports about the host: the size of installed memory, and the
 * fixed text values for Windows and for Linux. Both descriptors are reachable in one build, so a
 * single table compares each listed field with both, through a pointer to the member. The last
 * test ties host() to the Linux descriptor, so the tests as a whole pass only in a Linux build.
 */
#include "platform/system.hpp"

#include <gtest/gtest.h>

namespace kelvo::platform {
namespace {

TEST(InstalledMemory, IsReported) {
  auto bytes = installed_memory_bytes();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  // 64 MiB, or 67,108,864 bytes. A size given in KiB would miss it on an 8 GiB machine: 8,388,608.
  EXPECT_GT(*bytes, 64ull << 20);
}

struct DescriptorCase {
  const char* field;
  std::string_view HostDescriptor::*member;
  std::string_view windows;
  std::string_view linux_value;
};

class Descriptors : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(Descriptors, CarryThePlatformValues) {
  const auto& c = GetParam();
  EXPECT_EQ(windows_descriptor().*c.member, c.windows) << c.field;
  EXPECT_EQ(linux_descriptor().*c.member, c.linux_value) << c.field;
}

INSTANTIATE_TEST_SUITE_P(
    Fields, Descriptors,
    ::testing::Values(
        DescriptorCase{"name", &HostDescriptor::name, "Windows", "Linux"},
        DescriptorCase{"os_name", &HostDescriptor::os_name, "windows", "linux"},
        DescriptorCase{"natives_key", &HostDescriptor::natives_key, "windows", "linux"},
        DescriptorCase{"classpath_separator", &HostDescriptor::classpath_separator, ";", ":"},
        DescriptorCase{"java_executable", &HostDescriptor::java_executable, "bin/javaw.exe", "bin/java"},
        DescriptorCase{"java_console_executable", &HostDescriptor::java_console_executable, "bin/java.exe",
                       "bin/java"},
        DescriptorCase{"java_runtime_platform", &HostDescriptor::java_runtime_platform, "windows-x64",
                       "linux"},
        DescriptorCase{"arch", &HostDescriptor::arch, "x86_64", "x86_64"},
        DescriptorCase{"archiver_name", &HostDescriptor::archiver_name, "tar.exe", "libarchive"},
        DescriptorCase{"scanner_name", &HostDescriptor::scanner_name, "Microsoft Defender", "ClamAV"},
        DescriptorCase{"executable_suffix", &HostDescriptor::executable_suffix, ".exe", ""}),
    [](const auto& info) { return std::string(info.param.field); });

// Compares addresses, so host() must return that very object and not an equal copy.
TEST(Host, IsLinuxHere) { EXPECT_EQ(&host(), &linux_descriptor()); }

}  // namespace
}  // namespace kelvo::platform
