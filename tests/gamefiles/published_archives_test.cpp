// The archives the fakes publish (native libraries, installers, packs) are
// built when a test publishes them; the fake answers by path, so a second
// publish of one path must serve the bytes the first document's digest
// names, whatever the clock did in between.

#include <gtest/gtest.h>

#include <zip.h>

#include "support/zip_builder.hpp"

namespace kelvo::testing {
namespace {

TEST(PublishedArchives, EntriesCarryTheFixedTimeSoTheBytesDependOnlyOnTheEntries) {
  auto build = [] {
    return ZipBuilder()
        .add("libplatform.so", "linux shared object")
        .add("stored.txt", "kept as is", ZipMethod::stored)
        .add_directory("META-INF")
        .add_with_mode("run.sh", "#!/bin/sh\n", 0100755)
        .build();
  };
  const std::string first = build();
  EXPECT_EQ(first, build());

  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(first.data(), first.size(), 0, &err);
  ASSERT_NE(src, nullptr);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr);
  const zip_int64_t n = zip_get_num_entries(za, 0);
  EXPECT_EQ(n, 4);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st), 0);
    ASSERT_TRUE(st.valid & ZIP_STAT_MTIME);
    EXPECT_EQ(static_cast<std::int64_t>(st.mtime), kZipBuilderEntryTime) << st.name;
  }
  zip_discard(za);
}

}  // namespace
}  // namespace kelvo::testing
