/*
 * Encodes and decodes a tagged binary format. Each field starts with a head byte holding a 4-bit
 * type and a 4-bit tag (tag 15 moves the tag into the next byte), integers are big-endian in the
 * narrowest width that holds them, and strings, maps, lists, byte lists and nested structs follow
 * the same pattern. Growable blocks hold the data: ByteBuffer keeps bytes zero-terminated,
 * ElementArray keeps a run of byte strings indexed by an offsets table, and StringMap pairs two
 * ElementArrays. A CodecStream wraps one ByteBuffer with a read position, a nesting depth and an
 * error text; writers append to it and readers only move forward, so fields are read in ascending
 * tag order. The record and package types are described by Field tables, from which one set of
 * generic routines allocates, writes, reads and frees them.
 */
#include "marlet_sdk/src/report/codec/tagged_codec.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace Marlet {
namespace {

// Formats into the fixed-size error field; vsnprintf truncates longer text and always terminates
// it, so each new error replaces the one before.
void SetError(CodecStream* s, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(s->error, sizeof s->error, format, args);
  va_end(args);
}

// Bytes left to read; every step that moves the position checks against this first.
uint32_t Remaining(const CodecStream* s) { return s->buffer->length - s->position; }

// Shared by every read past the end; the message names the buffer length, not the position
// reached.
int Overflow(CodecStream* s) {
  SetError(s, "buffer overflow when peekBuf, over %u.", s->buffer->length);
  return kCodecDecodeError;
}

// Moves the position forward by `size`, never past the end.
int Advance(CodecStream* s, uint64_t size) {
  // The comparison is made in 64 bits before narrowing, so a huge size, such as a long-string
  // length near 2^31, fails here instead of wrapping the position.
  if (size > Remaining(s)) return Overflow(s);
  s->position += static_cast<uint32_t>(size);
  return kCodecOk;
}

// Copies and consumes exactly `size` bytes or nothing; on overflow the position stays where it
// was.
int TakeBytes(CodecStream* s, void* out, uint32_t size) {
  if (size > Remaining(s)) return Overflow(s);
  std::memcpy(out, s->buffer->data + s->position, size);
  s->position += size;
  return kCodecOk;
}

// Assembles `size` bytes most significant first: {0x01, 0x2C} with size 2 gives 300.
uint64_t BigEndian(const uint8_t* p, int size) {
  uint64_t v = 0;
  for (int i = 0; i < size; ++i) v = (v << 8) | p[i];
  return v;
}

// Reads a head without consuming it. The low nibble is the type and the high nibble the tag; a
// high nibble of 15 means the real tag is in the next byte, so tags 15 to 255 take two bytes.
// Example: 0x23 is type 3 at tag 2, and 0xF0 0x14 is type 0 at tag 20.
int PeekHead(CodecStream* s, FieldHead* head, uint32_t* head_size) {
  if (Remaining(s) < 1) return Overflow(s);
  const uint8_t first = s->buffer->data[s->position];
  head->type = first & 0x0F;
  head->tag = first >> 4;
  *head_size = 1;
  if (head->tag == 15) {
    if (Remaining(s) < 2) return Overflow(s);
    head->tag = s->buffer->data[s->position + 1];
    *head_size = 2;
  }
  return kCodecOk;
}

// Like PeekHead, but moves past the one or two head bytes.
int TakeHead(CodecStream* s, FieldHead* head) {
  uint32_t size = 0;
  int rc = PeekHead(s, head, &size);
  if (rc != kCodecOk) return rc;
  s->position += size;
  return kCodecOk;
}

// Positions the stream after the head of field `tag`, skipping smaller tags.
int FindField(CodecStream* s, uint8_t tag, bool required) {
  // Fields are assumed to be in ascending tag order. A smaller tag is skipped whole and the search
  // goes on; the first equal tag is consumed, and its head is left in s->head for the caller to
  // check the type.
  for (;;) {
    FieldHead head;
    uint32_t size = 0;
    int rc = PeekHead(s, &head, &size);
    if (rc == kCodecOk && head.tag == tag) {
      s->position += size;
      s->head = head;
      return kCodecOk;
    }
    // A struct-end head stops the search, so a field is never looked for past the end of the
    // struct that holds it.
    if (rc == kCodecOk && head.tag < tag && head.type != kTypeStructEnd) {
      s->position += size;
      rc = SkipField(s, head.type);
      if (rc != kCodecOk) return rc;
      continue;
    }
    // Reached when the next head has a larger tag, ends the struct, or cannot be read. The
    // position stays at that head, so a later read of a larger tag can still find it. The error
    // text is written here even when the field is optional and the call then succeeds.
    if (rc == kCodecOk) SetError(s, "tag %d not found", head.tag);
    // An optional field that is absent, or the end of the stream, gives kCodecAbsent; every reader
    // turns that into success and leaves its output untouched.
    if (!required) return kCodecAbsent;
    SetError(s, "require field not exist, tag: %d", tag);
    return kCodecDecodeError;
  }
}

// Reads an integer of any form up to `max_type` (type 12 is zero).
int ReadInteger(CodecStream* s, int64_t* value, uint8_t tag, bool required, uint8_t max_type,
                const char* mismatch) {
  // An absent optional field leaves *value as it was, which is how the callers' preset defaults
  // survive.
  int rc = FindField(s, tag, required);
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc != kCodecOk) return rc;
  const uint8_t type = s->head.type;
  if (type == kTypeZero) {
    *value = 0;
    return kCodecOk;
  }
  // max_type caps the stored width. Reading an int16 member whose field was written as int32 fails
  // with the mismatch text, while any narrower stored form is accepted.
  if (type > max_type) {
    SetError(s, mismatch, tag, type);
    return kCodecDecodeError;
  }
  // The type number is the base-2 log of the payload width, which is why only types up to max_type
  // may reach this shift.
  const int size = 1 << type;  // 1, 2, 4, 8 bytes
  if (static_cast<uint32_t>(size) > Remaining(s)) return Overflow(s);
  const uint64_t raw = BigEndian(s->buffer->data + s->position, size);
  s->position += size;
  // Each narrower form is sign-extended: a one-byte 0xFF reads as -1, a two-byte 0x8000 as -32768.
  switch (type) {
    case kTypeByte: *value = static_cast<int8_t>(raw); break;
    case kTypeInt16: *value = static_cast<int16_t>(raw); break;
    case kTypeInt32: *value = static_cast<int32_t>(raw); break;
    default: *value = static_cast<int64_t>(raw); break;
  }
  return kCodecOk;
}

// Raises the stream's nesting depth by one and fails at kMaxNesting; every caller that succeeds
// here lowers it again on each way out.
int Nest(CodecStream* s) {
  if (s->depth >= kMaxNesting) {
    SetError(s, "nesting too deep, depth: %d", s->depth);
    return kCodecDecodeError;
  }
  ++s->depth;
  return kCodecOk;
}

// Reads an element count at tag 0 and checks that `fields_each` fields of at least one
// byte each can still follow, before anything is reserved for them.
int ReadCount(CodecStream* s, int32_t* count, uint32_t fields_each) {
  int64_t n = 0;
  int rc = ReadInteger(s, &n, 0, true, kTypeInt32, "read 'Int32' type mismatch, tag: %d, get type: %d.");
  if (rc != kCodecOk) return rc;
  *count = static_cast<int32_t>(n);
  // Each field needs at least its head byte, so a count that cannot fit is refused before anything
  // is allocated. A map count of 1000 needs 2000 bytes, so with 1500 left it fails at once.
  // Negative counts pass this check and are left to the caller.
  if (n > 0 && static_cast<uint64_t>(n) * fields_each > Remaining(s)) return Overflow(s);
  return kCodecOk;
}

// After a struct-start head: moves past the matching struct end; `end_head` receives
// the position of that end head.
int SkipToStructEnd(CodecStream* s, uint32_t* end_head) {
  // Nested structs are counted with the local depth instead of by recursion, and the stream depth
  // rises once for the whole skip. Maps and lists inside are skipped through SkipField, which
  // nests on its own.
  int rc = Nest(s);
  if (rc != kCodecOk) return rc;
  int depth = 1;
  while (rc == kCodecOk) {
    const uint32_t at = s->position;
    FieldHead head;
    rc = TakeHead(s, &head);
    if (rc != kCodecOk) break;
    if (head.type == kTypeStructBegin) {
      if (depth >= kMaxNesting) {
        SetError(s, "nesting too deep, depth: %d", depth);
        rc = kCodecDecodeError;
        break;
      }
      ++depth;
    } else if (head.type == kTypeStructEnd) {
      // Only the end head that balances the opening one stops the walk. `at` was taken before
      // TakeHead, so it points at the end head itself, which lets ReadStruct copy the fields
      // without it. The position is then after that head.
      if (--depth == 0) {
        if (end_head) *end_head = at;
        break;
      }
    } else {
      rc = SkipField(s, head.type);
    }
  }
  --s->depth;
  return rc;
}

// Skips `fields` complete fields, head included, and stops at the first failure with the position
// inside the bad field.
int SkipFields(CodecStream* s, int64_t fields) {
  for (int64_t i = 0; i < fields; ++i) {
    FieldHead head;
    int rc = TakeHead(s, &head);
    if (rc == kCodecOk) rc = SkipField(s, head.type);
    if (rc != kCodecOk) return rc;
  }
  return kCodecOk;
}

// The 4-byte length of a long string is read as signed, so values of 2^31 and up come out negative
// and the callers reject them.
int ReadLength32(CodecStream* s, int32_t* length) {
  uint8_t raw[4];
  int rc = TakeBytes(s, raw, 4);
  if (rc == kCodecOk) *length = static_cast<int32_t>(BigEndian(raw, 4));
  return rc;
}

// The inverse of BigEndian: 300 with size 2 gives {0x01, 0x2C}. Bytes of v beyond `size` are
// dropped.
void WriteBigEndian(uint8_t* out, uint64_t v, int size) {
  for (int i = size - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
}

// The writers append through here, so a null stream or buffer fails with kCodecNoMemory instead of
// being dereferenced.
int Append(CodecStream* s, const void* bytes, uint32_t size) {
  if (!s || !s->buffer) return kCodecNoMemory;
  return ByteBufferAppend(s->buffer, bytes, size);
}

// Tags 0 to 14 fit in one byte: type 0 at tag 3 is 0x30. Larger tags take 0xF0|type and then the
// tag, so tag 20 becomes 0xF0, 0x14.
int WriteHead(CodecStream* s, uint8_t type, uint8_t tag) {
  if (tag < 15) {
    const uint8_t b = static_cast<uint8_t>(tag << 4 | type);
    return Append(s, &b, 1);
  }
  const uint8_t b[2] = {static_cast<uint8_t>(0xF0 | type), tag};
  return Append(s, b, 2);
}

int WriteInteger(CodecStream* s, int64_t v, uint8_t tag) {
  // Zero has no payload, only a head of kTypeZero. Otherwise the narrowest signed width is chosen:
  // 100 takes one byte, 300 takes two (0x01 0x2C), 70000 takes four, and anything beyond 32 bits
  // takes eight.
  if (v == 0) return WriteHead(s, kTypeZero, tag);
  uint8_t type;
  if (v >= -128 && v <= 127) {
    type = kTypeByte;
  } else if (v >= -32768 && v <= 32767) {
    type = kTypeInt16;
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    type = kTypeInt32;
  } else {
    type = kTypeInt64;
  }
  int rc = WriteHead(s, type, tag);
  if (rc != kCodecOk) return rc;
  uint8_t payload[8];
  const int size = 1 << type;
  WriteBigEndian(payload, static_cast<uint64_t>(v), size);
  return Append(s, payload, size);
}

// Grows a realloc'd block to at least `needed` bytes. It asks for twice that so repeated appends
// stay cheap, or for exactly `needed` when doubling would pass UINT32_MAX; capacity 4 with needed
// 10 gives 20. On failure the old block and capacity are left unchanged.
bool Grow(void** block, uint32_t* capacity, uint64_t needed) {
  if (needed <= *capacity) return true;
  uint64_t wanted = needed * 2;
  if (wanted > UINT32_MAX) wanted = needed;
  if (wanted > UINT32_MAX) return false;
  void* grown = std::realloc(*block, wanted);
  if (!grown) return false;
  *block = grown;
  *capacity = static_cast<uint32_t>(wanted);
  return true;
}

}  // namespace

// ---- ByteBuffer ----

ByteBuffer* MakeByteBuffer() {
  // calloc zeroes length and capacity. The one zeroed data byte means data is never null and stays
  // terminated even when empty.
  auto* b = static_cast<ByteBuffer*>(std::calloc(1, sizeof(ByteBuffer)));
  if (!b) return nullptr;
  b->data = static_cast<uint8_t*>(std::calloc(1, 1));
  if (!b->data) {
    std::free(b);
    return nullptr;
  }
  b->capacity = 1;
  return b;
}

void DestroyByteBuffer(ByteBuffer* b) {
  if (!b) return;
  std::free(b->data);
  std::free(b);
}

// Makes room for `size` bytes plus the terminator without changing length. Copying length + 1
// bytes carries the terminator across. Capacity becomes exactly what was asked, with no doubling.
int ByteBufferReserve(ByteBuffer* b, uint32_t size) {
  if (!b) return kCodecNoMemory;
  const uint64_t needed = static_cast<uint64_t>(size) + 1;
  if (needed > UINT32_MAX) return kCodecNoMemory;
  if (b->capacity >= needed) return kCodecOk;
  auto* data = static_cast<uint8_t*>(std::malloc(needed));
  if (!data) return kCodecNoMemory;
  std::memcpy(data, b->data, b->length + 1);
  std::free(b->data);
  b->data = data;
  b->capacity = static_cast<uint32_t>(needed);
  return kCodecOk;
}

int ByteBufferAppend(ByteBuffer* b, const void* bytes, uint32_t size) {
  // Null bytes are allowed only with size 0. The +1 reserves the terminating zero, so capacity
  // always stays above length.
  if (!b || (!bytes && size)) return kCodecNoMemory;
  const uint64_t needed = static_cast<uint64_t>(b->length) + size + 1;
  if (needed > UINT32_MAX) return kCodecNoMemory;
  if (needed > b->capacity) {
    void* block = b->data;
    if (!Grow(&block, &b->capacity, needed)) return kCodecNoMemory;
    b->data = static_cast<uint8_t*>(block);
  }
  if (size) std::memcpy(b->data + b->length, bytes, size);
  b->length += size;
  // data[length] is always 0, so the contents read as a C string as long as they hold no zero
  // byte.
  b->data[b->length] = 0;
  return kCodecOk;
}

// Replaces the contents; if the append fails, the buffer is left empty.
int ByteBufferAssign(ByteBuffer* b, const void* bytes, uint32_t size) {
  if (!b) return kCodecNoMemory;
  ByteBufferClear(b);
  return ByteBufferAppend(b, bytes, size);
}

// Keeps the allocated block for reuse.
void ByteBufferClear(ByteBuffer* b) {
  if (!b) return;
  b->length = 0;
  b->data[0] = 0;
}

// ---- ElementArray ----

ElementArray* MakeElementArray(const char* type_name) {
  // offsets starts with room for two entries, offsets[0] being 0, the start of the first element.
  // data stays null until an element with bytes arrives. offset_capacity counts bytes, as Grow
  // expects.
  auto* a = static_cast<ElementArray*>(std::calloc(1, sizeof(ElementArray)));
  if (!a) return nullptr;
  const size_t name_size = std::strlen(type_name ? type_name : "") + 1;
  a->type_name = static_cast<char*>(std::malloc(name_size));
  a->offsets = static_cast<int32_t*>(std::calloc(2, sizeof(int32_t)));
  if (!a->type_name || !a->offsets) {
    // The members calloc left null are freed harmlessly.
    DestroyElementArray(a);
    return nullptr;
  }
  std::memcpy(a->type_name, type_name ? type_name : "", name_size);
  a->offset_capacity = 2 * sizeof(int32_t);
  return a;
}

void DestroyElementArray(ElementArray* a) {
  if (!a) return;
  std::free(a->type_name);
  std::free(a->offsets);
  std::free(a->data);
  std::free(a);
}

// offsets holds count + 1 entries, and element i is data[offsets[i] .. offsets[i+1]). Appending
// "ab" then "c" gives offsets {0, 2, 3}, used 3 and count 2.
int ElementArrayAppend(ElementArray* a, const void* bytes, uint32_t size) {
  if (!a || (!bytes && size)) return kCodecNoMemory;
  const uint64_t end = static_cast<uint64_t>(a->used) + size;
  // The offsets are int32, so both the total byte count and the element count stay within
  // INT32_MAX.
  if (end > INT32_MAX || a->count == INT32_MAX) return kCodecNoMemory;
  const uint64_t offsets_needed = (static_cast<uint64_t>(a->count) + 2) * sizeof(int32_t);
  void* block = a->offsets;
  if (!Grow(&block, &a->offset_capacity, offsets_needed)) return kCodecNoMemory;
  a->offsets = static_cast<int32_t*>(block);
  // An empty element only adds an offset entry and never touches data, which may stay null.
  if (size) {
    block = a->data;
    if (!Grow(&block, &a->data_capacity, end)) return kCodecNoMemory;
    a->data = static_cast<uint8_t*>(block);
    std::memcpy(a->data + a->used, bytes, size);
  }
  // The offsets are written only after both blocks have grown, so a failed append leaves the array
  // as it was.
  a->offsets[a->count] = a->used;
  a->used = static_cast<int32_t>(end);
  a->offsets[++a->count] = a->used;
  return kCodecOk;
}

// An index out of range returns false and leaves the outputs unset. While no element has had
// bytes, data is null, so a static empty byte is pointed at instead.
bool ElementArrayAt(const ElementArray* a, int32_t index, const uint8_t** bytes, uint32_t* size) {
  if (!a || index < 0 || index >= a->count) return false;
  static const uint8_t kEmpty = 0;
  *bytes = a->data ? a->data + a->offsets[index] : &kEmpty;
  *size = static_cast<uint32_t>(a->offsets[index + 1] - a->offsets[index]);
  return true;
}

// Keeps the blocks; resetting offsets[0] restores the offset rule for the next append.
void ElementArrayClear(ElementArray* a) {
  if (!a) return;
  a->count = 0;
  a->used = 0;
  a->offsets[0] = 0;
}

// ---- StringMap ----

StringMap* MakeStringMap(const char* value_type) {
  // Keys and values are parallel arrays: entry i maps keys[i] to values[i]. Keys are named
  // "string"; the value type name is only stored.
  auto* m = static_cast<StringMap*>(std::calloc(1, sizeof(StringMap)));
  if (!m) return nullptr;
  m->keys = MakeElementArray("string");
  m->values = MakeElementArray(value_type);
  if (!m->keys || !m->values) {
    DestroyStringMap(m);
    return nullptr;
  }
  return m;
}

void DestroyStringMap(StringMap* m) {
  if (!m) return;
  DestroyElementArray(m->keys);
  DestroyElementArray(m->values);
  std::free(m);
}

// Duplicate keys are appended, not merged; StringMapFind returns the first.
int StringMapAppend(StringMap* m, const void* key, uint32_t key_size, const void* value, uint32_t value_size) {
  if (!m) return kCodecNoMemory;
  int rc = ElementArrayAppend(m->keys, key, key_size);
  if (rc != kCodecOk) return rc;
  rc = ElementArrayAppend(m->values, value, value_size);
  if (rc != kCodecOk) {
    // Keep the two arrays the same length.
    --m->keys->count;
    m->keys->used = m->keys->offsets[m->keys->count];
  }
  return rc;
}

// A linear scan in which the first match wins, with -1 when absent. Lengths are compared first and
// memcmp is skipped for empty keys, so an empty key matches only an empty stored key.
int32_t StringMapFind(const StringMap* m, const void* key, uint32_t key_size) {
  if (!m) return -1;
  for (int32_t i = 0; i < m->keys->count; ++i) {
    const uint8_t* k;
    uint32_t n;
    ElementArrayAt(m->keys, i, &k, &n);
    if (n == key_size && (n == 0 || std::memcmp(k, key, n) == 0)) return i;
  }
  return -1;
}

int32_t StringMapSize(const StringMap* m) { return m ? m->keys->count : 0; }

void StringMapClear(StringMap* m) {
  if (!m) return;
  ElementArrayClear(m->keys);
  ElementArrayClear(m->values);
}

// ---- CodecStream ----

CodecStream* MakeCodecStream() {
  // calloc zeroes the position, depth and error text.
  auto* s = static_cast<CodecStream*>(std::calloc(1, sizeof(CodecStream)));
  if (!s) return nullptr;
  s->buffer = MakeByteBuffer();
  if (!s->buffer) {
    std::free(s);
    return nullptr;
  }
  return s;
}

void DestroyCodecStream(CodecStream* s) {
  if (!s) return;
  DestroyByteBuffer(s->buffer);
  std::free(s);
}

// Rewinds for new input and clears the nesting depth but keeps any earlier error text. The bytes
// are copied into the stream's own buffer.
int CodecStreamSetBytes(CodecStream* s, const void* bytes, uint32_t size) {
  if (!s) return kCodecNoMemory;
  s->position = 0;
  s->depth = 0;
  return ByteBufferAssign(s->buffer, bytes, size);
}

// Unlike the writers, these accessors take a non-null stream as a precondition.
const uint8_t* CodecStreamData(const CodecStream* s) { return s->buffer->data; }
uint32_t CodecStreamLength(const CodecStream* s) { return s->buffer->length; }
const char* CodecStreamError(const CodecStream* s) { return s->error; }

// ---- Writers ----

int WriteByte(CodecStream* s, int8_t v, uint8_t tag) { return WriteInteger(s, v, tag); }
// The fixed widths only set the argument type. Each value is written in the narrowest form it
// fits, so WriteInt64 of 5 takes two bytes, head and payload.
int WriteInt16(CodecStream* s, int16_t v, uint8_t tag) { return WriteInteger(s, v, tag); }
int WriteInt32(CodecStream* s, int32_t v, uint8_t tag) { return WriteInteger(s, v, tag); }
int WriteInt64(CodecStream* s, int64_t v, uint8_t tag) { return WriteInteger(s, v, tag); }

// Strings shorter than 256 bytes get a one-byte length; longer ones get a 4-byte big-endian
// length, up to INT32_MAX. A 300-byte string is the head, then 00 00 01 2C, then the bytes, with
// no terminator.
int WriteString(CodecStream* s, const void* bytes, uint32_t size, uint8_t tag) {
  if (!bytes && size) return kCodecNoMemory;
  if (size > INT32_MAX) return kCodecNoMemory;
  int rc;
  if (size < 256) {
    rc = WriteHead(s, kTypeShortString, tag);
    const uint8_t n = static_cast<uint8_t>(size);
    if (rc == kCodecOk) rc = Append(s, &n, 1);
  } else {
    rc = WriteHead(s, kTypeLongString, tag);
    uint8_t n[4];
    WriteBigEndian(n, size, 4);
    if (rc == kCodecOk) rc = Append(s, n, 4);
  }
  if (rc == kCodecOk) rc = Append(s, bytes, size);
  return rc;
}

// Written as the map head, then the entry count as an integer at tag 0, then for each entry the
// key as a string at tag 0 and the value as a string at tag 1. The stored bytes of each key and
// value become the string payloads as they are.
int WriteStringMap(CodecStream* s, const StringMap* m, uint8_t tag) {
  if (!m) return kCodecNoMemory;
  int rc = WriteHead(s, kTypeMap, tag);
  if (rc == kCodecOk) rc = WriteInteger(s, m->keys->count, 0);
  for (int32_t i = 0; rc == kCodecOk && i < m->keys->count; ++i) {
    const uint8_t* bytes;
    uint32_t size;
    ElementArrayAt(m->keys, i, &bytes, &size);
    rc = WriteString(s, bytes, size, 0);
    if (rc != kCodecOk) break;
    ElementArrayAt(m->values, i, &bytes, &size);
    rc = WriteString(s, bytes, size, 1);
  }
  return rc;
}

// A byte list is its head, an element head of type byte at tag 0, the length as an integer at tag
// 0, and then the raw bytes.
int WriteByteList(CodecStream* s, const void* bytes, int32_t size, uint8_t tag) {
  if (size < 0 || (!bytes && size)) return kCodecNoMemory;
  int rc = WriteHead(s, kTypeByteList, tag);
  if (rc == kCodecOk) rc = WriteHead(s, kTypeByte, 0);
  if (rc == kCodecOk) rc = WriteInteger(s, size, 0);
  if (rc == kCodecOk) rc = Append(s, bytes, static_cast<uint32_t>(size));
  return rc;
}

// The element bytes are appended verbatim after the count, so each element must already be one
// complete encoded field, as ReadList stores them.
int WriteList(CodecStream* s, const ElementArray* a, uint8_t tag) {
  if (!a) return kCodecNoMemory;
  int rc = WriteHead(s, kTypeList, tag);
  if (rc == kCodecOk) rc = WriteInteger(s, a->count, 0);
  if (rc == kCodecOk && a->used) rc = Append(s, a->data, static_cast<uint32_t>(a->used));
  return rc;
}

// A struct is always written at tag 0, between a begin head and an end head. Its fields are
// encoded into a scratch stream first; if that fails, `s` already holds the begin head.
int WriteStruct(CodecStream* s, const CodecStruct* value) {
  if (!value || !s) return kCodecNoMemory;
  CodecStream* fields = MakeCodecStream();
  if (!fields) return kCodecNoMemory;
  int rc = WriteHead(s, kTypeStructBegin, 0);
  if (rc == kCodecOk) rc = value->write(value, fields);
  if (rc == kCodecOk) rc = Append(s, fields->buffer->data, fields->buffer->length);
  if (rc == kCodecOk) rc = WriteHead(s, kTypeStructEnd, 0);
  DestroyCodecStream(fields);
  return rc;
}

// ---- Readers ----

int ReadByte(CodecStream* s, int8_t* value, uint8_t tag, bool required) {
  // v starts as the caller's value, so an absent optional field leaves it unchanged.
  int64_t v = *value;
  int rc = ReadInteger(s, &v, tag, required, kTypeByte, "read 'Char' type mismatch, tag: %d, get type: %d.");
  if (rc == kCodecOk) *value = static_cast<int8_t>(v);
  return rc;
}

int ReadInt16(CodecStream* s, int16_t* value, uint8_t tag, bool required) {
  int64_t v = *value;
  int rc = ReadInteger(s, &v, tag, required, kTypeInt16, "read 'Short' type mismatch, tag: %d, get type: %d.");
  if (rc == kCodecOk) *value = static_cast<int16_t>(v);
  return rc;
}

int ReadInt32(CodecStream* s, int32_t* value, uint8_t tag, bool required) {
  int64_t v = *value;
  int rc = ReadInteger(s, &v, tag, required, kTypeInt32, "read 'Int32' type mismatch, tag: %d, get type: %d.");
  if (rc == kCodecOk) *value = static_cast<int32_t>(v);
  return rc;
}

int ReadInt64(CodecStream* s, int64_t* value, uint8_t tag, bool required) {
  return ReadInteger(s, value, tag, required, kTypeInt64, "read 'Int64' type mismatch, tag: %d, get type: %d.");
}

// An absent optional string leaves `value` unchanged; a string that is found replaces its
// contents.
int ReadString(CodecStream* s, ByteBuffer* value, uint8_t tag, bool required) {
  if (!value) return kCodecNoMemory;
  int rc = FindField(s, tag, required);
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc != kCodecOk) return rc;
  int32_t size = 0;
  if (s->head.type == kTypeShortString) {
    uint8_t n;
    rc = TakeBytes(s, &n, 1);
    size = n;
  } else if (s->head.type == kTypeLongString) {
    rc = ReadLength32(s, &size);
    // Long strings are capped at kMaxStringSize as well as checked against the bytes left.
    if (rc == kCodecOk && (size < 0 || size > kMaxStringSize)) {
      SetError(s, "invalid string size, tag: %d, size: %d", tag, size);
      return kCodecDecodeError;
    }
  } else {
    SetError(s, "read 'string' type mismatch, tag: %d, get type: %d.", tag, s->head.type);
    return kCodecDecodeError;
  }
  if (rc != kCodecOk) return rc;
  if (static_cast<uint32_t>(size) > Remaining(s)) return Overflow(s);
  rc = ByteBufferAssign(value, s->buffer->data + s->position, static_cast<uint32_t>(size));
  if (rc == kCodecOk) s->position += static_cast<uint32_t>(size);
  return rc;
}

// Each key and value is stored as its whole encoded field, head and length included, not as
// decoded text. Its extent is found by skipping one field, so fields of any type are accepted.
int ReadMap(CodecStream* s, StringMap* m, uint8_t tag, bool required) {
  if (!m) return kCodecNoMemory;
  int rc = FindField(s, tag, required);
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc != kCodecOk) return rc;
  if (s->head.type != kTypeMap) {
    SetError(s, "read 'map' type mismatch, tag: %d, get type: %d.", tag, s->head.type);
    return kCodecDecodeError;
  }
  int32_t count = 0;
  // Each entry needs two fields.
  rc = ReadCount(s, &count, 2);
  if (rc != kCodecOk) return rc;
  if (count < 0) {
    SetError(s, "invalid map, tag: %d, size: %d", tag, count);
    return kCodecDecodeError;
  }
  // Entries are added after whatever m already holds; m is not cleared here.
  if ((rc = Nest(s)) != kCodecOk) return rc;
  for (int32_t i = 0; rc == kCodecOk && i < count; ++i) {
    const uint32_t key_at = s->position;
    rc = SkipFields(s, 1);
    if (rc != kCodecOk) break;
    const uint32_t value_at = s->position;
    rc = SkipFields(s, 1);
    if (rc != kCodecOk) break;
    const uint8_t* d = s->buffer->data;
    rc = StringMapAppend(m, d + key_at, value_at - key_at, d + value_at, s->position - value_at);
  }
  --s->depth;
  return rc;
}

// Unlike ReadMap, this decodes. Each key must be a string at tag 0 and each value a byte list at
// tag 1, and only their payloads are stored. The two scratch buffers are reused for every entry.
// The nesting depth is not raised.
int ReadBytesMap(CodecStream* s, StringMap* m, uint8_t tag, bool required) {
  if (!m) return kCodecNoMemory;
  int rc = FindField(s, tag, required);
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc != kCodecOk) return rc;
  if (s->head.type != kTypeMap) {
    SetError(s, "read 'map' type mismatch, tag: %d, get type: %d.", tag, s->head.type);
    return kCodecDecodeError;
  }
  int32_t count = 0;
  rc = ReadCount(s, &count, 2);
  if (rc != kCodecOk) return rc;
  if (count < 0) {
    SetError(s, "invalid map, tag: %d, size: %d", tag, count);
    return kCodecDecodeError;
  }
  ByteBuffer* key = MakeByteBuffer();
  ByteBuffer* value = MakeByteBuffer();
  // If a scratch buffer cannot be made, the loop is skipped and the error returned;
  // DestroyByteBuffer accepts null.
  if (!key || !value) rc = kCodecNoMemory;
  for (int32_t i = 0; rc == kCodecOk && i < count; ++i) {
    rc = ReadString(s, key, 0, true);
    if (rc == kCodecOk) rc = ReadByteList(s, value, 1, true);
    if (rc == kCodecOk) rc = StringMapAppend(m, key->data, key->length, value->data, value->length);
  }
  DestroyByteBuffer(key);
  DestroyByteBuffer(value);
  return rc;
}

int ReadByteList(CodecStream* s, ByteBuffer* value, uint8_t tag, bool required) {
  if (!value) return kCodecNoMemory;
  int rc = FindField(s, tag, required);
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc != kCodecOk) return rc;
  if (s->head.type != kTypeByteList) {
    SetError(s, "type mismatch, tag: %d, type: %d", tag, s->head.type);
    return kCodecDecodeError;
  }
  FieldHead element;
  // Expects the layout WriteByteList produces: an element head of type byte, then the length at
  // tag 0.
  if ((rc = TakeHead(s, &element)) != kCodecOk) return rc;
  if (element.type != kTypeByte) {
    SetError(s, "type mismatch, tag: %d, type: %d, %d", tag, kTypeByteList, element.type);
    return kCodecDecodeError;
  }
  int32_t size = 0;
  // The length may be stored in any integer width up to four bytes.
  if ((rc = ReadInt32(s, &size, 0, true)) != kCodecOk) return rc;
  if (size < 0) {
    SetError(s, "invalid size, tag: %d, type: %d, %d, size: %d", tag, kTypeByteList, element.type, size);
    return kCodecDecodeError;
  }
  if (static_cast<uint32_t>(size) > Remaining(s)) return Overflow(s);
  rc = ByteBufferAssign(value, s->buffer->data + s->position, static_cast<uint32_t>(size));
  if (rc == kCodecOk) s->position += static_cast<uint32_t>(size);
  return rc;
}

// Each element is stored as its encoded bytes, found by skipping one field, so structs inside stay
// encoded until they are read on their own.
int ReadList(CodecStream* s, ElementArray* a, uint8_t tag, bool required) {
  if (!a) return kCodecNoMemory;
  int rc = FindField(s, tag, required);
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc != kCodecOk) return rc;
  if (s->head.type != kTypeList) {
    SetError(s, "read 'vector' type mismatch, tag: %d, get type: %d.", tag, s->head.type);
    return kCodecDecodeError;
  }
  int32_t count = 0;
  if ((rc = ReadCount(s, &count, 1)) != kCodecOk) return rc;
  if (count < 0) {
    SetError(s, "invalid size, tag: %d, type: %d, size: %d", tag, kTypeList, count);
    return kCodecDecodeError;
  }
  if ((rc = Nest(s)) != kCodecOk) return rc;
  for (int32_t i = 0; rc == kCodecOk && i < count; ++i) {
    const uint32_t at = s->position;
    rc = SkipFields(s, 1);
    if (rc == kCodecOk) rc = ElementArrayAppend(a, s->buffer->data + at, s->position - at);
  }
  --s->depth;
  return rc;
}

int ReadStruct(CodecStream* s, CodecStruct* value, bool required) {
  if (!value) return kCodecNoMemory;
  // A struct is looked for only at tag 0, matching WriteStruct.
  int rc = FindField(s, 0, required);
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc != kCodecOk) return rc;
  if (s->head.type != kTypeStructBegin) {
    SetError(s, "read 'struct' type mismatch, tag: %d, get type: %d.", 0, s->head.type);
    return kCodecDecodeError;
  }
  const uint32_t begin = s->position;
  uint32_t end = begin;
  // A first pass finds the matching end head. The fields between are copied into a scratch stream,
  // so the struct's reader cannot run past its end, and `s` is left after the end head whatever
  // the fields hold.
  if ((rc = SkipToStructEnd(s, &end)) != kCodecOk) return rc;
  CodecStream* fields = MakeCodecStream();
  if (!fields) return kCodecNoMemory;
  rc = CodecStreamSetBytes(fields, s->buffer->data + begin, end - begin);
  if (rc == kCodecOk) rc = value->read(value, fields);
  // The scratch stream's error text is carried back, so the caller sees why the struct failed.
  if (rc != kCodecOk) std::memcpy(s->error, fields->error, sizeof s->error);
  DestroyCodecStream(fields);
  return rc;
}

// Called after a head is consumed; moves past that field's payload. Byte takes 1, int16 2, int32
// and float 4, int64 and double 8, while zero and struct-end have none. Negative lengths and
// counts are reported as overflows.
int SkipField(CodecStream* s, uint8_t type) {
  int rc;
  switch (type) {
    case kTypeByte: return Advance(s, 1);
    case kTypeInt16: return Advance(s, 2);
    case kTypeInt32:
    case kTypeFloat: return Advance(s, 4);
    case kTypeInt64:
    case kTypeDouble: return Advance(s, 8);
    case kTypeShortString: {
      uint8_t n;
      if ((rc = TakeBytes(s, &n, 1)) != kCodecOk) return rc;
      return Advance(s, n);
    }
    case kTypeLongString: {
      int32_t n;
      if ((rc = ReadLength32(s, &n)) != kCodecOk) return rc;
      if (n < 0) return Overflow(s);
      return Advance(s, static_cast<uint32_t>(n));
    }
    case kTypeMap:
    case kTypeList: {
      int32_t count = 0;
      // A map entry is two fields, a list element one.
      const uint32_t each = type == kTypeMap ? 2 : 1;
      if ((rc = ReadCount(s, &count, each)) != kCodecOk) return rc;
      if (count < 0) return Overflow(s);
      if ((rc = Nest(s)) != kCodecOk) return rc;
      rc = SkipFields(s, static_cast<int64_t>(count) * each);
      --s->depth;
      return rc;
    }
    case kTypeStructBegin: return SkipToStructEnd(s, nullptr);
    case kTypeStructEnd:
    case kTypeZero: return kCodecOk;
    case kTypeByteList: {
      FieldHead element;
      if ((rc = TakeHead(s, &element)) != kCodecOk) return rc;
      if (element.type != kTypeByte) {
        SetError(s, "skipField with invalid type, type value: %d, %d.", kTypeByteList, element.type);
        return kCodecDecodeError;
      }
      int32_t n = 0;
      if ((rc = ReadInt32(s, &n, 0, true)) != kCodecOk) return rc;
      if (n < 0) return Overflow(s);
      return Advance(s, static_cast<uint32_t>(n));
    }
    default:
      SetError(s, "skipField with invalid type, type value:%d.", type);
      return kCodecDecodeError;
  }
}

// ---- Structs, described by tables ----

namespace {

// The member types a table can describe.
enum class Kind : uint8_t { kByte, kInt16, kInt32, kInt64, kString, kMap, kByteList, kList };

// One member: its tag, its wire kind, whether a read requires it, its byte offset in the struct,
// and the value it starts with.
struct Field {
  uint8_t tag;
  Kind kind;
  bool required;
  size_t offset;
  int64_t default_value;  // numbers only
  bool read = true;            // false: written, never read
  bool skip_if_empty = false;  // strings written only when not empty
};

// One struct: its class name, its size for allocation and its field table. Tables must list fields
// in ascending tag order, because readers only move forward and skip smaller tags.
struct Layout {
  const char* class_name;
  size_t size;
  const Field* fields;
  size_t count;
  const char* value_type;  // of maps; lists are "event.EventRecord"
};

// Reaches a member by byte offset from the struct's start; the offset must come from offsetof on
// the same struct, for a member of type T.
template <typename T>
T& At(void* base, size_t offset) {
  return *reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}
template <typename T>
const T& At(const void* base, size_t offset) {
  return *reinterpret_cast<const T*>(static_cast<const char*>(base) + offset);
}

#define F(type, member) offsetof(type, member)

// Tags 8 and 9 start at 1 and keep that value when the stream lacks them; tag 6 is written but
// never read; tags 3 and 7 must be present.
const Field kEventRecordFields[] = {
    {0, Kind::kString, false, F(EventRecord, field0), 0},
    {1, Kind::kString, false, F(EventRecord, field1), 0},
    {2, Kind::kString, false, F(EventRecord, field2), 0},
    {3, Kind::kString, true, F(EventRecord, event_code), 0},
    {4, Kind::kInt32, false, F(EventRecord, field4), 0},
    {5, Kind::kMap, false, F(EventRecord, params), 0},
    {6, Kind::kByteList, false, F(EventRecord, field6), 0, false},
    {7, Kind::kInt64, true, F(EventRecord, event_time), 0},
    {8, Kind::kByte, false, F(EventRecord, field8), 1},
    {9, Kind::kInt16, false, F(EventRecord, field9), 1},
    {10, Kind::kString, false, F(EventRecord, field10), 0},
};
// Tags 0 to 4 must be present; tag 4 holds the events as a list of already-encoded records.
const Field kRequestPackageFields[] = {
    {0, Kind::kInt32, true, F(RequestPackage, protocol), 0},
    {1, Kind::kString, true, F(RequestPackage, app_key), 0},
    {2, Kind::kString, true, F(RequestPackage, field2), 0},
    {3, Kind::kString, true, F(RequestPackage, sdk_version), 0},
    {4, Kind::kList, true, F(RequestPackage, events), 0},
    {5, Kind::kString, false, F(RequestPackage, field5), 0},
    {6, Kind::kMap, false, F(RequestPackage, field6), 0},
    {7, Kind::kString, false, F(RequestPackage, field7), 0},
    {8, Kind::kString, false, F(RequestPackage, field8), 0},
    {9, Kind::kString, false, F(RequestPackage, field9), 0},
    {10, Kind::kString, false, F(RequestPackage, platform), 0},
};
const Field kResponsePackageFields[] = {
    {0, Kind::kInt32, true, F(ResponsePackage, result), 0},
    {1, Kind::kString, true, F(ResponsePackage, field1), 0},
    {2, Kind::kInt64, true, F(ResponsePackage, field2), 0},
    {3, Kind::kString, true, F(ResponsePackage, field3), 0},
};
const Field kSocketRequestFields[] = {
    {0, Kind::kMap, true, F(SocketRequestPackage, header), 0},
    {1, Kind::kByteList, true, F(SocketRequestPackage, body), 0},
};
// Tag 3 is left out of the output when empty and is optional when read.
const Field kSocketResponseFields[] = {
    {0, Kind::kInt32, true, F(SocketResponsePackage, status), 0},
    {1, Kind::kMap, true, F(SocketResponsePackage, header), 0},
    {2, Kind::kByteList, true, F(SocketResponsePackage, body), 0},
    {3, Kind::kString, false, F(SocketResponsePackage, field3), 0, true, true},
};
// Tags start at 1, and tag 1 starts at 2. Tag 7 carries the bytes that DecodeReplyPacket decodes
// in a second pass.
const Field kReplyPacketFields[] = {
    {1, Kind::kInt16, true, F(ReplyPacket, field1), 2},
    {2, Kind::kByte, false, F(ReplyPacket, field2), 0},
    {3, Kind::kInt32, false, F(ReplyPacket, field3), 0},
    {4, Kind::kInt32, true, F(ReplyPacket, field4), 0},
    {5, Kind::kString, true, F(ReplyPacket, field5), 0},
    {6, Kind::kString, true, F(ReplyPacket, field6), 0},
    {7, Kind::kByteList, true, F(ReplyPacket, buffer), 0},
    {8, Kind::kInt32, false, F(ReplyPacket, field8), 0},
    {9, Kind::kMap, false, F(ReplyPacket, field9), 0},
    {10, Kind::kMap, false, F(ReplyPacket, field10), 0},
};
#undef F

const Layout kEventRecordLayout = {"event.EventRecord", sizeof(EventRecord), kEventRecordFields,
                                   std::size(kEventRecordFields), "string"};
const Layout kRequestPackageLayout = {"common.RequestPackage", sizeof(RequestPackage), kRequestPackageFields,
                                      std::size(kRequestPackageFields), "string"};
const Layout kResponsePackageLayout = {"common.ResponsePackage", sizeof(ResponsePackage), kResponsePackageFields,
                                       std::size(kResponsePackageFields), "string"};
const Layout kSocketRequestLayout = {"common.SocketRequestPackage", sizeof(SocketRequestPackage),
                                     kSocketRequestFields, std::size(kSocketRequestFields), "string"};
const Layout kSocketResponseLayout = {"common.SocketResponsePackage", sizeof(SocketResponsePackage),
                                      kSocketResponseFields, std::size(kSocketResponseFields), "string"};
// No class name; this layout is read only through DecodeReplyPacket.
const Layout kReplyPacketLayout = {nullptr, sizeof(ReplyPacket), kReplyPacketFields,
                                   std::size(kReplyPacketFields), "string"};

// Writes each member in table order under its own tag. A missing string or byte-list block fails
// with kCodecNoMemory; a skip_if_empty string writes nothing when empty.
int WriteTableFields(const Layout& layout, const void* self, CodecStream* out) {
  int rc = kCodecOk;
  for (size_t i = 0; rc == kCodecOk && i < layout.count; ++i) {
    const Field& f = layout.fields[i];
    switch (f.kind) {
      case Kind::kByte: rc = WriteByte(out, At<int8_t>(self, f.offset), f.tag); break;
      case Kind::kInt16: rc = WriteInt16(out, At<int16_t>(self, f.offset), f.tag); break;
      case Kind::kInt32: rc = WriteInt32(out, At<int32_t>(self, f.offset), f.tag); break;
      case Kind::kInt64: rc = WriteInt64(out, At<int64_t>(self, f.offset), f.tag); break;
      case Kind::kString: {
        const ByteBuffer* b = At<ByteBuffer*>(self, f.offset);
        if (!b) return kCodecNoMemory;
        if (f.skip_if_empty && b->length == 0) break;
        rc = WriteString(out, b->data, b->length, f.tag);
        break;
      }
      case Kind::kMap: rc = WriteStringMap(out, At<StringMap*>(self, f.offset), f.tag); break;
      case Kind::kByteList: {
        const ByteBuffer* b = At<ByteBuffer*>(self, f.offset);
        // Byte-list lengths are written as int32, so longer buffers are refused.
        if (!b || b->length > INT32_MAX) return kCodecNoMemory;
        rc = WriteByteList(out, b->data, static_cast<int32_t>(b->length), f.tag);
        break;
      }
      case Kind::kList: rc = WriteList(out, At<ElementArray*>(self, f.offset), f.tag); break;
    }
  }
  return rc;
}

// Reads in table order, skipping members marked as not read, and stops at the first error with the
// earlier members already filled.
int ReadTableFields(const Layout& layout, void* self, CodecStream* in) {
  int rc = kCodecOk;
  for (size_t i = 0; rc == kCodecOk && i < layout.count; ++i) {
    const Field& f = layout.fields[i];
    if (!f.read) continue;
    switch (f.kind) {
      case Kind::kByte: rc = ReadByte(in, &At<int8_t>(self, f.offset), f.tag, f.required); break;
      case Kind::kInt16: rc = ReadInt16(in, &At<int16_t>(self, f.offset), f.tag, f.required); break;
      case Kind::kInt32: rc = ReadInt32(in, &At<int32_t>(self, f.offset), f.tag, f.required); break;
      case Kind::kInt64: rc = ReadInt64(in, &At<int64_t>(self, f.offset), f.tag, f.required); break;
      case Kind::kString: rc = ReadString(in, At<ByteBuffer*>(self, f.offset), f.tag, f.required); break;
      case Kind::kMap: rc = ReadMap(in, At<StringMap*>(self, f.offset), f.tag, f.required); break;
      case Kind::kByteList: rc = ReadByteList(in, At<ByteBuffer*>(self, f.offset), f.tag, f.required); break;
      case Kind::kList: rc = ReadList(in, At<ElementArray*>(self, f.offset), f.tag, f.required); break;
    }
  }
  return rc;
}

// Frees each owned block, then the struct; numeric members need nothing. Null blocks are accepted,
// which lets MakeTable clean up a partly built struct.
void DestroyTable(const Layout& layout, void* self) {
  if (!self) return;
  for (size_t i = 0; i < layout.count; ++i) {
    const Field& f = layout.fields[i];
    switch (f.kind) {
      case Kind::kString:
      case Kind::kByteList: DestroyByteBuffer(At<ByteBuffer*>(self, f.offset)); break;
      case Kind::kMap: DestroyStringMap(At<StringMap*>(self, f.offset)); break;
      case Kind::kList: DestroyElementArray(At<ElementArray*>(self, f.offset)); break;
      default: break;
    }
  }
  std::free(self);
}

// Allocates the struct and every block it owns, with the defaults set.
void* MakeTable(const Layout& layout) {
  // calloc leaves each pointer member null until it is made, so a failure part way through can be
  // undone by DestroyTable.
  void* self = std::calloc(1, layout.size);
  if (!self) return nullptr;
  bool ok = true;
  for (size_t i = 0; i < layout.count; ++i) {
    const Field& f = layout.fields[i];
    switch (f.kind) {
      case Kind::kByte: At<int8_t>(self, f.offset) = static_cast<int8_t>(f.default_value); break;
      case Kind::kInt16: At<int16_t>(self, f.offset) = static_cast<int16_t>(f.default_value); break;
      case Kind::kInt32: At<int32_t>(self, f.offset) = static_cast<int32_t>(f.default_value); break;
      case Kind::kInt64: At<int64_t>(self, f.offset) = f.default_value; break;
      case Kind::kString:
      // ok gathers the failures, so every member is attempted and a single cleanup covers them
      // all.
      case Kind::kByteList: ok &= (At<ByteBuffer*>(self, f.offset) = MakeByteBuffer()) != nullptr; break;
      case Kind::kMap: ok &= (At<StringMap*>(self, f.offset) = MakeStringMap(layout.value_type)) != nullptr; break;
      // Lists always get the element type name "event.EventRecord".
      case Kind::kList: ok &= (At<ElementArray*>(self, f.offset) = MakeElementArray("event.EventRecord")) != nullptr; break;
    }
  }
  if (!ok) {
    DestroyTable(layout, self);
    return nullptr;
  }
  return self;
}

// Binding the layout at compile time lets a plain function pointer go into the CodecStruct. The
// CodecStruct pointer is used as the start of the whole struct, so `base` must be the struct's
// first member.
template <const Layout& L>
int WriteFn(const CodecStruct* self, CodecStream* out) {
  return WriteTableFields(L, self, out);
}
template <const Layout& L>
int ReadFn(CodecStruct* self, CodecStream* in) {
  return ReadTableFields(L, self, in);
}

// field8 is then forced to 0 or 1, even when the read failed.
int ReadEventRecord(CodecStruct* self, CodecStream* in) {
  int rc = ReadTableFields(kEventRecordLayout, self, in);
  auto* record = reinterpret_cast<EventRecord*>(self);
  record->field8 = record->field8 != 0 ? 1 : 0;
  return rc;
}

// *out receives the result even when allocation fails, so it is null then. write is always the
// table writer; the caller chooses read.
template <typename T, const Layout& L>
int MakeStruct(T** out, int (*read)(CodecStruct*, CodecStream*)) {
  if (!out) return kCodecNoMemory;
  auto* self = static_cast<T*>(MakeTable(L));
  *out = self;
  if (!self) return kCodecNoMemory;
  self->base.class_name = L.class_name;
  self->base.write = &WriteFn<L>;
  self->base.read = read;
  return kCodecOk;
}

}  // namespace

// EventRecord gets its own reader for the field8 normalization.
int MakeEventRecord(EventRecord** out) { return MakeStruct<EventRecord, kEventRecordLayout>(out, &ReadEventRecord); }
void DestroyEventRecord(EventRecord* v) { DestroyTable(kEventRecordLayout, v); }
int MakeRequestPackage(RequestPackage** out) {
  return MakeStruct<RequestPackage, kRequestPackageLayout>(out, &ReadFn<kRequestPackageLayout>);
}
void DestroyRequestPackage(RequestPackage* v) { DestroyTable(kRequestPackageLayout, v); }
int MakeResponsePackage(ResponsePackage** out) {
  return MakeStruct<ResponsePackage, kResponsePackageLayout>(out, &ReadFn<kResponsePackageLayout>);
}
void DestroyResponsePackage(ResponsePackage* v) { DestroyTable(kResponsePackageLayout, v); }
int MakeSocketRequestPackage(SocketRequestPackage** out) {
  return MakeStruct<SocketRequestPackage, kSocketRequestLayout>(out, &ReadFn<kSocketRequestLayout>);
}
void DestroySocketRequestPackage(SocketRequestPackage* v) { DestroyTable(kSocketRequestLayout, v); }
int MakeSocketResponsePackage(SocketResponsePackage** out) {
  return MakeStruct<SocketResponsePackage, kSocketResponseLayout>(out, &ReadFn<kSocketResponseLayout>);
}
void DestroySocketResponsePackage(SocketResponsePackage* v) { DestroyTable(kSocketResponseLayout, v); }

// Built without MakeStruct, so no class name or write and read functions are set here. The decoded
// map lives outside the table, gets its own value type name and is freed separately. On failure
// *out is reset to null.
int MakeReplyPacket(ReplyPacket** out) {
  if (!out) return kCodecNoMemory;
  auto* self = static_cast<ReplyPacket*>(MakeTable(kReplyPacketLayout));
  *out = self;
  if (!self) return kCodecNoMemory;
  self->data = MakeStringMap("map<string,list<char>>");
  if (!self->data) {
    DestroyTable(kReplyPacketLayout, self);
    *out = nullptr;
    return kCodecNoMemory;
  }
  return kCodecOk;
}

// data is not in the table, so it is freed before the table is.
void DestroyReplyPacket(ReplyPacket* v) {
  if (!v) return;
  DestroyStringMap(v->data);
  DestroyTable(kReplyPacketLayout, v);
}

// Dispatches through the struct's own write function; ReadFields does the same with read.
int WriteFields(const CodecStruct* value, CodecStream* out) {
  if (!value || !out) return kCodecNoMemory;
  return value->write(value, out);
}

int ReadFields(CodecStruct* value, CodecStream* in) {
  if (!value || !in) return kCodecNoMemory;
  return value->read(value, in);
}

// The first 4 bytes are a big-endian length prefix, skipped for decoding and stored in
// length_prefix only on success. The rest is read as the reply's table fields directly, with no
// struct heads. Tag 7's bytes are then decoded in a second pass as an optional map at tag 0,
// mapping strings to byte lists.
int DecodeReplyPacket(ReplyPacket* packet, const uint8_t* bytes, uint32_t size, CodecStream* errors) {
  if (!packet || (!bytes && size)) return kCodecNoMemory;
  // Fewer than 4 bytes cannot hold the prefix, so the call fails before allocating anything.
  if (size < 4) return kCodecDecodeError;
  CodecStream* s = MakeCodecStream();
  if (!s) return kCodecNoMemory;
  int rc = CodecStreamSetBytes(s, bytes + 4, size - 4);
  if (rc == kCodecOk) rc = ReadTableFields(kReplyPacketLayout, packet, s);
  if (rc == kCodecOk) rc = CodecStreamSetBytes(s, packet->buffer->data, packet->buffer->length);
  if (rc == kCodecOk) {
    // Cleared so that a reused packet keeps no entries from an earlier reply.
    StringMapClear(packet->data);
    rc = ReadBytesMap(s, packet->data, 0, false);
  }
  if (rc == kCodecOk) packet->length_prefix = static_cast<uint32_t>(BigEndian(bytes, 4));
  // The error text is copied whatever the outcome, so callers can read it after a failure, before
  // the stream is discarded.
  if (errors) std::memcpy(errors->error, s->error, sizeof s->error);
  DestroyCodecStream(s);
  return rc;
}

}  // namespace Marlet
