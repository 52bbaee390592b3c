// The plan of one download: its slices, the temporary file and the index file that lets a
// later run resume.
#pragma once
#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessera/slice.h"
#include "tessera/target_file.h"
#include "tessera/tessera.h"

namespace tessera {

// The first bytes of every index file.
inline constexpr char kIndexMagic[] = "TESSERA:SLICED-DOWNLOADS(2.0)";
inline constexpr size_t kIndexMagicSize = sizeof(kIndexMagic) - 1;  // 29
inline constexpr wchar_t kIndexSuffix[] = L".tesindex";
inline constexpr wchar_t kTempSuffix[] = L".tessera";
// The index's replacement, written beside it and moved over it: the index path and this.
inline constexpr wchar_t kIndexPartSuffix[] = L".part";

class SliceManager : public std::enable_shared_from_this<SliceManager> {
 public:
  SliceManager(Options* options, std::string redirect_url);
  virtual ~SliceManager();
  SliceManager(const SliceManager&) = delete;
  SliceManager& operator=(const SliceManager&) = delete;

  // SUCCESSED when the stored plan matches the server's file and is taken over.
  Result load_index(int64_t new_file_size, const std::string& new_content_md5);
  Result make_slices(bool accept_ranges);
  Result verify(bool check_hash);
  Result finish(bool check_hash, CURLM* multi);
  bool flush_all_slices();
  bool write_index();
  int64_t total_downloaded() const;
  // Cache for a slice about to start: its share, within what the running slices' caches leave
  // of disk_cache_size.
  int64_t cache_for_new_slice(int64_t share) const;
  void dump_slices();

  // A slice whose ranged request was answered with the whole file asks to carry the download
  // alone; the transfer loop stops the others and grants it. Task thread only.
  void request_stream(Slice* slice) {
    if (!stream_slice_) stream_slice_ = slice;
  }
  Slice* stream_slice() const { return stream_slice_; }
  bool stream_granted() const { return stream_granted_; }
  void grant_stream() {
    stream_granted_ = true;
    ranges_ignored_ = true;
  }
  // A whole-file answer came in this run: parallel ranges gain nothing from this server.
  bool ranges_ignored() const { return ranges_ignored_; }
  void end_stream() {
    stream_slice_ = nullptr;
    stream_granted_ = false;
  }
  // Writes bytes of the whole-file stream at `offset` into the slices that own them.
  bool write_stream(int64_t offset, const char* data, int64_t length);

  // Slice caches (kSliceCacheMax bytes each) are mapped from the system and kept for the next
  // slice, at most one per connection: no page is faulted in, zeroed and unmapped again per
  // slice, and nothing lingers in a heap once the download ends.
  char* take_cache();
  void return_cache(char* cache);
  static void unmap_cache(char* cache);

  Options* options() const { return options_; }
  int64_t file_size_now() const { return file_size.load(); }
  std::wstring temp_file_path() const;

  std::string redirect_url;
  std::atomic<int64_t> file_size{0};
  std::string content_md5;
  // What identifies this version of the file on the server (strong ETag, else Last-Modified);
  // empty when the server gave neither.
  std::string validator;
  std::wstring index_file_path;
  std::vector<std::shared_ptr<Slice>> slices;
  std::shared_ptr<TargetFile> target_file;

 private:
  Options* options_;
  Slice* stream_slice_ = nullptr;
  bool stream_granted_ = false;
  bool ranges_ignored_ = false;
  std::vector<char*> idle_caches_;
};

}  // namespace tessera
