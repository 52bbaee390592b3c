#include "platform/library.h"
#include "platform/host_path.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/machine.h"

namespace platform {
namespace {

bool OnlyOwnerWrites(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

bool TrustedFile(const struct stat& st, bool elevated) {
  if (!S_ISREG(st.st_mode) || !OnlyOwnerWrites(st)) return false;
  if (elevated) return st.st_uid == 0;
  return st.st_uid == 0 || st.st_uid == ::geteuid();
}

bool RootOnlyFolder(const std::filesystem::path& folder) {
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && OnlyOwnerWrites(st);
}

}  // namespace

LibraryLoad LoadLibraryChecked(const std::wstring& path, bool elevated, LibraryHandle* handle) {
  *handle = nullptr;
  const std::filesystem::path host = platform::ToHostPath(Machine::Current(), path);
  if (host.empty()) return LibraryLoad::kMissing;
  const int fd = ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return LibraryLoad::kMissing;
  struct stat st {};
  const bool trusted = ::fstat(fd, &st) == 0 && TrustedFile(st, elevated) &&
                       (!elevated || RootOnlyFolder(host.parent_path()));
  if (!trusted) {
    ::close(fd);
    return LibraryLoad::kMissing;
  }
  // The descriptor names the file that was checked, whatever happens to the name since.
  // It stays open with the library: the loader knows a library by this name, and a
  // reused descriptor number would make it hand back the earlier library.
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
  void* library = ::dlopen(by_descriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    ::close(fd);
    return LibraryLoad::kNotLoaded;
  }
  *handle = library;
  return LibraryLoad::kLoaded;
}

void* GetProcAddress(LibraryHandle library, const char* name) {
  if (!library || !name) return nullptr;
  return ::dlsym(library, name);
}

}  // namespace platform
