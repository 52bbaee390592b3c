#include "env/diagnosis_pack.h"

#include <exception>
#include <memory>

#include "common/http_request.h"
#include "common/http_transport.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "common/service_hosts.h"
#include "platform/archive.h"
#include "platform/nofollow_fs.h"
#include "platform/text.h"
#include "platform/win.h"

namespace nf = platform::nofollow;

namespace {

constexpr char kUploadPath[] = "/upload/callback_log?remote_path=";
// The transfer error of a request ended by its stop (libcurl's "aborted by callback").
constexpr int kStoppedTransferError = 42;

std::wstring InFolder(std::wstring folder, const std::wstring& name) {
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  return folder + L"\\" + name;
}

}  // namespace

std::vector<std::wstring> ArchiveLibraryCandidates() {
  std::vector<std::wstring> out;
  const std::wstring app = ProductPaths::GetInstance().GetComponentInstallDir(kComponentMain);
  if (!app.empty()) out.push_back(InFolder(app, L"7za.dll"));
  const std::wstring temp = GetProductTempDir(kTempDirInstallResources);
  if (!temp.empty()) out.push_back(InFolder(temp, L"7za.dll"));
  return out;
}

bool PackDiagnosisFolder(const std::wstring& folder, const std::wstring& archive) {
  const auto expected = platform::FindResourceData(L"CUSTOM", 103);
  // Without the carried copy nothing could vouch for a library found on disk.
  if (expected.empty()) return false;

  std::vector<platform::archive::SevenZipLibrary::Entry> entries;
  {
    const nf::Fd dir = nf::OpenFolder(folder);
    if (!dir.valid()) return false;
    for (const nf::Entry& e : nf::List(dir.get())) {
      if (e.kind != nf::Kind::kFile || !nf::IsValidWindowsFileName(e.name)) continue;
      const std::wstring name = platform::Utf8ToWide(e.name);
      entries.push_back({InFolder(folder, name), name});
    }
  }
  if (entries.empty()) return false;

  for (const std::wstring& candidate : ArchiveLibraryCandidates()) {
    if (nf::KindOf(candidate) != nf::Kind::kFile) continue;
    std::unique_ptr<platform::archive::SevenZipLibrary> library;
    try {
      library = std::make_unique<platform::archive::SevenZipLibrary>(candidate, expected);
    } catch (const std::exception&) {
      continue;  // missing, foreign or unloadable: the next one may do
    }
    try {
      // The library may report progress on threads of its own: the stop is taken from here.
      library->Compress(entries, archive, [stopped = CurrentHttpStop()](uint64_t, uint64_t) {
        return !(stopped && stopped());
      });
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  return false;
}

bool Upload(const std::string& remote_path, const std::wstring& archive) {
  const nf::Kind kind = nf::KindOf(archive);
  if (kind == nf::Kind::kMissing) {
    // A diagnosis cut short by shutdown says so, as a transfer ended by it does.
    if (HttpStopRequested())
      LOG_WRITE("upload diagnosis fail, error code [{}], http code [{}]", kStoppedTransferError, 0);
    return false;
  }
  bool ok = false;
  // Only a regular file is sent; a link planted at the archive path is removed unread.
  if (kind == nf::Kind::kFile) {
    const std::string url = ServiceUrl(WebService::kLogUpload, kUploadPath + remote_path);
    const HttpResponse response = CurlUploadFile(url, archive);
    ok = response.error_code == 0 && response.http_code < 400;
    if (!ok)
      LOG_WRITE("upload diagnosis fail, error code [{}], http code [{}]", response.error_code, response.http_code);
  }
  // A folder of that name is not ours to delete.
  if (kind == nf::Kind::kFile || kind == nf::Kind::kLink) nf::Remove(archive);
  return ok;
}
