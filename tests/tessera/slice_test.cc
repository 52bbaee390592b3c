// Slice bookkeeping and the file-information header parser, driven through their libcurl
// callbacks without a network.
#include <gtest/gtest.h>

#include <cstring>

#include "tessera/entry_handler.h"
#include "tessera/slice_manager.h"
#include "tests/support/temp_dir.h"

namespace {

class SliceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    options.target_file_path = (dir.path() / "f.bin").string();
    options.slice_policy = tessera::FIXED_NUM;
    options.slice_policy_value = 2;
    manager = std::make_shared<tessera::SliceManager>(&options, "");
    manager->file_size = 20;
    ASSERT_EQ(manager->make_slices(true), tessera::SUCCESSED);
    multi = curl_multi_init();
  }
  void TearDown() override {
    for (auto& s : manager->slices) s->stop(multi);
    curl_multi_cleanup(multi);
  }
  static size_t header(tessera::Slice& s, const char* line) {
    return tessera::__SliceHeaderCallback(const_cast<char*>(line), 1, std::strlen(line), &s);
  }
  static size_t body(tessera::Slice& s, const std::string& bytes) {
    return tessera::__SliceWriteBodyCallback(const_cast<char*>(bytes.data()), 1, bytes.size(), &s);
  }
  std::string file() { return testing_support::ReadFile(dir.path() / "f.bin.tessera"); }

  testing_support::TempDir dir;
  tessera::Options options;
  std::shared_ptr<tessera::SliceManager> manager;
  CURLM* multi = nullptr;
};

const std::string kFile = "ABCDEFGHIJKLMNOPQRST";  // 20 bytes; slices 0-9 and 10-19

TEST_F(SliceFixture, AnsweredRangeFillsOnlyItsSlice) {
  auto& second = *manager->slices[1];
  ASSERT_EQ(second.start(multi, 4, -1), tessera::SUCCESSED);
  header(second, "HTTP/1.1 206 Partial Content\r\n");
  EXPECT_EQ(body(second, kFile.substr(10, 3)), 3u);  // fits the cache
  EXPECT_EQ(second.cached.load(), 3);
  EXPECT_EQ(body(second, kFile.substr(13, 7)), 7u);  // larger than the cache: cache out, then straight in
  EXPECT_EQ(second.capacity.load() + second.cached.load(), 10);
  EXPECT_TRUE(second.is_complete());
  second.status = tessera::SliceStatus::COMPLETED;
  EXPECT_EQ(second.stop(multi), tessera::SUCCESSED);
  EXPECT_EQ(file(), std::string(10, '\0') + kFile.substr(10));
}

TEST_F(SliceFixture, WholeBodyAnswerToARangeNeverSpillsIntoOtherSlices) {
  // The server ignored Range and sends the file from byte 0 to both slices.
  auto& first = *manager->slices[0];
  auto& second = *manager->slices[1];
  ASSERT_EQ(first.start(multi, 0, -1), tessera::SUCCESSED);
  ASSERT_EQ(second.start(multi, 0, -1), tessera::SUCCESSED);
  header(second, "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(body(second, kFile.substr(0, 8)), 8u);  // before its range: skipped
  EXPECT_EQ(second.capacity.load(), 0);
  EXPECT_EQ(body(second, kFile.substr(8, 12)), 12u);
  EXPECT_EQ(second.capacity.load(), 10);

  header(first, "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(body(first, kFile.substr(0, 15)), 0u);  // past its end: the transfer is ended
  EXPECT_TRUE(first.range_filled());
  EXPECT_TRUE(first.is_complete());
  EXPECT_EQ(file(), kFile);
}

TEST_F(SliceFixture, ErrorPagesAreNotFileBytes) {
  auto& first = *manager->slices[0];
  ASSERT_EQ(first.start(multi, 0, -1), tessera::SUCCESSED);
  header(first, "HTTP/1.1 500 Internal Server Error\r\n");
  EXPECT_EQ(body(first, "oops"), 0u);
  EXPECT_EQ(first.capacity.load(), 0);
  EXPECT_EQ(file(), std::string(20, '\0'));
}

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
    options.partial_slice_policy = c.policy;
    tessera::Slice slice(1, 0, 9, 3, manager.get());
    ASSERT_EQ(slice.start(multi, 8, -1), tessera::SUCCESSED);
    header(slice, "HTTP/1.1 206 Partial Content\r\n");
    ASSERT_EQ(body(slice, kFile.substr(3, 2)), 2u);
    slice.status = c.status;
    EXPECT_EQ(slice.stop(multi), tessera::SUCCESSED);
    EXPECT_EQ(slice.capacity.load(), c.capacity_after);
    EXPECT_EQ(slice.cached.load(), 0);
  }
}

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

tessera::FileInfo parse(const std::vector<std::string>& lines) {
  tessera::FileInfo info;
  for (const auto& l : lines) tessera::__WriteHeaderCallback(const_cast<char*>(l.data()), 1, l.size(), &info);
  return info;
}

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
  EXPECT_EQ(info.file_size, -1);
}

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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto info = parse({"HTTP/1.1 200 OK\r\n", c.line});
    EXPECT_EQ(info.file_size, c.size);
    EXPECT_EQ(info.accept_ranges, c.ranges);
    EXPECT_EQ(info.content_md5, c.md5);
  }
  EXPECT_EQ(tessera::__WriteHeaderCallback(const_cast<char*>("x\r\n"), 1, 3, nullptr), static_cast<size_t>(-1));
}

}  // namespace
