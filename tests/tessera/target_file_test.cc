/*
 * Tests the code that checks and normalises Windows target paths, creates files of a fixed size,
 * writes at offsets, renames over an existing file, records error codes and converts text. The
 * file tests run on an isolated machine. Its writable folder has a C: name, while the host's own
 * tree appears as Z: and is refused. A process-wide fault hook injects a failed write, and it must
 * be cleared afterwards.
 */
#include "tessera/target_file.h"
#include "platform/host_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/isolated_machine.h"
#include "tests/support/temp_dir.h"

namespace {
namespace fs = std::filesystem;

TEST(TargetPath, Check) {
  std::wstring out;
  EXPECT_TRUE(tessera::validate_target_path(L"C:\\tmp\\a\\..\\b\\f.zip", out));
  EXPECT_EQ(out, L"C:\\tmp\\b\\f.zip");
  EXPECT_TRUE(tessera::validate_target_path(L"d:/x/./y//f.zip", out));
  EXPECT_EQ(out, L"d:\\x\\y\\f.zip");
  EXPECT_TRUE(tessera::validate_target_path(L"C:\\..\\..\\f.zip", out));  // never above the root
  EXPECT_EQ(out, L"C:\\f.zip");
  EXPECT_TRUE(tessera::validate_target_path(L"\\\\?\\C:\\a\\f.zip", out));
  EXPECT_EQ(out, L"C:\\a\\f.zip");
  EXPECT_TRUE(tessera::validate_target_path(L"C:\\tmp\\con\x01trol", out));  // only the nine characters are refused

  // Refused inputs include the reserved characters, a trailing separator, and an empty path. Also
  // refused are paths that end in .. or name no drive-letter root: relative, root-relative, UNC,
  // drive-relative, and a digit drive.
  const wchar_t* bad[] = {L"C:\\tmp\\f?.zip", L"C:\\tmp\\f*.zip", L"C:\\tmp\\f:.zip", L"C:\\tmp\\f<",
                          L"C:\\tmp\\f>", L"C:\\tmp\\f|", L"C:\\tmp\\\"f", L"C:\\tmp\\dir\\", L"C:\\tmp\\dir/",
                          L"", L"C:\\tmp\\..", L".", L"rel\\f.zip", L"\\tmp\\f.zip", L"\\\\server\\share\\f.zip",
                          L"C:f.zip", L"1:\\f.zip"};
  for (const wchar_t* p : bad) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(p)));
    EXPECT_FALSE(tessera::validate_target_path(p, out));
  }
  // Cuts at the last backslash, and with no backslash the result is empty.
  EXPECT_EQ(tessera::parent_directory(L"C:\\a\\b\\c"), L"C:\\a\\b");
  EXPECT_EQ(tessera::parent_directory(L"c"), L"");
}

class TargetFile : public ::testing::Test {
 protected:
  // The Windows name of a file in the test's own C: folder.
  std::wstring win(const fs::path& host) { return platform::ToWindowsPath(machine.machine(), host); }
  testing_support::IsolatedMachine machine;
  const fs::path dir = machine.WritableFolder();
};

// Trace: the existing 100 bytes are cut to 0, and missing parent folders are made for the new
// file. Growing to 10 keeps the 4 written bytes and pads with 6 zeros. Creation fails when a file
// stands where a folder is needed, or when the target is on Z:.
TEST_F(TargetFile, FixedSizeFile) {
  auto existing = dir / "old.bin";
  std::ofstream(existing, std::ios::binary) << std::string(100, 'x');
  EXPECT_TRUE(tessera::create_fixed_size_file(win(existing), 0));
  EXPECT_EQ(fs::file_size(existing), 0u);

  auto fresh = dir / "missing" / "deeper" / "new.bin";
  EXPECT_TRUE(tessera::create_fixed_size_file(win(fresh), 1000));
  EXPECT_EQ(fs::file_size(fresh), 1000u);

  // Growing keeps what is there.
  std::ofstream(existing, std::ios::binary) << "keep";
  EXPECT_TRUE(tessera::create_fixed_size_file(win(existing), 10));
  EXPECT_EQ(testing_support::ReadFile(existing), std::string("keep") + std::string(6, '\0'));

  // A folder that cannot be made, and the host's own tree (Z:), which is never written.
  std::ofstream(dir / "plain", std::ios::binary) << "f";
  EXPECT_FALSE(tessera::create_fixed_size_file(win(dir / "plain" / "x.bin"), 5));
  testing_support::TempDir host;
  EXPECT_FALSE(tessera::create_fixed_size_file(win(host.path() / "z.bin"), 5));
  EXPECT_EQ(tessera::last_error(), 5);  // ERROR_ACCESS_DENIED
  EXPECT_FALSE(fs::exists(host.path() / "z.bin"));
}

// The file must be opened once before writing, and a second open fails. A negative offset or zero
// length writes 0. Writes inside the preallocated 30 bytes leave the size unchanged. Trace of the
// result: bytes 0-19 written, 20-24 zero, 25-27 xyz, 28-29 zero.
TEST_F(TargetFile, WritesAtOffsetsAndRenameReplaces) {
  auto path = dir / "t.tessera";
  ASSERT_TRUE(tessera::create_fixed_size_file(win(path), 30));
  tessera::TargetFile file(win(path));
  EXPECT_FALSE(file.write_at(0, "abc", 3));  // not open
  ASSERT_TRUE(file.open());
  EXPECT_FALSE(file.open());  // already open
  EXPECT_EQ(file.size(), 30);
  EXPECT_EQ(file.write_at(-1, "abc", 3), 0);
  EXPECT_EQ(file.write_at(0, "abc", 0), 0);
  EXPECT_EQ(file.write_at(0, "0123456789", 10), 10);
  EXPECT_EQ(file.write_at(25, "xyz", 3), 3);
  EXPECT_EQ(file.write_at(10, "ABCDEFGHIJ", 10), 10);
  EXPECT_EQ(file.size(), 30);
  // Written data is in the system's hands at once (another reader sees it).
  EXPECT_EQ(testing_support::ReadFile(path).substr(0, 20), "0123456789ABCDEFGHIJ");

  auto target = dir / "final.zip";
  std::ofstream(target, std::ios::binary) << "old content";
  // Replaces the existing target and closes the file. The object keeps the old path, which no
  // longer exists, so size() reports -1.
  ASSERT_TRUE(file.rename_to(win(target)));
  EXPECT_FALSE(file.is_open());
  EXPECT_FALSE(fs::exists(path));
  std::string expected = "0123456789ABCDEFGHIJ" + std::string(5, '\0') + "xyz" + std::string(2, '\0');
  EXPECT_EQ(testing_support::ReadFile(target), expected);
  EXPECT_EQ(file.size(), -1);  // still names the old path
}

// A write the disk refuses counts as no write at all, and its code is kept for the report.
TEST_F(TargetFile, FailedWriteCountsNothing) {
  auto path = dir / "t.tessera";
  ASSERT_TRUE(tessera::create_fixed_size_file(win(path), 10));
  tessera::TargetFile file(win(path));
  ASSERT_TRUE(file.open());
  // The hook fails only write operations and returns 0 for every other operation, so the file
  // stays open and readable.
  platform::files::SetFaultHookForTesting([](platform::files::Op op, std::wstring_view) {
    return op == platform::files::Op::kWrite ? platform::files::kErrorDiskFull : 0;
  });
  EXPECT_EQ(file.write_at(0, "abc", 3), 0);
  EXPECT_EQ(tessera::last_error(), 112);
  // The hook is process-wide, so it is cleared here to keep later tests from inheriting the
  // injected failure.
  platform::files::SetFaultHookForTesting({});
  EXPECT_EQ(testing_support::ReadFile(path), std::string(10, '\0'));
}

// Both conversions stop at the first NUL. to_lower changes only ASCII letters and leaves multibyte
// bytes as they are. iequals compares whole strings, so a trailing blank makes them differ.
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
