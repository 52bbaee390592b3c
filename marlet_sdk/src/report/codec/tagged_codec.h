// The report SDK's tagged binary codec: every field is a head (type code and tag)
// followed by its payload; integers shrink to the narrowest form that holds them and
// unknown fields are skipped by type.
//
// Plain records and free functions. Every operation returns an integer result code
// (kCodecOk, kCodecDecodeError, kCodecNoMemory) and nothing throws; blocks are made and
// destroyed explicitly, and a struct owns every block it points to. A stream, map or
// struct belongs to one thread at a time.
//
// Decoding treats its bytes as hostile: every length and count is checked against the
// bytes left before anything is allocated or copied, and nesting is bounded, so any
// input ends in kCodecOk or kCodecDecodeError (kCodecNoMemory only when memory runs out).
#pragma once
#include <cstddef>
#include <cstdint>

namespace Marlet {

inline constexpr int kCodecOk = 0;
inline constexpr int kCodecDecodeError = -3;
inline constexpr int kCodecNoMemory = -5;
inline constexpr int kCodecAbsent = -6;  // internal: an optional field is absent

enum FieldType : uint8_t {
  kTypeByte = 0,
  kTypeInt16 = 1,
  kTypeInt32 = 2,
  kTypeInt64 = 3,
  kTypeFloat = 4,
  kTypeDouble = 5,
  kTypeShortString = 6,
  kTypeLongString = 7,
  kTypeMap = 8,
  kTypeList = 9,
  kTypeStructBegin = 10,
  kTypeStructEnd = 11,
  kTypeZero = 12,
  kTypeByteList = 13,
};

// Long strings above this are refused whatever the buffer holds.
inline constexpr int32_t kMaxStringSize = 104857600;
// Maps, lists and structs nested deeper than this are refused.
inline constexpr int kMaxNesting = 64;

struct FieldHead {
  uint8_t type;
  uint8_t tag;
};

// Bytes, always NUL-terminated after the last one.
struct ByteBuffer {
  uint8_t* data;
  uint32_t length;
  uint32_t capacity;
};
ByteBuffer* MakeByteBuffer();
void DestroyByteBuffer(ByteBuffer* buffer);
int ByteBufferReserve(ByteBuffer* buffer, uint32_t size);
int ByteBufferAppend(ByteBuffer* buffer, const void* bytes, uint32_t size);
int ByteBufferAssign(ByteBuffer* buffer, const void* bytes, uint32_t size);
void ByteBufferClear(ByteBuffer* buffer);

// Variable-size elements packed in one block; element i is data[offsets[i], offsets[i+1]).
struct ElementArray {
  char* type_name;  // descriptive only
  int32_t count;
  uint32_t offset_capacity;  // bytes
  int32_t* offsets;
  int32_t used;
  uint32_t data_capacity;
  uint8_t* data;
};
ElementArray* MakeElementArray(const char* type_name);
void DestroyElementArray(ElementArray* array);
int ElementArrayAppend(ElementArray* array, const void* bytes, uint32_t size);
// False when `index` is out of range.
bool ElementArrayAt(const ElementArray* array, int32_t index, const uint8_t** bytes, uint32_t* size);
void ElementArrayClear(ElementArray* array);

// Keys and values in insertion order.
struct StringMap {
  ElementArray* keys;
  ElementArray* values;
};
StringMap* MakeStringMap(const char* value_type);
void DestroyStringMap(StringMap* map);
int StringMapAppend(StringMap* map, const void* key, uint32_t key_size, const void* value, uint32_t value_size);
// Index of the first entry whose key equals the bytes exactly, or -1.
int32_t StringMapFind(const StringMap* map, const void* key, uint32_t key_size);
int32_t StringMapSize(const StringMap* map);
void StringMapClear(StringMap* map);

// A buffer with a read position and the last error text; used for writing and reading.
struct CodecStream {
  ByteBuffer* buffer;
  uint32_t position;
  char error[32];
  FieldHead head;
  int depth;  // current nesting while skipping
};
CodecStream* MakeCodecStream();
void DestroyCodecStream(CodecStream* stream);
// Replaces the stream's bytes and resets the position to 0.
int CodecStreamSetBytes(CodecStream* stream, const void* bytes, uint32_t size);
const uint8_t* CodecStreamData(const CodecStream* stream);
uint32_t CodecStreamLength(const CodecStream* stream);
const char* CodecStreamError(const CodecStream* stream);

// A struct kind: its class name (never written) and its field functions.
struct CodecStruct {
  const char* class_name;
  int (*write)(const CodecStruct* self, CodecStream* out);
  int (*read)(CodecStruct* self, CodecStream* in);
};

// Writers append one field; 0 or kCodecNoMemory (memory, missing block, negative size).
int WriteByte(CodecStream* out, int8_t value, uint8_t tag);
int WriteInt16(CodecStream* out, int16_t value, uint8_t tag);
int WriteInt32(CodecStream* out, int32_t value, uint8_t tag);
int WriteInt64(CodecStream* out, int64_t value, uint8_t tag);
int WriteString(CodecStream* out, const void* bytes, uint32_t size, uint8_t tag);
// Keys and values are plain bytes, written as strings at tags 0 and 1.
int WriteStringMap(CodecStream* out, const StringMap* map, uint8_t tag);
int WriteByteList(CodecStream* out, const void* bytes, int32_t size, uint8_t tag);
// Elements are complete encodings, written as they are.
int WriteList(CodecStream* out, const ElementArray* elements, uint8_t tag);
// Struct start, the struct's fields, struct end, at tag 0.
int WriteStruct(CodecStream* out, const CodecStruct* value);

// Readers find the field by tag and read it: 0, kCodecDecodeError or kCodecNoMemory.
// An absent optional field gives 0 and leaves the target unchanged.
int ReadByte(CodecStream* in, int8_t* value, uint8_t tag, bool required);
int ReadInt16(CodecStream* in, int16_t* value, uint8_t tag, bool required);
int ReadInt32(CodecStream* in, int32_t* value, uint8_t tag, bool required);
int ReadInt64(CodecStream* in, int64_t* value, uint8_t tag, bool required);
int ReadString(CodecStream* in, ByteBuffer* value, uint8_t tag, bool required);
// Keys and values are appended in encoded form (head and payload as they stand).
int ReadMap(CodecStream* in, StringMap* map, uint8_t tag, bool required);
// String keys and byte-list values, appended as plain bytes.
int ReadBytesMap(CodecStream* in, StringMap* map, uint8_t tag, bool required);
int ReadByteList(CodecStream* in, ByteBuffer* value, uint8_t tag, bool required);
// Each element appended in encoded form.
int ReadList(CodecStream* in, ElementArray* elements, uint8_t tag, bool required);
// A struct at tag 0, read by its own read function from a stream of its own.
int ReadStruct(CodecStream* in, CodecStruct* value, bool required);
// Steps over one field whose head has just been read.
int SkipField(CodecStream* in, uint8_t type);

// The structs of the report protocol. Field names follow the tag they carry where the
// protocol gives them no meaning.
struct EventRecord {
  CodecStruct base;
  ByteBuffer* field0;
  ByteBuffer* field1;
  ByteBuffer* field2;
  ByteBuffer* event_code;  // 3
  int32_t field4;
  StringMap* params;  // 5
  ByteBuffer* field6;
  int64_t event_time;  // 7, milliseconds since 1970
  int8_t field8;
  int16_t field9;
  ByteBuffer* field10;
};

struct RequestPackage {
  CodecStruct base;
  int32_t protocol;  // 0
  ByteBuffer* app_key;  // 1
  ByteBuffer* field2;
  ByteBuffer* sdk_version;  // 3
  ElementArray* events;  // 4, encoded event records
  ByteBuffer* field5;
  StringMap* field6;
  ByteBuffer* field7;
  ByteBuffer* field8;
  ByteBuffer* field9;
  ByteBuffer* platform;  // 10
};

struct ResponsePackage {
  CodecStruct base;
  int32_t result;  // 0
  ByteBuffer* field1;
  int64_t field2;
  ByteBuffer* field3;
};

struct SocketRequestPackage {
  CodecStruct base;
  StringMap* header;  // 0
  ByteBuffer* body;  // 1
};

struct SocketResponsePackage {
  CodecStruct base;
  int32_t status;  // 0
  StringMap* header;  // 1
  ByteBuffer* body;  // 2
  ByteBuffer* field3;  // written only when not empty
};

struct ReplyPacket {
  int16_t field1;
  int8_t field2;
  int32_t field3;
  int32_t field4;
  ByteBuffer* field5;
  ByteBuffer* field6;
  ByteBuffer* buffer;  // 7, holds the data map
  int32_t field8;
  StringMap* field9;
  StringMap* field10;
  StringMap* data;  // decoded from field 7: string -> byte list
  uint32_t length_prefix;
};

int MakeEventRecord(EventRecord** out);
void DestroyEventRecord(EventRecord* value);
int MakeRequestPackage(RequestPackage** out);
void DestroyRequestPackage(RequestPackage* value);
int MakeResponsePackage(ResponsePackage** out);
void DestroyResponsePackage(ResponsePackage* value);
int MakeSocketRequestPackage(SocketRequestPackage** out);
void DestroySocketRequestPackage(SocketRequestPackage* value);
int MakeSocketResponsePackage(SocketResponsePackage** out);
void DestroySocketResponsePackage(SocketResponsePackage* value);
int MakeReplyPacket(ReplyPacket** out);
void DestroyReplyPacket(ReplyPacket* value);

// Writes or reads a struct's fields only (no surrounding struct heads).
int WriteFields(const CodecStruct* value, CodecStream* out);
int ReadFields(CodecStruct* value, CodecStream* in);

// A 4-byte big-endian length prefix, fields 1 to 10, then the data map from field 7.
// `in` receives the codec's error text when given.
int DecodeReplyPacket(ReplyPacket* packet, const uint8_t* bytes, uint32_t size, CodecStream* errors = nullptr);

}  // namespace Marlet
