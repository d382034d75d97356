/*
 * Checks reading, hashing, listing, writing, copying and renaming over SFTP against a fake server.
 * The fixture gives each test a fresh small tree, which the test extends with files, injected
 * failures or limits before it calls the function under test. Outcomes are checked twice over
 * where it matters: by the returned value or error sentence, and by what the fake recorded, such
 * as its request counts, its stored bytes and the size written. Counts run on across calls within
 * a test, so a test compares them with an earlier reading or reads them at a known point.
 */
#include "servers/remote_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hash.hpp"
#include "support/fake_sftp.hpp"
#include "support/matchers.hpp"

namespace kelvo::servers {
namespace {

using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::FakeSftp;
using ::kelvo::testing::HoldsValue;
using Request = FakeSftp::Request;

// Held as a string because the tests compare it with whole error sentences. Status failures such
// as a refused permission, a lost connection and a timeout all surface as this one text.
const std::string kGeneral(kSftpFailure);

// GoogleTest builds a new fixture per test, so files added, faults set and requests counted in one
// test do not reach the next.
class RemoteFilesTest : public ::testing::Test {
 protected:
  RemoteFilesTest() {
    // Parents are added before their children. The tree holds one entry of each kind the tests
    // tell apart: folder, file, link and device.
    sftp.add_folder("/srv");
    sftp.add_folder("/srv/mods");
    sftp.add_file("/srv/mods/a.jar", "jar bytes");
    sftp.add_link("/srv/linked", "/srv/mods");
    sftp.add_device("/srv/tty");
  }
  FakeSftp sftp;
};

TEST_F(RemoteFilesTest, EntryKindsComeFromLstatAndAMissingEntryIsNoFailure) {
  // The dereference takes the value out of the result. That value is itself optional, so a missing
  // entry is a successful answer holding nothing, while a real failure carries a sentence.
  EXPECT_EQ(*stat_remote_entry(sftp, "/srv/mods"), RemoteEntryKind::folder);
  EXPECT_EQ(*stat_remote_entry(sftp, "/srv/mods/a.jar"), RemoteEntryKind::file);
  EXPECT_EQ(*stat_remote_entry(sftp, "/srv/linked"), RemoteEntryKind::link);  // not followed
  EXPECT_EQ(*stat_remote_entry(sftp, "/srv/none"), std::nullopt);
  EXPECT_THAT(stat_remote_entry(sftp, "/srv/tty"), FailsSaying("The SFTP server returned an unsupported file type."));
  // The kind is read from the permission attribute, so an entry that was a plain file above
  // becomes unsupported once the server leaves that attribute out. It must not be guessed to be a
  // file.
  sftp.hide_permissions("/srv/mods/a.jar");
  EXPECT_THAT(stat_remote_entry(sftp, "/srv/mods/a.jar"),
              FailsSaying("The SFTP server returned an unsupported file type."));
  // These statuses must stay failures. Reporting one of them as a missing entry would let a caller
  // treat a path it could not see as free.
  for (auto status : {SftpStatus::permission_denied, SftpStatus::connection_lost, SftpStatus::timed_out}) {
    sftp.fail(Request::lstat, "/srv/mods", status);
    EXPECT_THAT(stat_remote_entry(sftp, "/srv/mods"), FailsSaying(kGeneral));
  }
}

TEST_F(RemoteFilesTest, SizeIsTheStatAttributeAndZeroWithoutOne) {
  EXPECT_EQ(*remote_file_size(sftp, "/srv/mods/a.jar"), 9u);
  // Zero therefore has two meanings, an empty file or a server that gave no size, so a caller
  // cannot take it as proof of emptiness.
  sftp.hide_size("/srv/mods/a.jar");
  EXPECT_EQ(*remote_file_size(sftp, "/srv/mods/a.jar"), 0u);
  EXPECT_THAT(remote_file_size(sftp, "/srv/none"), FailsSaying(kGeneral));
}

TEST_F(RemoteFilesTest, RecordsAreReadWholeUpToOneMebibyte) {
  // The two files sit on either side of the boundary: a record of exactly the limit is returned
  // whole, and one more byte is refused rather than cut short.
  sftp.add_file("/srv/exact", std::string(kRemoteRecordLimit, 'r'));
  sftp.add_file("/srv/over", std::string(kRemoteRecordLimit + 1, 'r'));
  EXPECT_EQ(read_remote_record(sftp, "/srv/exact")->size(), kRemoteRecordLimit);
  EXPECT_THAT(read_remote_record(sftp, "/srv/over"), FailsSaying("The deployment record is too large."));
  EXPECT_THAT(read_remote_record(sftp, "/srv/none"), FailsSaying(kGeneral));
  // The same record was read without trouble above, so the failure here can come only from the
  // read request and not from its size or absence.
  sftp.fail(Request::read, "/srv/exact", SftpStatus::connection_lost);
  EXPECT_THAT(read_remote_record(sftp, "/srv/exact"), FailsSaying(kGeneral));
}

TEST_F(RemoteFilesTest, HashesFilesAndRefusesFoldersAndLinksBeforeReading) {
  // Two dereferences are needed, one for the result and one for the optional hash, which is empty
  // when the file does not exist.
  EXPECT_EQ(**hash_remote_file(sftp, "/srv/mods/a.jar"), hash::sha256_hex("jar bytes"));
  EXPECT_EQ(*hash_remote_file(sftp, "/srv/none"), std::nullopt);
  for (auto path : {"/srv/mods", "/srv/linked"}) {
    // The open count is taken afresh for each path. An equal count afterwards shows the refusal
    // came from the entry's kind, before the file was opened.
    const auto reads = sftp.count(Request::open_read);
    EXPECT_THAT(hash_remote_file(sftp, path), FailsSaying("Linked files or directories cannot be overwritten."));
    EXPECT_EQ(sftp.count(Request::open_read), reads);
  }
}

// Many files hashed together answer what one hash after another would: small
// files read in groups (by count and by bytes), large ones streamed, a file
// that grows past the group limit after its LSTAT read whole, and the first
// refusal in path order.
TEST_F(RemoteFilesTest, HashingManyFilesAnswersAsOneAtATime) {
  std::vector<std::string> paths;
  // Sizes run from 0 bytes at i = 0 to 149 * 977 = 145573 bytes, about 10.9 million bytes
  // together, so the set includes an empty file and many different lengths.
  for (int i = 0; i < 150; ++i) {
    paths.push_back("/srv/mods/m" + std::to_string(i));
    sftp.add_file(paths.back(), hash::random_bytes(static_cast<std::size_t>(i * 977)));
  }
  // The first of these is exactly 1 MiB and the last is nine bytes short of it, which puts sizes
  // right at and just under that mark.
  for (int i = 0; i < 10; ++i) {
    paths.push_back("/srv/mods/mib" + std::to_string(i));
    sftp.add_file(paths.back(), hash::random_bytes(1024 * 1024 - static_cast<std::size_t>(i)));
  }
  paths.push_back("/srv/mods/large");
  sftp.add_file(paths.back(), hash::random_bytes(3 * 1024 * 1024));
  paths.push_back("/srv/mods/grows");
  sftp.add_file(paths.back(), "small at first");
  paths.push_back("/srv/none");
  const std::string grown = hash::random_bytes(2 * 1024 * 1024);
  // The file grows when it is opened, after its size was looked up. The handler stays in place and
  // writes the same bytes on later opens, so the single-file hash in the loop below sees the same
  // content.
  sftp.on_request(Request::open_read, [&](const std::string& path) {
    if (path == "/srv/mods/grows") sftp.add_file(path, grown);
  });
  auto together = hash_remote_files(sftp, paths);
  ASSERT_THAT(together, HoldsValue());
  ASSERT_EQ(together->size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    // Results are matched by index, so the answer must keep the order of the paths even though the
    // files are read in groups.
    EXPECT_EQ((*together)[i], *hash_remote_file(sftp, paths[i]));
  }
  // The loop only shows that both ways agree. This compares the grown file with a hash of the full
  // 2 MiB, which would expose a shared mistake of stopping at the first size.
  EXPECT_EQ((*together)[paths.size() - 2], hash::sha256_hex(grown));
  EXPECT_EQ((*together)[paths.size() - 1], std::nullopt);

  // The link stands before the device here and after it in the next call. The sentence changes
  // with the order, so the earlier path decides and not the kind of refusal.
  EXPECT_THAT(hash_remote_files(sftp, {"/srv/mods/m1", "/srv/linked", "/srv/tty", "/srv/mods/m2"}),
              FailsSaying("Linked files or directories cannot be overwritten."));
  EXPECT_THAT(hash_remote_files(sftp, {"/srv/mods/m1", "/srv/tty", "/srv/linked"}),
              FailsSaying("The SFTP server returned an unsupported file type."));
  // This entry passes its kind check and fails only on opening. Its failure must still win over
  // the link behind it, so a refusal found by LSTAT cannot be returned while earlier paths are
  // unread.
  sftp.fail(Request::open_read, "/srv/mods/m3", SftpStatus::permission_denied);
  EXPECT_THAT(hash_remote_files(sftp, {"/srv/mods/m1", "/srv/mods/m3", "/srv/linked"}), FailsSaying(kGeneral));
  EXPECT_THAT(hash_remote_files(sftp, {}), HoldsValue());
}

TEST_F(RemoteFilesTest, HashingStopsAtHalfAGibibyteBySizeOrByBytesRead) {
  // A file at the limit hashes; one byte more is refused by its size
  // attribute before any read, or while reading when the server gave none.
  sftp.add_filled_file("/srv/big", kRemoteFileLimit);
  EXPECT_THAT(hash_remote_file(sftp, "/srv/big"), HoldsValue());
  sftp.add_filled_file("/srv/bigger", kRemoteFileLimit + 1);
  const auto opens = sftp.count(Request::open_read);
  EXPECT_THAT(hash_remote_file(sftp, "/srv/bigger"), FailsSaying("A remote file exceeds 512 MB."));
  EXPECT_EQ(sftp.count(Request::open_read), opens);
  // With the size hidden the early check has nothing to go by, so the file is opened once and the
  // limit is enforced on the bytes received.
  sftp.hide_size("/srv/bigger");
  EXPECT_THAT(hash_remote_file(sftp, "/srv/bigger"), FailsSaying("A remote file exceeds 512 MB."));
  EXPECT_EQ(sftp.count(Request::open_read), opens + 1);
}

TEST_F(RemoteFilesTest, ListsNamesWithoutDotsUpToFiveThousand) {
  sftp.add_folder("/srv/many");
  // The folder is filled to exactly the limit and listed, then one more file turns the same call
  // into a refusal instead of a shortened list.
  for (std::size_t i = 0; i < kRemoteFolderLimit; ++i) sftp.add_file("/srv/many/f" + std::to_string(i), "");
  EXPECT_EQ(list_remote_folder(sftp, "/srv/many")->size(), kRemoteFolderLimit);
  sftp.add_file("/srv/many/one-more", "");
  EXPECT_THAT(list_remote_folder(sftp, "/srv/many"), FailsSaying("The remote folder exceeds the file limit."));
  auto mods = list_remote_folder(sftp, "/srv/mods");
  ASSERT_THAT(mods, HoldsValue());
  // Comparing the whole list means that an extra \".\" or \"..\" entry would fail the test.
  EXPECT_EQ(*mods, std::vector<std::string>{"a.jar"});
  EXPECT_THAT(list_remote_folder(sftp, "/srv/none"), FailsSaying(kGeneral));
}

TEST_F(RemoteFilesTest, CreatesFoldersAndRefusesExistingOnes) {
  EXPECT_THAT(create_remote_folder(sftp, "/srv/config"), HoldsValue());
  EXPECT_TRUE(sftp.is_folder("/srv/config"));
  EXPECT_THAT(create_remote_folder(sftp, "/srv/config"), FailsSaying(kGeneral));
}

TEST_F(RemoteFilesTest, WritesReplaceTheWholeFileAcrossShortWrites) {
  // The old content is far longer than the new 11 bytes, so a write that did not truncate the file
  // would leave a visible tail of old bytes.
  sftp.add_file("/srv/config.txt", std::string(1000, 'o'));
  sftp.limit_write_size(7);
  EXPECT_THAT(write_remote_file(sftp, "/srv/config.txt", "new content"), HoldsValue());
  EXPECT_EQ(*sftp.file("/srv/config.txt"), "new content");
  // At most 7 bytes go out per request, so 11 bytes need at least two: 7 and then 4. The writer
  // has to continue from what was accepted.
  EXPECT_GE(sftp.count(Request::write), 2u);
  EXPECT_EQ(sftp.count(Request::close), 1u);
  EXPECT_THAT(write_remote_file(sftp, "/srv/empty", ""), HoldsValue());
  EXPECT_EQ(*sftp.file("/srv/empty"), "");
  // A server that accepts nothing makes no progress. The writer has to give up with a failure, as
  // repeating the request would never end.
  sftp.limit_write_size(0);
  EXPECT_THAT(write_remote_file(sftp, "/srv/stuck", "x"), FailsSaying(kGeneral));
}

TEST_F(RemoteFilesTest, AFailedCloseFailsTheWrite) {
  // The bytes themselves are accepted here. A server may report a storage problem only at close,
  // so success cannot be announced before that answer.
  sftp.fail(Request::close, "/srv/config.txt", SftpStatus::failure);
  EXPECT_THAT(write_remote_file(sftp, "/srv/config.txt", "bytes"), FailsSaying(kGeneral));
}

TEST_F(RemoteFilesTest, CopiesOnTheServerAndLeavesTheTargetAloneWithoutASource) {
  // Three full chunks and 5 bytes make the copy handle a short last piece as well as whole ones.
  sftp.add_file("/srv/big.jar", std::string(3 * kRemoteChunk + 5, 'b'));
  EXPECT_THAT(copy_remote_file(sftp, "/srv/big.jar", "/srv/backup.jar"), HoldsValue());
  EXPECT_EQ(*sftp.file("/srv/backup.jar"), *sftp.file("/srv/big.jar"));
  // The source must be opened before the target is created, or a missing source would leave an
  // empty target behind or wipe an existing one.
  EXPECT_THAT(copy_remote_file(sftp, "/srv/none", "/srv/untouched"), FailsSaying(kGeneral));
  EXPECT_FALSE(sftp.exists("/srv/untouched"));
  // At the limit the copy is whole; one byte more fails after the first
  // half gibibyte was written.
  sftp.add_filled_file("/srv/limit", kRemoteFileLimit);
  sftp.discard_writes_to("/srv/limit.bak");
  EXPECT_THAT(copy_remote_file(sftp, "/srv/limit", "/srv/limit.bak"), HoldsValue());
  EXPECT_EQ(sftp.written_size("/srv/limit.bak"), kRemoteFileLimit);
  sftp.add_filled_file("/srv/huge", kRemoteFileLimit + 1);
  sftp.discard_writes_to("/srv/huge.bak");
  EXPECT_THAT(copy_remote_file(sftp, "/srv/huge", "/srv/huge.bak"), FailsSaying("A backup file exceeds 512 MB."));
  // The excess byte is noticed before it is written, so exactly the limit has gone out. The
  // partial target remains after the failure.
  EXPECT_EQ(sftp.written_size("/srv/huge.bak"), kRemoteFileLimit);
}

TEST_F(RemoteFilesTest, RenamesAndReportsTheNthFailure) {
  sftp.fail_rename_number(2);
  EXPECT_THAT(rename_remote_entry(sftp, "/srv/mods/a.jar", "/srv/mods/b.jar"), HoldsValue());
  EXPECT_THAT(rename_remote_entry(sftp, "/srv/mods/b.jar", "/srv/mods/c.jar"), FailsSaying(kGeneral));
  // The refused rename leaves the entry under its old name, so the same rename can be repeated and
  // succeeds on the third request. The refused one is counted too.
  EXPECT_TRUE(sftp.file("/srv/mods/b.jar").has_value());
  EXPECT_THAT(rename_remote_entry(sftp, "/srv/mods/b.jar", "/srv/mods/c.jar"), HoldsValue());
  EXPECT_EQ(sftp.count(Request::rename), 3u);
}

}  // namespace
}  // namespace kelvo::servers
