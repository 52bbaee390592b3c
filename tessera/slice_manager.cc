/*
 * Keeps one download's plan in step with its temporary file and the index file beside the target.
 * A run first calls load_index to take over a stored plan, or make_slices to lay out a new one.
 * During the transfer, write_stream spreads a whole-file answer over the slices by offset, and
 * cache_for_new_slice, take_cache and return_cache share a bounded amount of cache memory among
 * running slices. finish stops every slice, saves the index, optionally checks the hash through
 * verify, and only then renames the temporary file onto the target and deletes the index.
 */
#include "tessera/slice_manager.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <nlohmann/json.hpp>

// Slice caches are anonymous memory, no file: the file facility has no part in them.
#include <sys/mman.h>

#include "platform/files.h"
#include "platform/text.h"
#include "tessera/hash.h"
#include "tessera/samplers.h"

namespace tessera {
namespace files = platform::files;

#define MANAGER_VERBOSE(...) write_verbose(options_->verbose_functor, __VA_ARGS__)

namespace {
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The index sits beside the target under the target's own name plus kIndexSuffix, e.g.
// "C:\d\a.bin" gives "C:\d\a.bin.tesindex"; a target with no separator gives just the name plus
// the suffix.
std::wstring index_path_for(const std::wstring& target) {
  std::wstring folder = parent_directory(target);
  size_t slash = target.find_last_of(L"\\/");
  std::wstring name = slash == std::wstring::npos ? target : target.substr(slash + 1);
  std::wstring path = folder;
  if (!path.empty() && path.back() != L'\\') path += L'\\';
  return path + name + kIndexSuffix;
}

// An integer of the index within [lo, hi]; anything else (a fraction, an exponent, a number out
// of range) makes the index unreadable.
int64_t int_at(const nlohmann::json& j, const char* key, int64_t lo, int64_t hi) {
  // A missing key makes at() throw, and load_index catches that as an unreadable index.
  const nlohmann::json& v = j.at(key);
  if (!v.is_number_integer()) throw std::runtime_error(std::string("\"") + key + "\" is not an integer");
  // Non-negative integers may arrive as unsigned, so only a positive lower bound needs checking
  // here; a negative value such as -1 for "file_size" takes the signed path below.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi) || (lo > 0 && u < static_cast<uint64_t>(lo)))
      throw std::runtime_error(std::string("\"") + key + "\" is out of range");
    return static_cast<int64_t>(u);
  }
  int64_t x = v.get<int64_t>();
  if (x < lo || x > hi) throw std::runtime_error(std::string("\"") + key + "\" is out of range");
  return x;
}

// Opening for read and write, not just checking existence, so a file that is locked or read-only
// is refused before any plan is built on it.
bool can_read_and_write(const std::wstring& path) {
  files::File f;
  const uint32_t error = f.Open(path, files::File::Mode::kReadWrite);
  remember_error(error);
  return error == 0;
}
}  // namespace

SliceManager::SliceManager(Options* options, std::string redirect)
    : redirect_url(std::move(redirect)), index_file_path(index_path_for(options->target_file_path)), options_(options) {}

SliceManager::~SliceManager() {
  slices.clear();
  target_file.reset();
  for (char* c : idle_caches_) unmap_cache(c);
}

// Reuses an idle mapping when one exists; otherwise maps a fresh kSliceCacheMax block, giving
// nullptr if the mapping fails.
char* SliceManager::take_cache() {
  if (!idle_caches_.empty()) {
    char* c = idle_caches_.back();
    idle_caches_.pop_back();
    return c;
  }
  void* p = mmap(nullptr, static_cast<size_t>(kSliceCacheMax), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

void SliceManager::return_cache(char* cache) {
  if (!cache) return;
  // The pool holds at most thread_num caches (never fewer than one); any surplus is unmapped at
  // once.
  if (static_cast<int64_t>(idle_caches_.size()) >= std::max<int64_t>(1, options_->thread_num)) {
    unmap_cache(cache);
    return;
  }
  idle_caches_.push_back(cache);
}

void SliceManager::unmap_cache(char* cache) {
  if (cache) munmap(cache, static_cast<size_t>(kSliceCacheMax));
}

std::wstring SliceManager::temp_file_path() const { return options_->target_file_path + kTempSuffix; }

Result SliceManager::load_index(int64_t new_file_size, const std::string& new_content_md5) {
  std::string bytes;
  // Any failure from here on leaves the current slices, target_file and file_size untouched: they
  // are replaced only once every check has passed.
  if (uint32_t e = files::ReadFile(index_file_path, &bytes)) {
    remember_error(e);
    return OPEN_INDEX_FILE_FAILED;
  }
  if (bytes.size() < kIndexMagicSize || bytes.compare(0, kIndexMagicSize, kIndexMagic) != 0) return INVALID_INDEX_FORMAT;
  std::string text = bytes.substr(kIndexMagicSize);
  // Only the text before the first NUL is parsed, so padding after the JSON does not break it.
  if (size_t zero = text.find('\0'); zero != std::string::npos) text.resize(zero);

  struct Stored {
    int32_t index;
    int64_t begin, end, capacity;
  };
  std::vector<Stored> stored;
  std::wstring tmp_path;
  std::string stored_validator;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  try {
    nlohmann::json j = nlohmann::json::parse(text);
    int64_t update_time = int_at(j, "update_time", 0, kMax);
    // A negative tmp_file_expired_time turns expiry off; otherwise an index older than that many
    // seconds is dropped.
    if (options_->tmp_file_expired_time >= 0 && now_seconds() - update_time > options_->tmp_file_expired_time)
      return TMP_FILE_EXPIRED;
    int64_t stored_size = int_at(j, "file_size", -1, kMax);
    if (stored_size != new_file_size) {
      MANAGER_VERBOSE("File size has changed, tmp file expired: %lld -> %lld.\n", (long long)stored_size,
                      (long long)new_file_size);
      return TMP_FILE_EXPIRED;
    }
    std::string stored_md5 = j.at("content_md5").get<std::string>();
    if (options_->use_content_md5 && !iequals(stored_md5, new_content_md5)) {
      MANAGER_VERBOSE("Content md5 has changed, tmp file expired: %s -> %s.\n", stored_md5.c_str(),
                      new_content_md5.c_str());
      return TMP_FILE_EXPIRED;
    }
    // Indexes written before validators were kept have none; their resumed ranges then go out
    // without If-Range, as they always did.
    if (j.contains("validator")) stored_validator = j.at("validator").get<std::string>();
    // The check applies only when both sides have a validator; if either is empty the index is
    // still accepted on size and MD5 alone.
    if (!stored_validator.empty() && !validator.empty() && stored_validator != validator) {
      MANAGER_VERBOSE("File has changed on the server, tmp file expired: %s -> %s.\n", stored_validator.c_str(),
                      validator.c_str());
      return TMP_FILE_EXPIRED;
    }
    tmp_path = platform::Utf8ToWide(j.at("target_tmp_file_path").get<std::string>());
    // Only our own temporary file is ever reopened; an index naming anything else is not ours.
    if (tmp_path != temp_file_path()) return INVALID_INDEX_FORMAT;
    if (j.at("url").get<std::string>() != options_->url) return URL_DIFFERENT;
    if (options_->check_redirect_url && j.at("redirect_url").get<std::string>() != redirect_url)
      return REDIRECT_URL_DIFFERENT;
    for (const auto& s : j.at("slices")) {
      stored.push_back(Stored{static_cast<int32_t>(int_at(s, "index", 0, std::numeric_limits<int32_t>::max())),
                              int_at(s, "begin", 0, kMax), int_at(s, "end", -1, kMax), int_at(s, "capacity", 0, kMax)});
    }
  } catch (const std::exception& e) {
    MANAGER_VERBOSE("Load exist slice exception: %s.\n", e.what());
    return INVALID_INDEX_FORMAT;
  }

  // The slices must cover the file exactly, in order, each holding no more than its length.
  int64_t expect = 0;
  // Example: file size 100 with stored slices [0,49] and [50,99] passes and leaves expect at 100;
  // a gap, an overlap, an end at 100 or more, or a capacity above the slice length rejects the
  // whole index.
  for (const Stored& s : stored) {
    // end below the file size first, so that no sum below can overflow.
    if (s.begin != expect || s.end < s.begin || s.end >= new_file_size || s.capacity > s.end - s.begin + 1)
      return INVALID_INDEX_FORMAT;
    expect = s.end + 1;
  }
  if (stored.empty() || expect != new_file_size) return INVALID_INDEX_FORMAT;

  // The temporary file must already exist, open for writing, and have exactly the server's size,
  // or the stored capacities cannot describe its bytes.
  if (tmp_path.empty() || !can_read_and_write(tmp_path)) return TMP_FILE_CANNOT_RW;
  auto file = std::make_shared<TargetFile>(tmp_path);
  if (!file->open()) return OPEN_TMP_FILE_FAILED;
  {
    std::lock_guard<std::recursive_mutex> guard(file->lock());
    if (file->size() != new_file_size) return TMP_FILE_SIZE_ERROR;
  }

  slices.clear();
  for (const Stored& s : stored) slices.push_back(std::make_shared<Slice>(s.index, s.begin, s.end, s.capacity, this));
  target_file = file;
  // A validator from the current response wins; the stored one fills in only when this run has
  // none.
  if (validator.empty()) validator = stored_validator;
  content_md5 = new_content_md5;
  file_size = new_file_size;
  MANAGER_VERBOSE("Load exist slice success.\n");
  dump_slices();
  return SUCCESSED;
}

Result SliceManager::make_slices(bool accept_ranges) {
  slices.clear();
  target_file.reset();
  target_file = std::make_shared<TargetFile>(temp_file_path());
  {
    std::lock_guard<std::recursive_mutex> guard(target_file->lock());
    if (!target_file->is_open()) {
      int64_t size = file_size.load();
      // An unknown size (negative) creates an empty file; an existing file at this path keeps its
      // bytes.
      if (!create_fixed_size_file(target_file->path(), size < 0 ? 0 : size) || !target_file->open()) {
        MANAGER_VERBOSE("Create target file failed, GLE: %d.\n", last_error());
        return CREATE_TARGET_FILE_FAILED;
      }
    }
  }
  int64_t size = file_size.load();
  if (size >= 0 && accept_ranges) {
    int64_t length = 0;
    switch (options_->slice_policy) {
      // AUTO keeps files up to 15728640 bytes in one slice; a 20000000-byte file becomes
      // [0,10485759] and [10485760,19999999].
      case AUTO: length = size <= 15728640 ? size : 10485760; break;
      case FIXED_SIZE: length = options_->slice_policy_value; break;
      case FIXED_NUM: length = options_->slice_policy_value >= 1 ? size / options_->slice_policy_value : 0; break;
      default: length = 0;
    }
    if (length > 0) {
      int64_t begin = 0;
      int32_t index = 1;
      for (;;) {
        int64_t end = std::min(begin + length - 1, size - 1);
        // FIXED_NUM's last slice takes the remainder: 10 bytes in 3 slices gives length 3 and
        // slices [0,2], [3,5], [6,9]. A policy that yields length 0 leaves the plan with no
        // slices.
        if (options_->slice_policy == FIXED_NUM && index == options_->slice_policy_value) end = size - 1;
        slices.push_back(std::make_shared<Slice>(index, begin, end, 0, this));
        if (end >= size - 1) break;
        begin = end + 1;
        ++index;
      }
    }
  } else {
    // Without a known size or range support, one slice with index 0 and end -1 streams the whole
    // file.
    slices.push_back(std::make_shared<Slice>(0, 0, -1, 0, this));
  }
  dump_slices();
  return SUCCESSED;
}

Result SliceManager::verify(bool check_hash) {
  Result r = NOT_CLEARLY_RESULT;
  int64_t size = file_size.load();
  // With an unknown size the byte count cannot be checked, so the result stays NOT_CLEARLY_RESULT
  // unless a hash decides it.
  if (size >= 0) {
    int64_t total = total_downloaded();
    if (total != size) {
      MANAGER_VERBOSE("Slices total size(%lld) not qualified(%lld).\n", (long long)total, (long long)size);
      return SLICE_DOWNLOAD_FAILED;
    }
    r = SUCCESSED;
  }
  // Hashing happens only when the caller asks, the policy allows it (ONLY_NO_FILESIZE just for
  // unknown sizes), and there is something to compare with.
  bool policy_hashes = options_->hash_verify_policy == ALWAYS || (options_->hash_verify_policy == ONLY_NO_FILESIZE && size < 0);
  bool have_expected = !options_->hash_value.empty() || (!content_md5.empty() && options_->use_content_md5);
  if (!check_hash || !policy_hashes || !have_expected) return r;
  if (!target_file) return CALCULATE_HASH_FAILED;

  // An explicit hash_value with its hash_type takes precedence; otherwise the server's Content-MD5
  // is checked as MD5.
  bool with_value = !options_->hash_value.empty();
  int32_t type = with_value ? options_->hash_type : MD5;
  const std::string& expected = with_value ? options_->hash_value : content_md5;
  MANAGER_VERBOSE(with_value ? "Start calculate temp file hash.\n" : "Start calculate temp file md5.\n");
  std::string hex;
  Result h;
  {
    std::lock_guard<std::recursive_mutex> guard(target_file->lock());
    if (target_file->is_open()) {
      // Hashing under the file lock, through the open handle when there is one, keeps writers from
      // changing the bytes mid-hash.
      h = file_hash(type, target_file->file(), options_, hex);
    } else {
      h = file_hash(type, target_file->path(), options_, hex);
    }
  }
  if (h != SUCCESSED) {
    MANAGER_VERBOSE(with_value ? "Calculate temp file hash failed.\n" : "Calculate temp file md5 failed.\n");
    return CALCULATE_HASH_FAILED;
  }
  MANAGER_VERBOSE(with_value ? "Temp file hash: %s.\n" : "Temp file md5: %s.\n", hex.c_str());
  if (iequals(hex, expected)) {
    MANAGER_VERBOSE("Hash check passed.\n");
    return SUCCESSED;
  }
  MANAGER_VERBOSE("Hash check not pass.\n");
  return HASH_VERIFY_NOT_PASS;
}

Result SliceManager::finish(bool check_hash, CURLM* multi) {
  MANAGER_VERBOSE("Start flushing cache to disk.\n");
  Result kept = SUCCESSED;
  // Every slice is stopped even after a failure, keeping the last failing result, so no transfer
  // keeps running.
  for (auto& slice : slices) {
    Result r = slice->stop(multi);
    if (r != SUCCESSED) kept = r;
  }
  // The index is saved before any result is returned, so an interrupted or failed run can resume
  // from the capacities just flushed.
  if (!write_index()) MANAGER_VERBOSE("Flush index file failed.\n");
  if (kept != SUCCESSED) return kept;
  if (check_hash) {
    Result e = verify(true);
    if (e == HASH_VERIFY_NOT_PASS) {
      // The bytes are all there and wrong: keeping the plan would make every later run
      // reuse them, so the next run starts over.
      if (uint32_t error = files::DeleteFile(index_file_path); error && error != files::kErrorFileNotFound)
        MANAGER_VERBOSE("Remove index file failed, GLE: %u.\n", (unsigned)error);
    }
    if (e != SUCCESSED) return e;
  }
  // Renaming closes the temporary file; the index is removed only after the rename succeeds, so a
  // failed rename still leaves a resumable download.
  std::wstring tmp = target_file ? target_file->path() : temp_file_path();
  if (!target_file || !target_file->rename_to(options_->target_file_path)) {
    MANAGER_VERBOSE("Rename file failed, GLE: %u, %s => %s.\n", (unsigned)last_error(), platform::WideToUtf8(tmp).c_str(),
                    platform::WideToUtf8(options_->target_file_path).c_str());
    return RENAME_TMP_FILE_FAILED;
  }
  if (index_file_path.empty() || files::DeleteFile(index_file_path) != 0) MANAGER_VERBOSE("Remove index file failed.\n");
  MANAGER_VERBOSE("Flush cache to disk successful.\n");
  return SUCCESSED;
}

bool SliceManager::flush_all_slices() {
  bool ok = true;
  for (auto& slice : slices)
    if (!slice->flush_to_disk()) ok = false;
  return ok;
}

bool SliceManager::write_index() {
  // The index is written with keys in sorted order; "validator" appears only when known, matching
  // load_index treating it as optional.
  if (index_file_path.empty()) return false;
  nlohmann::json j;
  j["content_md5"] = content_md5;
  j["file_size"] = file_size.load();
  j["redirect_url"] = redirect_url;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : slices)
    list.push_back({{"begin", s->begin}, {"capacity", s->capacity.load()}, {"end", s->end}, {"index", s->index}});
  j["slices"] = std::move(list);
  j["target_tmp_file_path"] = platform::WideToUtf8(target_file ? target_file->path() : temp_file_path());
  j["update_time"] = now_seconds();
  j["url"] = options_->url;
  if (!validator.empty()) j["validator"] = validator;
  // Invalid UTF-8 in the URLs or MD5 is replaced rather than thrown, so saving the index cannot
  // fail on text.
  std::string body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  // Written beside the real index and moved over it, so a crash never leaves a torn index.
  const std::wstring part = index_file_path + kIndexPartSuffix;
  uint32_t error = files::WriteFile(part, std::string(kIndexMagic, kIndexMagicSize) + body);
  if (!error) error = files::MoveFile(part, index_file_path, true);
  if (error) {
    remember_error(error);
    files::DeleteFile(part);
    return false;
  }
  return true;
}

bool SliceManager::write_stream(int64_t offset, const char* data, int64_t length) {
  if (!target_file) return false;
  // Each pass handles the part of the range inside one slice, then moves on to the next slice.
  while (length > 0) {
    // The slice that owns `offset`: slices are in offset order and cover the file.
    auto it = std::upper_bound(slices.begin(), slices.end(), offset,
                               [](int64_t o, const std::shared_ptr<Slice>& s) { return o < s->begin; });
    if (it == slices.begin()) return false;
    Slice& s = **(it - 1);
    if (s.end < offset) return false;  // past the end of the file
    int64_t take = std::min(length, s.end - offset + 1);
    // next is the first byte the slice lacks: on disk plus cached.
    int64_t next = s.begin + s.capacity.load() + s.cached.load();
    // Example: slice [0,99] with 40 bytes on disk, stream at offset 30 for 100 bytes: take is 70,
    // clipped to 10 already held and skipped; at offset 40 the next 60 are written and capacity
    // reaches 100. Bytes past next, or any while the slice still has a cache, end the stream.
    if (offset < next) {
      take = std::min(take, next - offset);  // already here
    } else if (offset == next && s.cached.load() == 0) {
      int64_t written = target_file->write_at(offset, data, take);
      s.capacity += written;
      if (written != take) {
        MANAGER_VERBOSE("Warning: only write a part of buffer to file: %lld/%lld.\n", (long long)written,
                        (long long)take);
        return false;
      }
    } else {
      return false;
    }
    offset += take;
    data += take;
    length -= take;
  }
  return true;
}

// Example: disk_cache_size 1000000 and two running slices with 262144 each leave 475712, so a
// share of 262144 is granted whole; once the budget is spent the result is 0.
int64_t SliceManager::cache_for_new_slice(int64_t share) const {
  int64_t in_use = 0;
  for (const auto& s : slices)
    if (s->handle()) in_use += s->cache_size();
  int64_t free_bytes = std::max<int64_t>(0, options_->disk_cache_size - in_use);
  return std::max<int64_t>(0, std::min(share, free_bytes));
}

int64_t SliceManager::total_downloaded() const {
  int64_t total = 0;
  for (const auto& s : slices) total += s->capacity.load() + s->cached.load();
  return total;
}

// One line per slice: index, byte range, its length or "*" when the end is unknown, then bytes on
// disk and in cache.
void SliceManager::dump_slices() {
  std::string text;
  for (const auto& s : slices) {
    text += "<" + std::to_string(s->index) + "> [" + std::to_string(s->begin) + "~" + std::to_string(s->end);
    if (s->end >= 0)
      text += "] (" + std::to_string(s->end - s->begin + 1) + "), Disk: ";
    else
      text += "] (*), Disk: ";
    text += std::to_string(s->capacity.load()) + ", Buffer: " + std::to_string(s->cached.load()) + "\r\n";
  }
  MANAGER_VERBOSE("%s", text.c_str());
}

}  // namespace tessera
