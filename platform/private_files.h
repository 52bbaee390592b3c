// File operations where the installer must not be tricked by another local user: fresh
// folders only the owner can write (an administrator's folders when elevated), copies
// that neither read through nor write through a link, and unpredictable names. Windows
// paths in, Windows error codes out. Any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// `bytes` random bytes from the system's generator as lower-case hex; empty when it fails.
std::string RandomHex(size_t bytes);

// Creates "<parent>\<prefix><random hex>" that only the current user can enter or change
// (on Windows: an ACL for the user, or Administrators when elevated). The parent must exist.
// Empty on failure with *error set.
std::wstring CreatePrivateDirectory(const std::wstring& parent, const std::wstring& prefix, uint32_t* error);

// Lets the owner start the file as a program (the host needs an execute bit; on Windows
// every image may be started). 0 or a Windows error.
uint32_t AllowExecute(const std::wstring& path);

// Copies `source` over `target`: the source is opened without following a link and must
// be a regular file; the bytes go to a fresh temporary file in the target's folder, which
// is then renamed over the target, so a link at the target is replaced, never written
// through. The source stays. 0, or 2 (source missing), 5 (source is a link or not a
// regular file), or the error of the write.
uint32_t ReplaceFileFromRegularFile(const std::wstring& source, const std::wstring& target);

}  // namespace platform
