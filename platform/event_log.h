// The machine's event log, standing in for the Windows one: each channel is a file of
// JSON lines in <machine root>/eventlog/ ("Application", "System"), both made empty when
// the folder is first needed; one line is one event, with "TimeCreated" as UTC text
// ("2026-01-31T12:00:00Z", fraction optional) and any other members. The host's own
// journal is never read.
#pragma once
#include <cstdint>
#include <string>

namespace platform::eventlog {

inline constexpr uint32_t kExportChannelPath = 0x1;     // EvtExportLogChannelPath
inline constexpr uint32_t kErrorInvalidQuery = 15001;   // ERROR_EVT_INVALID_QUERY
inline constexpr uint32_t kErrorChannelNotFound = 15007;  // ERROR_EVT_CHANNEL_NOT_FOUND
inline constexpr uint32_t kErrorFileExists = 80;        // ERROR_FILE_EXISTS
inline constexpr uint32_t kErrorInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
inline constexpr uint32_t kErrorWriteFault = 29;        // ERROR_WRITE_FAULT
inline constexpr uint32_t kErrorDiskFull = 112;         // ERROR_DISK_FULL

// As EvtExportLog on the local machine with the channel-path flag: writes the events of
// `channel` that the query selects to the new file `target` (Windows path), as JSON
// lines. Only the query "Event[System[TimeCreated[timediff(@SystemTime) <= N]]]" is
// understood (events created at most N ms ago). 0 on success, else a Win32 error code.
// An export that would pass `max_bytes` is removed and gives kErrorDiskFull, as a full
// disk would.
uint32_t ExportLog(const std::wstring& channel, const std::wstring& query, const std::wstring& target,
                   uint32_t flags, uint64_t max_bytes = UINT64_MAX);

}  // namespace platform::eventlog
