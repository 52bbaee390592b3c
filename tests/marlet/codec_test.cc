/*
 * Tests a tagged binary codec by writing integers, strings, byte lists, maps and structs into a
 * CodecStream, comparing the bytes with golden ones, and reading them back by tag. Each field
 * starts with a head byte: the tag is in the high nibble and a type code is in the low nibble, as
 * the cases show (int32 0 at tag 4 is 4C). Every reader takes a tag and a required flag and
 * returns 0 or -3. Every failure leaves its text in CodecStreamError. Writers return -5 for a
 * missing block or a negative size. The small helpers below wrap streams, buffers and maps in
 * owning pointers so that each case frees what it made.
 */
#include "marlet_sdk/src/report/codec/tagged_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/marlet/codec_test_util.h"

namespace {

using namespace Marlet;
using marlet_test::Bytes;
using marlet_test::Hex;
using marlet_test::StreamPtr;

// The same helper serves both directions: with no bytes it gives an empty stream to write into,
// and with bytes it gives a stream that reads from the start.
StreamPtr Stream(const Bytes& bytes = {}) {
  StreamPtr s(MakeCodecStream());
  CodecStreamSetBytes(s.get(), bytes.data(), static_cast<uint32_t>(bytes.size()));
  return s;
}

// Copies what has been written so far, from the start of the stream's data up to its current
// length.
Bytes Written(const CodecStream* s) { return Bytes(CodecStreamData(s), CodecStreamData(s) + CodecStreamLength(s)); }

// These deleters let unique_ptr free through the codec's own destroy functions, so buffers and
// maps made by its constructors go back the same way.
struct BufferDeleter {
  void operator()(ByteBuffer* b) const { DestroyByteBuffer(b); }
};
using BufferPtr = std::unique_ptr<ByteBuffer, BufferDeleter>;
struct MapDeleter {
  void operator()(StringMap* m) const { DestroyStringMap(m); }
};
using MapPtr = std::unique_ptr<StringMap, MapDeleter>;

// Builds the string from the pointer and the length, so embedded NUL bytes, as in the byte-list
// cases, survive the comparison.
std::string Text(const ByteBuffer* b) { return std::string(reinterpret_cast<const char*>(b->data), b->length); }

// Each case writes one field, checks the total size, and compares only a golden prefix, because
// the long strings repeat one byte after their length. It then reads the bytes back and requires
// the read to end exactly at the end of the data.
TEST(Codec, IntegersAndStringsHaveTheirGoldenBytesAndReadBack) {
  const std::string s300(300, 'x');
  const std::string s256(256, 'z');
  const std::string s65535(65535, 'z');
  const std::string s65536(65536, 'z');
  struct Case {
    const char* name;
    std::function<int(CodecStream*)> write;
    Bytes golden_prefix;
    size_t total_size;
    std::function<void(CodecStream*)> read_back;
  };
  // The output starts at 12345, so a read that returned 0 without storing anything would show up
  // as a wrong value.
  auto int32_back = [](int32_t want, uint8_t tag) {
    return [=](CodecStream* s) {
      int32_t v = 12345;
      ASSERT_EQ(ReadInt32(s, &v, tag, true), 0) << CodecStreamError(s);
      EXPECT_EQ(v, want);
    };
  };
  auto int64_back = [](int64_t want, uint8_t tag) {
    return [=](CodecStream* s) {
      int64_t v = 12345;
      ASSERT_EQ(ReadInt64(s, &v, tag, true), 0) << CodecStreamError(s);
      EXPECT_EQ(v, want);
    };
  };
  auto string_back = [](std::string want, uint8_t tag) {
    return [=](CodecStream* s) {
      BufferPtr b(MakeByteBuffer());
      ASSERT_EQ(ReadString(s, b.get(), tag, true), 0) << CodecStreamError(s);
      EXPECT_EQ(Text(b.get()), want);
    };
  };
  // Integers take the narrowest form that holds the value. 0 is the head alone (type C). 127 and
  // -128 fit one byte (type 0). 32767 and -32768 fit two bytes (type 1). 32768, -32769 and 65535
  // need four bytes (type 2). 2^31 needs eight bytes (type 3). Strings up to 255 bytes use a
  // one-byte length (06 FF). Strings of 256 bytes and more use a four-byte length (07 00 00 01
  // 00). Tag 20 does not fit a nibble, so the head becomes F6 and the tag moves into the next
  // byte, 14.
  const Case cases[] = {
      {"int32 0 at 4", [](CodecStream* s) { return WriteInt32(s, 0, 4); }, Hex("4C"), 1, int32_back(0, 4)},
      {"int32 300 at 4", [](CodecStream* s) { return WriteInt32(s, 300, 4); }, Hex("41 01 2C"), 3, int32_back(300, 4)},
      {"int32 -1 at 0", [](CodecStream* s) { return WriteInt32(s, -1, 0); }, Hex("00 FF"), 2, int32_back(-1, 0)},
      {"int32 128 at 0", [](CodecStream* s) { return WriteInt32(s, 128, 0); }, Hex("01 00 80"), 3, int32_back(128, 0)},
      {"int32 70000 at 2", [](CodecStream* s) { return WriteInt32(s, 70000, 2); }, Hex("22 00 01 11 70"), 5,
       int32_back(70000, 2)},
      {"int32 min at 1", [](CodecStream* s) { return WriteInt32(s, INT32_MIN, 1); }, Hex("12 80 00 00 00"), 5,
       int32_back(INT32_MIN, 1)},
      {"int64 2^31 at 7", [](CodecStream* s) { return WriteInt64(s, 2147483648LL, 7); },
       Hex("73 00 00 00 00 80 00 00 00"), 9, int64_back(2147483648LL, 7)},
      {"int64 5 at 7", [](CodecStream* s) { return WriteInt64(s, 5, 7); }, Hex("70 05"), 2, int64_back(5, 7)},
      {"int64 -40000 at 3", [](CodecStream* s) { return WriteInt64(s, -40000, 3); }, Hex("32 FF FF 63 C0"), 5,
       int64_back(-40000, 3)},
      {"int64 min at 0", [](CodecStream* s) { return WriteInt64(s, INT64_MIN, 0); },
       Hex("03 80 00 00 00 00 00 00 00"), 9, int64_back(INT64_MIN, 0)},
      {"int16 -129 at 9", [](CodecStream* s) { return WriteInt16(s, -129, 9); }, Hex("91 FF 7F"), 3,
       [](CodecStream* s) {
         int16_t v = 0;
         ASSERT_EQ(ReadInt16(s, &v, 9, true), 0);
         EXPECT_EQ(v, -129);
       }},
      {"byte 1 at 8", [](CodecStream* s) { return WriteByte(s, 1, 8); }, Hex("80 01"), 2,
       [](CodecStream* s) {
         int8_t v = 0;
         // Reading a byte with the required flag off still succeeds here, because tag 8 is
         // present.
         ASSERT_EQ(ReadByte(s, &v, 8, false), 0);
         EXPECT_EQ(v, 1);
       }},
      {"two-byte string at 20", [](CodecStream* s) { return WriteString(s, "ab", 2, 20); },
       Hex("F6 14 02 61 62"), 5, string_back("ab", 20)},
      {"empty string at 2", [](CodecStream* s) { return WriteString(s, "", 0, 2); }, Hex("26 00"), 2,
       string_back("", 2)},
      {"255-byte string at 0", [](CodecStream* s) { return WriteString(s, std::string(255, 'y').data(), 255, 0); },
       Hex("06 FF 79"), 257, string_back(std::string(255, 'y'), 0)},
      {"300-byte string at 1", [&](CodecStream* s) { return WriteString(s, s300.data(), 300, 1); },
       Hex("17 00 00 01 2C 78"), 305, string_back(s300, 1)},
      {"256-byte string at 3", [&](CodecStream* s) { return WriteString(s, s256.data(), 256, 3); },
       Hex("37 00 00 01 00 7A"), 261, string_back(s256, 3)},
      {"65535-byte string at 0", [&](CodecStream* s) { return WriteString(s, s65535.data(), 65535, 0); },
       Hex("07 00 00 FF FF 7A"), 65540, string_back(s65535, 0)},
      {"65536-byte string at 0", [&](CodecStream* s) { return WriteString(s, s65536.data(), 65536, 0); },
       Hex("07 00 01 00 00 7A"), 65541, string_back(s65536, 0)},
      {"int32 127 at 0", [](CodecStream* s) { return WriteInt32(s, 127, 0); }, Hex("00 7F"), 2, int32_back(127, 0)},
      {"int32 -128 at 0", [](CodecStream* s) { return WriteInt32(s, -128, 0); }, Hex("00 80"), 2, int32_back(-128, 0)},
      {"int32 32767 at 0", [](CodecStream* s) { return WriteInt32(s, 32767, 0); }, Hex("01 7F FF"), 3,
       int32_back(32767, 0)},
      {"int32 32768 at 0", [](CodecStream* s) { return WriteInt32(s, 32768, 0); }, Hex("02 00 00 80 00"), 5,
       int32_back(32768, 0)},
      {"int32 -32768 at 0", [](CodecStream* s) { return WriteInt32(s, -32768, 0); }, Hex("01 80 00"), 3,
       int32_back(-32768, 0)},
      {"int32 -32769 at 0", [](CodecStream* s) { return WriteInt32(s, -32769, 0); }, Hex("02 FF FF 7F FF"), 5,
       int32_back(-32769, 0)},
      {"int32 65535 at 0", [](CodecStream* s) { return WriteInt32(s, 65535, 0); }, Hex("02 00 00 FF FF"), 5,
       int32_back(65535, 0)},
      {"int64 int32 max at 0", [](CodecStream* s) { return WriteInt64(s, INT32_MAX, 0); }, Hex("02 7F FF FF FF"), 5,
       int64_back(INT32_MAX, 0)},
      {"empty byte list at 6", [](CodecStream* s) { return WriteByteList(s, "", 0, 6); }, Hex("6D 00 0C"), 3,
       [](CodecStream* s) {
         BufferPtr b(MakeByteBuffer());
         // The buffer is filled with "old" first, so the read of an empty byte list is shown to
         // reset its length to 0 rather than leave the old content.
         ASSERT_EQ(ByteBufferAssign(b.get(), "old", 3), 0);
         ASSERT_EQ(ReadByteList(s, b.get(), 6, true), 0);
         EXPECT_EQ(b->length, 0u);
       }},
      {"byte list at 1", [](CodecStream* s) { return WriteByteList(s, "\x00\xFF", 2, 1); }, Hex("1D 00 00 02 00 FF"),
       6,
       [](CodecStream* s) {
         BufferPtr b(MakeByteBuffer());
         ASSERT_EQ(ReadByteList(s, b.get(), 1, true), 0);
         EXPECT_EQ(Text(b.get()), std::string("\x00\xFF", 2));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPtr out = Stream();
    ASSERT_EQ(c.write(out.get()), 0);
    const Bytes got = Written(out.get());
    ASSERT_EQ(got.size(), c.total_size);
    // The prefix is taken from the start of the written bytes. This is in range because every
    // golden prefix is no longer than its case's total_size, which the assert above has already
    // checked.
    EXPECT_EQ(Bytes(got.begin(), got.begin() + c.golden_prefix.size()), c.golden_prefix);
    StreamPtr in = Stream(got);
    c.read_back(in.get());
    // Reading back must consume exactly the written bytes, so the reader neither stops short nor
    // runs past a field.
    EXPECT_EQ(in->position, got.size());
  }
}

// 300 entries overflow one byte, so the map's count is written as an int16. The head is 58 (tag 5,
// map type 8), then the count 01 01 2C, which is 300 in the int16 form.
TEST(Codec, MapOf300EntriesWritesItsCountAsInt16) {
  MapPtr m(MakeStringMap("string"));
  for (int i = 0; i < 300; ++i) {
    const std::string k = "k" + std::to_string(i), v = "v" + std::to_string(i);
    ASSERT_EQ(StringMapAppend(m.get(), k.data(), k.size(), v.data(), v.size()), 0);
  }
  StreamPtr out = Stream();
  ASSERT_EQ(WriteStringMap(out.get(), m.get(), 5), 0);
  const Bytes got = Written(out.get());
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), Hex("58 01 01 2C"));
  // First entry: key "k0" at tag 0, value "v0" at tag 1.
  EXPECT_EQ(Bytes(got.begin() + 4, got.begin() + 12), Hex("06 02 6B 30 16 02 76 30"));

  StreamPtr in = Stream(got);
  MapPtr back(MakeStringMap("string"));
  ASSERT_EQ(ReadMap(in.get(), back.get(), 5, true), 0) << CodecStreamError(in.get());
  ASSERT_EQ(StringMapSize(back.get()), 300);
  // The generic reader keeps entries in encoded form.
  const uint8_t* bytes;
  uint32_t size;
  ASSERT_TRUE(ElementArrayAt(back->values, 299, &bytes, &size));
  EXPECT_EQ(Bytes(bytes, bytes + size), Hex("16 04 76 32 39 39"));
  // StringMapFind compares keys byte for byte. The read-back key is still encoded, so it only
  // matches with its string head (06, tag 0) and length (04) in front of the text.
  const std::string key299 = "\x06\x04k299";
  EXPECT_EQ(StringMapFind(back.get(), key299.data(), key299.size()), 299);
  EXPECT_EQ(StringMapFind(back.get(), "k299", 4), -1);
}

// A reader for int32 widens the byte, zero and int16 forms. It refuses the int64 form even when
// the value would fit. Each refusal leaves the output at its old value of 7.
TEST(Codec, NarrowerFormsAreAcceptedAndWiderOrOtherKindsAreNot) {
  struct Case {
    Bytes in;
    int rc;
    int32_t value;
  };
  const Case cases[] = {
      {Hex("00 FF"), 0, -1},                 // byte -1
      {Hex("0C"), 0, 0},                     // zero
      {Hex("01 FF FE"), 0, -2},              // int16
      {Hex("03 00 00 00 00 00 00 00 01"), -3, 7},  // int64 into int32: type mismatch
      {Hex("06 01 41"), -3, 7},              // string
      {Hex("02 00 00"), -3, 7},              // cut short
  };
  for (const auto& c : cases) {
    StreamPtr s = Stream(c.in);
    int32_t v = 7;
    EXPECT_EQ(ReadInt32(s.get(), &v, 0, true), c.rc) << testing::PrintToString(c.in);
    EXPECT_EQ(v, c.value);
  }
  // A zero cannot be read as a string.
  StreamPtr s = Stream(Hex("0C"));
  BufferPtr b(MakeByteBuffer());
  EXPECT_EQ(ReadString(s.get(), b.get(), 0, true), -3);
  // The error text here and in the tests below is held to 31 characters, so the expected strings
  // stop mid-word.
  EXPECT_STREQ(CodecStreamError(s.get()), "read 'string' type mismatch, ta");
}

// Reads move forward only. A read for a tag skips the fields with smaller tags, and once it has
// passed a tag, that tag is no longer found.
TEST(Codec, RequiredOptionalAndOutOfOrderTags) {
  // tag 1 = 9, tag 5 = 77 (int16 form)
  const Bytes in = Hex("10 09 51 00 4D");
  {
    StreamPtr s = Stream(in);
    int32_t a = -1, b = -1;
    ASSERT_EQ(ReadInt32(s.get(), &a, 1, true), 0);
    ASSERT_EQ(ReadInt32(s.get(), &b, 5, true), 0);
    EXPECT_EQ(a, 9);
    EXPECT_EQ(b, 77);
    // Past the end: optional keeps its default, required fails.
    int32_t c = 42;
    EXPECT_EQ(ReadInt32(s.get(), &c, 6, false), 0);
    EXPECT_EQ(c, 42);
    // The same missing tag that an optional read quietly passes over fails when it is required,
    // and its tag number is kept in the error text.
    EXPECT_EQ(ReadInt32(s.get(), &c, 6, true), -3);
    EXPECT_STREQ(CodecStreamError(s.get()), "require field not exist, tag: 6");
  }
  {
    // Tag 5 read first: tag 3 is behind us.
    StreamPtr s = Stream(in);
    int32_t v = 0, d = 3;
    ASSERT_EQ(ReadInt32(s.get(), &v, 5, true), 0);
    EXPECT_EQ(ReadInt32(s.get(), &d, 3, false), 0);
    EXPECT_EQ(d, 3);
    EXPECT_EQ(ReadInt32(s.get(), &d, 3, true), -3);
  }
  {
    // A missing tag between present ones.
    StreamPtr s = Stream(in);
    int32_t v = 5;
    EXPECT_EQ(ReadInt32(s.get(), &v, 2, false), 0);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(ReadInt32(s.get(), &v, 5, true), 0);
    EXPECT_EQ(v, 77);
  }
}

// Each case puts fields with tags 0 to 8 of every kind in front of the string "ok" at tag 9. The
// read for tag 9 must step over all of them by their type codes, including map entries counted as
// key/value pairs, nested structs that run to their 0B end, and a head whose tag sits in a second
// byte.
TEST(Codec, UnknownFieldsAreSkippedByType) {
  struct Case {
    const char* name;
    Bytes skipped;  // fields with tags below 9
  };
  const Case cases[] = {
      {"every scalar", Hex("00 01 11 00 02 22 00 00 00 03 33 00 00 00 00 00 00 00 04 44 00 00 00 00 "
                           "55 00 00 00 00 00 00 00 00 6C 7C")},
      {"strings", Hex("06 02 61 62 17 00 00 00 03 61 62 63")},
      {"map of count 2 skips four fields", Hex("08 00 02 06 01 61 16 01 62 06 00 1C")},
      {"list", Hex("09 00 03 0C 0C 06 01 7A")},
      {"nested structs", Hex("0A 10 01 2A 3C 0A 06 01 61 0B 0B 58 00 01 06 00 1A 0B 0B")},
      {"byte list", Hex("0D 00 00 03 01 02 03")},
      {"two-byte heads", Hex("F0 08 01")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in = c.skipped;
    const Bytes tail = Hex("96 02 6F 6B");  // string "ok" at 9
    in.insert(in.end(), tail.begin(), tail.end());
    StreamPtr s = Stream(in);
    BufferPtr b(MakeByteBuffer());
    ASSERT_EQ(ReadString(s.get(), b.get(), 9, true), 0) << CodecStreamError(s.get());
    EXPECT_EQ(Text(b.get()), "ok");
  }
  // An unknown type code cannot be skipped.
  StreamPtr s = Stream(Hex("0E 96 02 6F 6B"));
  BufferPtr b(MakeByteBuffer());
  EXPECT_EQ(ReadString(s.get(), b.get(), 9, true), -3);
  EXPECT_STREQ(CodecStreamError(s.get()), "skipField with invalid type, ty");
  // Here the byte list's element head has type code 1 instead of the byte type, so the field
  // cannot be skipped and the read of tag 9 fails.
  s = Stream(Hex("0D 01 00 96 02 6F 6B"));
  EXPECT_EQ(ReadString(s.get(), b.get(), 9, true), -3);
}

// Every input claims a size or count that is negative, too large, or beyond the bytes given. It
// must fail with -3, and the capacity of the buffer, map or list must stay at 64 or less. This
// shows the size is checked before anything is grown to fit it.
TEST(Codec, HostileLengthsAndCountsFailBeforeAllocating) {
  struct Case {
    const char* name;
    Bytes in;
    std::function<int(CodecStream*)> read;
  };
  auto str = [](CodecStream* s) {
    BufferPtr b(MakeByteBuffer());
    const int rc = ReadString(s, b.get(), 0, true);
    // Keeping the capacity small shows the claimed length was refused before the buffer was
    // resized for it.
    EXPECT_LE(b->capacity, 64u);
    return rc;
  };
  auto bytes = [](CodecStream* s) {
    BufferPtr b(MakeByteBuffer());
    const int rc = ReadByteList(s, b.get(), 0, true);
    EXPECT_LE(b->capacity, 64u);
    return rc;
  };
  auto map = [](CodecStream* s) {
    MapPtr m(MakeStringMap("string"));
    const int rc = ReadMap(s, m.get(), 0, true);
    EXPECT_LE(m->keys->offset_capacity, 64u);
    return rc;
  };
  auto bytes_map = [](CodecStream* s) {
    MapPtr m(MakeStringMap("string"));
    return ReadBytesMap(s, m.get(), 0, true);
  };
  auto list = [](CodecStream* s) {
    std::unique_ptr<ElementArray, void (*)(ElementArray*)> a(MakeElementArray("x"), DestroyElementArray);
    const int rc = ReadList(s, a.get(), 0, true);
    EXPECT_LE(a->offset_capacity, 64u);
    return rc;
  };
  auto skip_then_read = [](CodecStream* s) {
    int32_t v;
    return ReadInt32(s, &v, 14, true);
  };
  // These are 100000 struct heads with no ends, and 30000 maps and lists each holding one more of
  // the same. Skipping them must fail without running out of stack.
  Bytes deep_structs(100000, 0x0A);
  Bytes deep_maps;
  for (int i = 0; i < 30000; ++i) deep_maps.insert(deep_maps.end(), {0x08, 0x00, 0x01});
  Bytes deep_lists;
  for (int i = 0; i < 30000; ++i) deep_lists.insert(deep_lists.end(), {0x09, 0x00, 0x01});
  const Case cases[] = {
      {"long string of 104857601", Hex("07 06 40 00 01"), str},
      {"negative long string", Hex("07 FF FF FF FF 41"), str},
      {"long string past the end", Hex("07 00 00 10 00 41 41"), str},
      {"short string past the end", Hex("06 05 41"), str},
      {"negative byte list", Hex("0D 00 00 FF"), bytes},
      {"byte list past the end", Hex("0D 00 02 7F FF FF 00"), bytes},
      {"byte list of a non-byte element", Hex("0D 06 00"), bytes},
      {"negative map count", Hex("08 00 FF"), map},
      {"map count beyond the bytes", Hex("08 02 7F FF FF FF 06 00"), map},
      {"bytes map count beyond the bytes", Hex("08 02 7F FF FF FF 06 00"), bytes_map},
      {"negative list count", Hex("09 00 80"), list},
      {"list count beyond the bytes", Hex("09 02 10 00 00 00 0C"), list},
      {"skipped map with a huge count", Hex("08 02 7F FF FF FF 0C 0C E0 01"), skip_then_read},
      {"skipped map with a negative count", Hex("08 02 80 00 00 00 E0 01"), skip_then_read},
      {"skipped list with a negative count", Hex("09 00 FF E0 01"), skip_then_read},
      {"skipped long string going backwards", Hex("07 FF FF FF F0 E0 01"), skip_then_read},
      {"unterminated struct", Hex("0A 10 01"), skip_then_read},
      {"structs nested without end", deep_structs, skip_then_read},
      {"maps nested without end", deep_maps, skip_then_read},
      {"lists nested without end", deep_lists, skip_then_read},
      {"two-byte head cut short", Hex("F0"), skip_then_read},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPtr s = Stream(c.in);
    EXPECT_EQ(c.read(s.get()), -3) << CodecStreamError(s.get());
  }
  StreamPtr s = Stream(Hex("07 06 40 00 01"));
  BufferPtr b(MakeByteBuffer());
  ReadString(s.get(), b.get(), 0, true);
  // The length 06 40 00 01 is 104857601, which the string reader refuses as too large before it
  // reads any data.
  EXPECT_STREQ(CodecStreamError(s.get()), "invalid string size, tag: 0, si");
}

// The struct is written between a 0A start head and a 0B end head, with its fields in tag order.
// The test then reads it into a second record and compares the fields that were set.
TEST(Codec, StructsWriteTheirFieldsInTagOrderAndReadBack) {
  EventRecord* record = nullptr;
  ASSERT_EQ(MakeEventRecord(&record), 0);
  std::unique_ptr<EventRecord, void (*)(EventRecord*)> owner(record, DestroyEventRecord);
  // MakeEventRecord sets the fields with tags 8 and 9 to 1, and they are written even when the
  // caller never touches them.
  EXPECT_EQ(record->field8, 1);
  EXPECT_EQ(record->field9, 1);
  ASSERT_EQ(ByteBufferAssign(record->event_code, "ev", 2), 0);
  ASSERT_EQ(StringMapAppend(record->params, "k", 1, "v", 1), 0);
  record->event_time = 1700000000123LL;

  StreamPtr out = Stream();
  ASSERT_EQ(WriteStruct(out.get(), &record->base), 0);
  const Bytes expected = Hex(
      "0A 06 00 16 00 26 00 36 02 65 76 4C 58 00 01 06 01 6B 16 01 76 6D 00 0C "
      "73 00 00 01 8B CF E5 68 7B 80 01 90 01 A6 00 0B");
  EXPECT_EQ(Written(out.get()), expected);

  EventRecord* back = nullptr;
  ASSERT_EQ(MakeEventRecord(&back), 0);
  std::unique_ptr<EventRecord, void (*)(EventRecord*)> back_owner(back, DestroyEventRecord);
  StreamPtr in = Stream(expected);
  ASSERT_EQ(ReadStruct(in.get(), &back->base, true), 0) << CodecStreamError(in.get());
  EXPECT_EQ(Text(back->event_code), "ev");
  EXPECT_EQ(back->event_time, 1700000000123LL);
  EXPECT_EQ(StringMapSize(back->params), 1);

  // The tag-8 byte reads back as 0 or 1; a missing required tag 7 fails the struct.
  StreamPtr odd = Stream(Hex("0A 36 01 78 70 05 80 05 0B"));
  ASSERT_EQ(ReadStruct(odd.get(), &back->base, true), 0);
  EXPECT_EQ(back->field8, 1);
  StreamPtr missing = Stream(Hex("0A 36 01 78 0B"));
  EXPECT_EQ(ReadStruct(missing.get(), &back->base, true), -3);
  // A struct read that finds a string head (06) where the struct should start fails with a type
  // mismatch rather than skipping the field.
  StreamPtr wrong = Stream(Hex("06 00"));
  EXPECT_EQ(ReadStruct(wrong.get(), &back->base, true), -3);
  EXPECT_STREQ(CodecStreamError(wrong.get()), "read 'struct' type mismatch, ta");
}

// Field 3 is left out of the bytes while its buffer is empty. Once it holds "x", the same write
// adds 36 01 78 at the end.
TEST(Codec, SocketResponseWritesTag3OnlyWhenNotEmpty) {
  SocketResponsePackage* p = nullptr;
  ASSERT_EQ(MakeSocketResponsePackage(&p), 0);
  std::unique_ptr<SocketResponsePackage, void (*)(SocketResponsePackage*)> owner(p, DestroySocketResponsePackage);
  StreamPtr out = Stream();
  ASSERT_EQ(WriteFields(&p->base, out.get()), 0);
  EXPECT_EQ(Written(out.get()), Hex("0C 18 0C 2D 00 0C"));
  ASSERT_EQ(ByteBufferAssign(p->field3, "x", 1), 0);
  out = Stream();
  ASSERT_EQ(WriteFields(&p->base, out.get()), 0);
  EXPECT_EQ(Written(out.get()), Hex("0C 18 0C 2D 00 0C 36 01 78"));
}

// DecodeReplyPacket first takes a four-byte big-endian length prefix (00 00 00 2A gives 42) and
// then reads the fields. The map in field 7 arrives as a byte list whose one-byte length is added
// from data_map's size.
TEST(Codec, ReplyPacketNeedsItsPrefixAndRequiredFields) {
  // Length prefix, then 1:int16 2, 4:int32 0, 5:"", 6:"", 7: bytes of {"detail" -> "AB"}.
  const Bytes data_map = Hex("08 00 01 06 06 64 65 74 61 69 6C 1D 00 00 02 41 42");
  Bytes body = Hex("00 00 00 2A 10 02 4C 56 00 66 00 7D 00 00");
  body.push_back(static_cast<uint8_t>(data_map.size()));
  body.insert(body.end(), data_map.begin(), data_map.end());
  ReplyPacket* packet = nullptr;
  ASSERT_EQ(MakeReplyPacket(&packet), 0);
  std::unique_ptr<ReplyPacket, void (*)(ReplyPacket*)> owner(packet, DestroyReplyPacket);
  ASSERT_EQ(DecodeReplyPacket(packet, body.data(), body.size()), 0);
  EXPECT_EQ(packet->length_prefix, 42u);
  EXPECT_EQ(packet->field1, 2);
  const int32_t i = StringMapFind(packet->data, "detail", 6);
  ASSERT_EQ(i, 0);
  const uint8_t* value;
  uint32_t size;
  ASSERT_TRUE(ElementArrayAt(packet->data->values, i, &value, &size));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(value), size), "AB");

  // Bodies of 0 to 3 bytes cannot hold the length prefix, so each of them fails before any field
  // is read.
  for (size_t n = 0; n < 4; ++n) EXPECT_EQ(DecodeReplyPacket(packet, body.data(), n), -3);
  // This body lacks the int32 at tag 4, which the decoder requires, so it fails even though the
  // prefix and the other fields are present.
  Bytes no_field4 = Hex("00 00 00 00 10 02 56 00 66 00 7D 00 00 00");
  EXPECT_EQ(DecodeReplyPacket(packet, no_field4.data(), no_field4.size()), -3);
}

// StringMapAppend accepts duplicate keys and an empty key. StringMapFind returns the index of the
// first key that matches exactly, so "a" gives 1 and not 3. A longer key such as "abc" never
// matches a shorter one.
TEST(Codec, ElementArraysAndMapsGrowAndFindExactKeys) {
  MapPtr m(MakeStringMap("string"));
  ASSERT_EQ(StringMapAppend(m.get(), "ab", 2, "1", 1), 0);
  ASSERT_EQ(StringMapAppend(m.get(), "a", 1, "2", 1), 0);
  ASSERT_EQ(StringMapAppend(m.get(), "", 0, "", 0), 0);
  ASSERT_EQ(StringMapAppend(m.get(), "a", 1, "3", 1), 0);
  EXPECT_EQ(StringMapFind(m.get(), "a", 1), 1);  // first match
  EXPECT_EQ(StringMapFind(m.get(), "", 0), 2);
  EXPECT_EQ(StringMapFind(m.get(), "abc", 3), -1);
  const uint8_t* b;
  uint32_t n;
  // ElementArrayAt checks the index against both ends: 4 is one past the last of four keys, and -1
  // is below the first. It returns false for both instead of reading outside the array.
  EXPECT_FALSE(ElementArrayAt(m->keys, 4, &b, &n));
  EXPECT_FALSE(ElementArrayAt(m->keys, -1, &b, &n));
  // Writers refuse missing blocks and negative sizes.
  StreamPtr s = Stream();
  EXPECT_EQ(WriteByteList(s.get(), "x", -1, 0), -5);
  EXPECT_EQ(WriteStringMap(s.get(), nullptr, 0), -5);
  EXPECT_EQ(WriteStruct(s.get(), nullptr), -5);
}

}  // namespace
