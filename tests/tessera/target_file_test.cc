#include "tessera/target_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace {
namespace fs = std::filesystem;

TEST(TargetPath, Check) {
  std::string out;
  EXPECT_TRUE(tessera::validate_target_path("/tmp/a/../b/f.zip", out));
  EXPECT_EQ(out, "/tmp/b/f.zip");
  EXPECT_TRUE(tessera::validate_target_path("rel/f.zip", out));
  EXPECT_EQ(out, (fs::current_path() / "rel/f.zip").string());
  EXPECT_TRUE(tessera::validate_target_path("/tmp/con\x01trol", out));  // only the nine characters are refused

  const char* bad[] = {"/tmp/f?.zip", "/tmp/f*.zip", "/tmp/f:.zip", "/tmp/f<", "/tmp/f>", "/tmp/f|", "/tmp/\"f",
                       "/tmp/a\\b", "/tmp/dir/", "", "/tmp/..", "."};
  for (const char* p : bad) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(tessera::validate_target_path(p, out));
  }
  EXPECT_EQ(tessera::parent_directory("/a/b/c"), "/a/b");
  EXPECT_EQ(tessera::parent_directory("c"), "");
}

TEST(TargetFile, FixedSizeFile) {
  testing_support::TempDir dir;
  auto existing = dir.path() / "old.bin";
  std::ofstream(existing, std::ios::binary) << std::string(100, 'x');
  EXPECT_TRUE(tessera::create_fixed_size_file(existing.string(), 0));
  EXPECT_EQ(fs::file_size(existing), 0u);

  auto fresh = dir.path() / "missing" / "deeper" / "new.bin";
  EXPECT_TRUE(tessera::create_fixed_size_file(fresh.string(), 1000));
  EXPECT_EQ(fs::file_size(fresh), 1000u);

  // Growing keeps what is there.
  std::ofstream(existing, std::ios::binary) << "keep";
  EXPECT_TRUE(tessera::create_fixed_size_file(existing.string(), 10));
  EXPECT_EQ(testing_support::ReadFile(existing), std::string("keep") + std::string(6, '\0'));

  // A folder that cannot be made.
  std::ofstream(dir.path() / "plain", std::ios::binary) << "f";
  EXPECT_FALSE(tessera::create_fixed_size_file((dir.path() / "plain" / "x.bin").string(), 5));
}

TEST(TargetFile, WritesFollowThePositionAndRenameReplaces) {
  testing_support::TempDir dir;
  auto path = dir.path() / "t.tessera";
  ASSERT_TRUE(tessera::create_fixed_size_file(path.string(), 30));
  tessera::TargetFile file(path.string());
  EXPECT_FALSE(file.write_at(0, "abc", 3));  // not open
  ASSERT_TRUE(file.open());
  EXPECT_FALSE(file.open());  // already open
  EXPECT_EQ(file.size(), 30);
  EXPECT_EQ(file.write_at(-1, "abc", 3), 0);
  EXPECT_EQ(file.write_at(0, "abc", 0), 0);
  EXPECT_EQ(file.write_at(0, "0123456789", 10), 10);
  EXPECT_EQ(file.current_position(), 10);
  EXPECT_EQ(file.write_at(10, "ABCDEFGHIJ", 10), 10);
  EXPECT_EQ(file.write_at(25, "xyz", 3), 3);
  EXPECT_EQ(file.current_position(), 28);
  EXPECT_EQ(file.size(), 30);
  // Written data is in the system's hands at once (another reader sees it).
  EXPECT_EQ(testing_support::ReadFile(path).substr(0, 20), "0123456789ABCDEFGHIJ");

  auto target = dir.path() / "final.zip";
  std::ofstream(target, std::ios::binary) << "old content";
  ASSERT_TRUE(file.rename_to(target.string()));
  EXPECT_FALSE(file.is_open());
  EXPECT_FALSE(fs::exists(path));
  std::string expected = "0123456789ABCDEFGHIJ" + std::string(5, '\0') + "xyz" + std::string(2, '\0');
  EXPECT_EQ(testing_support::ReadFile(target), expected);
  EXPECT_EQ(file.size(), -1);  // still names the old path
}

TEST(TextHelpers, Utf16AndCase) {
  EXPECT_EQ(tessera::utf8_to_utf16(""), u"");
  EXPECT_EQ(tessera::utf16_to_utf8(u""), "");
  EXPECT_EQ(tessera::utf8_to_utf16("a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"), u"a\u00e9\u4e2d\U0001F600");
  EXPECT_EQ(tessera::utf16_to_utf8(u"a\u00e9\u4e2d\U0001F600"), "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
  EXPECT_EQ(tessera::utf8_to_utf16(std::string("ab\0cd", 5)), u"ab");
  EXPECT_EQ(tessera::utf16_to_utf8(std::u16string(u"ab\0cd", 5)), "ab");
  EXPECT_EQ(tessera::to_lower("AbC-\xc3\x89"), "abc-\xc3\x89");
  EXPECT_TRUE(tessera::iequals("NONE", "none"));
  EXPECT_FALSE(tessera::iequals("none ", "none"));
}

}  // namespace
