// Slice plans and the index file, on real files in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/text.h"
#include "tessera/samplers.h"
#include "tessera/slice_manager.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace {

using Range = std::tuple<int32_t, int64_t, int64_t>;  // index, begin, end

// Flattens the plan into (index, begin, end) tuples so a whole plan compares in one EXPECT_EQ. end
// is inclusive: ten bytes are {1, 0, 9}.
std::vector<Range> ranges_of(const tessera::SliceManager& m) {
  std::vector<Range> out;
  for (auto& s : m.slices) out.emplace_back(s->index, s->begin, s->end);
  return out;
}

// policy is a plain int32_t so an undefined value such as 7 can be tried. ranges false stands for
// a server refusing ranges. An empty expected list means make_slices succeeds yet makes no slices.
struct PlanCase {
  const char* name;
  int32_t policy;
  int64_t value;
  int64_t size;
  bool ranges;
  std::vector<Range> expected;
};

// Each test gets its own isolated machine and writable folder. The target is f.zip there, and the
// manager places f.zip.tessera and f.zip.tesindex beside it. machine is declared before dir and
// dir before options because each initializer or SetUp uses the one before.
class Plan : public ::testing::Test {
 protected:
  // SetUp runs after the member initializers, so dir already names the folder.
  void SetUp() override { options.target_file_path = win(dir / "f.zip"); }
  // The Windows name of a file in the test's own C: folder.
  std::wstring win(const std::filesystem::path& host) { return platform::ToWindowsPath(machine.machine(), host); }
  // The index's text for that name: JSON-escaped, without the quotes.
  std::string json_text(const std::filesystem::path& host) {
    // dump() JSON-escapes the UTF-8 name, doubling the Windows backslashes. The substr drops the
    // surrounding quotes so the text can be spliced into expected JSON.
    std::string quoted = nlohmann::json(platform::WideToUtf8(win(host))).dump();
    return quoted.substr(1, quoted.size() - 2);
  }
  testing_support::IsolatedMachine machine;
  const std::filesystem::path dir = machine.WritableFolder();
  tessera::Options options;
};

// The cases show how the policies split the file. AUTO keeps 15728640 bytes as one slice, but one
// byte more gives slices of 10485760 with the rest last. FIXED_SIZE 4 over 10 bytes gives 4, 4, 2.
// FIXED_NUM 3 gives 3, 3, 4, the remainder going to the last slice.
TEST_F(Plan, SlicePolicies) {
  const PlanCase cases[] = {
      {"auto at the one-slice boundary", tessera::AUTO, 0, 15728640, true, {{1, 0, 15728639}}},
      {"auto one byte over", tessera::AUTO, 0, 15728641, true, {{1, 0, 10485759}, {2, 10485760, 15728640}}},
      {"auto small", tessera::AUTO, 0, 10, true, {{1, 0, 9}}},
      {"fixed size", tessera::FIXED_SIZE, 4, 10, true, {{1, 0, 3}, {2, 4, 7}, {3, 8, 9}}},
      {"fixed size larger than file", tessera::FIXED_SIZE, 100, 10, true, {{1, 0, 9}}},
      {"fixed size zero", tessera::FIXED_SIZE, 0, 10, true, {}},
      {"fixed num remainder to last", tessera::FIXED_NUM, 3, 10, true, {{1, 0, 2}, {2, 3, 5}, {3, 6, 9}}},
      {"fixed num exact", tessera::FIXED_NUM, 2, 10, true, {{1, 0, 4}, {2, 5, 9}}},
      {"fixed num count above size", tessera::FIXED_NUM, 11, 10, true, {}},
      {"fixed num zero", tessera::FIXED_NUM, 0, 10, true, {}},
      {"unknown policy", 7, 3, 10, true, {}},
      {"ranges refused", tessera::AUTO, 0, 10, false, {{0, 0, -1}}},
      {"size unknown", tessera::FIXED_NUM, 3, -1, true, {{0, 0, -1}}},
  };
  // A zero value, a count above the size or an unknown policy still succeeds with no slices.
  // Refused ranges or an unknown size (-1) give one slice with index 0 and range [0, -1].
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    options.slice_policy = c.policy;
    options.slice_policy_value = c.value;
    // The second argument ends up as redirect_url in the index. It is empty here.
    tessera::SliceManager m(&options, "");
    // make_slices reads file_size, so it is set first. With -1 the temporary file is created
    // empty.
    m.file_size = c.size;
    ASSERT_EQ(m.make_slices(c.ranges), tessera::SUCCESSED);
    EXPECT_EQ(ranges_of(m), c.expected);
    // The temporary file is made at full length beside the target.
    EXPECT_EQ(std::filesystem::file_size(dir / "f.zip.tessera"), static_cast<uintmax_t>(c.size < 0 ? 0 : c.size));
  }
}

// dump_slices sends one verbose message, with a CRLF-ended line per slice showing index, inclusive
// range, length, capacity as Disk and Buffer. The length shows as * when the size is unknown.
TEST_F(Plan, SliceListText) {
  std::vector<std::string> messages;
  options.verbose_functor = [&](const std::string& m) { messages.push_back(m); };
  options.slice_policy = tessera::FIXED_NUM;
  options.slice_policy_value = 2;
  tessera::SliceManager m(&options, "");
  m.file_size = 10;
  ASSERT_EQ(m.make_slices(true), tessera::SUCCESSED);
  m.slices[1]->capacity = 3;
  // Clearing drops whatever make_slices itself reported, so only the dump is compared.
  messages.clear();
  m.dump_slices();
  EXPECT_EQ(messages, std::vector<std::string>{"<1> [0~4] (5), Disk: 0, Buffer: 0\r\n<2> [5~9] (5), Disk: 3, Buffer: 0\r\n"});
  m.file_size = -1;
  // A second make_slices replaces the earlier plan rather than adding to it.
  ASSERT_EQ(m.make_slices(true), tessera::SUCCESSED);
  messages.clear();
  m.dump_slices();
  EXPECT_EQ(messages, std::vector<std::string>{"<0> [0~-1] (*), Disk: 0, Buffer: 0\r\n"});
}

// write_verbose formats printf-style. A message over 5000 bytes must arrive as one unshortened
// string, and an empty function or a null format sends nothing.
TEST(Verbose, LongMessagesArriveWhole) {
  std::vector<std::string> got;
  tessera::VerboseFunctor f = [&](const std::string& m) { got.push_back(m); };
  const std::string url = "http://example.test/" + std::string(5000, 'u');
  tessera::write_verbose(f, "URL: %s.\n", url.c_str());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "URL: " + url + ".\n");
  tessera::write_verbose({}, "dropped %d\n", 1);  // no function: nothing happens
  tessera::write_verbose(f, nullptr);
  EXPECT_EQ(got.size(), 1u);
}

// The index is the 29-character magic followed directly by compact JSON with keys in sorted order,
// slice objects included. The URL holds a space, a quote and a backslash to show JSON escaping.
// update_time depends on the clock, so it is read back from the file and spliced in.
TEST_F(Plan, IndexFormatIsMagicThenSortedCompactJson) {
  options.url = "http://example.test/a b\"\\.zip";
  options.slice_policy = tessera::FIXED_NUM;
  options.slice_policy_value = 3;
  tessera::SliceManager m(&options, "http://r.test/x");
  m.file_size = 10;
  m.content_md5 = "abc";
  ASSERT_EQ(m.make_slices(true), tessera::SUCCESSED);
  m.slices[1]->capacity = 2;
  ASSERT_TRUE(m.write_index());
  // write_index fills index_file_path with the target name plus .tesindex.
  EXPECT_EQ(m.index_file_path, win(dir / "f.zip.tesindex"));

  std::string bytes = testing_support::ReadFile(dir / "f.zip.tesindex");
  ASSERT_GT(bytes.size(), 29u);
  EXPECT_EQ(bytes.substr(0, 29), "TESSERA:SLICED-DOWNLOADS(2.0)");
  std::string json = bytes.substr(29);
  auto j = nlohmann::json::parse(json);
  int64_t t = j["update_time"];
  std::string expected =
      "{\"content_md5\":\"abc\",\"file_size\":10,\"redirect_url\":\"http://r.test/x\",\"slices\":["
      "{\"begin\":0,\"capacity\":0,\"end\":2,\"index\":1},{\"begin\":3,\"capacity\":2,\"end\":5,\"index\":2},"
      "{\"begin\":6,\"capacity\":0,\"end\":9,\"index\":3}],\"target_tmp_file_path\":\"" +
      json_text(dir / "f.zip.tessera") + "\",\"update_time\":" + std::to_string(t) +
      ",\"url\":\"http://example.test/a b\\\"\\\\.zip\"}";
  EXPECT_EQ(json, expected);
  // No stray temporary file is left beside the index.
  EXPECT_FALSE(std::filesystem::exists(dir / "f.zip.tesindex.part"));
}

// write_plan stores a 10-byte plan [0~2], [3~5], [6~9] with capacities 3, 0 and 1, then returns
// the index as parsed JSON. put_index writes the magic followed by any edited JSON. load runs
// load_index on a fresh manager and records each slice's capacity and whether the first is
// COMPLETED.
class IndexReuse : public Plan {
 protected:
  // Writes a three-slice plan with some progress and returns its manager's JSON.
  nlohmann::json write_plan() {
    options.url = "http://example.test/f.zip";
    options.slice_policy = tessera::FIXED_NUM;
    options.slice_policy_value = 3;
    tessera::SliceManager m(&options, "");
    m.file_size = 10;
    EXPECT_EQ(m.make_slices(true), tessera::SUCCESSED);
    m.slices[0]->capacity = 3;
    m.slices[2]->capacity = 1;
    EXPECT_TRUE(m.write_index());
    // The temporary file remains after m is gone; later tests shorten or remove it.
    return read_index();
  }
  nlohmann::json read_index() {
    // substr(29) skips the magic before parsing.
    return nlohmann::json::parse(testing_support::ReadFile(dir / "f.zip.tesindex").substr(29));
  }
  void put_index(const nlohmann::json& j) {
    std::ofstream(dir / "f.zip.tesindex", std::ios::binary) << "TESSERA:SLICED-DOWNLOADS(2.0)" << j.dump();
  }
  // size is the length the server reports now, and validator its current one. On failure, loaded
  // and complete_first keep their earlier values.
  tessera::Result load(int64_t size = 10, const std::string& validator = "") {
    tessera::SliceManager m(&options, "");
    m.validator = validator;
    tessera::Result r = m.load_index(size, "");
    if (r == tessera::SUCCESSED) {
      loaded.clear();
      // capacity is read with load(), so it is atomic.
      for (auto& s : m.slices) loaded.push_back(s->capacity.load());
      complete_first = m.slices[0]->status == tessera::SliceStatus::COMPLETED;
    }
    return r;
  }
  std::vector<int64_t> loaded;
  bool complete_first = false;
};

// The capacities come back as written, and the first slice, three bytes long with capacity 3,
// counts as COMPLETED.
TEST_F(IndexReuse, MatchingIndexIsTakenOver) {
  write_plan();
  ASSERT_EQ(load(), tessera::SUCCESSED);
  EXPECT_EQ(loaded, (std::vector<int64_t>{3, 0, 1}));
  EXPECT_TRUE(complete_first);
}

// update_time sits 1000 s in the past. An expiry of 2000 s accepts it, 999 rejects it as
// TMP_FILE_EXPIRED, and -1 turns the check off.
TEST_F(IndexReuse, ExpiryBoundary) {
  auto j = write_plan();
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Far enough in the past that a second ticking over during the test cannot matter.
  j["update_time"] = now - 1000;
  put_index(j);
  options.tmp_file_expired_time = 2000;
  EXPECT_EQ(load(), tessera::SUCCESSED);
  options.tmp_file_expired_time = 999;
  EXPECT_EQ(load(), tessera::TMP_FILE_EXPIRED);
  options.tmp_file_expired_time = -1;
  EXPECT_EQ(load(), tessera::SUCCESSED);
}

// Each case edits one field of a good index and loads it with size 10 and validator "\"v2\"". A
// different url or redirect has its own code, and a changed size or validator counts as expired. A
// broken plan shape or a value that does not fit its field's integer type gives
// INVALID_INDEX_FORMAT. A broken shape means a gap, an overlap, an end other than size minus one,
// capacity outside 0 to length, or no slices.
TEST_F(IndexReuse, ForeignOrTamperedIndexIsRejected) {
  const nlohmann::json good = write_plan();
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    tessera::Result expected;
  };
  const Case cases[] = {
      {"another url", [](auto& j) { j["url"] = "http://example.test/other.zip"; }, tessera::URL_DIFFERENT},
      {"another redirect", [](auto& j) { j["redirect_url"] = "http://r.test/"; }, tessera::REDIRECT_URL_DIFFERENT},
      {"another size", [](auto& j) { j["file_size"] = 11; }, tessera::TMP_FILE_EXPIRED},
      {"temporary file elsewhere", [](auto& j) { j["target_tmp_file_path"] = "/etc/passwd"; },
       tessera::INVALID_INDEX_FORMAT},
      {"gap between slices", [](auto& j) { j["slices"][1]["begin"] = 4; }, tessera::INVALID_INDEX_FORMAT},
      {"overlapping slices", [](auto& j) { j["slices"][1]["begin"] = 2; }, tessera::INVALID_INDEX_FORMAT},
      {"short of the end", [](auto& j) { j["slices"][2]["end"] = 8; }, tessera::INVALID_INDEX_FORMAT},
      {"past the end", [](auto& j) { j["slices"][2]["end"] = 10; }, tessera::INVALID_INDEX_FORMAT},
      {"capacity above length", [](auto& j) { j["slices"][0]["capacity"] = 4; }, tessera::INVALID_INDEX_FORMAT},
      {"negative capacity", [](auto& j) { j["slices"][0]["capacity"] = -1; }, tessera::INVALID_INDEX_FORMAT},
      {"no slices", [](auto& j) { j["slices"] = nlohmann::json::array(); }, tessera::INVALID_INDEX_FORMAT},
      {"missing key", [](auto& j) { j.erase("url"); }, tessera::INVALID_INDEX_FORMAT},
      {"wrong type", [](auto& j) { j["file_size"] = "10"; }, tessera::INVALID_INDEX_FORMAT},
      {"fractional size", [](auto& j) { j["file_size"] = 10.0; }, tessera::INVALID_INDEX_FORMAT},
      {"huge size", [](auto& j) { j["file_size"] = 1e300; }, tessera::INVALID_INDEX_FORMAT},
      {"update time near the lowest integer", [](auto& j) { j["update_time"] = INT64_MIN + 1; },
       tessera::INVALID_INDEX_FORMAT},
      {"update time a fraction", [](auto& j) { j["update_time"] = 1.5e9; }, tessera::INVALID_INDEX_FORMAT},
      {"end at the highest integer", [](auto& j) { j["slices"][2]["end"] = INT64_MAX; },
       tessera::INVALID_INDEX_FORMAT},
      {"capacity past int64", [](auto& j) { j["slices"][2]["capacity"] = UINT64_MAX; }, tessera::INVALID_INDEX_FORMAT},
      {"index past int32", [](auto& j) { j["slices"][0]["index"] = int64_t{1} << 32; }, tessera::INVALID_INDEX_FORMAT},
      {"validator of another version", [](auto& j) { j["validator"] = "\"v1\""; }, tessera::TMP_FILE_EXPIRED},
      {"same validator", [](auto& j) { j["validator"] = "\"v2\""; }, tessera::SUCCESSED},
  };
  // Expiry on, so that the update time takes part.
  options.tmp_file_expired_time = INT32_MAX;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json j = good;
    c.edit(j);
    put_index(j);
    // All cases share the one index path, and each load builds its own manager.
    EXPECT_EQ(load(10, "\"v2\""), c.expected);
  }
  options.tmp_file_expired_time = -1;
  // After all those rejections the unedited index still loads, so the temporary file was left in
  // place at full length.
  put_index(good);
  EXPECT_EQ(load(), tessera::SUCCESSED);

  // Torn or foreign bytes.
  std::ofstream(dir / "f.zip.tesindex", std::ios::binary) << "TESSERA:SLICED-DOWNLOADS(2.0){\"url\":";
  // JSON cut off after the magic is refused, as is well-formed JSON behind a 1.0 magic.
  EXPECT_EQ(load(), tessera::INVALID_INDEX_FORMAT);
  std::ofstream(dir / "f.zip.tesindex", std::ios::binary) << "TESSERA:SLICED-DOWNLOADS(1.0)" << good.dump();
  EXPECT_EQ(load(), tessera::INVALID_INDEX_FORMAT);
  std::filesystem::remove(dir / "f.zip.tesindex");
  // With no index at all the code is OPEN_INDEX_FILE_FAILED, not a format error.
  EXPECT_EQ(load(), tessera::OPEN_INDEX_FILE_FAILED);
}

// Replays each saved file in the corpus folder except the "valid-" seeds, expecting each to be
// refused.
TEST_F(IndexReuse, SavedBadIndexesAreRejected) {
  write_plan();
  options.tmp_file_expired_time = INT32_MAX;
  const auto folder = std::filesystem::path(VELMORO_SOURCE_DIR) / "tests/fuzz/corpus/tessera_index";
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    // Seeds named "valid-" give the fuzzer an index that is taken over.
    if (entry.path().filename().string().rfind("valid-", 0) == 0) continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::string bytes = testing_support::ReadFile(entry.path());
    // The first @TMP@ and @URL@ in each file are replaced with this test's temporary path and URL.
    // A file is then refused for its other contents, not for pointing elsewhere.
    for (auto [from, to] : {std::pair<std::string, std::string>{"@TMP@", json_text(dir / "f.zip.tessera")},
                            {"@URL@", options.url}})
      if (size_t at = bytes.find(from); at != std::string::npos) bytes.replace(at, from.size(), to);
    std::ofstream(dir / "f.zip.tesindex", std::ios::binary) << bytes;
    EXPECT_EQ(load(), tessera::INVALID_INDEX_FORMAT);
    ++replayed;
  }
  // Requiring at least one replay keeps an empty folder from passing with nothing checked.
  EXPECT_GT(replayed, 0);
}

// The index starts without a validator. A validator set on the manager before load_index is
// written by the next write_index. A later manager with none then loads successfully and takes the
// stored one.
TEST_F(IndexReuse, ValidatorIsKeptAndAnIndexWithoutOneStillWorks) {
  write_plan();  // no validator: the key is absent
  EXPECT_FALSE(read_index().contains("validator"));
  tessera::SliceManager m(&options, "");
  m.validator = "\"abc\"";
  ASSERT_EQ(m.load_index(10, ""), tessera::SUCCESSED);
  ASSERT_TRUE(m.write_index());
  EXPECT_EQ(read_index()["validator"], "\"abc\"");
  // A server that stops sending one: the stored validator still guards the resumed ranges.
  tessera::SliceManager m2(&options, "");
  ASSERT_EQ(m2.load_index(10, ""), tessera::SUCCESSED);
  EXPECT_EQ(m2.validator, "\"abc\"");
}

// A temporary file one byte short gives TMP_FILE_SIZE_ERROR, and a missing one gives
// TMP_FILE_CANNOT_RW.
TEST_F(IndexReuse, TemporaryFileMustBeThereAtFullLength) {
  write_plan();
  std::filesystem::resize_file(dir / "f.zip.tessera", 9);
  EXPECT_EQ(load(), tessera::TMP_FILE_SIZE_ERROR);
  std::filesystem::remove(dir / "f.zip.tessera");
  EXPECT_EQ(load(), tessera::TMP_FILE_CANNOT_RW);
}

// write_plan never sets content_md5. A different one on load is ignored unless use_content_md5 is
// on, and then it counts as expired.
TEST_F(IndexReuse, ContentMd5ChangeMattersOnlyWhenUsed) {
  write_plan();
  tessera::SliceManager m(&options, "");
  EXPECT_EQ(m.load_index(10, "other"), tessera::SUCCESSED);
  options.use_content_md5 = true;
  tessera::SliceManager m2(&options, "");
  EXPECT_EQ(m2.load_index(10, "other"), tessera::TMP_FILE_EXPIRED);
}

// The plan is a single slice of 3 bytes. verify(false) fails with SLICE_DOWNLOAD_FAILED, while
// verify(true) with all 3 bytes recorded passes on size alone, since no hash type has been set
// yet.
TEST_F(Plan, VerifyAndHash) {
  options.url = "u";
  tessera::SliceManager m(&options, "");
  m.file_size = 3;
  ASSERT_EQ(m.make_slices(true), tessera::SUCCESSED);
  EXPECT_EQ(m.verify(false), tessera::SLICE_DOWNLOAD_FAILED);
  ASSERT_EQ(m.target_file->write_at(0, "abc", 3), 3);
  m.slices[0]->capacity = 3;
  EXPECT_EQ(m.verify(true), tessera::SUCCESSED);  // size check alone
  options.hash_type = tessera::SHA256;
  options.hash_value = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  // The options' cancel event starts set, so it must be cleared before any hash can run.
  options.user_cancel_event->reset();
  ASSERT_EQ(m.target_file->write_at(0, "a", 1), 1);
  EXPECT_EQ(m.verify(true), tessera::SUCCESSED);  // compared without regard to case
  // The hash read the open file to its end; a write after it still lands where it is asked to.
  ASSERT_EQ(m.target_file->write_at(1, "b", 1), 1);
  EXPECT_EQ(testing_support::ReadFile(dir / "f.zip.tessera"), "abc");
  options.hash_value = "00";
  EXPECT_EQ(m.verify(true), tessera::HASH_VERIFY_NOT_PASS);
  options.hash_type = 9;
  // Hash type 9 is undefined, so the hash cannot be computed.
  EXPECT_EQ(m.verify(true), tessera::CALCULATE_HASH_FAILED);
  options.hash_type = tessera::MD5;
  options.hash_verify_policy = tessera::ONLY_NO_FILESIZE;
  // ONLY_NO_FILESIZE skips the hash when the size is known, even though "00" would not match.
  EXPECT_EQ(m.verify(true), tessera::SUCCESSED);  // size known: no hash
  options.hash_verify_policy = tessera::ALWAYS;
  options.user_cancel_event->set();
  // Unlike file_hash, which returns CANCELED, verify reports a stopped hash as
  // CALCULATE_HASH_FAILED.
  EXPECT_EQ(m.verify(true), tessera::CALCULATE_HASH_FAILED);  // a stop ends the hash
  options.user_cancel_event->reset();

  // Content-MD5 in Base64 never matches the hexadecimal digest.
  options.hash_value.clear();
  options.use_content_md5 = true;
  m.content_md5 = "kAFQmDzST7DWlj99KOF/cg==";
  EXPECT_EQ(m.verify(true), tessera::HASH_VERIFY_NOT_PASS);
  // Upper-case hex of the digest of "abc" matches, because the comparison ignores case.
  m.content_md5 = "900150983CD24FB0D6963F7D28E17F72";
  EXPECT_EQ(m.verify(true), tessera::SUCCESSED);

  // Unknown size without any expected hash proves nothing.
  options.use_content_md5 = false;
  m.file_size = -1;
  // With the size unknown and no expected hash from either source, the result is neither pass nor
  // fail.
  EXPECT_EQ(m.verify(true), tessera::NOT_CLEARLY_RESULT);
}

}  // namespace
