/*
 * Hands out fixed-size chunks of shared memory for messages too large for a ring slot, with one
 * pool per chunk size. Each pool is a header holding a linked free list, followed by kChunkCount
 * chunks. A chunk starts with a 32-bit set of receiver bits that must still read it, and its
 * payload follows at kChunkHeader. alloc_storage pops a free chunk and stores its receivers;
 * recycle_storage and drop_readers narrow that set, and the call that empties it pushes the chunk
 * back onto the free list.
 */
#include "ipc/shm_chunk.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "ipc/shm_sync.h"

namespace ipc::shm {
namespace {

// Shared by every process that maps the pool: next_free[i] is the chunk after i on the free list,
// and lock is the spin-lock word guarding the list.
struct PoolHeader {
  uint8_t next_free[32];
  uint8_t first_free;
  uint8_t initialised;
  uint8_t reserved[2];
  uint32_t lock;
};
static_assert(sizeof(PoolHeader) == kChunkPoolHeader);

struct chunk_shm {
  handle id_info_;
  std::mutex acquire_mu;  // one acquisition per entry, even when two threads ask at once
};

// Entries are added on first use and kept until the process ends.
std::shared_mutex& TableLock() {
  static auto* mu = new std::shared_mutex;
  return *mu;
}
std::map<size_t, std::unique_ptr<chunk_shm>>& Table() {
  static auto* table = new std::map<size_t, std::unique_ptr<chunk_shm>>;
  return *table;
}

// Example: with the 40-byte header, id 2 and c 4096 starts at byte 40 + 8192 = 8232.
uint8_t* Chunk(void* pool, int32_t id, size_t c) {
  return static_cast<uint8_t*>(pool) + kChunkPoolHeader + static_cast<size_t>(id) * c;
}

std::atomic_ref<uint32_t> ReaderSet(void* pool, int32_t id, size_t c) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(Chunk(pool, id, c)));
}

// Pushes `id` on the free list; refuses an id that is already free, so a double release
// cannot turn the list into a cycle.
void PushFree(void* pool, int32_t id) {
  auto* h = static_cast<PoolHeader*>(pool);
  spin_lock lock(&h->lock);
  lock.lock();
  bool already = false;
  uint8_t cur = h->first_free;
  // Walking at most kChunkCount + 1 links lets the search end even on a list damaged into a cycle.
  for (int steps = 0; cur < kChunkCount && steps <= kChunkCount; ++steps) {
    if (cur == id) {
      already = true;
      break;
    }
    cur = h->next_free[cur];
  }
  if (!already) {
    // An out-of-range head is stored as the end marker, so the list never links past the pool.
    h->next_free[id] = h->first_free <= kChunkCount ? h->first_free : kChunkCount;
    h->first_free = static_cast<uint8_t>(id);
  }
  lock.unlock();
}

bool ValidId(int32_t id) { return id >= 0 && id < kChunkCount; }

void* PoolFor(size_t size) {
  if (size == 0 || size > kMaxMessageSize) return nullptr;
  return chunk_storages(chunk_size(size));
}

}  // namespace

void* chunk_storages(size_t c) {
  chunk_shm* entry = nullptr;
  {
    // Looks up under a shared lock first; only a missing size takes the exclusive lock, and
    // Table()[c] keeps any entry another thread inserted in between.
    std::shared_lock read(TableLock());
    auto it = Table().find(c);
    if (it != Table().end()) entry = it->second.get();
  }
  if (!entry) {
    std::unique_lock write(TableLock());
    auto& slot = Table()[c];
    if (!slot) slot = std::make_unique<chunk_shm>();
    entry = slot.get();
  }
  // The mapping is acquired once per size even when two threads ask at the same time; a failed
  // acquire leaves it empty, so the next call tries again.
  std::lock_guard guard(entry->acquire_mu);
  if (!entry->id_info_.get()) {
    const std::string name = "__CHUNK_INFO__" + std::to_string(c);
    if (!entry->id_info_.acquire(name, kChunkPoolHeader + kChunkCount * c, true)) {
      std::fprintf(stderr, "[chunk_storages] chunk_shm.id_info_.acquire failed: chunk_size = %zd\n",
                   static_cast<ssize_t>(c));
      return nullptr;
    }
  }
  void* pool = entry->id_info_.get();
  if (!pool || entry->id_info_.size() < kChunkPoolHeader + kChunkCount * c) {
    std::fprintf(stderr, "[chunk_storages] chunk_shm.id_info_.get failed: chunk_size = %zd\n",
                 static_cast<ssize_t>(c));
    return nullptr;
  }
  return pool;
}

std::pair<int32_t, void*> alloc_storage(size_t size, uint32_t receivers) {
  if (chunk_size(size) > kMaxChunkSize) return {-1, nullptr};
  void* pool = PoolFor(size);
  if (!pool) return {-1, nullptr};
  const size_t c = chunk_size(size);
  auto* h = static_cast<PoolHeader*>(pool);
  spin_lock lock(&h->lock);
  lock.lock();
  // A fresh mapping is all zero, and only then is the list built as 0→1→…, ending at kChunkCount.
  // If any of the first 34 bytes is set, the list already holds state and is kept.
  if (h->initialised == 0) {
    bool zero = true;
    for (size_t i = 0; i < 34; ++i) zero = zero && reinterpret_cast<const uint8_t*>(h)[i] == 0;
    if (zero) {
      for (uint8_t i = 0; i < kChunkCount; ++i) h->next_free[i] = i + 1;
    }
    h->initialised = 1;
  }
  int32_t id = h->first_free;
  if (id >= kChunkCount) {
    // 32 is "none free"; anything above it is damage, read the same way.
    id = -1;
  } else {
    const uint8_t next = h->next_free[id];
    h->first_free = next <= kChunkCount ? next : kChunkCount;
  }
  lock.unlock();
  if (id < 0) return {-1, nullptr};
  // Written after unlocking; a chunk returns to the free list only once every bit stored here is
  // cleared.
  ReaderSet(pool, id, c).store(receivers);
  return {id, Chunk(pool, id, c) + kChunkHeader};
}

void* find_storage(int32_t id, size_t size) {
  if (!ValidId(id)) {
    std::fprintf(stderr, "[find_storage] id is invalid: id = %ld, size = %zd\n", static_cast<long>(id),
                 static_cast<ssize_t>(size));
    return nullptr;
  }
  void* pool = PoolFor(size);
  if (!pool) return nullptr;
  // Only computes the address; the reader set is not checked.
  return Chunk(pool, id, chunk_size(size)) + kChunkHeader;
}

bool has_reader(int32_t id, size_t size, uint32_t bit) {
  if (!ValidId(id)) return false;
  void* pool = PoolFor(size);
  return pool && (ReaderSet(pool, id, chunk_size(size)).load() & bit) != 0;
}

// Narrows a chunk's reader set to `keep`; the reader that empties it frees the chunk.
static void KeepReaders(int32_t id, size_t size, uint32_t keep) {
  void* pool = PoolFor(size);
  if (!pool) return;
  auto set = ReaderSet(pool, id, chunk_size(size));
  uint32_t v = set.load();
  uint32_t next;
  spin_backoff backoff;
  // Lets concurrent readers clear their bits; only the call that takes the set from non-zero to
  // zero frees the chunk. Example: with set 0b101, one call keeps 0b110 and leaves 0b100, then
  // another keeps 0b011 and leaves 0, so that second call frees it.
  for (;;) {
    next = v & keep;
    if (set.compare_exchange_weak(v, next)) break;
    backoff();
  }
  if (next == 0 && v != 0) PushFree(pool, id);
}

void recycle_storage(int32_t id, size_t size, uint32_t receivers, uint32_t own_bit) {
  if (!ValidId(id)) {
    std::fprintf(stderr, "[recycle_storage] id is invalid: id = %ld, size = %zd\n", static_cast<long>(id),
                 static_cast<ssize_t>(size));
    return;
  }
  // Also clears bits missing from `receivers`, so receivers that have left stop holding the chunk.
  KeepReaders(id, size, receivers & ~own_bit);
}

void drop_readers(int32_t id, size_t size, uint32_t gone) {
  if (ValidId(id)) KeepReaders(id, size, ~gone);
}

void set_readers(int32_t id, size_t size, uint32_t bits) {
  if (!ValidId(id)) return;
  void* pool = PoolFor(size);
  if (pool) ReaderSet(pool, id, chunk_size(size)).store(bits);
}

void release_storage(int32_t id, size_t size) {
  if (!ValidId(id)) {
    std::fprintf(stderr, "[release_storage] id is invalid: id = %ld, size = %zd\n", static_cast<long>(id),
                 static_cast<ssize_t>(size));
    return;
  }
  void* pool = PoolFor(size);
  if (!pool) return;
  ReaderSet(pool, id, chunk_size(size)).store(0);
  PushFree(pool, id);
}

void DropChunkPoolsForTesting() {
  // The entries are destroyed when `gone` leaves scope, after the table lock is released.
  std::map<size_t, std::unique_ptr<chunk_shm>> gone;
  {
    std::unique_lock write(TableLock());
    gone.swap(Table());
  }
}

}  // namespace ipc::shm
