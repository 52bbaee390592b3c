// One errno, one Windows error: the table itself, and the file, private-file and process
// calls meeting the same host cause and answering with the same code.
#include "platform/windows_errors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/private_files.h"
#include "tests/support/isolated_machine.h"

namespace {

namespace fs = std::filesystem;

// Several errnos share one code, such as EMFILE and ENFILE. EIO, EPIPE and EAGAIN expect 1234
// because it is the fallback passed as the second argument, which is returned for errnos the
// mapping does not list.
TEST(WindowsErrors, Table) {
  struct Case {
    int err;
    uint32_t windows;
  };
  const Case cases[] = {
      {0, 0},           {ENOENT, 2},   {ENOTDIR, 3},   {EMFILE, 4},     {ENFILE, 4},         {EACCES, 5},
      {EPERM, 5},       {EISDIR, 5},   {ELOOP, 5},     {ENOMEM, 8},     {EXDEV, 17},         {EROFS, 19},
      {ETXTBSY, 32},    {EINVAL, 87},  {ENOSPC, 112},  {EDQUOT, 112},   {ENAMETOOLONG, 123}, {ENOTEMPTY, 145},
      {EEXIST, 183},    {ENOEXEC, 193}, {EFBIG, 223},  {EIO, 1234},     {EPIPE, 1234},       {EAGAIN, 1234},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(platform::WindowsErrorFromErrno(c.err, 1234), c.windows);
  }
}

// The same cause met by different calls reads the same.
TEST(WindowsErrors, CallersAgree) {
  // Builds a file, a two-link cycle and a missing name in one folder, then points file reads,
  // process starts and private-folder calls at each cause, expecting one code per cause whatever
  // the caller.
  testing_support::IsolatedMachine m;
  const fs::path c = m.WritableFolder("e");
  std::ofstream(c / "file") << "x";
  // loop_a and loop_b point at each other, so resolving either one fails with ELOOP, which the
  // table maps to 5.
  fs::create_symlink("loop_b", c / "loop_a");
  fs::create_symlink("loop_a", c / "loop_b");
  struct Case {
    const char* what;
    uint32_t got;
    uint32_t want;
  };
  // Start and CreatePrivateDirectory report their code through the last argument, while ReadFile
  // and AllowExecute return it.
  uint32_t spawn_through_file = 0, spawn_loop = 0, spawn_missing = 0, private_through_file = 0, private_missing = 0;
  platform::ChildProcess::Start(L"C:\\e\\file\\x.exe", {}, {}, &spawn_through_file);
  platform::ChildProcess::Start(L"C:\\e\\loop_a", {}, {}, &spawn_loop);
  platform::ChildProcess::Start(L"C:\\e\\none.exe", {}, {}, &spawn_missing);
  platform::CreatePrivateDirectory(L"C:\\e\\file", L"p", &private_through_file);
  platform::CreatePrivateDirectory(L"C:\\e\\none", L"p", &private_missing);
  std::string bytes;
  const Case cases[] = {
      {"a file as a folder: read", platform::files::ReadFile(L"C:\\e\\file\\x", &bytes), 3},
      {"a file as a folder: start", spawn_through_file, 3},
      {"a file as a folder: private folder", private_through_file, 3},
      {"a link loop: read", platform::files::ReadFile(L"C:\\e\\loop_a", &bytes), 5},
      {"a link loop: start", spawn_loop, 5},
      {"a link: private execute bit", platform::AllowExecute(L"C:\\e\\loop_a"), 5},
      {"missing: read", platform::files::ReadFile(L"C:\\e\\none", &bytes), 2},
      {"missing: start", spawn_missing, 2},
      {"missing parent: private folder", private_missing, 2},
  };
  for (const auto& k : cases) EXPECT_EQ(k.got, k.want) << k.what;
}

}  // namespace
