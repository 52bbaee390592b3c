// 7z archives through 7-Zip's own library, loaded at run time from a file the caller
// wrote (the installer carries the library as a resource). Extraction refuses entries
// that would leave the target folder; creation packs files into a 7z archive.
// Every failure throws ArchiveError; nothing else escapes. A loaded library may be used
// from several threads, one archive operation per call; progress callbacks run on the
// library's worker threads and must not throw.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::archive {

// Codes carried by ArchiveError: a failing HRESULT of the library as it returned it, or
// one of these.
inline constexpr int32_t kErrorLibraryNotLoaded = 126;    // ERROR_MOD_NOT_FOUND
inline constexpr int32_t kErrorLibraryMismatch = 577;     // ERROR_INVALID_IMAGE_HASH
inline constexpr int32_t kErrorOpenFailed = 110;          // ERROR_OPEN_FAILED
inline constexpr int32_t kErrorWriteFault = 29;           // ERROR_WRITE_FAULT
inline constexpr int32_t kErrorReadFault = 30;            // ERROR_READ_FAULT
inline constexpr int32_t kErrorBadEntryPath = 161;        // ERROR_BAD_PATHNAME
inline constexpr int32_t kErrorNotAnArchive = 193;        // not a 7z archive the library can open
inline constexpr int32_t kErrorDataError = 13;            // ERROR_INVALID_DATA: corrupt or truncated item
inline constexpr int32_t kErrorCrc = 23;                  // ERROR_CRC
inline constexpr int32_t kErrorCancelled = 1223;          // ERROR_CANCELLED
inline constexpr int32_t kErrorAccessDenied = 5;          // ERROR_ACCESS_DENIED: a target on a read-only drive
inline constexpr int32_t kErrorDiskFull = 112;            // ERROR_DISK_FULL

class ArchiveError : public std::runtime_error {
 public:
  ArchiveError(int32_t code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int32_t code() const { return code_; }

 private:
  int32_t code_;
};

// Bytes done and bytes in all, as the library reports them; return false to cancel.
using ProgressFn = std::function<bool(uint64_t completed, uint64_t total)>;

class SevenZipLibrary {
 public:
  // Loads the library at the Windows path `path`. When `expected` is not empty, the file
  // must hold exactly those bytes: they are compared and the library loaded through one
  // descriptor, so a file swapped in between is never loaded.
  explicit SevenZipLibrary(const std::wstring& path, std::span<const uint8_t> expected = {});
  ~SevenZipLibrary();
  SevenZipLibrary(const SevenZipLibrary&) = delete;
  SevenZipLibrary& operator=(const SevenZipLibrary&) = delete;

  // Extracts every entry of the 7z archive `archive` (Windows path) into `folder`,
  // creating it. All entry paths are checked before anything is written: absolute
  // paths, drive letters, "..", NULs and names Windows cannot create (devices such as
  // CON or COM1.log, reserved characters, a trailing dot or blank) are refused with
  // kErrorBadEntryPath. A symbolic link is followed on disk, through the links already
  // made, and refused when it leads out of the folder; the links are checked again once
  // all are made. Nothing is ever written through a symbolic link. Writing stops with
  // kErrorDataError when an item brings more bytes than it declares, and with
  // kErrorDiskFull when the drive's free space, less a margin, is used up (each entry
  // counted as the file system allocates it: its size in whole blocks, and a block for
  // the entry); a failure leaves no partial file of the item in hand. Files get the
  // stored Unix mode's execute bits under the process umask. `progress` is also called
  // before each item and before each link's last check; returning false stops the
  // extraction with kErrorCancelled and removes every name of the folder an item went
  // to, with everything below, whoever wrote it: the folder itself stays, and is meant to be
  // the extraction's own (empty before). Folders of any depth cost a few
  // descriptors in all, to write and to remove.
  void Extract(const std::wstring& archive, const std::wstring& folder, const ProgressFn& progress = {}) const;

  struct Entry {
    std::wstring source;  // Windows path of a regular file
    std::wstring name;    // its path inside the archive, "/" or "\" separated
  };
  // Writes a new 7z archive (LZMA2) at `archive` holding `entries`, replacing the file.
  // An extraction folder or archive on Z: (the host's own files) is refused with
  // kErrorAccessDenied. `progress` is also asked before each entry's source is looked at;
  // returning false stops with kErrorCancelled and leaves no archive.
  void Compress(const std::vector<Entry>& entries, const std::wstring& archive, const ProgressFn& progress = {}) const;

  struct Impl;

 private:
  Impl* impl_;
};

}  // namespace platform::archive
