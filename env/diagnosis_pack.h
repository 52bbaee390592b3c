// Packing a diagnosis working folder into a 7z archive, and sending that archive to the
// log-upload service.
#pragma once
#include <string>
#include <vector>

// Packs the regular files lying directly in `folder` into a new 7z archive at `archive`,
// each under its own name. 7-Zip's library comes from the application's install folder,
// else from the installer's resources folder; a candidate loads only when its bytes are
// those the installer carries. False when no library loads, there is nothing to pack or
// the archive could not be written.
bool PackDiagnosisFolder(const std::wstring& folder, const std::wstring& archive);

// The library files tried, in order.
std::vector<std::wstring> ArchiveLibraryCandidates();

// Posts the archive at `archive` under `remote_path` (put into the query as given) and
// deletes it whatever the outcome. True when the service accepted it.
bool Upload(const std::string& remote_path, const std::wstring& archive);
