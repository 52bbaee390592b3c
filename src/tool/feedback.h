// The feedback actions behind the message boxes' help controls: join the feedback
// messenger group, open the feedback forum page, and, when the user agrees, start a
// diagnosis upload and copy where it goes, with the run's error codes, to the clipboard.
//
// All are called on the UI thread. A diagnosis upload runs on a thread of its own, owned
// by this module and by the machine it works on; FinishDiagnosisUploads is shutdown's
// bounded end of them. Nothing here fails towards the caller: collection and upload
// log their own failures, clipboard failures are swallowed, the browser's answer is not
// examined.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

// Starts a diagnosis upload unless one started less than 60 s ago, and returns the
// remote path of the upload that did start ("velmoro/diagnosis/%Y/%m/%d/<device id>/<T>.7z",
// T the start time in 100-ns ticks since 1970 as decimal text, the date in local time).
std::string UploadDiagnosis();
// Collects the diagnosis into `local_archive` and uploads it under `remote_path`.
void DiagnosisUploadThread(const std::string& remote_path, const std::wstring& local_archive);
// "code-{}-d0-{}-d1-{}-d2-{}-d3-{}" with the run's error code and its four detail codes.
std::string ErrorCodeText();
// Puts "Diagnosis Path: {}\nChannel Id: {}\n{}" on the clipboard as ANSI text.
void CopyDiagnosisInfo(const std::string& diagnosis_path, const std::string& error_code_text);
// Opens the group's join link (https only; anything else opens the built-in group's
// link) and, with diagnosis, starts the upload and copies its details.
void JoinKiwaGroup(const std::string& kiwa_group_link, bool with_diagnosis);
// Opens the feedback forum page; with diagnosis, the page and the clipboard name the upload.
void OpenFeedbackForum(bool with_diagnosis);
// The forum page's address: "/product/300815" on the feedback site, the query keys in
// their fixed order, every value percent-encoded.
std::string BuildFeedbackPageUrl(const std::string& device_id, const std::string& product_tag,
                                 const std::string& custom_info, const std::string& extra_info,
                                 const std::string& version);

// Waits until every started upload has ended, at most `timeout_ms`; true when none runs.
bool WaitForDiagnosisUploads(int timeout_ms);
// Shutdown's end of the uploads: waits at most `timeout_ms`, then ends the transfers still
// running (each logs its failure) and waits at most kDiagnosisUploadStopWaitMs more for
// them. True when none runs. Uploads started later are ended as soon as they transfer.
bool FinishDiagnosisUploads(int timeout_ms);
// Shutdown's bound on the first wait.
inline constexpr int kDiagnosisUploadShutdownWaitMs = 10000;
// A stopped transfer ends within about a second (libcurl's progress call); the rest is room.
inline constexpr int kDiagnosisUploadStopWaitMs = 3000;

// Tests: the clock the throttle and the paths read (100-ns ticks since 1970 UTC; empty
// restores the system clock), and a run's fresh start (no upload started yet).
void SetFeedbackClockForTesting(std::function<int64_t()> clock);
void ResetDiagnosisThrottleForTesting();
