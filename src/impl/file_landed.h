// Waits for files that another step (a download, an unpacker, a setup program) is about
// to leave on disk.
#pragma once
#include <functional>
#include <string>
#include <vector>

// True when every path (Windows paths) exists within about 5 s: five checks 1 s apart
// and a last one. Otherwise records error 9 with the first missing file's name in
// GlobalConfig, logs "file not found, <path>" and returns false. `sleep` (milliseconds)
// replaces the real waits; tests pass one that returns at once.
bool WaitForFileLanded(const std::vector<std::wstring>& paths, const std::function<void(int)>& sleep = {});
