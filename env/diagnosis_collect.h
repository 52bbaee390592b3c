// Gathering a diagnosis: the machine description, the event logs and the product's log
// files are copied into a flat working folder beside the archive, packed, and the folder
// is removed. Nothing is logged; a source that is missing or cannot be read adds nothing.
// No symbolic link is followed or copied anywhere: only regular files with names Windows
// accepts are taken.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A log file longer than this arrives as its last this many bytes; an extra file must be
// shorter.
inline constexpr uint64_t kMaxCollectedFileBytes = 52428800;
// The working folder holds at most this much; what comes first (the description and the
// event logs) is taken first.
inline constexpr uint64_t kMaxDiagnosisBytes = 256ull << 20;

// Tests: a smaller budget for the working folder (0 restores the default).
void SetDiagnosisBudgetForTesting(uint64_t bytes);

// Collects into <archive's folder>\VelmoroDiagnosis and packs it into `archive`; true when
// the archive was written. Runs one at a time on the machine: a collection in another
// process is waited for, until the calling thread's stop (HttpStopScope) gives up (false).
// A stopped collection removes its working folder only for a moment past the stop.
bool Collect(const std::wstring& archive, const std::vector<std::wstring>& extra_files);
// Removes what a stopped collection left of its working folder beside archives in
// `archive_folder`, unless a collection runs now.
void RemoveLeftDiagnosisFolder(const std::wstring& archive_folder);

// Copies the log file `source`, or every log file at any depth under the folder `source`,
// into `w` as prefix + own name. The first file of a name wins.
void CopyLogs(const std::string& prefix, const std::wstring& source, const std::wstring& w);
void CollectSetupLogs(const std::wstring& w);
void CollectVersionLogs(const std::wstring& app_root, const std::wstring& w);
void CollectTempLogs(const std::wstring& w);
// The last 72 hours of the "Application" and "System" channels, as Application.evtx and
// System.evtx; a failed export prints one line to standard output.
void ExportEventLogs(const std::wstring& w);
// Four runs of decimal digits joined by three dots, nothing else.
bool IsDottedVersion(const std::string& text);
// The log-file name filter.
bool IsLogFileName(const std::string& name);
