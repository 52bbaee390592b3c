// Large-message chunk storage: one Global segment per chunk size holds 32 chunks and their
// free list. A message over 64 bytes travels in a chunk; the ring slot carries its id.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>

namespace ipc::shm {

inline constexpr int32_t kChunkCount = 32;
inline constexpr size_t kChunkPoolHeader = 40;
inline constexpr size_t kChunkHeader = 8;
// The largest message this transport accepts, from either side: bounds what a peer can
// make us allocate or map.
inline constexpr size_t kMaxMessageSize = 16u << 20;

// The largest chunk size in use. Receivers keep every pool up to it open from the moment they
// join, so a pool cannot vanish with a sender that exits (or dies) before its receivers read;
// larger messages travel as fragments in the ring, which the receivers hold.
inline constexpr size_t kMaxChunkSize = 64u << 10;

// The smallest multiple of 1,024 that is at least size + 8.
constexpr size_t chunk_size(size_t size) { return ((size + 7) & ~static_cast<size_t>(1023)) + 1024; }

// The pool segment of one chunk size (mapped, process-wide, kept until exit), or none.
void* chunk_storages(size_t chunk_size);

// A free chunk for `size` message bytes, with `receivers` as its reader set: (id, address of
// the message bytes). None (id -1) when no chunk is free or the pool is not available.
std::pair<int32_t, void*> alloc_storage(size_t size, uint32_t receivers);
// The message bytes of chunk `id` in the pool of size's class, or none for an invalid id.
void* find_storage(int32_t id, size_t size);
// Whether `bit` is among the chunk's readers: a chunk a receiver was counted in keeps its bit
// until it lets go. A pool that vanished with its last holder comes back empty.
bool has_reader(int32_t id, size_t size, uint32_t bit);
// A receiver drops its buffer: removes its bit and the bits of receivers that had left the
// channel when the message arrived; the last one frees the chunk.
void recycle_storage(int32_t id, size_t size, uint32_t receivers, uint32_t own_bit);
// A slot that still referenced the chunk was overwritten: the receivers in `gone` will never
// read it. Frees the chunk when no reader is left (never while one still holds it).
void drop_readers(int32_t id, size_t size, uint32_t gone);
// Sets the reader set of a chunk that is not yet published: the receivers its slot counts.
void set_readers(int32_t id, size_t size, uint32_t bits);
// Frees a chunk whatever its reader set says (a sender that could not place its message).
void release_storage(int32_t id, size_t size);

// Tests only: forgets the pools this process has mapped, as a new process would, so that a
// test that switched the object namespace maps the pools of its own. No chunk of the pools
// dropped may be in use. Never called by the product, whose namespace stays.
void DropChunkPoolsForTesting();

}  // namespace ipc::shm
