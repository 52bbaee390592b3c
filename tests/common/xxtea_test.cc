#include "common/xxtea.h"

#include <gtest/gtest.h>

namespace {

// Known answers computed with an independent JavaScript XXTEA implementation that uses
// the same block layout (data words, then the length word).
struct Vector {
  std::string key;
  std::string plain;
  std::string base64;
};
const Vector kVectors[] = {
    {"key", "a", "5paUu5QwJBM="},
    {"key", "abcd", "eaY/9ZdcPC8="},
    {"key", "hello", "bjz/S2f3Xkxr08hu"},
    {"0123456789abcdef", "Velmoro installer", "4EBbEH4F7LDc/3EyRIIcqDl9kuC9RX91"},
    {"0123456789abcdef0123", "Velmoro installer", "4EBbEH4F7LDc/3EyRIIcqDl9kuC9RX91"},
    {"设备标识-device-id", R"({"channel_id":2000,"app_id":"com.example.app"})",
     "pEq7KbPBe622+wfjtp7v2ur6RbzVTJ7z74BI6JKEbE8omBdjMVW0hAs7pZxOjt9NfZuwrw=="},
    {"k", std::string(100, 'x'),
     "y3zxGtfqBkXwv5W32MbB9wphTL3AbOTDWnPRXOEnzCBHK+2tyZPhTJmiw1Xf+OpscsU3iFB6gxX1EtPw3mXQ3VN9M5c9Dyd/"
     "fa4AsMCIwXi8711MX2zK+kY4xUguNt/CTvWR4BPWPGY="},
};

TEST(Xxtea, KnownAnswers) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(XxteaEncryptToBase64(v.key, v.plain), v.base64) << v.plain;
    EXPECT_EQ(XxteaDecryptFromBase64(v.key, v.base64), v.plain) << v.plain;
  }
}

TEST(Xxtea, BlockLayoutAndKeyForming) {
  // Five bytes: two data words and the length word, 16 Base64 characters.
  const auto block = XxteaEncrypt("hello", "key");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->size(), 12u);
  EXPECT_EQ(XxteaEncryptToBase64("key", "hello").size(), 16u);
  EXPECT_EQ(XxteaDecrypt(*block, "key"), "hello");

  // Only the first 16 bytes of the key count; a shorter key is zero-padded, and a NUL
  // ends it.
  EXPECT_EQ(XxteaEncryptToBase64("0123456789abcdefXYZ", "p"), XxteaEncryptToBase64("0123456789abcdef", "p"));
  EXPECT_EQ(XxteaEncryptToBase64("0123456789", "p"), XxteaEncryptToBase64(std::string("0123456789\0\0\0", 13), "p"));
  EXPECT_EQ(XxteaEncryptToBase64(std::string("0123456789\0tail", 15), "p"), XxteaEncryptToBase64("0123456789", "p"));
  EXPECT_NE(XxteaEncryptToBase64("0123456789", "p"), XxteaEncryptToBase64("0123456788", "p"));

  // Binary plain text, NULs included, comes back whole.
  const std::string binary("\0\x01\xFF\0x", 5);
  EXPECT_EQ(XxteaDecryptFromBase64("k", XxteaEncryptToBase64("k", binary)), binary);
}

TEST(Xxtea, FailuresGiveEmptyText) {
  EXPECT_EQ(XxteaEncryptToBase64("key", ""), "");
  EXPECT_FALSE(XxteaEncrypt("", "key"));
  EXPECT_FALSE(XxteaDecrypt("", "key"));

  const std::string good = XxteaEncryptToBase64("key", "hello");
  struct Case {
    const char* why;
    std::string key;
    std::string text;
  };
  const Case cases[] = {
      {"empty", "key", ""},
      {"length not a multiple of 4", "key", good.substr(0, 15)},
      {"wrong key", "kez", good},
      {"wrong key, longer plain", "other", kVectors[5].base64},
      {"damaged cipher", "key", "A" + good.substr(1)},
      {"characters outside the alphabet", "key", "!!!!!!!!!!!!!!!!"},
      {"only padding", "key", "===="},
      {"NUL before anything", "key", std::string("\0", 1) + good},
  };
  for (const auto& c : cases) EXPECT_EQ(XxteaDecryptFromBase64(c.key, c.text), "") << c.why;

  // The text counts up to its first NUL.
  EXPECT_EQ(XxteaDecryptFromBase64("key", good + std::string("\0garbage", 8)), "hello");
}

}  // namespace
