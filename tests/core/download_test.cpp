// The one downloader: nothing unverified ever sits at the target, failed
// jobs leave nothing behind, and parallel transfers stay within their bound.

#include "core/download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "support/fake_https.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::download {
namespace {

using kelvo::testing::Answer;
using kelvo::testing::FailsAs;
using kelvo::testing::FakeHttps;
using kelvo::testing::HoldsValue;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Serves both as the routed host and as the only trusted one, so a job reaches the fake server and
// passes the host check by the same name.
constexpr const char* kCdn = "cdn.kelvo.test";

// Taking an error code makes a missing folder read as an empty list instead of throwing, so
// "empty" covers both cases. The names are sorted because a directory is listed in no fixed order.
// Leftover temporaries show up here like any other entry.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test routes answers on the fake server, builds jobs with job() and then looks at both the
// result and the folder. Looking at the folder matters as much, since a stray temporary is a
// failure even when the result is right.
class DownloadTest : public ::testing::Test {
 protected:
  // The expected size and digest come from the content passed in, not from what the server sends.
  // A test creates a mismatch by routing other bytes or by changing the job afterwards.
  Job job(const std::string& path, const std::string& content, const std::string& name) {
    Job j;
    j.request.url = FakeHttps::url(kCdn, path);
    j.request.trusted_hosts = {kCdn};
    // Bounds how long a silent connection can hold up a test.
    j.request.stall_timeout = 5s;
    j.target = dir / "files" / name;
    j.expected_size = content.size();
    j.expected_digest = Digest{hash::Algorithm::sha256, hash::sha256_hex(content)};
    return j;
  }

  kelvo::testing::TempDir dir;
  FakeHttps server;
  // Declared before the client, so the seam is in place when the client is built and is taken away
  // only after the client is gone.
  kelvo::testing::SeamGuard seam = server.install_seam();
  http::Client client;
};

TEST_F(DownloadTest, VerifiesThenMovesIntoPlace) {
  const std::string content = "library bytes";
  server.route(kCdn, "/lib.jar", Answer::text(content));
  auto j = job("/lib.jar", content, "lib.jar");
  j.expected_digest->hex = hash::sha256_hex(content);
  // The digest is still accepted, and the outcome below reports it in lower case.
  for (auto& c : j.expected_digest->hex) c = static_cast<char>(std::toupper(c));  // any case
  auto r = fetch_to_file(client, j);
  ASSERT_THAT(r, HoldsValue());
  EXPECT_FALSE(r->reused);
  EXPECT_EQ(r->bytes, content.size());
  EXPECT_EQ(r->digest_hex, hash::sha256_hex(content));
  EXPECT_EQ(dir.read("files/lib.jar"), content);
  // An exact list, so a temporary left beside the file would fail the test too.
  EXPECT_EQ(names_in(dir / "files"), std::vector<std::string>{"lib.jar"});
}

TEST_F(DownloadTest, WithoutExpectationsReportsTheSha1) {
  server.route(kCdn, "/any", Answer::text("anything"));
  auto j = job("/any", "anything", "any");
  // With nothing to check against, the file is accepted as it arrives, and a SHA-1 is still
  // computed so that the caller learns what was stored.
  j.expected_digest.reset();
  j.expected_size.reset();
  auto r = fetch_to_file(client, j);
  ASSERT_THAT(r, HoldsValue());
  EXPECT_EQ(r->digest_hex, hash::sha1_hex("anything"));
}

TEST_F(DownloadTest, FailuresLeaveNeitherTargetNorTemporary) {
  const std::string content(20000, 'c');
  Answer truncated = Answer::text(content);
  // The connection ends after 5000 of the 20000 bytes.
  truncated.drop_after_body_bytes = 5000;
  // Chunked framing declares no total length, so the excess shows only while the bytes arrive. The
  // "/longer" answer announces 20005 bytes up front instead, and both must end as a size mismatch.
  Answer chunked_long = Answer::text(content + "extra");
  chunked_long.framing = Answer::Framing::chunked;
  server.route(kCdn, "/file", Answer::text(content));
  server.route(kCdn, "/longer", Answer::text(content + "extra"));
  server.route(kCdn, "/chunked-longer", chunked_long);
  // A complete answer of 19999 bytes, which is one too few. Its row removes the digest so that the
  // size alone has to catch it.
  server.route(kCdn, "/shorter", Answer::text(content.substr(1)));
  server.route(kCdn, "/truncated", truncated);
  server.route(kCdn, "/missing", Answer::text("not found", 404));

  // The change is applied to a job that is otherwise correct, so each row has one reason to fail,
  // and that reason decides the expected kind.
  struct Case {
    const char* name;
    const char* path;
    std::function<void(Job&)> change;
    Failure expected;
  };
  const std::vector<Case> cases = {
      {"digest mismatch", "/file",
       [](Job& j) { j.expected_digest->hex = hash::sha256_hex("something else"); },
       Failure::digest_mismatch},
      {"sha1 mismatch", "/file",
       [](Job& j) { j.expected_digest = Digest{hash::Algorithm::sha1, hash::sha1_hex("x")}; },
       Failure::digest_mismatch},
      {"declared longer than expected", "/longer", [](Job&) {}, Failure::size_mismatch},
      {"streamed longer than expected", "/chunked-longer", [](Job&) {}, Failure::size_mismatch},
      {"shorter than expected", "/shorter", [](Job& j) { j.expected_digest.reset(); },
       Failure::size_mismatch},
      {"connection dropped", "/truncated", [](Job&) {}, Failure::http},
      {"error status", "/missing", [](Job&) {}, Failure::http},
  };
  // The same with the sync left to the caller: nothing unverified lands.
  for (const bool sync_each_file : {true, false}) {
    // The rows share one target name and folder, so a file left by one row would also show up in
    // the rows after it.
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, sync each file: {}", c.name, sync_each_file));
      auto j = job(c.path, content, "out.bin");
      j.sync_each_file = sync_each_file;
      c.change(j);
      EXPECT_THAT(fetch_to_file(client, j), FailsAs(c.expected));
      EXPECT_TRUE(names_in(dir / "files").empty());
    }
  }
  // After the failures, the same setting without a sync per file must still deliver a good file
  // and leave no temporary.
  auto j = job("/file", content, "out.bin");
  j.sync_each_file = false;
  ASSERT_THAT(fetch_to_file(client, j), HoldsValue());
  EXPECT_EQ(dir.read("files/out.bin"), content);
  EXPECT_EQ(names_in(dir / "files"), std::vector<std::string>{"out.bin"});
}

TEST_F(DownloadTest, EveryFurtherDigestMustMatchToo) {
  const std::string content = "pack file";
  server.route(kCdn, "/p.jar", Answer::text(content));
  auto j = job("/p.jar", content, "p.jar");
  j.expected_digest = Digest{hash::Algorithm::sha1, hash::sha1_hex(content)};
  // A second digest of another kind for the same bytes. Passing the SHA-1 is not enough; both have
  // to match.
  j.more_digests = {Digest{hash::Algorithm::sha512, hash::sha512_hex(content)}};
  // Turns reuse off, so the job has to fetch and check the bytes instead of answering from a file
  // already there.
  j.reuse_existing = false;
  ASSERT_THAT(fetch_to_file(client, j), HoldsValue());
  EXPECT_EQ(dir.read("files/p.jar"), content);

  stdfs::remove(dir / "files/p.jar");
  j.more_digests = {Digest{hash::Algorithm::sha512, hash::sha512_hex("other")}};
  auto r = fetch_to_file(client, j);
  ASSERT_THAT(r, FailsAs(Failure::digest_mismatch));
  // The error names the digest that failed, with its algorithm, and not the SHA-1 that matched.
  EXPECT_EQ(r.error().fields.expected_digest, "sha512:" + hash::sha512_hex("other"));
  EXPECT_TRUE(names_in(dir / "files").empty());
}

TEST_F(DownloadTest, FailedDownloadKeepsTheOldFile) {
  const std::string fresh = "new content";
  server.route(kCdn, "/f", Answer::text(fresh));
  auto old = dir.write("files/f.bin", "old content");
  auto j = job("/f", fresh, "f.bin");
  // Neither the old file nor the new bytes have this digest, so the old file cannot be reused and
  // the new one cannot be accepted.
  j.expected_digest->hex = hash::sha256_hex("not what arrives");
  EXPECT_THAT(fetch_to_file(client, j), FailsAs(Failure::digest_mismatch));
  // The old file survives because the new bytes would take its place only after passing their
  // check.
  EXPECT_EQ(dir.read("files/f.bin"), "old content");
  EXPECT_EQ(names_in(dir / "files"), std::vector<std::string>{"f.bin"});
}

TEST_F(DownloadTest, ReusesACorrectFileWithoutARequest) {
  const std::string content = "already here";
  // The address would answer if asked, so the count of zero below shows a choice not to ask and
  // not a failed attempt.
  server.route(kCdn, "/f", Answer::text(content));
  dir.write("files/f.bin", content);
  auto r = fetch_to_file(client, job("/f", content, "f.bin"));
  ASSERT_THAT(r, HoldsValue());
  EXPECT_TRUE(r->reused);
  EXPECT_EQ(r->bytes, content.size());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DownloadTest, ReplacesAWrongExistingFile) {
  const std::string content = "the right bytes";
  server.route(kCdn, "/f", Answer::text(content));
  // Both texts are 15 bytes long, so the size cannot tell them apart; only the digest shows that
  // the file is wrong.
  dir.write("files/f.bin", "the wrong bytes");
  auto r = fetch_to_file(client, job("/f", content, "f.bin"));
  ASSERT_THAT(r, HoldsValue());
  EXPECT_FALSE(r->reused);
  EXPECT_EQ(dir.read("files/f.bin"), content);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(DownloadTest, LinkAtTheTargetIsNotReusedAndIsReplaced) {
  const std::string content = "payload";
  server.route(kCdn, "/f", Answer::text(content));
  auto outside = dir.write("outside.bin", content);
  stdfs::create_directories(dir / "files");
  // The link leads to exactly the right bytes. Following it would make the file look correct, so
  // the refusal below rests on its being a link.
  stdfs::create_symlink(outside, dir / "files" / "f.bin");
  EXPECT_FALSE(file_matches(dir / "files" / "f.bin", content.size(),
                            Digest{hash::Algorithm::sha256, hash::sha256_hex(content)}));
  auto r = fetch_to_file(client, job("/f", content, "f.bin"));
  ASSERT_THAT(r, HoldsValue());
  EXPECT_FALSE(r->reused);
  // The link itself is replaced by a regular file; the file it pointed to stays where it was.
  EXPECT_FALSE(stdfs::is_symlink(dir / "files" / "f.bin"));
  EXPECT_EQ(dir.read("outside.bin"), content);
}

TEST_F(DownloadTest, RefuseExistingKeepsWhatIsThere) {
  const std::string content = "incoming";
  server.route(kCdn, "/f", Answer::text(content));
  dir.write("files/f.bin", "someone else's file");
  auto j = job("/f", content, "f.bin");
  // In this mode a file at the target is kept even though it fails the job's digest, where the
  // default placement would replace it.
  j.placement = Placement::refuse_existing;
  EXPECT_THAT(fetch_to_file(client, j), FailsAs(Failure::target_exists));
  EXPECT_EQ(dir.read("files/f.bin"), "someone else's file");
  EXPECT_EQ(names_in(dir / "files"), std::vector<std::string>{"f.bin"});

  // The same job succeeds once the name is free, so it was only the existing file that stood in
  // the way.
  stdfs::remove(dir / "files" / "f.bin");
  EXPECT_THAT(fetch_to_file(client, j), HoldsValue());
  EXPECT_EQ(dir.read("files/f.bin"), content);
}

TEST_F(DownloadTest, ParentFolderIsCreatedOnlyWhenAsked) {
  server.route(kCdn, "/f", Answer::text("x"));
  auto j = job("/f", "x", "f.bin");
  j.target = dir / "deep" / "er" / "f.bin";
  j.create_parent = false;
  // The missing folder is noticed before anything is sent, as the request count shows.
  EXPECT_THAT(fetch_to_file(client, j), FailsAs(Failure::io));
  EXPECT_EQ(server.request_count(), 0u);
  // Both missing levels, "deep" and "er", are created.
  j.create_parent = true;
  EXPECT_THAT(fetch_to_file(client, j), HoldsValue());
  EXPECT_EQ(dir.read("deep/er/f.bin"), "x");
}

TEST_F(DownloadTest, FetchAllStaysWithinTheBoundAndIsolatesFailures) {
  // Three jobs stand out, by index: 17 expects a wrong digest, 23 is answered with a redirect, and
  // 5 already has its file. The other 37 are ordinary.
  constexpr std::size_t kJobs = 40, kParallel = 4, kBad = 17, kRedirected = 23, kReused = 5;
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < kJobs; ++i) {
    // Index and padding make every content and size distinct, so results stored under the wrong
    // index would fail the checks below.
    const std::string content = "file number " + std::to_string(i) + std::string(i * 100, '.');
    const std::string path = "/obj/" + std::to_string(i);
    Answer a = Answer::text(content);
    a.delay_before_headers = 50ms;  // keeps transfers overlapping
    if (i == kRedirected) {
      // The first answer only points elsewhere on the same host; the delayed body waits at the
      // second address.
      server.route(kCdn, path, Answer::redirect("/moved/" + std::to_string(i)));
      server.route(kCdn, "/moved/" + std::to_string(i), a);
    } else {
      server.route(kCdn, path, a);
    }
    auto j = job(path, content, "obj" + std::to_string(i));
    if (i == kBad) j.expected_digest->hex = hash::sha256_hex("wrong");
    // Allows exactly the one hop this job needs.
    if (i == kRedirected) j.request.redirects.max_hops = 1;
    if (i == kReused) dir.write("files/obj" + std::to_string(i), content);
    jobs.push_back(std::move(j));
  }

  // A multiset keeps repeats, so a job reported twice would count 2. The callback fills it without
  // a lock and so relies on the calls not overlapping.
  std::multiset<std::size_t> done;
  auto results = fetch_all(client, jobs, kParallel,
                           [&](std::size_t i, const DlResult<Outcome>&) { done.insert(i); });
  ASSERT_EQ(results.size(), kJobs);
  // Results stand at the index of their job whatever order the transfers finished in, and the bad
  // job must not disturb its neighbours.
  for (std::size_t i = 0; i < kJobs; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(done.count(i), 1u);
    if (i == kBad) {
      EXPECT_THAT(results[i], FailsAs(Failure::digest_mismatch));
      EXPECT_FALSE(stdfs::exists(jobs[i].target));
    } else {
      ASSERT_THAT(results[i], HoldsValue());
      EXPECT_EQ(results[i]->reused, i == kReused);
      EXPECT_TRUE(file_matches(jobs[i].target, jobs[i].expected_size, jobs[i].expected_digest));
    }
  }
  // 40 jobs less the one with the wrong digest leave 39 files.
  EXPECT_EQ(names_in(dir / "files").size(), kJobs - 1);  // no temporaries
  // The bound holds for requests under way and for open connections alike, the redirected job
  // included.
  EXPECT_LE(server.peak_in_flight(), kParallel);
  EXPECT_LE(server.peak_connections(), kParallel);
  EXPECT_GE(server.peak_in_flight(), 2u);  // it did run in parallel
  EXPECT_TRUE(server.requests_to(kCdn, "/obj/" + std::to_string(kReused)).empty());
}

TEST_F(DownloadTest, FetchAllRefusesUntrustedJobsAlone) {
  server.route(kCdn, "/ok", Answer::text("ok"));
  std::vector<Job> jobs = {job("/ok", "ok", "a"), job("/ok", "ok", "b")};
  // Same host and path as the good job but without TLS. A trusted host name alone does not let it
  // through.
  jobs[1].request.url = "http://cdn.kelvo.test/ok";
  auto results = fetch_all(client, jobs, 2);
  EXPECT_THAT(results[0], HoldsValue());
  ASSERT_THAT(results[1], FailsAs(Failure::http));
  // The outer kind says that the transfer failed, and the nested one says why: the address was
  // refused as untrusted.
  EXPECT_EQ(results[1].error().http.kind, http::Failure::untrusted);
  EXPECT_EQ(names_in(dir / "files"), std::vector<std::string>{"a"});
}

TEST_F(DownloadTest, MismatchErrorsCarryPathAddressAndBothDigests) {
  const std::string content = "published bytes";
  server.route(kCdn, "/f", Answer::text(content));
  auto j = job("/f", content, "f.bin");
  // 6 and 34 characters make the 40 hex digits of a SHA-1, so it is well formed and merely wrong.
  // The capitals show that the error reports digests in lower case.
  j.expected_digest = Digest{hash::Algorithm::sha1, "ABCDEF" + std::string(34, '0')};
  auto r = fetch_to_file(client, j);
  ASSERT_THAT(r, FailsAs(Failure::digest_mismatch));
  const ErrorFields& f = r.error().fields;
  EXPECT_EQ(f.path, j.target.string());
  EXPECT_EQ(f.url, j.request.url);
  EXPECT_EQ(f.expected_digest, "sha1:abcdef" + std::string(34, '0'));
  // Digests in errors carry their algorithm as a prefix, so the expected and actual values can be
  // compared as they stand.
  EXPECT_EQ(f.actual_digest, "sha1:" + hash::sha1_hex(content));
  EXPECT_EQ(f.actual_size, content.size());

  // As the user's error: the sentence stays the message, the fields travel.
  const Error e = r.error().to_error("A downloaded file failed its integrity check.");
  EXPECT_EQ(e.message, "A downloaded file failed its integrity check.");
  EXPECT_EQ(e.fields.actual_digest, f.actual_digest);
  // The longer description adds the fields that the message leaves out.
  EXPECT_NE(e.describe().find("expected=sha1:abcdef"), std::string::npos);

  // Nothing is routed at this address. The transfer fails before there is a file to hash, so the
  // error has an address but no actual digest.
  auto gone = job("/nowhere", content, "g.bin");
  gone.expected_size.reset();
  auto failed_http = fetch_to_file(client, gone);
  ASSERT_THAT(failed_http, FailsAs(Failure::http));
  EXPECT_EQ(failed_http.error().fields.url, FakeHttps::url(kCdn, "/nowhere"));
  EXPECT_FALSE(failed_http.error().fields.actual_digest.has_value());
}

TEST_F(DownloadTest, BatchCountsTotalBytesAndReusesConnections) {
  constexpr std::size_t kJobs = 36, kParallel = 3, kReused = 4;
  std::vector<Job> jobs;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < kJobs; ++i) {
    const std::string content = "object " + std::to_string(i) + std::string(i * 300, 'o');
    server.route(kCdn, "/o/" + std::to_string(i), Answer::text(content));
    jobs.push_back(job("/o/" + std::to_string(i), content, "o" + std::to_string(i)));
    // Puts the right file in place for one job, so that job counts towards the total but not
    // towards the fetched bytes.
    if (i == kReused) dir.write("files/o" + std::to_string(i), content);
    total += content.size();
  }
  // Clears what the server has measured so far, so the peaks checked below belong to this batch.
  server.reset_peaks();
  std::vector<BatchProgress> seen;
  BatchOptions options;
  options.parallel = kParallel;
  options.on_progress = [&](const BatchProgress& p) { seen.push_back(p); };
  const BatchResult batch = run_batch(client, jobs, options);

  EXPECT_TRUE(batch.all_ok());
  EXPECT_EQ(batch.failure(), nullptr);
  ASSERT_EQ(batch.items.size(), kJobs);
  for (const auto& item : batch.items) EXPECT_THAT(item, HoldsValue());
  EXPECT_EQ(batch.bytes_total, total);
  // Only what crossed the network is counted: the total less the size of file 4.
  EXPECT_EQ(batch.bytes_fetched, total - jobs[kReused].expected_size.value());
  ASSERT_FALSE(seen.empty());
  // Progress has to end at the full total, so the reused file counts as done there although none
  // of its bytes were fetched.
  EXPECT_EQ(seen.back().bytes_done, total);
  EXPECT_EQ(seen.back().bytes_total, total);
  EXPECT_EQ(seen.back().jobs_done, kJobs);
  // Progress may repeat a value but must not fall back, even with three transfers reporting.
  for (std::size_t k = 1; k < seen.size(); ++k) EXPECT_GE(seen[k].bytes_done, seen[k - 1].bytes_done);
  EXPECT_EQ(names_in(dir / "files").size(), kJobs);  // no temporaries
  // One set of connections for the whole batch, not one per file or group.
  EXPECT_LE(server.connections_accepted(), kParallel);
  EXPECT_LE(server.peak_in_flight(), kParallel);
}

// Files of the batch still open in this process (their write-back is started
// on a thread of its own after each file gets its name).
std::vector<std::string> files_open_below(const stdfs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The links in /proc show resolved paths, so the folder has to be resolved too or the prefix
  // would not match. The closing slash keeps a sibling such as "held2" from matching "held". The
  // folder must exist, since canonical throws otherwise.
  const std::string below = stdfs::canonical(dir).string() + "/";
  for (const auto& e : stdfs::directory_iterator("/proc/self/fd", ec)) {
    // A descriptor may be closed between being listed and being read. The error is set aside and
    // that entry skipped. Sockets and pipes have link texts that are no such path and drop out at
    // the prefix.
    const auto target = stdfs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(below)) out.push_back(target.string());
  }
  return out;
}

TEST_F(DownloadTest, ABatchHoldsNoneOfItsFilesOpenOnceItAnswers) {
  struct Case {
    const char* name;
    bool one_fails;
  };
  for (const Case& c : {Case{"all fetched", false}, Case{"one damaged, the rest cancelled", true}}) {
    SCOPED_TRACE(c.name);
    // Case name and index make each text unique, and sizes grow by 1000 bytes per file up to about
    // 29 kB.
    auto content_of = [&](std::size_t i) { return fmt::format("{} file {}", c.name, i) + std::string(i * 1000, 'w'); };
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < 30; ++i) {
      const std::string content = content_of(i);
      const std::string path = fmt::format("/w/{}/{}", c.one_fails, i);
      server.route(kCdn, path, Answer::text(content));
      jobs.push_back(job(path, content, fmt::format("{}/{}", i % 3, i)));
      // Replaces the target set by job(). The files are spread over three folders, so number 29
      // goes to "2/29", and each round has its own subtree.
      jobs.back().target = dir / "held" / (c.one_fails ? "failing" : "ok") / std::to_string(i % 3) /
                           std::to_string(i);
    }
    if (c.one_fails) jobs[12].expected_digest->hex = hash::sha256_hex("other bytes");
    BatchOptions options;
    options.parallel = 4;
    const BatchResult batch = run_batch(client, jobs, options);
    EXPECT_EQ(batch.all_ok(), !c.one_fails);
    // Checked straight after run_batch returns, with no waiting, so a descriptor still held by a
    // background thread would be seen.
    EXPECT_THAT(files_open_below(dir / "held"), ::testing::IsEmpty());
    std::size_t fetched = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      // In the failing round it depends on timing how many files were finished before the cancel.
      // Only those reported as fetched are checked, and they must be complete.
      if (!batch.items[i].has_value()) continue;
      ++fetched;
      // The cap of 1 MiB is far above the largest file. A failed read becomes an empty text, which
      // matches none of the contents.
      EXPECT_EQ(fs::read_capped(jobs[i].target, 1 << 20).value_or(""), content_of(i));
    }
    if (!c.one_fails) EXPECT_EQ(fetched, jobs.size());
  }
}

TEST_F(DownloadTest, FirstFailureOfABatchCancelsTheOthers) {
  constexpr std::size_t kJobs = 20, kParallel = 3;
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < kJobs; ++i) {
    const std::string content = "slow file " + std::to_string(i);
    Answer a = Answer::text(content);
    // The others answer long after the first has failed, unless cancelled.
    if (i != 0) a.delay_before_headers = 20s;
    server.route(kCdn, "/s/" + std::to_string(i), a);
    jobs.push_back(job("/s/" + std::to_string(i), content, "s" + std::to_string(i)));
  }
  // The first job is the only one that answers at once, and its bytes cannot pass, so its failure
  // comes while the others are still waiting.
  jobs[0].expected_digest->hex = hash::sha256_hex("not these bytes");

  std::size_t reported = 0;
  BatchOptions options;
  options.parallel = kParallel;
  // Counts one report per job, so jobs that were cancelled before they started must be reported as
  // well.
  options.on_done = [&](std::size_t, const DlResult<Outcome>&) { ++reported; };
  const auto started = std::chrono::steady_clock::now();
  const BatchResult batch = run_batch(client, jobs, options);

  // Well under the 20 seconds of the slow answers, with room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);  // nobody waited for the slow ones
  EXPECT_EQ(reported, kJobs);
  EXPECT_FALSE(batch.all_ok());
  EXPECT_FALSE(batch.cancelled);  // no token: the failure stopped it
  // The batch remembers the job that caused the stop, not one of the jobs cancelled because of it.
  ASSERT_EQ(batch.first_failure, std::optional<std::size_t>(0));
  ASSERT_NE(batch.failure(), nullptr);
  EXPECT_EQ(batch.failure()->kind, Failure::digest_mismatch);
  for (std::size_t i = 1; i < kJobs; ++i) {
    SCOPED_TRACE(i);
    // Holds both for transfers broken off midway and for jobs that were still queued.
    EXPECT_THAT(batch.items[i], FailsAs(Failure::cancelled));
  }
  // The failing file's slot may have been refilled while its bytes were
  // checked; nothing else started.
  EXPECT_LE(server.request_count(), kParallel + 1);
  EXPECT_TRUE(names_in(dir / "files").empty());  // no temporaries, no half files
}

TEST_F(DownloadTest, CancelTokenStopsRunningTransfers) {
  constexpr std::size_t kJobs = 6;
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < kJobs; ++i) {
    // 64 KiB of a single letter, a different one for each job. The server sends 1000 bytes and
    // then goes silent, so each started transfer is caught in the middle.
    const std::string content(64 * 1024, static_cast<char>('a' + i));
    Answer a = Answer::text(content);
    a.stall_after_body_bytes = 1000;  // some bytes, then a long silence
    a.stall_for = 20s;
    server.route(kCdn, "/c/" + std::to_string(i), a);
    jobs.push_back(job("/c/" + std::to_string(i), content, "c" + std::to_string(i)));
  }
  BatchOptions options;
  options.parallel = 2;
  // Cancels from inside the progress callback, and not before bytes have arrived, so a transfer is
  // certain to be running at that moment.
  options.on_progress = [&](const BatchProgress& p) {
    if (p.bytes_done > 0) options.cancel.cancel();
  };
  // Its token is a copy that has to act on the same state as the batch's. The loop waits at most
  // 100 times 100 ms, so 10 seconds. When the test ends first, the thread's destructor asks it to
  // stop and joins it, so a passing run does not wait that long.
  std::jthread backstop([token = options.cancel](std::stop_token stop) {
    // Should progress never be seen, the test still ends (and fails below).
    for (int i = 0; i < 100 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  const BatchResult batch = run_batch(client, jobs, options);
  // Below the backstop's 10 seconds, so a batch that only the backstop ended fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
  EXPECT_TRUE(batch.cancelled);
  // A cancel from outside is not any job's failure, so no index is set, yet failure() still
  // returns an error of kind cancelled. Had the 5 second stall limit ended a transfer instead, a
  // failure would show up here.
  EXPECT_FALSE(batch.first_failure.has_value());
  ASSERT_NE(batch.failure(), nullptr);
  EXPECT_EQ(batch.failure()->kind, Failure::cancelled);
  // Includes the jobs that never got one of the two places.
  for (const auto& item : batch.items) EXPECT_THAT(item, FailsAs(Failure::cancelled));
  EXPECT_TRUE(names_in(dir / "files").empty());
}

TEST_F(DownloadTest, ProgressReachesTheWholeSize) {
  const std::string content(256 * 1024, 'p');
  server.route(kCdn, "/big", Answer::text(content));
  std::uint64_t seen = 0;
  // Returns true each time so that the transfer goes on. Only the last value is kept, and it must
  // be the full 262144 bytes.
  auto r = fetch_to_file(client, job("/big", content, "big"), [&](std::uint64_t now, std::uint64_t) {
    seen = now;
    return true;
  });
  ASSERT_THAT(r, HoldsValue());
  EXPECT_EQ(seen, content.size());
}

TEST_F(DownloadTest, TheNextDownloadOfATargetRemovesWhatAKilledOneLeft) {
  const std::string content = "client jar";
  server.route(kCdn, "/f", Answer::text(content));
  // A killed download leaves its temporary: named after the target, held by
  // nobody.
  const auto left = dir.write(fs::unique_sibling(dir / "files" / "f.bin", "part").lexically_relative(dir.path()),
                              "half a jar");
  // The same kind of leftover beside another target. It must stay, because the clean-up goes by
  // the target's name and this one belongs to g.bin. The path is made relative because dir.write
  // takes paths below the temporary folder.
  const auto other = dir.write(fs::unique_sibling(dir / "files" / "g.bin", "part").lexically_relative(dir.path()),
                               "another target's");
  ASSERT_THAT(fetch_to_file(client, job("/f", content, "f.bin")), HoldsValue());
  // The leftover is removed as part of the download of its own target, with no separate clean-up
  // call.
  EXPECT_FALSE(stdfs::exists(left));
  EXPECT_TRUE(stdfs::exists(other));
  EXPECT_EQ(dir.read("files/f.bin"), content);
}

TEST_F(DownloadTest, BeneathARootNoLinkOnTheWayIsFollowed) {
  const std::string content = "object";
  server.route(kCdn, "/f", Answer::text(content));
  stdfs::create_directories(dir / "outside");
  stdfs::create_directories(dir / "data" / "objects");
  // A folder inside the root that leads out of it. A plain comparison of path texts would take a
  // target below it for one inside the root.
  stdfs::create_directory_symlink(dir / "outside", dir / "data" / "objects" / "ab");
  auto j = job("/f", content, "f.bin");
  // Sets the root below which the target must lie, with no link followed between the two.
  j.beneath = dir / "data";
  // Three ways out: through the link into an existing folder, through the link into a folder still
  // to be created, and a path outside the root from the start.
  for (const auto& target : {dir / "data" / "objects" / "ab" / "f.bin", dir / "data" / "objects" / "ab" / "new" / "f.bin",
                             dir / "elsewhere" / "f.bin"}) {
    SCOPED_TRACE(target.string());
    j.target = target;
    EXPECT_THAT(fetch_to_file(client, j), FailsAs(Failure::unsafe_path));
  }
  // Neither the file nor the folder "new" may have been created behind the link, so the refusal
  // has to come before parents are made.
  EXPECT_TRUE(names_in(dir / "outside").empty()) << "written through the link";
  EXPECT_FALSE(stdfs::exists(dir / "elsewhere"));
  // "cd" does not exist yet. Below the root, missing folders are still created, so only the links
  // and the outside path were refused.
  j.target = dir / "data" / "objects" / "cd" / "f.bin";
  ASSERT_THAT(fetch_to_file(client, j), HoldsValue());
  EXPECT_EQ(dir.read("data/objects/cd/f.bin"), content);
}

}  // namespace
}  // namespace kelvo::download
