// Slice bookkeeping and the file-information header parser, driven through their libcurl
// callbacks without a network.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "tessera/entry_handler.h"
#include "tessera/slice_manager.h"
#include "tests/support/isolated_machine.h"
#include "platform/host_path.h"

namespace {

// Inputs that once broke a parser, kept for replay.
std::filesystem::path corpus(const std::string& target) {
  // Builds the path VELMORO_SOURCE_DIR/tests/fuzz/corpus/<target>, so the build must define
  // VELMORO_SOURCE_DIR as the source tree's root.
  return std::filesystem::path(VELMORO_SOURCE_DIR) / "tests" / "fuzz" / "corpus" / target;
}

// Each test starts with a two-slice split of a 20-byte file, a writable folder on an isolated
// machine, and a libcurl multi handle that the slices are started on.
class SliceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The slices write into f.bin.tessera next to this path, which is the file that file() reads
    // back.
    options.target_file_path = platform::ToWindowsPath(machine.machine(), dir / "f.bin");
    options.slice_policy = tessera::FIXED_NUM;
    options.slice_policy_value = 2;
    // The manager keeps a pointer to options, and options is declared before manager, so options
    // is destroyed after the manager that points at it.
    manager = std::make_shared<tessera::SliceManager>(&options, "");
    // The size is set before make_slices because the FIXED_NUM split of 2 divides these 20 bytes
    // into the two ranges named beside kFile.
    manager->file_size = 20;
    ASSERT_EQ(manager->make_slices(true), tessera::SUCCESSED);
    multi = curl_multi_init();
  }
  void TearDown() override {
    // Every slice is stopped on the multi handle before curl_multi_cleanup, because the slices
    // were started on that handle.
    for (auto& s : manager->slices) s->stop(multi);
    curl_multi_cleanup(multi);
  }
  // The byte count comes from strlen, with a size of 1, so the callback sees exactly one header
  // line.
  static size_t header(tessera::Slice& s, const char* line) {
    return tessera::__SliceHeaderCallback(const_cast<char*>(line), 1, std::strlen(line), &s);
  }
  // Returns how many bytes the slice took: the full size, 0 when it refuses them, or
  // CURL_WRITEFUNC_PAUSE.
  static size_t body(tessera::Slice& s, const std::string& bytes) {
    return tessera::__SliceWriteBodyCallback(const_cast<char*>(bytes.data()), 1, bytes.size(), &s);
  }
  std::string file() { return testing_support::ReadFile(dir / "f.bin.tessera"); }

  testing_support::IsolatedMachine machine;
  // Initialised from machine, which is declared on the line before it, so member order guarantees
  // machine exists first.
  const std::filesystem::path dir = machine.WritableFolder();
  tessera::Options options;
  std::shared_ptr<tessera::SliceManager> manager;
  CURLM* multi = nullptr;
};

// Every byte is a distinct letter, so a byte written at the wrong offset shows up in a comparison.
const std::string kFile = "ABCDEFGHIJKLMNOPQRST";  // 20 bytes; slices 0-9 and 10-19

// The 4 passed to start is the slice's cache size. The 3-byte write fits, so it stays cached and
// the disk is untouched. The 7-byte write would make 10, which is more than 4, so the 3 cached
// bytes go out and the 7 are written directly. Marking the slice COMPLETED lets stop keep
// everything, and the first slice's 10 bytes stay zero.
TEST_F(SliceFixture, AnsweredRangeFillsOnlyItsSlice) {
  auto& second = *manager->slices[1];
  ASSERT_EQ(second.start(multi, 4, -1), tessera::SUCCESSED);
  header(second, "HTTP/1.1 206 Partial Content\r\n");
  header(second, "Content-Range: bytes 10-19/20\r\n");
  EXPECT_EQ(body(second, kFile.substr(10, 3)), 3u);  // fits the cache
  EXPECT_EQ(second.cached.load(), 3);
  EXPECT_EQ(body(second, kFile.substr(13, 7)), 7u);  // larger than the cache: cache out, then straight in
  EXPECT_EQ(second.capacity.load() + second.cached.load(), 10);
  EXPECT_TRUE(second.is_complete());
  second.status = tessera::SliceStatus::COMPLETED;
  EXPECT_EQ(second.stop(multi), tessera::SUCCESSED);
  EXPECT_EQ(file(), std::string(10, '\0') + kFile.substr(10));
}

// Stale bytes in the first slice must not survive a whole-file answer. The order abandon,
// drop_bytes, grant_stream is the handover the transfer loop performs. Only after it does the
// second slice accept the body.
TEST_F(SliceFixture, WholeFileAnswerToARangeWaitsThenFeedsEverySliceByOffset) {
  // The server ignored Range (or the file changed under If-Range) and sends the file from byte 0.
  auto& first = *manager->slices[0];
  auto& second = *manager->slices[1];
  first.capacity = 4;  // bytes of an earlier answer, possibly of another version
  ASSERT_EQ(first.start(multi, 0, -1), tessera::SUCCESSED);
  ASSERT_EQ(second.start(multi, 8, -1), tessera::SUCCESSED);
  header(second, "HTTP/1.1 200 OK\r\n");
  header(second, "Content-Length: 20\r\n");
  // Nothing lands until the transfer loop has stopped the other slices.
  EXPECT_EQ(body(second, kFile.substr(0, 8)), static_cast<size_t>(CURL_WRITEFUNC_PAUSE));
  // The manager records which slice carries the whole-file stream, so only one slice feeds the
  // file.
  EXPECT_EQ(manager->stream_slice(), &second);
  EXPECT_EQ(second.capacity.load() + second.cached.load(), 0);
  EXPECT_EQ(file(), std::string(20, '\0'));

  first.abandon(multi);
  second.drop_bytes();
  manager->grant_stream();
  EXPECT_EQ(first.capacity.load(), 0);
  // The 8 bytes at file offset 0 land in the first slice's range, 0-9, even though the second
  // slice received them.
  EXPECT_EQ(body(second, kFile.substr(0, 8)), 8u);
  EXPECT_EQ(body(second, kFile.substr(8, 12)), 12u);
  // Trace: offsets 0-7 and 8-9 fill the first slice to 10. Offsets 10-19 give the second slice its
  // own 10.
  EXPECT_EQ(first.capacity.load(), 10);
  EXPECT_EQ(second.capacity.load(), 10);
  // Returning 0 instead of the size makes libcurl end the transfer with a write error.
  EXPECT_EQ(body(second, "x"), 0u);  // past the end of the file
  EXPECT_EQ(file(), kFile);
}

// A 206 answer is accepted only if its Content-Range matches the request. It must start at 12, end
// at 19, and give a total of 20 or *. The header name is matched in any case, and a bare LF line
// ending is allowed. A later status line clears the range that was seen earlier.
TEST_F(SliceFixture, PartialAnswerMustBeTheRangeAskedFor) {
  // The second slice asks for 12-19 (two bytes already on disk).
  struct Case {
    std::vector<std::string> headers;
    bool accepted;
  };
  const Case cases[] = {
      {{"HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 12-19/20\r\n"}, true},
      {{"HTTP/1.1 206 Partial Content\n", "content-range: bytes 12-19/*\n"}, true},
      {{"HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 10-19/20\r\n"}, false},  // another start
      {{"HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 13-19/20\r\n"}, false},
      {{"HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 12-19/21\r\n"}, false},  // another total
      {{"HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 12-25/30\r\n"}, false},
      {{"HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 12-11/20\r\n"}, false},
      {{"HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 12-99999999999999999999/20\r\n"}, false},
      {{"HTTP/1.1 206 Partial Content\r\n", "Content-Range: items 12-19/20\r\n"}, false},
      {{"HTTP/1.1 206 Partial Content\r\n"}, false},  // multipart or nothing: not one range
      {{"HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 12-19/20\r\n", "HTTP/1.1 206 Partial Content\r\n"},
       false},  // a later response replaces the earlier one's headers
      {{"HTTP/1.1 200 OK\r\n", "Content-Length: 21\r\n"}, false},  // whole file of another size
  };
  // Each case builds a fresh slice and zeroes the file afterwards, so no case sees bytes from the
  // one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.back());
    // The range asked for begins at 10 plus the 2 bytes already held, which gives 12-19.
    tessera::Slice slice(2, 10, 19, 2, manager.get());
    ASSERT_EQ(slice.start(multi, 4, -1), tessera::SUCCESSED);
    for (const auto& h : c.headers) header(slice, h.c_str());
    // All 8 bytes of 12-19 are offered. An accepted answer takes all 8, and a refused one takes
    // none.
    size_t taken = body(slice, kFile.substr(12, 8));
    // The slice is stopped before the file is read, so anything it still holds is settled first.
    slice.stop(multi);
    EXPECT_EQ(taken, c.accepted ? 8u : 0u);
    EXPECT_EQ(file().substr(12), c.accepted ? kFile.substr(12) : std::string(8, '\0'));
    std::ofstream(dir / "f.bin.tessera", std::ios::binary) << std::string(20, '\0');
  }
}

// The buffer holds only the 12 bytes, with no room for a terminator. Under ASan, any read past the
// length is caught. Returning the full length is libcurl's sign that the line was accepted.
TEST_F(SliceFixture, StatusLineWithoutTerminatorIsReadWithinItsLength) {
  // libcurl's header buffer carries no NUL; reading past it is a fault under ASan.
  tessera::Slice slice(2, 10, 19, 0, manager.get());
  ASSERT_EQ(slice.start(multi, 0, -1), tessera::SUCCESSED);
  const std::string bytes = testing_support::ReadFile(corpus("tessera_header") / "status-line-no-terminator");
  // Checks that the saved input is still exactly the status line with no line ending, so the test
  // keeps testing what it claims.
  ASSERT_EQ(bytes, "HTTP/1.1 200");
  std::unique_ptr<char[]> exact(new char[bytes.size()]);
  std::memcpy(exact.get(), bytes.data(), bytes.size());
  EXPECT_EQ(tessera::__SliceHeaderCallback(exact.get(), 1, bytes.size(), &slice), bytes.size());
  slice.stop(multi);
}

// After a 500 status the body callback returns 0. That stops the transfer before any of the error
// page reaches the file or the slice's count.
TEST_F(SliceFixture, ErrorPagesAreNotFileBytes) {
  auto& first = *manager->slices[0];
  ASSERT_EQ(first.start(multi, 0, -1), tessera::SUCCESSED);
  header(first, "HTTP/1.1 500 Internal Server Error\r\n");
  EXPECT_EQ(body(first, "oops"), 0u);
  EXPECT_EQ(first.capacity.load(), 0);
  EXPECT_EQ(file(), std::string(20, '\0'));
}

// Each case resumes with 3 bytes on disk and sends 2 more, which fit the 8-byte cache. stop then
// keeps 5 or discards all of them. DISCARD_UNFINISHED keeps only COMPLETED and
// FINISHED_UNKNOWN_SIZE. DISCARD_FAILED drops only FAILED. KEEP_ALL keeps even FAILED. The cache
// is empty after every stop.
TEST_F(SliceFixture, ResumedSliceSettlesItsCacheByPolicy) {
  struct Case {
    int32_t policy;
    tessera::SliceStatus status;
    int64_t capacity_after;
  };
  // Starts from 3 bytes on disk and 2 cached.
  const Case cases[] = {
      {tessera::DISCARD_UNFINISHED, tessera::SliceStatus::DOWNLOADING, 0},
      {tessera::DISCARD_UNFINISHED, tessera::SliceStatus::FAILED, 0},
      {tessera::DISCARD_UNFINISHED, tessera::SliceStatus::COMPLETED, 5},
      {tessera::DISCARD_UNFINISHED, tessera::SliceStatus::FINISHED_UNKNOWN_SIZE, 5},
      {tessera::DISCARD_FAILED, tessera::SliceStatus::DOWNLOADING, 5},
      {tessera::DISCARD_FAILED, tessera::SliceStatus::FAILED, 0},
      {tessera::KEEP_ALL, tessera::SliceStatus::FAILED, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "policy " << c.policy << " status " << static_cast<int>(c.status));
    // Changing options between cases is enough, because the slice reaches the policy through the
    // manager's pointer to options.
    options.partial_slice_policy = c.policy;
    tessera::Slice slice(1, 0, 9, 3, manager.get());
    ASSERT_EQ(slice.start(multi, 8, -1), tessera::SUCCESSED);
    header(slice, "HTTP/1.1 206 Partial Content\r\n");
    header(slice, "Content-Range: bytes 3-9/20\r\n");
    ASSERT_EQ(body(slice, kFile.substr(3, 2)), 2u);
    slice.status = c.status;
    EXPECT_EQ(slice.stop(multi), tessera::SUCCESSED);
    EXPECT_EQ(slice.capacity.load(), c.capacity_after);
    EXPECT_EQ(slice.cached.load(), 0);
  }
}

// cache_for_new_slice grants the smaller of the request and the part of disk_cache_size that
// running slices don't hold. Trace: 10 free, then 6 taken, leaves 4. Taking those 4 leaves 0.
// Stopping the first slice returns 6. A negative request gets 0.
TEST_F(SliceFixture, RunningCachesTogetherStayWithinTheCacheSize) {
  options.disk_cache_size = 10;
  auto& first = *manager->slices[0];
  auto& second = *manager->slices[1];
  EXPECT_EQ(manager->cache_for_new_slice(10), 10);
  ASSERT_EQ(first.start(multi, manager->cache_for_new_slice(6), -1), tessera::SUCCESSED);
  EXPECT_EQ(first.cache_size(), 6);
  // A restarted slice's share (cache size / (running + 1)) would be 5: only 4 are left.
  EXPECT_EQ(manager->cache_for_new_slice(10 / 2), 4);
  ASSERT_EQ(second.start(multi, manager->cache_for_new_slice(10 / 2), -1), tessera::SUCCESSED);
  EXPECT_EQ(manager->cache_for_new_slice(10), 0);
  first.stop(multi);  // a stopped slice gives its cache back
  EXPECT_EQ(manager->cache_for_new_slice(10), 6);
  EXPECT_EQ(manager->cache_for_new_slice(-1), 0);
}

// The second half interleaves writes from two running slices. If they wrote through one buffer,
// the bytes would mix, and the file would not equal kFile.
TEST_F(SliceFixture, CachesAreAtMostAQuarterMebibyteAndNeverShared) {
  options.disk_cache_size = 64 << 20;
  auto& first = *manager->slices[0];
  auto& second = *manager->slices[1];
  // However large the share, a slice caches at most 256 KiB before writing.
  ASSERT_EQ(first.start(multi, 16 << 20, -1), tessera::SUCCESSED);
  EXPECT_EQ(first.cache_size(), 256 * 1024);
  first.stop(multi);  // its cache waits for the next slice
  // The kept cache goes to one slice only: two running slices never share one.
  ASSERT_EQ(first.start(multi, 8, -1), tessera::SUCCESSED);
  ASSERT_EQ(second.start(multi, 8, -1), tessera::SUCCESSED);
  header(first, "HTTP/1.1 206 Partial Content\r\n");
  header(first, "Content-Range: bytes 0-9/20\r\n");
  header(second, "HTTP/1.1 206 Partial Content\r\n");
  header(second, "Content-Range: bytes 10-19/20\r\n");
  // Each slice's 4 and 4 fill its 8-byte cache. The final 2 overflow it, forcing a write while the
  // other slice still holds cached bytes.
  EXPECT_EQ(body(first, kFile.substr(0, 4)), 4u);
  EXPECT_EQ(body(second, kFile.substr(10, 4)), 4u);
  EXPECT_EQ(body(first, kFile.substr(4, 4)), 4u);
  EXPECT_EQ(body(second, kFile.substr(14, 4)), 4u);
  EXPECT_EQ(body(first, kFile.substr(8, 2)), 2u);
  EXPECT_EQ(body(second, kFile.substr(18, 2)), 2u);
  first.status = second.status = tessera::SliceStatus::COMPLETED;
  EXPECT_EQ(first.stop(multi), tessera::SUCCESSED);
  EXPECT_EQ(second.stop(multi), tessera::SUCCESSED);
  EXPECT_EQ(file(), kFile);
}

// The reported range start is the slice's begin plus the bytes it already holds, and an end of -1
// prints as INFINITE. Trace: 0+40 gives 40-99, and 0+1000 gives 1000-INFINITE.
TEST_F(SliceFixture, StartReportsItsRange) {
  std::vector<std::string> messages;
  options.verbose_functor = [&](const std::string& m) { messages.push_back(m); };
  tessera::Slice ranged(1, 0, 99, 40, manager.get());
  ASSERT_EQ(ranged.start(multi, 0, -1), tessera::SUCCESSED);
  tessera::Slice open_ended(0, 0, -1, 1000, manager.get());
  ASSERT_EQ(open_ended.start(multi, 0, -1), tessera::SUCCESSED);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Slice<1>, Range: 40-99.\n"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Slice<0>, Range: 1000-INFINITE.\n"), messages.end());
  ranged.stop(multi);
  open_ended.stop(multi);
}

// Feeds each line to the file-information callback in order and ignores what it returns, the way
// libcurl would feed it.
tessera::FileInfo parse(const std::vector<std::string>& lines) {
  tessera::FileInfo info;
  for (const auto& l : lines) tessera::__WriteHeaderCallback(const_cast<char*>(l.data()), 1, l.size(), &info);
  return info;
}

// A new status line discards every field of the response before it. The redirect's length,
// Accept-Ranges and Content-MD5 therefore do not survive, and only the final 200's length is kept.
TEST(FileInfoHeaders, FinalResponseOnly) {
  auto info = parse({"HTTP/1.1 302 Found\r\n", "Content-Length: 999\r\n", "Accept-Ranges: none\r\n",
                     "Content-MD5: old\r\n", "Location: /b\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
                     "content-length: 1234\r\n", "\r\n"});
  EXPECT_EQ(info.file_size, 1234);
  EXPECT_TRUE(info.accept_ranges);
  EXPECT_EQ(info.content_md5, "");

  // Redirect with a length, then a chunked body: the size is unknown.
  info = parse({"HTTP/1.1 302 Found\r\n", "Content-Length: 50\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
                "Transfer-Encoding: chunked\r\n", "\r\n"});
  // A chunked final response sends no Content-Length, and the redirect's 50 is gone, so the size
  // stays -1.
  EXPECT_EQ(info.file_size, -1);
}

// Each case follows a 200 status line. The defaults are a size of -1, ranges allowed, and no MD5.
// Content-Length is read only after a colon and a blank, and only when every character is a digit.
// Accept-Ranges turns ranges off only for the whole word none, in any case. Lines may end in CRLF,
// a bare LF, extra CRs, or nothing.
TEST(FileInfoHeaders, Fields) {
  struct Case {
    std::string line;
    int64_t size;
    bool ranges;
    std::string md5;
  };
  const Case cases[] = {
      {"Content-Length: 42\r\n", 42, true, ""},
      {"Content-Length:42\r\n", -1, true, ""},  // no blank after the colon: not a header we read
      {"Content-Length: abc\r\n", -1, true, ""},
      {"Content-Length: 12abc\r\n", -1, true, ""},
      {"Content-Length: -5\r\n", -1, true, ""},
      {"Content-Length: \r\n", -1, true, ""},
      {"ACCEPT-RANGES: NONE\r\n", -1, false, ""},
      {"Accept-Ranges: bytes\r\n", -1, true, ""},
      {"Accept-Ranges: nones\r\n", -1, true, ""},
      {"Content-MD5: kAFQmDzST7DWlj99KOF/cg==\r\n", -1, true, "kAFQmDzST7DWlj99KOF/cg=="},
      {"Content-Length: 1234\n", 1234, true, ""},  // a bare LF ends the line
      {"Content-Length: 1234", 1234, true, ""},
      {"Content-Length: 1234\r\r\n", 1234, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto info = parse({"HTTP/1.1 200 OK\r\n", c.line});
    EXPECT_EQ(info.file_size, c.size);
    EXPECT_EQ(info.accept_ranges, c.ranges);
    EXPECT_EQ(info.content_md5, c.md5);
  }
  // With no FileInfo to fill, the callback returns a count different from the 3 bytes it was
  // given, which libcurl treats as a failure.
  EXPECT_EQ(tessera::__WriteHeaderCallback(const_cast<char*>("x\r\n"), 1, 3, nullptr), static_cast<size_t>(-1));
  const std::string saved = testing_support::ReadFile(corpus("tessera_header") / "bare-lf-content-length");
  EXPECT_EQ(parse({"HTTP/1.1 200 OK\n", saved}).file_size, 1234);
}

// validator() prefers a strong ETag. With only a weak one it falls back to Last-Modified, and with
// neither it is empty. An ETag from an earlier response is cleared by the next status line.
TEST(FileInfoHeaders, Validator) {
  struct Case {
    std::vector<std::string> lines;
    std::string validator;
  };
  const Case cases[] = {
      {{"ETag: \"abc\"\r\n", "Last-Modified: Sat, 12 Dec 2026 10:00:00 GMT\r\n"}, "\"abc\""},
      {{"ETag: W/\"abc\"\r\n", "Last-Modified: Sat, 12 Dec 2026 10:00:00 GMT\r\n"},
       "Sat, 12 Dec 2026 10:00:00 GMT"},  // a weak tag does not promise the bytes
      {{"ETag: W/\"abc\"\r\n"}, ""},
      {{"etag: \"x\"\n"}, "\"x\""},
      {{"ETag: \"old\"\r\n", "\r\n", "HTTP/1.1 200 OK\r\n"}, ""},  // only the final response counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.front());
    std::vector<std::string> lines{"HTTP/1.1 200 OK\r\n"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(parse(lines).validator(), c.validator);
  }
}

}  // namespace
