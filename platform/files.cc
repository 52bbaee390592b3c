#include "platform/files.h"
#include "platform/host_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/machine.h"
#include "platform/nofollow_fs.h"
#include "platform/private_files.h"
#include "platform/text.h"
#include "platform/volume.h"
#include "platform/windows_errors.h"

namespace platform::files {
namespace fs = std::filesystem;
namespace {

uint32_t FromErrno(int err) { return platform::WindowsErrorFromErrno(err, kErrorWriteFault); }

std::mutex& HookMutex() {
  static std::mutex mutex;
  return mutex;
}

FaultHook& Hook() {
  static FaultHook hook;
  return hook;
}

uint32_t Fault(Op op, std::wstring_view path) {
  FaultHook hook;
  {
    std::lock_guard<std::mutex> lock(HookMutex());
    hook = Hook();
  }
  return hook ? hook(op, path) : 0;
}

// The host path to read, or an error. Windows has no NUL in a name: such a path is refused
// here too, as the host would cut it short and name another file.
uint32_t ForRead(std::wstring_view path, fs::path* host) {
  if (path.find(L'\0') != std::wstring_view::npos) return kErrorInvalidName;
  *host = platform::ToHostPath(Machine::Current(), path);
  return host->empty() ? kErrorInvalidName : 0;
}

uint32_t ForWrite(std::wstring_view path, fs::path* host) {
  if (const uint32_t e = ForRead(path, host)) return e;
  *host = platform::ToHostPathForWrite(Machine::Current(), path);
  return host->empty() ? kErrorAccessDenied : 0;
}

// Creating a file in a folder that is not there is ERROR_PATH_NOT_FOUND on Windows.
uint32_t MissingFolderOr(const fs::path& host, int err) {
  std::error_code ec;
  if (err == ENOENT && !fs::is_directory(host.parent_path(), ec)) return kErrorPathNotFound;
  return FromErrno(err);
}

uint32_t WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

uint32_t WriteWithFlags(std::wstring_view path, std::string_view bytes, int flags) {
  if (const uint32_t e = Fault(Op::kWrite, path)) return e;
  fs::path host;
  if (const uint32_t e = ForWrite(path, &host)) return e;
  const int fd = ::open(host.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return MissingFolderOr(host, errno);
  uint32_t e = WriteAll(fd, bytes);
  if (::close(fd) != 0 && e == 0) e = FromErrno(errno);
  return e;
}

Kind KindOfStat(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return Kind::kFile;
  if (S_ISDIR(st.st_mode)) return Kind::kFolder;
  return Kind::kOther;
}

}  // namespace

void SetFaultHookForTesting(FaultHook hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  Hook() = std::move(hook);
}

Kind KindOf(std::wstring_view path) {
  fs::path host;
  if (ForRead(path, &host) != 0) return Kind::kMissing;
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return Kind::kMissing;
  return KindOfStat(st);
}

uint32_t ReadFile(std::wstring_view path, std::string* out, uint64_t limit) {
  out->clear();
  if (const uint32_t e = Fault(Op::kOpen, path)) return e;
  fs::path host;
  if (const uint32_t e = ForRead(path, &host)) return e;
  const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FromErrno(errno);
  struct stat st {};
  uint32_t e = ::fstat(fd, &st) != 0 ? FromErrno(errno) : 0;
  if (e == 0 && S_ISDIR(st.st_mode)) e = kErrorAccessDenied;  // as CreateFileW on a folder
  if (e == 0) e = Fault(Op::kRead, path);
  char buffer[65536];
  while (e == 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      e = FromErrno(errno);
    } else if (n == 0) {
      break;
    } else if (out->size() + static_cast<uint64_t>(n) > limit) {
      e = kErrorFileTooLarge;
    } else {
      out->append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (e != 0) out->clear();
  return e;
}

uint32_t WriteFile(std::wstring_view path, std::string_view bytes) { return WriteWithFlags(path, bytes, O_TRUNC); }

uint32_t AppendFile(std::wstring_view path, std::string_view bytes) { return WriteWithFlags(path, bytes, O_APPEND); }

uint32_t ReplaceFile(std::wstring_view path, std::string_view bytes) {
  if (const uint32_t e = Fault(Op::kWrite, path)) return e;
  fs::path host;
  if (const uint32_t e = ForWrite(path, &host)) return e;
  const std::string suffix = RandomHex(8);
  if (suffix.empty()) return kErrorWriteFault;
  fs::path temp = host;
  temp += ".tmp" + suffix;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return MissingFolderOr(host, errno);
  uint32_t e = WriteAll(fd, bytes);
  if (e == 0 && ::fsync(fd) != 0) e = FromErrno(errno);
  if (::close(fd) != 0 && e == 0) e = FromErrno(errno);
  if (e == 0 && ::rename(temp.c_str(), host.c_str()) != 0) e = FromErrno(errno);
  if (e != 0) ::unlink(temp.c_str());
  return e;
}

uint32_t MoveFile(std::wstring_view from, std::wstring_view to, bool replace) {
  if (const uint32_t e = Fault(Op::kRename, from)) return e;
  fs::path host_from, host_to;
  if (const uint32_t e = ForWrite(from, &host_from)) return e;
  if (const uint32_t e = ForWrite(to, &host_to)) return e;
  struct stat st {};
  if (::lstat(host_from.c_str(), &st) != 0) return FromErrno(errno);
  if (replace) return ::rename(host_from.c_str(), host_to.c_str()) == 0 ? 0 : FromErrno(errno);
  // No replace: the kernel refuses an existing target itself, so no one can slip a file in
  // between a check and the rename.
  return ::renameat2(AT_FDCWD, host_from.c_str(), AT_FDCWD, host_to.c_str(), RENAME_NOREPLACE) == 0 ? 0
                                                                                                 : FromErrno(errno);
}

uint32_t DeleteFile(std::wstring_view path) {
  if (const uint32_t e = Fault(Op::kRemove, path)) return e;
  fs::path host;
  if (const uint32_t e = ForWrite(path, &host)) return e;
  struct stat st {};
  if (::lstat(host.c_str(), &st) != 0) return FromErrno(errno);
  if (S_ISDIR(st.st_mode)) return kErrorAccessDenied;  // DeleteFileW on a folder
  return ::unlink(host.c_str()) == 0 ? 0 : FromErrno(errno);
}

uint32_t RemoveDirectory(std::wstring_view path) {
  if (const uint32_t e = Fault(Op::kRemove, path)) return e;
  fs::path host;
  if (const uint32_t e = ForWrite(path, &host)) return e;
  return ::rmdir(host.c_str()) == 0 ? 0 : FromErrno(errno);
}

uint32_t RemoveTree(std::wstring_view path) {
  if (const uint32_t e = Fault(Op::kRemove, path)) return e;
  fs::path host;
  if (const uint32_t e = ForWrite(path, &host)) return e;
  // The folder holding the path is reached as every other call here reaches it; from
  // there on nothing is followed.
  std::string name = host.string();
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  const size_t cut = name.rfind('/');
  if (cut == std::string::npos) return kErrorInvalidName;
  const std::string parent = cut == 0 ? std::string("/") : name.substr(0, cut);
  name.erase(0, cut + 1);
  if (name.empty() || name == "." || name == "..") return kErrorInvalidName;
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno == ENOENT || errno == ENOTDIR ? 0 : FromErrno(errno);
  const int e = nofollow::RemoveTreeAt(dir, name, {}, WideToUtf8(path));
  ::close(dir);
  return e == 0 ? 0 : FromErrno(e);
}

uint32_t CreateDirectory(std::wstring_view path) {
  if (const uint32_t e = Fault(Op::kCreateFolder, path)) return e;
  fs::path host;
  if (const uint32_t e = ForWrite(path, &host)) return e;
  if (::mkdir(host.c_str(), 0755) == 0) return 0;
  return errno == ENOENT ? kErrorPathNotFound : FromErrno(errno);
}

uint32_t CreateDirectories(std::wstring_view path) {
  if (const uint32_t e = Fault(Op::kCreateFolder, path)) return e;
  fs::path host;
  if (const uint32_t e = ForWrite(path, &host)) return e;
  std::error_code ec;
  fs::create_directories(host, ec);
  if (ec) return FromErrno(ec.value());
  return fs::is_directory(host, ec) ? 0 : kErrorAlreadyExists;
}

uint32_t ListFolder(std::wstring_view path, std::vector<Entry>* out, size_t limit) {
  out->clear();
  if (const uint32_t e = Fault(Op::kList, path)) return e;
  fs::path host;
  if (const uint32_t e = ForRead(path, &host)) return e;
  std::error_code ec;
  fs::directory_iterator it(host, ec);
  if (ec) return FromErrno(ec.value());
  for (; it != fs::directory_iterator() && out->size() < limit; it.increment(ec)) {
    Entry entry;
    entry.name = Utf8ToWide(it->path().filename().string());
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) {
      entry.kind = KindOfStat(st);
      if (entry.kind == Kind::kFile) entry.size = static_cast<uint64_t>(st.st_size);
    }
    out->push_back(std::move(entry));
  }
  if (ec) {
    out->clear();
    return FromErrno(ec.value());
  }
  std::sort(out->begin(), out->end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return 0;
}

namespace {

// stat(2) of what lies at `path` (a link followed), the fault hook asked first.
uint32_t StatOf(std::wstring_view path, struct stat* st) {
  if (const uint32_t e = Fault(Op::kOpen, path)) return e;
  fs::path host;
  if (const uint32_t e = ForRead(path, &host)) return e;
  return ::stat(host.c_str(), st) == 0 ? 0 : FromErrno(errno);
}

}  // namespace

uint32_t FileSize(std::wstring_view path, uint64_t* size) {
  *size = 0;
  struct stat st {};
  if (const uint32_t e = StatOf(path, &st)) return e;
  if (!S_ISREG(st.st_mode)) return kErrorAccessDenied;
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

uint32_t FreeSpace(std::wstring_view path, uint64_t* free_bytes) {
  *free_bytes = 0;
  if (const uint32_t e = Fault(Op::kFreeSpace, path)) return e;
  fs::path host;
  if (const uint32_t e = ForRead(path, &host)) return e;
  const auto space = GetDiskFreeSpace(path[0]);
  if (!space) return kErrorPathNotFound;
  *free_bytes = space->free_bytes_available;
  return 0;
}

File::~File() { Close(); }

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

std::string LibraryPath(std::wstring_view path, bool for_write, uint32_t* error) {
  fs::path host;
  const uint32_t e = for_write ? ForWrite(path, &host) : ForRead(path, &host);
  if (error) *error = e;
  return e ? std::string() : host.string();
}

uint32_t File::Open(std::wstring_view path, Mode mode) {
  Close();
  if (const uint32_t e = Fault(Op::kOpen, path)) return e;
  fs::path host;
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kRead: flags |= O_RDONLY; break;
    case Mode::kReadWrite: flags |= O_RDWR; break;
    case Mode::kCreate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case Mode::kCreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    case Mode::kOpenOrCreate: flags |= O_RDWR | O_CREAT; break;
    case Mode::kAppend: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
  }
  if (const uint32_t e = mode == Mode::kRead ? ForRead(path, &host) : ForWrite(path, &host)) return e;
  const int fd = ::open(host.c_str(), flags, 0644);
  if (fd < 0) {
    if (errno == EEXIST && mode == Mode::kCreateNew) return kErrorFileExists;
    return MissingFolderOr(host, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A folder (or a device) is no file to stream: as CreateFileW without backup semantics.
    ::close(fd);
    return kErrorAccessDenied;
  }
  fd_ = fd;
  path_.assign(path);
  return 0;
}

uint32_t File::Read(void* buffer, size_t size, size_t* done) {
  *done = 0;
  if (fd_ < 0) return kErrorInvalidHandle;
  if (const uint32_t e = Fault(Op::kRead, path_)) return e;
  auto* out = static_cast<char*>(buffer);
  while (*done < size) {
    const ssize_t n = ::read(fd_, out + *done, size - *done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno);
    }
    if (n == 0) break;
    *done += static_cast<size_t>(n);
  }
  return 0;
}

uint32_t File::Write(std::string_view bytes) {
  if (fd_ < 0) return kErrorInvalidHandle;
  if (const uint32_t e = Fault(Op::kWrite, path_)) return e;
  return WriteAll(fd_, bytes);
}

uint32_t File::ReadAt(uint64_t offset, void* buffer, size_t size, size_t* done) {
  *done = 0;
  if (fd_ < 0) return kErrorInvalidHandle;
  if (const uint32_t e = Fault(Op::kRead, path_)) return e;
  auto* out = static_cast<char*>(buffer);
  while (*done < size) {
    const ssize_t n = ::pread(fd_, out + *done, size - *done, static_cast<off_t>(offset + *done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno);
    }
    if (n == 0) break;
    *done += static_cast<size_t>(n);
  }
  return 0;
}

uint32_t File::WriteAt(uint64_t offset, std::string_view bytes) {
  if (fd_ < 0) return kErrorInvalidHandle;
  if (const uint32_t e = Fault(Op::kWrite, path_)) return e;
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

uint32_t File::Seek(uint64_t offset) {
  if (fd_ < 0) return kErrorInvalidHandle;
  return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0 ? FromErrno(errno) : 0;
}

uint32_t File::Size(uint64_t* size) const {
  *size = 0;
  if (fd_ < 0) return kErrorInvalidHandle;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return FromErrno(errno);
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

uint32_t File::SetSize(uint64_t size) {
  if (fd_ < 0) return kErrorInvalidHandle;
  if (const uint32_t e = Fault(Op::kWrite, path_)) return e;
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return FromErrno(errno);
  }
  return 0;
}

uint32_t File::Flush() {
  if (fd_ < 0) return kErrorInvalidHandle;
  return ::fsync(fd_) == 0 ? 0 : FromErrno(errno);
}

uint32_t File::Close() {
  if (fd_ < 0) return 0;
  const int fd = fd_;
  fd_ = -1;
  path_.clear();
  // The descriptor is gone whatever close says; EINTR must not lead to a second close.
  return ::close(fd) == 0 || errno == EINTR ? 0 : FromErrno(errno);
}

bool OnlyAdministratorsWrite(std::wstring_view path) {
  fs::path host;
  if (ForRead(path, &host) != 0) return false;
  struct stat st {};
  return ::stat(host.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

uint32_t GetAttributes(std::wstring_view path, uint32_t* attributes) {
  *attributes = 0;
  struct stat st {};
  if (const uint32_t e = StatOf(path, &st)) return e;
  uint32_t a = S_ISDIR(st.st_mode) ? kAttributeDirectory : 0;
  if ((st.st_mode & S_IWUSR) == 0) a |= kAttributeReadOnly;
  *attributes = a == 0 ? kAttributeNormal : a;
  return 0;
}

}  // namespace platform::files
