#include "platform/clipboard.h"
#include "platform/clipboard_host.h"
#include "platform/host_path.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/machine.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

thread_local uint32_t t_last_error = 0;

struct Block {
  size_t size = 0;
  uint32_t locks = 0;
  char* bytes = nullptr;
};

std::mutex g_blocks_mu;
std::set<Block*> g_blocks;

Block* FindBlock(void* memory) {
  auto* block = static_cast<Block*>(memory);
  return g_blocks.count(block) ? block : nullptr;
}

std::mutex g_clipboard_mu;
int g_lock_fd = -1;  // held while this process has the clipboard open
fs::path g_open_root;

fs::path TextFile(const fs::path& root) { return root / "clipboard.txt"; }

}  // namespace

uint32_t GetLastError() { return t_last_error; }
void SetLastError(uint32_t error) { t_last_error = error; }

void* GlobalAlloc(uint32_t flags, size_t bytes) {
  // Every block here is zero-filled; GMEM_ZEROINIT changes nothing.
  auto* block = new (std::nothrow) Block();
  if (block) block->bytes = static_cast<char*>(std::calloc(bytes ? bytes : 1, 1));
  if (!block || !block->bytes) {
    delete block;
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  block->size = bytes;
  std::lock_guard lock(g_blocks_mu);
  g_blocks.insert(block);
  return block;
}

void* GlobalLock(void* memory) {
  std::lock_guard lock(g_blocks_mu);
  Block* block = FindBlock(memory);
  if (!block) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  ++block->locks;
  return block->bytes;
}

int32_t GlobalUnlock(void* memory) {
  std::lock_guard lock(g_blocks_mu);
  Block* block = FindBlock(memory);
  if (!block) {
    SetLastError(kErrorInvalidHandle);
    return 0;
  }
  if (block->locks == 0) {
    SetLastError(kErrorNotLocked);
    return 0;
  }
  if (--block->locks == 0) {
    SetLastError(0);
    return 0;
  }
  return 1;
}

void* GlobalFree(void* memory) {
  std::lock_guard lock(g_blocks_mu);
  Block* block = FindBlock(memory);
  if (!block) {
    SetLastError(kErrorInvalidHandle);
    return memory;
  }
  g_blocks.erase(block);
  std::free(block->bytes);
  delete block;
  return nullptr;
}

fs::path ClipboardLockFile(const fs::path& machine_root) { return machine_root / "clipboard.lock"; }

bool OpenClipboard(void*) {
  std::lock_guard lock(g_clipboard_mu);
  if (g_lock_fd >= 0) return true;  // already ours
  const fs::path root = platform::HostRoot(Machine::Current());
  const int fd = ::open(ClipboardLockFile(root).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    SetLastError(kErrorAccessDenied);
    return false;
  }
  g_lock_fd = fd;
  g_open_root = root;
  return true;
}

bool EmptyClipboard() {
  std::lock_guard lock(g_clipboard_mu);
  if (g_lock_fd < 0) {
    SetLastError(kErrorClipboardNotOpen);
    return false;
  }
  std::error_code ec;
  fs::remove(TextFile(g_open_root), ec);
  return true;
}

void* SetClipboardData(uint32_t format, void* memory) {
  std::string text;
  {
    std::lock_guard lock(g_blocks_mu);
    Block* block = FindBlock(memory);
    if (!block) {
      SetLastError(kErrorInvalidHandle);
      return nullptr;
    }
    text.assign(block->bytes, strnlen(block->bytes, block->size));
  }
  std::lock_guard lock(g_clipboard_mu);
  if (g_lock_fd < 0) {
    SetLastError(kErrorClipboardNotOpen);
    return nullptr;
  }
  if (format != kCfText) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  // Readers see the old text or the new one, never a part.
  const fs::path target = TextFile(g_open_root);
  const fs::path temp = g_open_root / ("clipboard.txt." + std::to_string(::getpid()) + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      SetLastError(kErrorAccessDenied);
      return nullptr;
    }
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  GlobalFree(memory);  // the clipboard owns it now; its bytes are kept in the file
  return memory;
}

bool CloseClipboard() {
  std::lock_guard lock(g_clipboard_mu);
  if (g_lock_fd < 0) {
    SetLastError(kErrorClipboardNotOpen);
    return false;
  }
  ::close(g_lock_fd);  // drops the flock
  g_lock_fd = -1;
  g_open_root.clear();
  return true;
}

std::optional<std::string> ReadClipboardText(const fs::path& machine_root) {
  std::ifstream in(TextFile(machine_root), std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace platform
