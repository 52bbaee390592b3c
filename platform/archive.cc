#include "platform/archive.h"
#include "platform/host_path.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "platform/machine.h"
#include "platform/nofollow_fs.h"
#include "platform/text.h"
#include "platform/volume.h"
#include "platform/windows_errors.h"

// The library's objects follow the COM layout of its Linux build: a vtable at offset 0,
// IUnknown without a virtual destructor, 32-bit HRESULTs, `this` first. The interfaces
// below are declared from that layout; none of the library's exported names is defined
// here, since the library binds its own calls to any global symbol of the same name.

namespace platform::archive {

namespace fs = std::filesystem;

using HRESULT = int32_t;
constexpr HRESULT kOk = 0;
constexpr HRESULT kFalse = 1;
constexpr HRESULT kNoInterface = static_cast<HRESULT>(0x80004002);
constexpr HRESULT kAbort = static_cast<HRESULT>(0x80004004);
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005);
constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057);

struct Guid {
  uint32_t d1;
  uint16_t d2;
  uint16_t d3;
  uint8_t d4[8];
  bool operator==(const Guid& o) const { return std::memcmp(this, &o, sizeof(Guid)) == 0; }
};
static_assert(sizeof(Guid) == 16);

constexpr Guid ArchiveIid(uint8_t group, uint8_t id) {
  return Guid{0x23170F69, 0x40C1, 0x278A, {0, 0, 0, group, 0, id, 0, 0}};
}
constexpr Guid kIidUnknown{0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr Guid kIidProgress = ArchiveIid(0x00, 0x05);
constexpr Guid kIidSequentialInStream = ArchiveIid(0x03, 0x01);
constexpr Guid kIidSequentialOutStream = ArchiveIid(0x03, 0x02);
constexpr Guid kIidInStream = ArchiveIid(0x03, 0x03);
constexpr Guid kIidOutStream = ArchiveIid(0x03, 0x04);
constexpr Guid kIidSetProperties = ArchiveIid(0x06, 0x03);
constexpr Guid kIidArchiveOpenCallback = ArchiveIid(0x06, 0x10);
constexpr Guid kIidArchiveExtractCallback = ArchiveIid(0x06, 0x20);
constexpr Guid kIidInArchive = ArchiveIid(0x06, 0x60);
constexpr Guid kIidArchiveUpdateCallback = ArchiveIid(0x06, 0x80);
constexpr Guid kIidOutArchive = ArchiveIid(0x06, 0xA0);
constexpr Guid kClsid7z{0x23170F69, 0x40C1, 0x278A, {0x10, 0x00, 0x00, 0x01, 0x10, 0x07, 0x00, 0x00}};

// PROPVARIANT: 16 bytes, the type first, the value at offset 8.
constexpr uint16_t kVtEmpty = 0;
constexpr uint16_t kVtBstr = 8;
constexpr uint16_t kVtBool = 11;
constexpr uint16_t kVtUi4 = 19;
constexpr uint16_t kVtUi8 = 21;
constexpr uint16_t kVtFiletime = 64;

struct PropVariant {
  uint16_t vt = kVtEmpty;
  uint16_t precision = 0;  // wReserved1: FILETIME precision
  uint16_t reserved2 = 0;
  uint16_t reserved3 = 0;
  union {
    uint32_t ui4;
    uint64_t ui8;
    int16_t boolean;
    wchar_t* bstr;
    uint64_t filetime;
  };
};
static_assert(sizeof(PropVariant) == 16);

// Item and archive property ids.
constexpr uint32_t kpidPath = 3;
constexpr uint32_t kpidIsDir = 6;
constexpr uint32_t kpidSize = 7;
constexpr uint32_t kpidAttrib = 9;
constexpr uint32_t kpidMTime = 12;
constexpr uint32_t kpidIsAnti = 21;
constexpr uint32_t kpidErrorFlags = 71;

constexpr uint32_t kAttribUnixExtension = 0x8000;
constexpr uint32_t kAttribDirectory = 0x10;
constexpr uint32_t kAttribArchive = 0x20;

// The library's interfaces. Declared outside the anonymous namespace on purpose: a class
// hierarchy closed to this file, with nothing deriving from an interface, lets the
// optimiser treat every call through it as a pure virtual call.
struct IUnknownVt {
  virtual HRESULT QueryInterface(const Guid* iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
};
struct IProgressVt : IUnknownVt {
  virtual HRESULT SetTotal(uint64_t total) = 0;
  virtual HRESULT SetCompleted(const uint64_t* completed) = 0;
};
struct ISequentialInStreamVt : IUnknownVt {
  virtual HRESULT Read(void* data, uint32_t size, uint32_t* processed) = 0;
};
struct IInStreamVt : ISequentialInStreamVt {
  virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* new_position) = 0;
};
struct ISequentialOutStreamVt : IUnknownVt {
  virtual HRESULT Write(const void* data, uint32_t size, uint32_t* processed) = 0;
};
struct IOutStreamVt : ISequentialOutStreamVt {
  virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* new_position) = 0;
  virtual HRESULT SetSize(uint64_t size) = 0;
};
struct ISetPropertiesVt : IUnknownVt {
  virtual HRESULT SetProperties(const wchar_t* const* names, const PropVariant* values, uint32_t count) = 0;
};
struct IArchiveOpenCallbackVt : IUnknownVt {
  virtual HRESULT SetTotal(const uint64_t* files, const uint64_t* bytes) = 0;
  virtual HRESULT SetCompleted(const uint64_t* files, const uint64_t* bytes) = 0;
};
struct IArchiveExtractCallbackVt : IProgressVt {
  virtual HRESULT GetStream(uint32_t index, ISequentialOutStreamVt** stream, int32_t ask_mode) = 0;
  virtual HRESULT PrepareOperation(int32_t ask_mode) = 0;
  virtual HRESULT SetOperationResult(int32_t result) = 0;
};
struct IInArchiveVt : IUnknownVt {
  virtual HRESULT Open(IInStreamVt* stream, const uint64_t* max_check_start, IArchiveOpenCallbackVt* callback) = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT GetNumberOfItems(uint32_t* count) = 0;
  virtual HRESULT GetProperty(uint32_t index, uint32_t prop_id, PropVariant* value) = 0;
  virtual HRESULT Extract(const uint32_t* indices, uint32_t count, int32_t test_mode,
                          IArchiveExtractCallbackVt* callback) = 0;
  virtual HRESULT GetArchiveProperty(uint32_t prop_id, PropVariant* value) = 0;
  virtual HRESULT GetNumberOfProperties(uint32_t* count) = 0;
  virtual HRESULT GetPropertyInfo(uint32_t index, wchar_t** name, uint32_t* prop_id, uint16_t* vt) = 0;
  virtual HRESULT GetNumberOfArchiveProperties(uint32_t* count) = 0;
  virtual HRESULT GetArchivePropertyInfo(uint32_t index, wchar_t** name, uint32_t* prop_id, uint16_t* vt) = 0;
};
struct IArchiveUpdateCallbackVt : IProgressVt {
  virtual HRESULT GetUpdateItemInfo(uint32_t index, int32_t* new_data, int32_t* new_props,
                                    uint32_t* index_in_archive) = 0;
  virtual HRESULT GetProperty(uint32_t index, uint32_t prop_id, PropVariant* value) = 0;
  virtual HRESULT GetStream(uint32_t index, ISequentialInStreamVt** stream) = 0;
  virtual HRESULT SetOperationResult(int32_t result) = 0;
};
struct IOutArchiveVt : IUnknownVt {
  virtual HRESULT UpdateItems(ISequentialOutStreamVt* stream, uint32_t count, IArchiveUpdateCallbackVt* callback) = 0;
  virtual HRESULT GetFileTimeType(uint32_t* type) = 0;
};

namespace {


// Holds one reference of a library object.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  ~Ref() { reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  void** out() {
    reset();
    return reinterpret_cast<void**>(&p_);
  }

 private:
  T* p_ = nullptr;
};

// Our side of the interfaces: reference counted, answering only for its own chain,
// never letting an exception reach the library.
template <class Base>
class Object : public Base {
 public:
  Object(std::initializer_list<Guid> iids) : iids_(iids) {}
  HRESULT QueryInterface(const Guid* iid, void** out) override {
    if (out == nullptr) return kInvalidArg;
    *out = nullptr;
    if (iid == nullptr) return kInvalidArg;
    if (*iid == kIidUnknown) {
      *out = static_cast<Base*>(this);
    } else {
      for (const Guid& g : iids_) {
        if (*iid == g) *out = static_cast<Base*>(this);
      }
    }
    if (*out == nullptr) return kNoInterface;
    AddRef();
    return kOk;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Object() = default;

 private:
  std::atomic<uint32_t> refs_{1};
  std::vector<Guid> iids_;
};

// UTF-16 code units held in wchar_t, as the library reads and writes wide text.
std::u16string ToUtf16(std::wstring_view s) {
  std::u16string out;
  for (wchar_t c : s) {
    const uint32_t cp = static_cast<uint32_t>(c);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else if (cp > 0x10FFFF) {
      out.push_back(u'\uFFFD');
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::wstring FromUtf16Units(const wchar_t* s, size_t n) {
  std::wstring out;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t u = static_cast<uint32_t>(s[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      const uint32_t lo = static_cast<uint32_t>(s[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
        ++i;
        continue;
      }
    }
    out.push_back(u > 0xFFFF || (u >= 0xD800 && u <= 0xDFFF) ? L'\uFFFD' : static_cast<wchar_t>(u));
  }
  return out;
}

std::string ErrnoText(int e) { return std::strerror(e); }

int32_t HostErrorCode(int e, int32_t fallback) {
  return static_cast<int32_t>(WindowsErrorFromErrno(e, static_cast<uint32_t>(fallback)));
}

fs::path HostPath(const std::wstring& windows_path) {
  fs::path host = platform::ToHostPath(Machine::Current(), windows_path);
  if (host.empty()) throw ArchiveError(kErrorBadEntryPath, "not a drive path: " + WideToUtf8(windows_path));
  return host;
}

// Where something is created or replaced: never on Z:, the host's own files.
fs::path WritableHostPath(const std::wstring& windows_path) {
  fs::path host = platform::ToHostPathForWrite(Machine::Current(), windows_path);
  if (host.empty()) throw ArchiveError(kErrorAccessDenied, "not a writable drive path: " + WideToUtf8(windows_path));
  return host;
}

class FileInStream final : public Object<IInStreamVt> {
 public:
  explicit FileInStream(int fd) : Object({kIidSequentialInStream, kIidInStream}), fd_(fd) {}
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) noexcept override {
    if (processed) *processed = 0;
    if (size == 0) return kOk;
    ssize_t n;
    do {
      n = ::pread(fd_, data, size, static_cast<off_t>(pos_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return kFail;
    pos_ += static_cast<uint64_t>(n);
    if (processed) *processed = static_cast<uint32_t>(n);
    return kOk;
  }
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* new_position) noexcept override {
    int64_t base = 0;
    if (origin == 1) {
      base = static_cast<int64_t>(pos_);
    } else if (origin == 2) {
      struct stat st {};
      if (::fstat(fd_, &st) != 0) return kFail;
      base = st.st_size;
    } else if (origin != 0) {
      return kInvalidArg;
    }
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return static_cast<HRESULT>(0x80070083);
    pos_ = static_cast<uint64_t>(base + offset);
    if (new_position) *new_position = pos_;
    return kOk;
  }
  ~FileInStream() override { ::close(fd_); }

 private:
  int fd_;
  uint64_t pos_ = 0;
};

// Bytes an extraction may still write: the whole run's share of the drive. A write
// past it, or past the size an item declares, fails before it reaches the disk.
// What an extraction may still take from the drive, counted as the file system allocates:
// whole blocks of data, and a block for each entry.
struct WriteBudget {
  std::atomic<uint64_t> disk_left{UINT64_MAX};
  uint64_t block = 1;

  uint64_t RoundUp(uint64_t bytes) const {
    return bytes > UINT64_MAX - (block - 1) ? UINT64_MAX : (bytes + block - 1) / block * block;
  }
  bool Take(uint64_t bytes) {
    uint64_t left = disk_left.load();
    do {
      if (left < bytes) return false;
    } while (!disk_left.compare_exchange_weak(left, left - bytes));
    return true;
  }
};

class FileOutStream final : public Object<IOutStreamVt> {
 public:
  explicit FileOutStream(int fd, uint64_t max_size = UINT64_MAX, WriteBudget* budget = nullptr)
      : Object({kIidSequentialOutStream, kIidOutStream}), fd_(fd), max_size_(max_size), budget_(budget) {}
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) noexcept override {
    if (processed) *processed = 0;
    if (size > max_size_ || pos_ > max_size_ - size) {
      over_size_ = true;
      if (error_ == 0) error_ = EFBIG;
      return kFail;
    }
    if (budget_ != nullptr) {
      const uint64_t blocks = budget_->RoundUp(pos_ + size);
      if (blocks > charged_) {
        if (!budget_->Take(blocks - charged_)) {
          if (error_ == 0) error_ = ENOSPC;
          return kFail;
        }
        charged_ = blocks;
      }
    }
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd_, p + done, size - done, static_cast<off_t>(pos_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (error_ == 0) error_ = n < 0 ? errno : ENOSPC;
        return kFail;
      }
      done += static_cast<uint32_t>(n);
      pos_ += static_cast<uint64_t>(n);
    }
    if (processed) *processed = done;
    return kOk;
  }
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* new_position) noexcept override {
    int64_t base = 0;
    if (origin == 1) {
      base = static_cast<int64_t>(pos_);
    } else if (origin == 2) {
      struct stat st {};
      if (::fstat(fd_, &st) != 0) return kFail;
      base = st.st_size;
    } else if (origin != 0) {
      return kInvalidArg;
    }
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return static_cast<HRESULT>(0x80070083);
    pos_ = static_cast<uint64_t>(base + offset);
    if (new_position) *new_position = pos_;
    return kOk;
  }
  HRESULT SetSize(uint64_t size) noexcept override {
    if (size > max_size_) {
      over_size_ = true;
      if (error_ == 0) error_ = EFBIG;
      return kFail;
    }
    if (size > static_cast<uint64_t>(INT64_MAX) || ::ftruncate(fd_, static_cast<off_t>(size)) != 0) return kFail;
    return kOk;
  }
  // Closes the file; the errno of the first failure, 0 when all went well.
  int Finish() {
    if (fd_ >= 0) {
      if (::close(fd_) != 0 && error_ == 0) error_ = errno;
      fd_ = -1;
    }
    return error_;
  }
  ~FileOutStream() override { Finish(); }
  // True when more bytes came than the item declared.
  bool over_size() const { return over_size_; }

 private:
  int fd_;
  uint64_t pos_ = 0;
  int error_ = 0;
  uint64_t max_size_;
  WriteBudget* budget_;
  uint64_t charged_ = 0;  // bytes of whole blocks taken from the budget
  bool over_size_ = false;
};

// Collects a symbolic link's target, which the archive stores as the entry's data.
class MemoryOutStream final : public Object<ISequentialOutStreamVt> {
 public:
  MemoryOutStream() : Object({kIidSequentialOutStream}) {}
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) noexcept override {
    if (processed) *processed = 0;
    if (bytes.size() + size > kMaxLinkTarget) return kFail;
    bytes.append(static_cast<const char*>(data), size);
    if (processed) *processed = size;
    return kOk;
  }
  static constexpr size_t kMaxLinkTarget = 4096;
  std::string bytes;
};

class OpenCallback final : public Object<IArchiveOpenCallbackVt> {
 public:
  OpenCallback() : Object({kIidArchiveOpenCallback}) {}
  HRESULT SetTotal(const uint64_t*, const uint64_t*) noexcept override { return kOk; }
  HRESULT SetCompleted(const uint64_t*, const uint64_t*) noexcept override { return kOk; }
};

// Progress shared by both directions: the total and completion the library reports.
struct ProgressState {
  const ProgressFn* fn = nullptr;
  std::mutex mu;
  uint64_t total = 0;
  uint64_t done = 0;
  std::atomic<bool> cancelled{false};

  HRESULT Total(uint64_t t) noexcept {
    std::lock_guard lock(mu);
    total = t;
    return kOk;
  }
  HRESULT Completed(const uint64_t* completed) noexcept {
    if (fn == nullptr || !*fn || completed == nullptr) return cancelled ? kAbort : kOk;
    std::lock_guard lock(mu);
    done = *completed;
    return Ask();
  }
  // Reports the last completion again: the caller's chance to cancel between items.
  HRESULT Poll() noexcept {
    if (fn == nullptr || !*fn) return cancelled ? kAbort : kOk;
    std::lock_guard lock(mu);
    return Ask();
  }

 private:
  HRESULT Ask() noexcept {
    bool go_on = false;
    try {
      go_on = (*fn)(done, total);
    } catch (...) {
      go_on = false;
    }
    if (!go_on) cancelled = true;
    return go_on ? kOk : kAbort;
  }
};

}  // namespace

// --- the library ---

struct SevenZipLibrary::Impl {
  void* handle = nullptr;
  using CreateObjectFn = HRESULT (*)(const Guid*, const Guid*, void**);
  using SysAllocStringFn = wchar_t* (*)(const wchar_t*);
  using SysStringLenFn = uint32_t (*)(const wchar_t*);
  using VariantClearFn = HRESULT (*)(PropVariant*);
  using GetModulePropFn = HRESULT (*)(uint32_t, PropVariant*);
  CreateObjectFn create_object = nullptr;
  SysAllocStringFn sys_alloc_string = nullptr;
  SysStringLenFn sys_string_len = nullptr;
  VariantClearFn variant_clear = nullptr;

  template <class T>
  void Create(const Guid& iid, Ref<T>& out) const {
    const HRESULT hr = create_object(&kClsid7z, &iid, out.out());
    if (hr != kOk || out.get() == nullptr) throw ArchiveError(hr != kOk ? hr : kFail, "7z handler not available");
  }

  // Frees what the library allocated in `v`.
  void Clear(PropVariant& v) const {
    variant_clear(&v);
    v.vt = kVtEmpty;
  }
};

namespace {

// Copies the library file once from `fd` into an anonymous in-memory file, comparing
// each byte with `expected`, and loads that copy: the bytes loaded are the bytes compared,
// and nothing that later rewrites the file on disk can reach the loaded image.
// With `loaded` (an image of the same expected bytes already loaded), the file is only
// compared and `loaded` returned.
void* LoadVerified(int fd, std::span<const uint8_t> expected, void* loaded, std::string* error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    return nullptr;
  }
  if (!expected.empty() && static_cast<uint64_t>(st.st_size) != expected.size()) {
    *error = "library differs from the embedded one";
    return nullptr;
  }
  const int mem = loaded ? -1 : ::memfd_create("7z.so", MFD_CLOEXEC);
  if (!loaded && mem < 0) {
    *error = "memfd_create: " + ErrnoText(errno);
    return nullptr;
  }
  std::vector<uint8_t> buf(1 << 16);
  uint64_t off = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "read: " + ErrnoText(errno);
      if (mem >= 0) ::close(mem);
      return nullptr;
    }
    if (n == 0) break;
    const size_t got = static_cast<size_t>(n);
    if (!expected.empty() &&
        (off + got > expected.size() || std::memcmp(buf.data(), expected.data() + off, got) != 0)) {
      *error = "library differs from the embedded one";
      if (mem >= 0) ::close(mem);
      return nullptr;
    }
    for (size_t done = 0; mem >= 0 && done < got;) {
      const ssize_t w = ::write(mem, buf.data() + done, got - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        *error = "memfd write: " + ErrnoText(errno);
        ::close(mem);
        return nullptr;
      }
      done += static_cast<size_t>(w);
    }
    off += got;
  }
  if (!expected.empty() && off != expected.size()) {
    *error = "library differs from the embedded one";
    if (mem >= 0) ::close(mem);
    return nullptr;
  }
  if (loaded) return loaded;
  const std::string self = "/proc/self/fd/" + std::to_string(mem);
  void* handle = ::dlopen(self.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* e = ::dlerror();
    *error = e ? e : "dlopen failed";
  }
  ::close(mem);
  return handle;
}

}  // namespace

SevenZipLibrary::SevenZipLibrary(const std::wstring& path, std::span<const uint8_t> expected) : impl_(new Impl) {
  std::unique_ptr<Impl> impl(impl_);
  const fs::path host = HostPath(path);
  const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw ArchiveError(kErrorLibraryNotLoaded, "cannot open " + WideToUtf8(path) + ": " + ErrnoText(errno));
  std::string error;
  {
    // One image per embedded library: later loads verify the file and share it.
    static std::mutex cache_mu;
    static std::vector<std::pair<std::span<const uint8_t>, void*>> cache;
    std::lock_guard lock(cache_mu);
    void* loaded = nullptr;
    for (const auto& [bytes, handle] : cache) {
      if (!expected.empty() && bytes.data() == expected.data() && bytes.size() == expected.size()) loaded = handle;
    }
    impl->handle = LoadVerified(fd, expected, loaded, &error);
    if (impl->handle != nullptr && loaded == nullptr && !expected.empty()) cache.emplace_back(expected, impl->handle);
  }
  ::close(fd);
  if (impl->handle == nullptr) {
    throw ArchiveError(expected.empty() || error.find("differs") == std::string::npos ? kErrorLibraryNotLoaded
                                                                                       : kErrorLibraryMismatch,
                       "cannot load " + WideToUtf8(path) + ": " + error);
  }
  auto sym = [&](const char* name) { return ::dlsym(impl->handle, name); };
  impl->create_object = reinterpret_cast<Impl::CreateObjectFn>(sym("CreateObject"));
  impl->sys_alloc_string = reinterpret_cast<Impl::SysAllocStringFn>(sym("SysAllocString"));
  impl->sys_string_len = reinterpret_cast<Impl::SysStringLenFn>(sym("SysStringLen"));
  impl->variant_clear = reinterpret_cast<Impl::VariantClearFn>(sym("VariantClear"));
  auto get_module_prop = reinterpret_cast<Impl::GetModulePropFn>(sym("GetModuleProp"));
  // Older builds put a virtual destructor into IUnknown, which shifts every slot; they
  // lack GetModuleProp or answer it otherwise.
  PropVariant prop;
  prop.ui8 = 0;
  const bool layout_ok = get_module_prop != nullptr && get_module_prop(0, &prop) == kOk && prop.vt == kVtUi4 &&
                         prop.ui4 == 0;
  if (!impl->create_object || !impl->sys_alloc_string || !impl->sys_string_len || !impl->variant_clear ||
      !layout_ok) {
    if (expected.empty()) ::dlclose(impl->handle);
    throw ArchiveError(kErrorLibraryNotLoaded, "not a usable 7-Zip library: " + WideToUtf8(path));
  }
  impl.release();
}

SevenZipLibrary::~SevenZipLibrary() {
  // The library keeps worker threads and thread-local state alive past its last call;
  // unloading it under them is not safe, so the mapping stays for the process.
  delete impl_;
}

// --- extraction ---

namespace {

struct PlannedItem {
  std::vector<std::string> parts;  // UTF-8 components below the target folder
  bool is_dir = false;
  bool is_link = false;
  uint32_t mode = 0;                // stored st_mode, 0 when none
  uint64_t declared = UINT64_MAX;   // the size the archive gives, unbounded when none
};

// Splits a stored path into components; false for anything that could leave the folder.
bool SplitEntryPath(const std::wstring& path, std::vector<std::string>* parts) {
  parts->clear();
  if (path.empty() || path[0] == L'/' || path[0] == L'\\') return false;
  if (path.size() >= 2 && path[1] == L':') return false;
  std::wstring part;
  auto flush = [&]() -> bool {
    if (part == L"..") return false;
    if (!part.empty() && part != L".") parts->push_back(WideToUtf8(part));
    part.clear();
    return true;
  };
  for (wchar_t c : path) {
    if (c == L'/' || c == L'\\') {
      if (!flush()) return false;
    } else {
      part.push_back(c);
    }
  }
  return flush() && !parts->empty();
}

// Free space an extraction leaves on the drive, for the log and whatever else runs.
constexpr uint64_t kFreeSpaceMargin = 16ull << 20;
// The kernel's own bound on links followed in one lookup.
constexpr int kMaxLinkHops = 40;

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};

// What the extraction knows below its root, by path: the folders it opened, the links it
// met or made and the names it found empty. Within one extraction only the extraction
// changes what is below the root, and a folder is never replaced (neither a file nor a
// link can take the name of a folder), so what is learnt stays true until the extraction
// itself changes that name. A link's resolution is remembered too, and dropped whenever
// a name that some walk has looked at changes: a target then costs its own length once,
// however many links lead through it. Only a few folders stay open; any other is opened
// again from its nearest open ancestor, never through a link, so depth costs no
// descriptors.
class FolderTree {
 public:
  static constexpr uint32_t kRoot = 0;
  static constexpr uint32_t kNone = UINT32_MAX;

  explicit FolderTree(int root_fd) : root_fd_(root_fd) { nodes_.push_back(Node{kNone, {}, {}, -1, 0}); }
  ~FolderTree() {
    for (uint32_t n : held_) ::close(nodes_[n].fd);
  }
  FolderTree(const FolderTree&) = delete;
  FolderTree& operator=(const FolderTree&) = delete;

  // The folder of parts[0..count), made where missing when `create`, never through a
  // link; kNone with errno set when one of them is not (or not yet) a folder.
  uint32_t Folder(const std::vector<std::string>& parts, size_t count, bool create) {
    uint32_t node = kRoot;
    for (size_t i = 0; i < count; ++i) {
      const auto it = nodes_[node].entries.find(std::string_view(parts[i]));
      if (it != nodes_[node].entries.end() && it->second.kind == Kind::kFolder) {
        node = it->second.folder;
        continue;
      }
      const int fd = Fd(node);
      if (fd < 0) return kNone;
      if (create && ::mkdirat(fd, parts[i].c_str(), 0777) != 0 && errno != EEXIST) return kNone;
      const int sub = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return kNone;
      node = AddFolder(node, parts[i], sub);
    }
    return node;
  }

  // The descriptor of `node`, owned by the tree and valid until its next call; -1 with
  // errno set when the folder cannot be opened again.
  int Fd(uint32_t node) {
    if (node == kRoot) return root_fd_;
    if (nodes_[node].fd >= 0) {
      nodes_[node].last_use = ++clock_;
      return nodes_[node].fd;
    }
    std::vector<uint32_t> down;
    uint32_t top = node;
    while (top != kRoot && nodes_[top].fd < 0) {
      down.push_back(top);
      top = nodes_[top].parent;
    }
    int fd = top == kRoot ? root_fd_ : nodes_[top].fd;
    int owned = -1;
    for (auto it = down.rbegin(); it != down.rend(); ++it) {
      const int next = ::openat(fd, nodes_[*it].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int e = errno;
      if (owned >= 0) ::close(owned);
      if (next < 0) {
        errno = e;
        return -1;
      }
      fd = owned = next;
    }
    Hold(node, owned);
    return owned;
  }

  // Whether `target`, followed from the folder `node` as the kernel would through what is
  // on disk now, stays inside the root. What does not exist yet is walked by its text.
  // Absolute targets, backslashes, NULs and more than kMaxLinkHops links are refused.
  bool LinkStaysInside(uint32_t node, std::string_view target) { return Walk(node, target, 0).inside; }

  // The extraction removed whatever stood at `name` in `node`, or put a file there (a
  // file is walked as text, like a name that does not exist).
  void Cleared(uint32_t node, const std::string& name) {
    const auto it = nodes_[node].entries.find(std::string_view(name));
    if (it == nodes_[node].entries.end() || it->second.kind != Kind::kLink) return;
    it->second = Entry{};
    ++generation_;
  }

  // The extraction made the link `name` in `node`.
  void MadeLink(uint32_t node, const std::string& name, const std::string& target) {
    auto [it, added] = nodes_[node].entries.try_emplace(name);
    if (!added) ++generation_;  // some walk saw this name as it was
    it->second = Entry{};
    it->second.kind = Kind::kLink;
    it->second.target = target;
  }

  // The target of the link `name` in `node` as it stands on disk; none when it is no link.
  // A target other than the one the tree knows replaces it there.
  std::optional<std::string> ReadLink(uint32_t node, const std::string& name) {
    const int fd = Fd(node);
    if (fd < 0) return std::nullopt;
    auto target = ReadLinkAt(fd, name);
    const auto it = nodes_[node].entries.find(std::string_view(name));
    if (target && (it == nodes_[node].entries.end() || it->second.kind != Kind::kLink || it->second.target != *target)) {
      MadeLink(node, name, *target);
    }
    return target;
  }

 private:
  enum class Kind : uint8_t { kAbsent, kFolder, kLink };
  struct Resolved {
    bool inside = false;
    bool cut = false;  // refused by the nesting bound of this walk, not by the link itself
    uint32_t node = kRoot;
    uint32_t missing = 0;  // components past `node` that are no folder, walked by their text
    int hops = 0;
  };
  struct Entry {
    Kind kind = Kind::kAbsent;
    uint32_t folder = kNone;
    std::string target;
    bool resolving = false;
    uint64_t resolved_in = 0;  // the generation `resolved` holds for; 0 for none
    Resolved resolved;
  };
  struct Node {
    uint32_t parent;
    std::string name;
    std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> entries;
    int fd;
    uint64_t last_use;
  };
  static constexpr size_t kHeldFolders = 8;

  // Longer than any link an archive may make: given as a target no walk accepts.
  static std::optional<std::string> ReadLinkAt(int dir_fd, const std::string& name) {
    char buf[MemoryOutStream::kMaxLinkTarget + 1];
    const ssize_t n = ::readlinkat(dir_fd, name.c_str(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) >= sizeof buf) return std::string("/");
    return std::string(buf, static_cast<size_t>(n));
  }

  uint32_t AddFolder(uint32_t parent, std::string_view name, int fd) {
    const auto node = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(Node{parent, std::string(name), {}, -1, 0});
    auto [it, added] = nodes_[parent].entries.try_emplace(std::string(name));
    if (!added) ++generation_;  // a walk saw no folder here
    it->second = Entry{};
    it->second.kind = Kind::kFolder;
    it->second.folder = node;
    Hold(node, fd);
    return node;
  }

  void Hold(uint32_t node, int fd) {
    if (held_.size() >= kHeldFolders) {
      auto oldest = held_.begin();
      for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (nodes_[*it].last_use < nodes_[*oldest].last_use) oldest = it;
      }
      ::close(nodes_[*oldest].fd);
      nodes_[*oldest].fd = -1;
      held_.erase(oldest);
    }
    nodes_[node].fd = fd;
    nodes_[node].last_use = ++clock_;
    held_.push_back(node);
  }

  // What stands at `name` in `node`, looked at on disk the first time; null when the
  // folder cannot be opened.
  Entry* Lookup(uint32_t node, std::string_view name) {
    const auto it = nodes_[node].entries.find(name);
    if (it != nodes_[node].entries.end()) return &it->second;
    const int fd = Fd(node);
    if (fd < 0) return nullptr;
    const std::string text(name);
    Entry entry;
    if (auto target = ReadLinkAt(fd, text)) {
      entry.kind = Kind::kLink;
      entry.target = std::move(*target);
    } else if (const int sub = ::openat(fd, text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
               sub >= 0) {
      AddFolder(node, text, sub);
      return &nodes_[node].entries.find(name)->second;
    }
    return &nodes_[node].entries.emplace(text, std::move(entry)).first->second;
  }

  Resolved Refused(bool cut) {
    Resolved r;
    r.cut = cut;
    return r;
  }

  // Follows the link `link` in the folder `dir`; `nesting` links are being followed
  // around it.
  Resolved Follow(uint32_t dir, Entry& link, int nesting) {
    if (link.resolved_in == generation_) return link.resolved;
    // A link met again while it is being followed never ends, as a loop on disk would.
    if (link.resolving) return Refused(false);
    // More nested links than a lookup may follow: whatever this one gives, the walk
    // around it has too many.
    if (nesting >= kMaxLinkHops) return Refused(true);
    link.resolving = true;
    const uint64_t generation = generation_;
    Resolved r = Walk(dir, link.target, nesting + 1);
    link.resolving = false;
    if (!r.cut && generation == generation_) {
      link.resolved = r;
      link.resolved_in = generation_;
    }
    return r;
  }

  Resolved Walk(uint32_t start, std::string_view target, int nesting) {
    if (target.empty() || target[0] == '/' || target.find('\0') != std::string_view::npos ||
        target.find('\\') != std::string_view::npos) {
      return Refused(false);
    }
    Resolved r;
    r.node = start;
    bool cut = false;
    size_t pos = 0;
    while (pos <= target.size()) {
      size_t slash = target.find('/', pos);
      if (slash == std::string_view::npos) slash = target.size();
      const std::string_view part = target.substr(pos, slash - pos);
      pos = slash + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (r.missing > 0) {
          --r.missing;
        } else if (r.node == kRoot) {
          return Refused(cut);
        } else {
          r.node = nodes_[r.node].parent;
        }
        continue;
      }
      if (r.missing > 0) {
        ++r.missing;
        continue;
      }
      Entry* e = Lookup(r.node, part);
      if (e == nullptr) return Refused(cut);
      if (e->kind == Kind::kFolder) {
        r.node = e->folder;
      } else if (e->kind == Kind::kAbsent) {
        r.missing = 1;
      } else {
        const Resolved next = Follow(r.node, *e, nesting);
        cut = cut || next.cut;
        if (!next.inside) return Refused(cut);
        r.hops += 1 + next.hops;
        if (r.hops > kMaxLinkHops) return Refused(cut);
        r.node = next.node;
        r.missing = next.missing;
      }
    }
    r.inside = true;
    r.cut = cut;
    return r;
  }

  int root_fd_;
  std::deque<Node> nodes_;
  std::vector<uint32_t> held_;
  uint64_t clock_ = 0;
  uint64_t generation_ = 1;
};


class Extraction;

class ExtractCallback final : public Object<IArchiveExtractCallbackVt> {
 public:
  ExtractCallback(Extraction* x) : Object({kIidProgress, kIidArchiveExtractCallback}), x_(x) {}
  HRESULT SetTotal(uint64_t total) noexcept override;
  HRESULT SetCompleted(const uint64_t* completed) noexcept override;
  HRESULT GetStream(uint32_t index, ISequentialOutStreamVt** stream, int32_t ask_mode) noexcept override;
  HRESULT PrepareOperation(int32_t) noexcept override { return kOk; }
  HRESULT SetOperationResult(int32_t result) noexcept override;

 private:
  Extraction* x_;
};

// One extraction: the plan of checked items and the descriptors it writes through.
class Extraction {
 public:
  Extraction(const SevenZipLibrary::Impl& lib, std::vector<PlannedItem> plan, int root_fd, const ProgressFn* fn,
             uint64_t disk_budget, uint64_t block)
      : lib_(lib), plan_(std::move(plan)), tree_(root_fd) {
    progress.fn = fn;
    budget_.disk_left = disk_budget;
    budget_.block = block;
  }
  ~Extraction() { CloseFileDir(); }

  HRESULT GetStream(uint32_t index, ISequentialOutStreamVt** stream, int32_t ask_mode) {
    *stream = nullptr;
    if (const int e = Finish(); e != 0) RecordWriteError(e);
    if (ask_mode != 0) return kOk;
    if (index >= plan_.size()) return kFail;
    if (Failed()) return kFail;
    // Between items, so a stop is taken however small the items are.
    if (progress.Poll() != kOk) return kAbort;
    const PlannedItem& item = plan_[index];
    current_ = index;
    written_.insert(item.parts.front());
    // Every entry takes a block of the drive, whatever it holds.
    if (!budget_.Take(budget_.block)) {
      RecordWriteError(ENOSPC);
      return kFail;
    }
    if (item.is_dir) {
      if (tree_.Folder(item.parts, item.parts.size(), true) == FolderTree::kNone) return Fail(errno, item);
      return kOk;
    }
    uint32_t node = FolderTree::kNone;
    const int dir = OpenDirChain(item.parts, item.parts.size() - 1, &node);
    if (dir < 0) return Fail(errno, item);
    const std::string& name = item.parts.back();
    // Whatever stood at the name goes: a file or a link is made, never followed.
    if (::unlinkat(dir, name.c_str(), 0) == 0) tree_.Cleared(node, name);
    if (item.is_link) {
      link_dir_ = dir;
      link_node_ = node;
      link_ = new MemoryOutStream();
      link_->AddRef();
      *stream = link_;
      return kOk;
    }
    const mode_t mode = static_cast<mode_t>(0666 | (item.mode & 0111));
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    const int open_errno = errno;
    if (fd < 0) {
      ::close(dir);
      return Fail(open_errno, item);
    }
    file_dir_ = dir;
    file_ = new FileOutStream(fd, item.declared, &budget_);
    file_->AddRef();
    *stream = file_;
    return kOk;
  }

  HRESULT SetOperationResult(int32_t result) {
    const int write_error = Finish();
    // Our own refusal to write explains a failed item better than the library's result.
    if (write_error != 0) {
      RecordWriteError(write_error);
    } else if (result != 0) {
      std::lock_guard lock(mu_);
      if (code_ == 0) {
        code_ = result == 3 ? kErrorCrc : kErrorDataError;
        text_ = "item " + std::to_string(current_) + " failed, operation result " + std::to_string(result);
      }
    }
    return kOk;
  }

  // Closes the file or makes the link of the item in hand; the errno of a failure. A file
  // whose writing failed is removed.
  int Finish() {
    int error = 0;
    if (file_) {
      error = file_->Finish();
      over_size_ = file_->over_size();
      file_->Release();
      file_ = nullptr;
      if (error != 0) ::unlinkat(file_dir_, plan_[current_].parts.back().c_str(), 0);
      CloseFileDir();
    }
    if (link_) {
      const PlannedItem& item = plan_[current_];
      if (!tree_.LinkStaysInside(link_node_, link_->bytes)) {
        std::lock_guard lock(mu_);
        if (code_ == 0) {
          code_ = kErrorBadEntryPath;
          text_ = "symbolic link leaves the folder: " + JoinParts(item);
        }
      } else if (::symlinkat(link_->bytes.c_str(), link_dir_, item.parts.back().c_str()) != 0) {
        error = errno;
      } else {
        tree_.MadeLink(link_node_, item.parts.back(), link_->bytes);
        links_.push_back(current_);
      }
      ::close(link_dir_);
      link_dir_ = -1;
      link_->Release();
      link_ = nullptr;
    }
    return error;
  }

  // A link made early may be redirected by one made later: every link is followed again
  // once all stand, and any that leads out is removed. The checks take the stop; a
  // stopped extraction checks no further, as RemoveWritten removes every link with the rest.
  void CheckLinksAgain() {
    if (progress.cancelled) return;
    for (uint32_t index : links_) {
      const PlannedItem& item = plan_[index];
      const std::string& name = item.parts.back();
      const std::vector<std::string> dir(item.parts.begin(), item.parts.end() - 1);
      const uint32_t node = tree_.Folder(dir, dir.size(), false);
      if (node == FolderTree::kNone) continue;
      if (progress.Poll() != kOk) return;
      const auto target = tree_.ReadLink(node, name);
      if (!target || tree_.LinkStaysInside(node, *target)) continue;
      {
        std::lock_guard lock(mu_);
        if (code_ == 0) {
          code_ = kErrorBadEntryPath;
          text_ = "symbolic link leaves the folder: " + JoinParts(item);
        }
      }
      const int fd = tree_.Fd(node);
      if (fd >= 0 && ::unlinkat(fd, name.c_str(), 0) == 0) tree_.Cleared(node, name);
    }
  }

  // A stopped extraction leaves nothing it wrote: each name of the folder an item went to
  // goes with everything below it, in one walk whatever the depth.
  void RemoveWritten(int root_fd, const std::wstring& folder) {
    for (const std::string& name : written_)
      nofollow::RemoveTreeAt(root_fd, name, {}, WideToUtf8(folder) + "\\" + name);
    written_.clear();
  }

  void RecordWriteError(int e) {
    std::lock_guard lock(mu_);
    if (code_ != 0) return;
    if (over_size_) {
      code_ = kErrorDataError;
      text_ = "item " + std::to_string(current_) + " holds more than the " + std::to_string(plan_[current_].declared) +
              " bytes it declares";
    } else if (e == ENOSPC) {
      code_ = kErrorDiskFull;
      text_ = "not enough free space for item " + std::to_string(current_);
    } else {
      code_ = HostErrorCode(e, kErrorWriteFault);
      text_ = "cannot write item " + std::to_string(current_) + ": " + ErrnoText(e);
    }
  }

  void Result(int32_t* code, std::string* text) {
    std::lock_guard lock(mu_);
    *code = code_;
    *text = text_;
  }

  ProgressState progress;

 private:
  bool Failed() {
    std::lock_guard lock(mu_);
    return code_ != 0;
  }

  HRESULT Fail(int e, const PlannedItem& item) {
    std::lock_guard lock(mu_);
    if (code_ == 0) {
      // A part of the entry's path that is a link or a file: the entry's path is at fault.
      code_ = e == ELOOP || e == ENOTDIR ? kErrorBadEntryPath : HostErrorCode(e, kErrorWriteFault);
      text_ = "cannot create " + JoinParts(item) + ": " + ErrnoText(e);
    }
    return kFail;
  }

  void CloseFileDir() {
    if (file_dir_ >= 0) ::close(file_dir_);
    file_dir_ = -1;
  }

  static std::string JoinParts(const PlannedItem& item) {
    std::string s;
    for (const auto& p : item.parts) s += (s.empty() ? "" : "/") + p;
    return s;
  }

  // The folder of the first `count` components, made where missing and never through a
  // link; a descriptor of the caller's own.
  int OpenDirChain(const std::vector<std::string>& parts, size_t count, uint32_t* node) {
    *node = tree_.Folder(parts, count, true);
    if (*node == FolderTree::kNone) return -1;
    const int fd = tree_.Fd(*node);
    return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  }

  const SevenZipLibrary::Impl& lib_;
  std::vector<PlannedItem> plan_;
  FolderTree tree_;
  uint32_t current_ = 0;
  FileOutStream* file_ = nullptr;
  int file_dir_ = -1;
  bool over_size_ = false;
  WriteBudget budget_;
  MemoryOutStream* link_ = nullptr;
  int link_dir_ = -1;
  uint32_t link_node_ = FolderTree::kNone;
  std::vector<uint32_t> links_;
  std::set<std::string> written_;  // the names of the folder items went to
  std::mutex mu_;
  int32_t code_ = 0;
  std::string text_;
};

HRESULT ExtractCallback::SetTotal(uint64_t total) noexcept { return x_->progress.Total(total); }
HRESULT ExtractCallback::SetCompleted(const uint64_t* completed) noexcept {
  return x_->progress.Completed(completed);
}
HRESULT ExtractCallback::GetStream(uint32_t index, ISequentialOutStreamVt** stream, int32_t ask_mode) noexcept {
  if (stream == nullptr) return kInvalidArg;
  try {
    return x_->GetStream(index, stream, ask_mode);
  } catch (...) {
    *stream = nullptr;
    return kFail;
  }
}
HRESULT ExtractCallback::SetOperationResult(int32_t result) noexcept {
  try {
    return x_->SetOperationResult(result);
  } catch (...) {
    return kFail;
  }
}

std::string Hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(hr));
  return buf;
}

// What the extraction may take: the drive's free space as the machine reports it (the
// folder's own file system when the drive is not in the table), less the margin; and the
// block size the folder's file system allocates in.
uint64_t DiskBudget(const std::wstring& folder, int root_fd, uint64_t* block) {
  struct statvfs st {};
  const bool have_st = ::fstatvfs(root_fd, &st) == 0;
  const uint64_t unit = have_st ? (st.f_frsize != 0 ? st.f_frsize : st.f_bsize) : 0;
  *block = unit != 0 && unit <= (1u << 20) ? unit : 4096;
  uint64_t free_bytes = UINT64_MAX;
  if (const auto space = GetDiskFreeSpace(folder[0])) {
    free_bytes = space->free_bytes_available;
  } else if (have_st) {
    free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  }
  return free_bytes > kFreeSpaceMargin ? free_bytes - kFreeSpaceMargin : 0;
}

}  // namespace

void SevenZipLibrary::Extract(const std::wstring& archive, const std::wstring& folder,
                              const ProgressFn& progress) const {
  const Impl& lib = *impl_;
  const fs::path archive_host = HostPath(archive);
  const fs::path folder_host = WritableHostPath(folder);
  const int in_fd = ::open(archive_host.c_str(), O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) {
    const int e = errno;
    throw ArchiveError(HostErrorCode(e, kErrorOpenFailed), "cannot open " + WideToUtf8(archive) + ": " + ErrnoText(e));
  }
  Ref<IInStreamVt> in(new FileInStream(in_fd));
  Ref<IInArchiveVt> arc;
  lib.Create(kIidInArchive, arc);
  Ref<IArchiveOpenCallbackVt> open_cb(new OpenCallback());
  const uint64_t max_check = 1 << 23;
  const HRESULT opened = arc->Open(in.get(), &max_check, open_cb.get());
  if (opened != kOk) {
    throw ArchiveError(opened == kFalse ? kErrorNotAnArchive : opened,
                       "cannot open " + WideToUtf8(archive) + " as a 7z archive");
  }
  struct Closer {
    IInArchiveVt* a;
    ~Closer() { a->Close(); }
  } closer{arc.get()};
  PropVariant flags;
  flags.ui8 = 0;
  if (arc->GetArchiveProperty(kpidErrorFlags, &flags) == kOk && flags.vt == kVtUi4 && flags.ui4 != 0) {
    const uint32_t f = flags.ui4;
    lib.Clear(flags);
    throw ArchiveError(kErrorNotAnArchive, "damaged archive " + WideToUtf8(archive) + ", flags " + Hex(static_cast<HRESULT>(f)));
  }
  lib.Clear(flags);

  uint32_t count = 0;
  if (const HRESULT hr = arc->GetNumberOfItems(&count); hr != kOk) throw ArchiveError(hr, "cannot count items");
  // Every path is checked before the first byte is written.
  std::vector<PlannedItem> plan(count);
  for (uint32_t i = 0; i < count; ++i) {
    PlannedItem& item = plan[i];
    PropVariant v;
    v.ui8 = 0;
    std::wstring path;
    bool path_ok = false;
    if (arc->GetProperty(i, kpidPath, &v) == kOk && v.vt == kVtBstr && v.bstr != nullptr) {
      const uint32_t len = lib.sys_string_len(v.bstr);
      path = FromUtf16Units(v.bstr, len);
      path_ok = std::wcslen(v.bstr) == len;
    }
    lib.Clear(v);
    if (!path_ok || !SplitEntryPath(path, &item.parts)) {
      throw ArchiveError(kErrorBadEntryPath, "entry " + std::to_string(i) + " leaves the folder: \"" +
                                                 WideToUtf8(path) + "\"");
    }
    for (const std::string& part : item.parts) {
      if (!nofollow::IsValidWindowsFileName(part)) {
        throw ArchiveError(kErrorBadEntryPath, "entry " + std::to_string(i) + " has a name Windows refuses: \"" +
                                                   WideToUtf8(path) + "\"");
      }
    }
    if (arc->GetProperty(i, kpidIsDir, &v) == kOk && v.vt == kVtBool) item.is_dir = v.boolean != 0;
    lib.Clear(v);
    if (arc->GetProperty(i, kpidAttrib, &v) == kOk && v.vt == kVtUi4) {
      if (v.ui4 & kAttribUnixExtension) item.mode = v.ui4 >> 16;
      if (v.ui4 & kAttribDirectory) item.is_dir = true;
    }
    lib.Clear(v);
    if (arc->GetProperty(i, kpidSize, &v) == kOk && v.vt == kVtUi8) item.declared = v.ui8;
    lib.Clear(v);
    if (!item.is_dir && S_ISLNK(item.mode)) item.is_link = true;
    if (item.is_dir && item.mode != 0 && !S_ISDIR(item.mode)) {
      throw ArchiveError(kErrorBadEntryPath, "entry " + std::to_string(i) + " has a contradictory type");
    }
  }

  std::error_code ec;
  fs::create_directories(folder_host, ec);
  const int root_fd = ::open(folder_host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) {
    const int e = errno;
    throw ArchiveError(HostErrorCode(e, kErrorWriteFault), "cannot create " + WideToUtf8(folder) + ": " + ErrnoText(e));
  }
  uint64_t block = 0;
  const uint64_t budget = DiskBudget(folder, root_fd, &block);
  Extraction x(lib, std::move(plan), root_fd, &progress, budget, block);
  Ref<IArchiveExtractCallbackVt> cb(new ExtractCallback(&x));
  const HRESULT hr = arc->Extract(nullptr, 0xFFFFFFFFu, 0, cb.get());
  // The library may give up on a failed write without reporting the item's result.
  if (const int e = x.Finish(); e != 0) x.RecordWriteError(e);
  x.CheckLinksAgain();
  if (x.progress.cancelled) x.RemoveWritten(root_fd, folder);
  ::close(root_fd);
  int32_t code = 0;
  std::string text;
  x.Result(&code, &text);
  if (x.progress.cancelled) throw ArchiveError(kErrorCancelled, "extraction cancelled");
  if (code != 0) throw ArchiveError(code, text);
  if (hr != kOk) throw ArchiveError(hr, "extraction failed with " + Hex(hr));
}

// --- compression ---

namespace {

struct SourceItem {
  fs::path host;
  std::u16string name;
  uint64_t size = 0;
  uint32_t mode = 0;
  uint64_t mtime = 0;  // FILETIME
};

class UpdateCallback final : public Object<IArchiveUpdateCallbackVt> {
 public:
  UpdateCallback(const SevenZipLibrary::Impl& lib, const std::vector<SourceItem>& items, ProgressState* progress)
      : Object({kIidProgress, kIidArchiveUpdateCallback}), lib_(lib), items_(items), progress_(progress) {}
  HRESULT SetTotal(uint64_t total) noexcept override { return progress_->Total(total); }
  HRESULT SetCompleted(const uint64_t* completed) noexcept override { return progress_->Completed(completed); }
  HRESULT GetUpdateItemInfo(uint32_t index, int32_t* new_data, int32_t* new_props,
                            uint32_t* index_in_archive) noexcept override {
    if (index >= items_.size()) return kInvalidArg;
    if (new_data) *new_data = 1;
    if (new_props) *new_props = 1;
    if (index_in_archive) *index_in_archive = 0xFFFFFFFFu;
    return kOk;
  }
  HRESULT GetProperty(uint32_t index, uint32_t prop_id, PropVariant* value) noexcept override {
    if (index >= items_.size() || value == nullptr) return kInvalidArg;
    const SourceItem& item = items_[index];
    value->vt = kVtEmpty;
    value->ui8 = 0;
    switch (prop_id) {
      case kpidPath: {
        std::wstring units(item.name.begin(), item.name.end());
        value->bstr = lib_.sys_alloc_string(units.c_str());
        if (value->bstr == nullptr) return static_cast<HRESULT>(0x8007000E);
        value->vt = kVtBstr;
        break;
      }
      case kpidIsDir:
      case kpidIsAnti:
        value->vt = kVtBool;
        value->boolean = 0;
        break;
      case kpidSize:
        value->vt = kVtUi8;
        value->ui8 = item.size;
        break;
      case kpidAttrib:
        value->vt = kVtUi4;
        value->ui4 = kAttribArchive | kAttribUnixExtension | (item.mode << 16);
        break;
      case kpidMTime:
        value->vt = kVtFiletime;
        value->precision = 0;
        value->filetime = item.mtime;
        break;
      default:
        break;
    }
    return kOk;
  }
  HRESULT GetStream(uint32_t index, ISequentialInStreamVt** stream) noexcept override {
    if (stream == nullptr) return kInvalidArg;
    *stream = nullptr;
    if (index >= items_.size()) return kInvalidArg;
    const int fd = ::open(items_[index].host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error_ = errno;
      return kFail;
    }
    try {
      *stream = new FileInStream(fd);
    } catch (...) {
      ::close(fd);
      return kFail;
    }
    return kOk;
  }
  HRESULT SetOperationResult(int32_t result) noexcept override {
    if (result != 0 && op_error_ == 0) op_error_ = result;
    return kOk;
  }
  int error_ = 0;
  int32_t op_error_ = 0;

 private:
  const SevenZipLibrary::Impl& lib_;
  const std::vector<SourceItem>& items_;
  ProgressState* progress_;
};

uint64_t ToFileTime(const struct timespec& ts) {
  constexpr uint64_t kEpochDiff = 116444736000000000ull;  // 1601 to 1970 in 100 ns
  if (ts.tv_sec < 0) return kEpochDiff;
  return kEpochDiff + static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

}  // namespace

void SevenZipLibrary::Compress(const std::vector<Entry>& entries, const std::wstring& archive,
                               const ProgressFn& progress) const {
  const Impl& lib = *impl_;
  ProgressState state;
  state.fn = &progress;
  std::vector<SourceItem> items;
  items.reserve(entries.size());
  for (const Entry& e : entries) {
    // Looking up a hundred thousand sources takes seconds: the stop is taken on the way.
    if (state.Poll() != kOk) throw ArchiveError(kErrorCancelled, "compression cancelled");
    SourceItem item;
    item.host = HostPath(e.source);
    std::vector<std::string> parts;
    if (!SplitEntryPath(e.name, &parts)) {
      throw ArchiveError(kErrorBadEntryPath, "bad name in archive: \"" + WideToUtf8(e.name) + "\"");
    }
    std::string joined;
    for (const auto& p : parts) joined += (joined.empty() ? "" : "/") + p;
    item.name = ToUtf16(Utf8ToWide(joined));
    struct stat st {};
    if (::stat(item.host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      throw ArchiveError(kErrorOpenFailed, "not a readable file: " + WideToUtf8(e.source));
    }
    item.size = static_cast<uint64_t>(st.st_size);
    item.mode = st.st_mode & 0xFFFF;
    item.mtime = ToFileTime(st.st_mtim);
    items.push_back(std::move(item));
  }

  const fs::path out_host = WritableHostPath(archive);
  std::error_code ec;
  fs::create_directories(out_host.parent_path(), ec);
  // Written beside the target and renamed over it, so a failure leaves no half archive.
  const fs::path temp = out_host.string() + ".part";
  const int out_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out_fd < 0) {
    const int e = errno;
    throw ArchiveError(HostErrorCode(e, kErrorWriteFault), "cannot create " + WideToUtf8(archive) + ": " + ErrnoText(e));
  }
  auto* out_stream = new FileOutStream(out_fd);
  Ref<IOutStreamVt> out(out_stream);
  Ref<IOutArchiveVt> arc;
  lib.Create(kIidOutArchive, arc);
  {
    Ref<ISetPropertiesVt> props;
    if (arc->QueryInterface(&kIidSetProperties, props.out()) == kOk && props.get()) {
      // Two threads: the packing runs behind a window the user is reading. With one coder
      // per core it would take every core and a dictionary's memory for each, and a stop
      // would wait until every one of them had noticed it.
      const wchar_t* names[] = {L"x", L"s", L"mt"};
      std::wstring on = L"on";
      PropVariant values[3];
      values[0].vt = kVtUi4;
      values[0].ui8 = 0;
      values[0].ui4 = 5;
      values[1].vt = kVtBstr;
      values[1].bstr = lib.sys_alloc_string(on.c_str());
      values[2].vt = kVtUi4;
      values[2].ui8 = 0;
      values[2].ui4 = 2;
      const HRESULT hr = props->SetProperties(names, values, 3);
      lib.Clear(values[1]);
      if (hr != kOk) throw ArchiveError(hr, "compression options refused");
    }
  }
  auto* cb = new UpdateCallback(lib, items, &state);
  Ref<IArchiveUpdateCallbackVt> cb_hold(cb);
  const HRESULT hr = arc->UpdateItems(out.get(), static_cast<uint32_t>(items.size()), cb);
  const int write_error = out_stream->Finish();
  auto fail = [&](int32_t code, const std::string& text) {
    ::unlink(temp.c_str());
    throw ArchiveError(code, text);
  };
  if (state.cancelled) fail(kErrorCancelled, "compression cancelled");
  if (cb->error_ != 0) fail(HostErrorCode(cb->error_, kErrorReadFault), "cannot read a source file: " + ErrnoText(cb->error_));
  if (hr != kOk) fail(hr, "compression failed with " + Hex(hr));
  if (cb->op_error_ != 0) fail(kErrorDataError, "an item failed with result " + std::to_string(cb->op_error_));
  if (write_error != 0) fail(HostErrorCode(write_error, kErrorWriteFault), "cannot write " + WideToUtf8(archive));
  if (::rename(temp.c_str(), out_host.c_str()) != 0) {
    fail(HostErrorCode(errno, kErrorWriteFault), "cannot write " + WideToUtf8(archive) + ": " + ErrnoText(errno));
  }
}

}  // namespace platform::archive
