#include "platform/file_times.h"
#include "platform/host_path.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/machine.h"

namespace platform {

std::optional<uint64_t> FileCreationTime(std::wstring_view windows_path) {
  const auto host = platform::ToHostPath(Machine::Current(), windows_path);
  if (host.empty()) return std::nullopt;
  struct statx st {};
  if (::statx(AT_FDCWD, host.c_str(), 0, STATX_BTIME | STATX_MTIME, &st) != 0) return std::nullopt;
  const auto& t = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime;
  if (t.tv_sec < 0) return 0;
  return static_cast<uint64_t>(t.tv_sec);
}

}  // namespace platform
