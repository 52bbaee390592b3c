// The machine's clipboard, and the movable global memory blocks handed to it, in the
// shape of the Windows calls. The text lives in the machine root, so other processes read
// it: <root>/clipboard.txt holds the ANSI bytes of the last CF_TEXT data, without the
// terminating NUL. Opening the clipboard takes an exclusive flock on
// <root>/clipboard.lock; while another process (or another open file of the lock) holds
// it, OpenClipboard fails with error 5 (access denied), as Windows does while another
// window has the clipboard open.
//
// Safe on any thread; the clipboard is open for the whole process at once, as on Windows
// it is open for one window. Failures set the calling thread's last error (GetLastError).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

inline constexpr uint32_t kCfText = 1;
inline constexpr uint32_t kGmemMoveable = 0x0002;
inline constexpr uint32_t kGmemZeroInit = 0x0040;

inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorNotLocked = 158;
inline constexpr uint32_t kErrorClipboardNotOpen = 1418;

uint32_t GetLastError();
void SetLastError(uint32_t error);

// Movable blocks: GlobalAlloc gives a handle (null on failure), GlobalLock the block's
// bytes and one more lock, GlobalUnlock one lock less (0 and last error 0 once unlocked,
// 0 and kErrorNotLocked when it was not locked), GlobalFree releases the block (null on
// success, as Windows returns). A handle that GlobalAlloc did not give is refused.
void* GlobalAlloc(uint32_t flags, size_t bytes);
void* GlobalLock(void* memory);
int32_t GlobalUnlock(void* memory);
void* GlobalFree(void* memory);

// `owner` is kept for the shape of the call; the clipboard has no windows here.
bool OpenClipboard(void* owner);
// Both need the clipboard open by this process (else kErrorClipboardNotOpen).
bool EmptyClipboard();
// Takes a block from GlobalAlloc: on success the clipboard owns it (freed here) and
// its bytes up to the first NUL become the text. Only kCfText is kept.
void* SetClipboardData(uint32_t format, void* memory);
bool CloseClipboard();

}  // namespace platform
