/*
 * Checks the file hashing functions against known lower-case hex digests, both by path and through
 * an already open File. Test files are written on the host and passed under their Windows names
 * through win(). The incremental contexts are also checked for agreement when input comes in
 * chunks. Failures cover missing files, unopened handles and an unknown type number. They also
 * cover a stop signalled through the options' user cancel event or a separate stop event, and read
 * errors injected through the files test hook.
 */
#include "tessera/hash.h"
#include "platform/host_path.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/machine.h"
#include "tests/support/temp_dir.h"

namespace {
namespace files = platform::files;

// The Windows name of a host file (Z:, readable).
std::wstring win(const std::filesystem::path& host) { return platform::ToWindowsPath(platform::Machine::Current(), host); }

// Binary mode writes the bytes unchanged, and the temporary stream closes at the end of the
// statement, so the file is complete before any hash opens it.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

struct Vector {
  tessera::HashType type;
  std::string input;
  std::string digest;
};

// Published test vectors (RFC 1321, FIPS 180 examples, the CRC-32 check value).
const Vector kVectors[] = {
    {tessera::MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {tessera::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {tessera::MD5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {tessera::CRC32, "", "00000000"},
    {tessera::CRC32, "123456789", "cbf43926"},
    {tessera::SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {tessera::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {tessera::SHA1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {tessera::SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {tessera::SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {tessera::SHA256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

TEST(Hash, StandardVectorsByPathAndByOpenFile) {
  testing_support::TempDir dir;
  for (const Vector& v : kVectors) {
    // The trace names the vector on failure, since the loop would otherwise hide which one broke.
    SCOPED_TRACE("type " + std::to_string(v.type) + " input '" + v.input + "'");
    auto path = dir.path() / "input.bin";
    write_file(path, v.input);
    std::string out;
    EXPECT_EQ(tessera::file_hash(v.type, win(path), nullptr, out), tessera::SUCCESSED);
    EXPECT_EQ(out, v.digest);

    // The open-file form starts at offset 0 whatever the handle's position.
    files::File f;
    ASSERT_EQ(f.Open(win(path), files::File::Mode::kRead), 0u);
    // For the empty input this seek changes nothing. For the others, a hash that started at the
    // handle's position would read zero bytes and give the empty-input digest.
    ASSERT_EQ(f.Seek(v.input.size()), 0u);
    out.clear();
    EXPECT_EQ(tessera::file_hash(v.type, f, nullptr, out), tessera::SUCCESSED);
    EXPECT_EQ(out, v.digest);
  }
}

// A million 'a' bytes span many reads. out is reused across the three calls, so an exact match
// also shows that each call overwrites it rather than appending.
TEST(Hash, MillionAsCrossesManyReads) {
  testing_support::TempDir dir;
  auto path = dir.path() / "a.bin";
  write_file(path, std::string(1000000, 'a'));
  std::string out;
  ASSERT_EQ(tessera::file_sha1(win(path), nullptr, out), tessera::SUCCESSED);
  EXPECT_EQ(out, "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  ASSERT_EQ(tessera::file_sha256(win(path), nullptr, out), tessera::SUCCESSED);
  EXPECT_EQ(out, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  ASSERT_EQ(tessera::file_md5(win(path), nullptr, out), tessera::SUCCESSED);
  EXPECT_EQ(out, "7707d6ae4e027c70eea2a935c2296f21");
}

// Contexts run start, any number of update calls, then finish, which returns hex. Feeding "abc" as
// "a" then "bc" must give the one-piece digest.
TEST(Hash, BufferContextsMatchFileForm) {
  tessera::CSHA1 sha1;
  sha1.start();
  sha1.update("a", 1);
  sha1.update("bc", 2);
  EXPECT_EQ(sha1.finish(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  tessera::Crc32Context crc;
  crc.start();
  crc.update("123456789", 9);
  EXPECT_EQ(crc.finish(), "cbf43926");
}

// A missing file or a never-opened File fails each type looped here, and type 7 fails even for a
// readable file.
TEST(Hash, FailuresAndCancel) {
  testing_support::TempDir dir;
  std::string out = "unchanged";
  for (int type = 0; type < 4; ++type) {
    EXPECT_EQ(tessera::file_hash(type, win(dir.path() / "missing"), nullptr, out), tessera::CALCULATE_HASH_FAILED);
    files::File closed;
    EXPECT_EQ(tessera::file_hash(type, closed, nullptr, out), tessera::CALCULATE_HASH_FAILED);
  }
  auto path = dir.path() / "data.bin";
  write_file(path, std::string(5000, 'x'));
  EXPECT_EQ(tessera::file_hash(7, win(path), nullptr, out), tessera::CALCULATE_HASH_FAILED);

  // A stop seen before the first read ends the work.
  tessera::Options options;  // its cancel event starts set
  // A default Options starts with its cancel event set, so each type stops with CANCELED before
  // reading.
  for (int type = 0; type < 4; ++type) EXPECT_EQ(tessera::file_hash(type, win(path), &options, out), tessera::CANCELED);
  // Clearing the user event is not enough once stop_event points at another set Event: either
  // event stops the work.
  options.user_cancel_event->reset();
  tessera::Event outside;
  outside.set();
  options.stop_event = &outside;
  EXPECT_EQ(tessera::file_md5(win(path), &options, out), tessera::CANCELED);
  outside.reset();
  // With both events clear the MD5 succeeds, and the checks that follow require exactly 32
  // lower-case hex characters.
  EXPECT_EQ(tessera::file_md5(win(path), &options, out), tessera::SUCCESSED);
  EXPECT_EQ(out.size(), 32u);
  EXPECT_EQ(out, out.substr(0, 32));
  EXPECT_EQ(out.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Hash, ReadErrorIsAFailureNotAnEndOfFile) {
  testing_support::TempDir dir;
  std::string out;
  // A folder is no file to read.
  EXPECT_EQ(tessera::file_crc32(win(dir.path()), nullptr, out), tessera::CALCULATE_HASH_FAILED);

  // The disk fails the second read of a file longer than one read: by path and open alike.
  auto path = dir.path() / "long.bin";
  // 3 << 20 is 3145728 bytes, enough for more than one read.
  write_file(path, std::string(3 << 20, 'r'));
  int reads = 0;
  // The hook counts reads and returns kErrorWriteFault on the second one and 0 on all others.
  // Other operations always pass.
  files::SetFaultHookForTesting([&reads](files::Op op, std::wstring_view) {
    return op == files::Op::kRead && ++reads == 2 ? files::kErrorWriteFault : 0;
  });
  EXPECT_EQ(tessera::file_md5(win(path), nullptr, out), tessera::CALCULATE_HASH_FAILED);
  // A count of exactly 2 shows hashing stops at the first failed read instead of treating it as
  // end of file and going on.
  EXPECT_EQ(reads, 2);
  // The counter is reset so the open-file form also meets the error on its second read.
  reads = 0;
  files::File f;
  ASSERT_EQ(f.Open(win(path), files::File::Mode::kRead), 0u);
  EXPECT_EQ(tessera::file_sha256(f, nullptr, out), tessera::CALCULATE_HASH_FAILED);
  // With the hook removed, the same handle hashes successfully, so the failed attempt left the
  // handle usable and the hash starts again from offset 0.
  files::SetFaultHookForTesting({});
  EXPECT_EQ(tessera::file_sha256(f, nullptr, out), tessera::SUCCESSED);
}

}  // namespace
