// Packing a working folder with 7-Zip's library and uploading the archive to the service
// stand-in on loopback.
#include "env/diagnosis_pack.h"
#include "platform/host_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "common/product_paths.h"
#include "common/registry_util.h"
#include "platform/win.h"
#include "tests/diagnosis/diag_util.h"
#include "tests/diagnosis/log_capture.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/service_process.h"

namespace {

using namespace diag_test;
using testing_support::ReadFile;

// Every case gets a fresh machine. The 7-Zip library bytes come from resource CUSTOM 103 and must
// be non-empty; they are the exact bytes a library candidate has to hold. The folder to pack and
// the archive sit side by side under C:\Temp\work.
class Pack : public ::testing::Test {
 protected:
  void SetUp() override {
    ProductPaths::GetInstance().Init(L"Velmoro");
    const auto lib = platform::FindResourceData(L"CUSTOM", 103);
    ASSERT_FALSE(lib.empty());
    library_.assign(lib.begin(), lib.end());
    folder_ = L"C:\\Temp\\work\\VelmoroDiagnosis";
    archive_ = L"C:\\Temp\\work\\diag.7z";
    fs::create_directories(Host(folder_));
  }
  fs::path Host(const std::wstring& windows) { return platform::ToHostPath(machine_.machine(), windows); }
  // The library is looked for in two places: the main component's install folder and the product
  // temp folder for install resources.
  fs::path AppLibrary() {
    return Host(ProductPaths::GetInstance().GetComponentInstallDir(kComponentMain)) / "7za.dll";
  }
  fs::path TempLibrary() { return Host(GetProductTempDir(kTempDirInstallResources)) / "7za.dll"; }

  testing_support::IsolatedMachine machine_;
  std::string library_;
  std::wstring folder_, archive_;
};

// Only regular files directly in the folder are packed, and an empty one is kept. The subfolder,
// the file link, the folder link and the FIFO are left out. The 3 MiB random file checks that a
// large entry extracts byte for byte.
TEST_F(Pack, PacksTheRegularFilesOfTheFolderOnly) {
  WriteBytes(TempLibrary(), library_);
  const fs::path w = Host(folder_);
  const std::string big = RandomBytes(3 << 20, 1);
  WriteBytes(w / "diagnosis.log", "CPU: x\r\n");
  WriteBytes(w / "[temp-install]velmoro_install.log", big);
  WriteBytes(w / "empty.log", "");
  WriteBytes(w / "sub" / "inner.log", "not packed");
  WriteBytes(machine_.root() / "outside.txt", "secret");
  // Both links point out of the folder, so their targets must not end up in the archive.
  fs::create_symlink(machine_.root() / "outside.txt", w / "link.log");
  fs::create_directory_symlink(machine_.root(), w / "dirlink");
  ASSERT_EQ(::mkfifo((w / "pipe.log").c_str(), 0644), 0);

  ASSERT_TRUE(PackDiagnosisFolder(folder_, archive_));
  EXPECT_EQ(ArchiveNames(Host(archive_)),
            (std::multiset<std::string>{"diagnosis.log", "[temp-install]velmoro_install.log", "empty.log"}));
  const fs::path out = machine_.root() / "extracted";
  TestAndExtract(Host(archive_), out);
  EXPECT_EQ(ReadFile(out / "diagnosis.log"), "CPU: x\r\n");
  EXPECT_EQ(ReadFile(out / "[temp-install]velmoro_install.log"), big);
}

// Garbage or truncated bytes in the install folder fall back to the temp copy. A link is refused
// even though its target holds the right bytes, and bytes differing from the resource are refused.
// Each case starts with no library and no archive.
TEST_F(Pack, LibraryCandidates) {
  struct Case {
    const char* name;
    const char* app;   // "good", "garbage", "link", ""
    const char* temp;  // "good", "garbage", ""
    bool packed;
  };
  const std::vector<Case> cases = {
      {"app only", "good", "", true},
      {"temp only", "", "good", true},
      {"garbage in app, good in temp", "garbage", "good", true},
      {"truncated in app, good in temp", "truncated", "good", true},
      {"link in app, nothing in temp", "link", "", false},
      {"garbage in both", "garbage", "garbage", false},
      // Loadable, but not the bytes the installer carries.
      {"tampered in app, nothing in temp", "tampered", "", false},
      {"none", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Errors are ignored because either file may already be absent.
    fs::remove(AppLibrary(), ec);
    fs::remove(TempLibrary(), ec);
    fs::remove(Host(archive_), ec);
    WriteBytes(Host(folder_) / "diagnosis.log", "x");
    auto place = [&](const fs::path& at, const std::string& what) {
      if (what == "good") WriteBytes(at, library_);
      // Same size as the library, so only the content tells it apart.
      if (what == "garbage") WriteBytes(at, RandomBytes(library_.size(), 7));
      if (what == "tampered") WriteBytes(at, library_ + std::string(16, '\0'));
      if (what == "truncated") WriteBytes(at, library_.substr(0, library_.size() / 2));
      if (what == "link") {
        WriteBytes(machine_.root() / "real7z.so", library_);
        fs::create_symlink(machine_.root() / "real7z.so", at);
      }
    };
    place(AppLibrary(), c.app);
    place(TempLibrary(), c.temp);
    EXPECT_EQ(PackDiagnosisFolder(folder_, archive_), c.packed);
    // A failed pack leaves no archive behind.
    EXPECT_EQ(fs::exists(Host(archive_)), c.packed);
    if (c.packed) {
      EXPECT_EQ(ArchiveNames(Host(archive_)), (std::multiset<std::string>{"diagnosis.log"}));
    }
  }
}

// A folder with no files and a folder that does not exist both fail without creating the archive.
TEST_F(Pack, EmptyOrMissingFolderIsAFailure) {
  WriteBytes(TempLibrary(), library_);
  EXPECT_FALSE(PackDiagnosisFolder(folder_, archive_));
  EXPECT_FALSE(PackDiagnosisFolder(L"C:\\Temp\\nowhere", archive_));
  EXPECT_FALSE(fs::exists(Host(archive_)));
}

TEST_F(Pack, ArchiveThatCannotBeWrittenIsAFailure) {
  WriteBytes(TempLibrary(), library_);
  WriteBytes(Host(folder_) / "diagnosis.log", "x");
  // A folder with something in it cannot be replaced by the archive.
  WriteBytes(Host(archive_) / "keep", "x");
  EXPECT_FALSE(PackDiagnosisFolder(folder_, archive_));
  // The folder in the archive's place and its contents survive the failed pack.
  EXPECT_EQ(ReadFile(Host(archive_) / "keep"), "x");
}

class UploadTest : public Pack {
 protected:
  void SetUp() override {
    Pack::SetUp();
    ::setenv("VELMORO_UPLOAD_HOST", service_.BaseUrl().c_str(), 1);
    ::setenv("VELMORO_UPLOAD_TEST_HOST", "http://127.0.0.1:1", 1);
    LogCapture::Get().Begin();
  }
  void TearDown() override {
    ::unsetenv("VELMORO_UPLOAD_HOST");
    ::unsetenv("VELMORO_UPLOAD_TEST_HOST");
  }
  testing_support::ServiceProcess service_;
};

constexpr char kPath[] = "/upload/callback_log";

// On success the archive is deleted. symlink_status makes even a dangling link count as still
// present.
TEST_F(UploadTest, SendsTheArchiveAsTheFormsFilePart) {
  const std::string bytes = RandomBytes(70000, 3);
  WriteBytes(Host(archive_), bytes);
  EXPECT_TRUE(Upload("velmoro/diagnosis/5.8.1/abc/20260101.7z", archive_));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Host(archive_))));
  const auto requests = service_.RequestsTo(kPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  // The remote path travels in the query as remote_path, not in the form.
  EXPECT_EQ(requests[0]["query"], "remote_path=velmoro/diagnosis/5.8.1/abc/20260101.7z");
  const auto& parts = requests[0]["parts"];
  // The form has three parts in this order. The archive is the third, named file with file name
  // data, and its size equals the bytes written.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]["name"], "cache-control:");
  EXPECT_EQ(parts[1]["name"], "content-type:");
  EXPECT_EQ(parts[2]["name"], "file");
  EXPECT_EQ(parts[2]["filename"], "data");
  EXPECT_EQ(parts[2]["size"], bytes.size());
  EXPECT_EQ(LogCapture::Get().End().find("upload diagnosis fail"), std::string::npos);
}

// Statuses below 400 succeed, 399 included. From 400 up, the upload fails with error code 0 and
// the status. An unreachable host fails with transport error 7 and status 0. The unreachable case
// comes last because it rewrites the upload host for the rest of the loop.
TEST_F(UploadTest, StatusesAndTransportErrors) {
  struct Case {
    int status;  // 0: service unreachable
    bool ok;
    std::string line;
  };
  const std::vector<Case> cases = {
      {200, true, ""},
      {399, true, ""},
      {400, false, "upload diagnosis fail, error code [0], http code [400]"},
      {404, false, "upload diagnosis fail, error code [0], http code [404]"},
      {503, false, "upload diagnosis fail, error code [0], http code [503]"},
      {0, false, "upload diagnosis fail, error code [7], http code [0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Opens a fresh section each round, so each End reads only this round's lines.
    LogCapture::Get().Begin();
    WriteBytes(Host(archive_), "7z bytes");
    if (c.status == 0)
      ::setenv("VELMORO_UPLOAD_HOST", "http://127.0.0.1:1", 1);
    else
      service_.SetRoute(kPath, c.status, "{}");
    EXPECT_EQ(Upload("r", archive_), c.ok);
    EXPECT_FALSE(fs::exists(fs::symlink_status(Host(archive_)))) << "the archive is gone in every case";
    const std::string log = LogCapture::Get().End();
    if (c.line.empty())
      EXPECT_EQ(log.find("upload diagnosis fail"), std::string::npos) << log;
    else
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
}

TEST_F(UploadTest, NothingAtTheArchivePathSendsNothing) {
  // A missing archive is a failure that sends nothing and logs no upload failure line.
  EXPECT_FALSE(Upload("r", archive_));
  EXPECT_EQ(service_.RequestsTo(kPath).size(), 0u);
  EXPECT_EQ(LogCapture::Get().End().find("upload diagnosis fail"), std::string::npos);
}

TEST_F(UploadTest, LinkAtTheArchivePathIsRemovedUnread) {
  WriteBytes(machine_.root() / "secret", "do not send");
  fs::create_symlink(machine_.root() / "secret", Host(archive_));
  // The link itself is deleted, and its target is neither sent nor changed.
  EXPECT_FALSE(Upload("r", archive_));
  EXPECT_EQ(service_.RequestsTo(kPath).size(), 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(Host(archive_))));
  EXPECT_EQ(ReadFile(machine_.root() / "secret"), "do not send");
}

TEST_F(UploadTest, DebugModeUsesTheTestHost) {
  ::setenv("VELMORO_UPLOAD_HOST", "http://127.0.0.1:1", 1);
  ::setenv("VELMORO_UPLOAD_TEST_HOST", service_.BaseUrl().c_str(), 1);
  // With api_debug_mode set to 1 under the product key, the upload goes to the test host. The
  // production host points at port 1, so only the test host can succeed.
  ASSERT_TRUE(WriteRegistryQword(Hive::kCurrentUser, ProductPaths::GetInstance().product_key, L"api_debug_mode", 1));
  WriteBytes(Host(archive_), "7z");
  EXPECT_TRUE(Upload("r", archive_));
  EXPECT_EQ(service_.RequestsTo(kPath).size(), 1u);
}

TEST_F(UploadTest, PackedArchiveArrivesWhole) {
  WriteBytes(TempLibrary(), library_);
  WriteBytes(Host(folder_) / "diagnosis.log", RandomBytes(100000, 9));
  // Pack and upload chained: the file part's size equals the archive's, and the part carries data.
  ASSERT_TRUE(PackDiagnosisFolder(folder_, archive_));
  const std::string packed = ReadFile(Host(archive_));
  ASSERT_TRUE(Upload("velmoro/diagnosis/x.7z", archive_));
  const auto parts = service_.RequestsTo(kPath)[0]["parts"];
  EXPECT_EQ(parts[2]["size"], packed.size());
  EXPECT_EQ(parts[2]["data_b64"].get<std::string>().empty(), false);
}

}  // namespace
