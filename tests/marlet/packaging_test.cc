/*
 * Tests the Marlet report SDK's request packaging and reply decoding against independent reference
 * paths. zlib and OpenSSL, called directly, act as the collector's side: a package from
 * EncodeRequestPackage or PackEventRequest is compared byte for byte, then unwrapped with RSA, AES
 * and gunzip. Replies are built the opposite way and judged through DecodeSocketResponse and
 * DecodeResponseBody. MarletPackaging sets the app key and clears the process-wide package key
 * around each test, so a key made in one test never leaks into another; MarletReply pins kKey
 * instead. Table tests cover escaping, event time, padding and Base64, and a seeded loop feeds
 * mutated encodings to the codec.
 */
#include "marlet_sdk/src/report/packaging/request_packaging.h"
#include "platform/host_path.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include <filesystem>

#include "tests/marlet/codec_test_util.h"
#include "marlet_sdk/src/report/log/marlet_logger.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/temp_dir.h"

namespace {

// A host file as the product names it: a Windows path on Z:, the host's own root.
std::string OnZ(const std::filesystem::path& host) {
  // Prefixes the drive and turns every forward slash into a backslash, so /tmp/d/endpoint.pem
  // becomes Z:\tmp\d\endpoint.pem. The key-path variable must be in this form, since the host form
  // is refused below.
  std::string path = "Z:" + host.string();
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

using marlet_test::Bytes;
using marlet_test::Hex;
using marlet_test::ToBytes;

// Sixteen characters, the AES-128 key length. The Aes helper uses it as both key and IV, and
// SetPackageKeyForTesting installs it so no RSA step is needed.
const char kKey[] = "0123456789ABCDEF";

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Str(const std::string& s) { return ToBytes(s); }
const uint8_t* Data(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Integer field at tag 0 in its narrowest form, written out from the codec's rules.
Bytes IntAtTag0(int64_t v) {
  // Zero takes a head byte alone. Otherwise the range picks a one-, two- or four-byte big-endian
  // payload after the head byte, so 300 gives 01 01 2C.
  if (v == 0) return Hex("0C");
  if (v >= -128 && v <= 127) return {0x00, static_cast<uint8_t>(v)};
  if (v >= -32768 && v <= 32767) return {0x01, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return {0x02, static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// zlib straight, as the collector would use it.
Bytes Gzip(const Bytes& in) {
  z_stream z{};
  // A windowBits of 31 (15 + 16) selects the gzip wrapper rather than zlib or raw deflate, which
  // is what the package and reply paths exchange.
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound is the worst-case output size, so one Z_FINISH call can complete the stream; the
  // expectation below relies on that.
  Bytes out(deflateBound(&z, in.size()) + 64);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = in.size();
  z.next_out = out.data();
  z.avail_out = out.size();
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes Gunzip(const Bytes& in) {
  z_stream z{};
  // With 31, inflate accepts only a gzip wrapper, matching the package code.
  EXPECT_EQ(inflateInit2(&z, 31), Z_OK);
  // The output is capped at 1 MiB. A larger result would not reach Z_STREAM_END in one call, and
  // the expectation would fail.
  Bytes out(1 << 20);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = in.size();
  z.next_out = out.data();
  z.avail_out = out.size();
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// OpenSSL's own AES-128-CBC with PKCS#7 (padding checked on decryption), key = IV.
Bytes Aes(bool encrypt, const std::string& key, const Bytes& in, bool padding = true) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // Encryption can add up to one full 16-byte block of padding, so 32 spare bytes are always
  // enough.
  Bytes out(in.size() + 32);
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k, k, encrypt), 1);
  // With padding off, decryption keeps the pad bytes so PaddingFillsTheLastBlock can inspect them.
  EVP_CIPHER_CTX_set_padding(ctx, padding);
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), in.size()), 1);
  // On decryption with padding on, this final step fails when the last block's pad bytes are
  // malformed.
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &tail), 1) << "bad padding";
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n + tail);
  return out;
}

// The request package of the Part's worked bytes for one known event.
Bytes GoldenRequestPackage() {
  // The record holds the event code, then the four kGoldenParams entries sorted by key. Each value
  // is already escaped: k's four special characters are percent-encoded, and zh's CR and LF are
  // spaces.
  const Bytes record = Cat({
      Hex("0A 06 00 16 00 26 00"),
      Hex("36 0D"), Str("install_start"),
      Hex("4C"),
      Hex("58 00 04"),
      Hex("06 01"), Str("a"), Hex("16 01"), Str("1"),
      Hex("06 0A"), Str("event_time"), Hex("16 0D"), Str("1700000000123"),
      Hex("06 01"), Str("k"), Hex("16 0F"), Str("x%26y%2Bz%3D%7C"),
      Hex("06 02"), Str("zh"), Hex("16 08"), Str("\xE5\xAE\x89 \xE8\xA3\x85 "),
      Hex("6D 00 0C"),
      Hex("73 00 00 01 8B CF E5 68 7B"),
      Hex("80 01 90 01 A6 00 0B"),
  });
  // The outer package carries the fixture's app key, a version string and the platform string
  // around the record.
  return Cat({
      Hex("00 02"),
      Hex("16 10"), Str("ABCDEFGHIJKLMNOP"),
      Hex("26 00"),
      Hex("36 07"), Str("1.1.2.3"),
      Hex("49 00 01"), record,
      Hex("56 00 68 0C 76 00 86 00 96 00"),
      Hex("A6 03"), Str("win"),
  });
}

// These are raw values before escaping. k holds each character the escaper rewrites, and zh mixes
// multibyte UTF-8 with CR and LF.
const Marlet::ParamMap kGoldenParams = {
    {"a", "1"}, {"event_time", "1700000000123"}, {"k", "x&y+z=|"}, {"zh", "\xE5\xAE\x89\r\xE8\xA3\x85\n"}};

class MarletPackaging : public testing::Test {
 protected:
  // The app key set here is the one GoldenRequestPackage expects. Resetting the package key makes
  // the first pack of each test generate a fresh one.
  MarletPackaging() {
    MarletConfig config;
    config.app_key = "ABCDEFGHIJKLMNOP";
    Marlet::SetKeptConfig(config);
    Marlet::ResetPackageKeyForTesting();
  }
  // This undoes the constructor and any UseOwnKeyPair call. EVP_PKEY_free ignores a null pair_, so
  // tests that never made a pair are fine.
  ~MarletPackaging() override {
    unsetenv(Marlet::kPublicKeyVariable);
    Marlet::ResetPackageKeyForTesting();
    Marlet::SetKeptConfig(MarletConfig{});
    EVP_PKEY_free(pair_);
  }

  // A fresh 1024-bit pair; its public half becomes the endpoint key.
  void UseOwnKeyPair(int bits = 1024) {
    // The public half is written as a PEM SubjectPublicKeyInfo file. The variable is overwritten,
    // so a later call replaces an earlier key path.
    pair_ = EVP_RSA_gen(bits);
    ASSERT_NE(pair_, nullptr);
    const std::string file = (dir_.path() / "endpoint.pem").string();
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(PEM_write_PUBKEY(f, pair_), 1);
    std::fclose(f);
    setenv(Marlet::kPublicKeyVariable, OnZ(file).c_str(), 1);
  }

  // Uses PKCS#1 v1.5 padding. The 256-byte buffer holds the output of keys up to 2048 bits, and
  // size comes back as the recovered length, which is the AES key text.
  std::string RsaDecrypt(const Bytes& cipher) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pair_, nullptr);
    EXPECT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    size_t size = 256;
    Bytes out(size);
    EXPECT_EQ(EVP_PKEY_decrypt(ctx, out.data(), &size, cipher.data(), cipher.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    return std::string(out.begin(), out.begin() + size);
  }

  testing_support::TempDir dir_;
  EVP_PKEY* pair_ = nullptr;
};

TEST_F(MarletPackaging, RequestPackageHasTheWorkedBytes) {
  std::string plain;
  // This is the plaintext before gzip and AES, so comparing it pins field order, escaping and
  // integer forms without any randomness.
  ASSERT_TRUE(Marlet::EncodeRequestPackage("install_start", kGoldenParams, "ABCDEFGHIJKLMNOP", &plain));
  EXPECT_EQ(ToBytes(plain), GoldenRequestPackage());
}

TEST_F(MarletPackaging, APackageDecodesWithTheTestKeyBackToItsEvent) {
  UseOwnKeyPair();
  // The frame starts non-empty. The length check below equals the whole size only if the old
  // content was replaced, not appended to.
  std::string frame = "previous";
  ASSERT_TRUE(Marlet::PackEventRequest("install_start", kGoldenParams, frame));

  // Frame: total length big-endian, payload, CR LF.
  ASSERT_GT(frame.size(), 4u);
  const Bytes f = ToBytes(frame);
  // The first two bytes hold the total length big-endian, counting themselves and the trailing CR
  // LF.
  EXPECT_EQ(size_t(f[0]) << 8 | f[1], f.size());
  EXPECT_EQ(frame.substr(frame.size() - 2), "\r\n");

  // Header map: seven entries in their fixed order, not sorted.
  size_t at = 2;
  ASSERT_EQ(Bytes(f.begin() + at, f.begin() + at + 3), Hex("08 00 07"));
  at += 3;
  // Reads a head byte, a one-byte length and that many bytes, then advances at past them.
  auto short_string = [&](uint8_t head) {
    EXPECT_EQ(f[at], head);
    const size_t n = f[at + 1];
    std::string s(f.begin() + at + 2, f.begin() + at + 2 + n);
    at += 2 + n;
    return s;
  };
  std::vector<std::pair<std::string, std::string>> header;
  for (int i = 0; i < 7; ++i) {
    std::string k = short_string(0x06);
    std::string v = short_string(0x16);
    header.emplace_back(k, v);
  }
  const std::vector<std::string> keys = {"sdk_platform", "encr_type", "version", "cmd",
                                         "marlet_key", "orbo_version", "TYPE_COMPRESS"};
  const std::vector<std::string> values = {"2", "rsapost", "v2", "request_v2", "", "3.0", "2"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(header[i].first, keys[i]);
    // Entry 4 holds the encrypted per-process key, which changes with every key pair and is
    // checked on its own below.
    if (i != 4) {
      EXPECT_EQ(header[i].second, values[i]);
    }
  }
  const std::string marlet_key = header[4].second;
  // 172 characters are the Base64 of a 128-byte RSA-1024 ciphertext: 43 groups of 4.
  ASSERT_EQ(marlet_key.size(), 172u);

  // Body: byte list at tag 1 with its length as an integer at tag 0.
  ASSERT_EQ(Bytes(f.begin() + at, f.begin() + at + 2), Hex("1D 00"));
  at += 2;
  size_t length = 0;
  // The body length uses the one- or two-byte integer form, as IntAtTag0 writes it.
  if (f[at] == 0x00) length = f[at + 1], at += 2;
  else if (f[at] == 0x01) length = size_t(f[at + 1]) << 8 | f[at + 2], at += 3;
  else FAIL() << "unexpected length form " << int(f[at]);
  // After the body, only CR LF may remain.
  ASSERT_EQ(at + length + 2, f.size());
  const Bytes cipher(f.begin() + at, f.begin() + at + length);
  // AES-CBC with padding always yields whole 16-byte blocks.
  EXPECT_EQ(cipher.size() % 16, 0u);

  // The collector's side: RSA, AES (padding checked), gunzip.
  Bytes raw(129);
  // 172 / 4 * 3 = 129. The final group ends in two '=' characters, so the last decoded byte is not
  // part of the ciphertext.
  ASSERT_EQ(EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(marlet_key.data()), 172), 129);
  raw.resize(128);  // EVP_DecodeBlock counts the padding
  const std::string key = RsaDecrypt(raw);
  // The key is 16 uppercase hex characters, which is also the AES key and IV length.
  ASSERT_TRUE(std::regex_match(key, std::regex("[0-9A-F]{16}"))) << key;
  EXPECT_EQ(Gunzip(Aes(false, key, cipher)), GoldenRequestPackage());

  // One key per process: the next package carries the same encrypted key.
  std::string again;
  // The second call makes no new key, so the identical Base64 text must appear inside it.
  ASSERT_TRUE(Marlet::PackEventRequest("other", {}, again));
  EXPECT_NE(again.find(marlet_key), std::string::npos);
}

TEST_F(MarletPackaging, NoUsableEndpointKeyMeansNoPackage) {
  // A missing file, a key that is not 1024 bits, text that is no key: no package, and
  // the next call tries again.
  std::string frame = "untouched";
  // A file that does not exist.
  setenv(Marlet::kPublicKeyVariable, OnZ(dir_.path() / "missing.pem").c_str(), 1);
  EXPECT_FALSE(Marlet::PackEventRequest("e", {}, frame));
  { std::ofstream(dir_.path() / "junk.pem") << "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"; }
  // The PEM armor is valid, but its body is not a key.
  setenv(Marlet::kPublicKeyVariable, OnZ(dir_.path() / "junk.pem").c_str(), 1);
  EXPECT_FALSE(Marlet::PackEventRequest("e", {}, frame));
  // A good key named the host's way is no Windows path, and no key.
  UseOwnKeyPair();
  // The same valid key, named by its host path instead of the Z: form.
  setenv(Marlet::kPublicKeyVariable, (dir_.path() / "endpoint.pem").c_str(), 1);
  EXPECT_FALSE(Marlet::PackEventRequest("e", {}, frame));
  EVP_PKEY_free(pair_);
  // A 2048-bit key is refused as well.
  UseOwnKeyPair(2048);
  EXPECT_FALSE(Marlet::PackEventRequest("e", {}, frame));
  // Every failure so far has left the caller's frame exactly as it was.
  EXPECT_EQ(frame, "untouched");
  EVP_PKEY_free(pair_);
  UseOwnKeyPair();
  // Nothing from the failed attempts was cached: a good 1024-bit key now succeeds.
  EXPECT_TRUE(Marlet::PackEventRequest("e", {}, frame));
  // The built-in key works too (only its endpoint can read the result).
  unsetenv(Marlet::kPublicKeyVariable);
  // With the variable unset, GeneratePackageKey falls back to the built-in key. Its encrypted half
  // is again Base64 of 128 bytes.
  Marlet::PackageKeyPair made{};
  EXPECT_TRUE(Marlet::GeneratePackageKey(&made));
  EXPECT_EQ(std::string(made.encrypted).size(), 172u);
}

// Four threads each pack 20 events at the same time. Each frame is overwritten per call, so the
// last frame of every thread is checked for the one key PackageKey reports.
TEST_F(MarletPackaging, ThreadsShareOneKeyMadeOnce) {
  UseOwnKeyPair();
  constexpr int kThreads = 4;
  std::vector<std::string> frames(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&frames, t] {
      for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(Marlet::PackEventRequest("e" + std::to_string(t), {{"i", std::to_string(i)}}, frames[t]));
    });
  for (auto& th : threads) th.join();
  const Marlet::PackageKeyPair* key = Marlet::PackageKey();
  ASSERT_NE(key, nullptr);
  for (const auto& f : frames) EXPECT_NE(f.find(key->encrypted), std::string::npos);
}

TEST_F(MarletPackaging, EmptyEventAndOversizedFrameAreRefused) {
  // Logs go to a folder inside an isolated machine, so the error line can be read back afterwards.
  testing_support::IsolatedMachine machine;
  std::filesystem::create_directories(platform::ToHostPath(machine.machine(), L"C:\\Logs"));
  Marlet::Logger::ResetForTesting();
  Marlet::Logger::SetFolderForTesting(L"C:\\Logs");
  // A fixed key skips the RSA step, so no key-path variable is needed.
  Marlet::SetPackageKeyForTesting(kKey);
  std::string frame = "untouched";
  // An empty event code is refused even with parameters.
  EXPECT_FALSE(Marlet::PackEventRequest("", {{"a", "b"}}, frame));
  // Incompressible parameters push the frame past what 16 bits can carry.
  std::mt19937 rng(7);
  std::string noise;
  // The bytes are 1..255 from a fixed seed. A NUL would cut the value short, as the escaping table
  // shows, and random bytes do not compress.
  for (int i = 0; i < 70000; ++i) noise.push_back(static_cast<char>(1 + rng() % 255));
  // 70000 incompressible bytes push the frame past 65535, which the 16-bit length field cannot
  // hold. The log then reports a five-digit size starting with 7.
  EXPECT_FALSE(Marlet::PackEventRequest("big", {{"noise", noise}}, frame));
  EXPECT_TRUE(frame == "untouched");
  // The log file is read only after the logger is torn down.
  Marlet::Logger::TearDown();
  const std::string log = testing_support::ReadFile(platform::ToHostPath(machine.machine(), L"C:\\Logs\\marlet_report.log"));
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[Error\]\[.*\] request frame too large, event_code=big, size=7\d{4}\r\n)")))
      << log;
  Marlet::Logger::ResetForTesting();
  Marlet::Logger::SetFolderForTesting(L"");
  // 60000 bytes plus the package overhead still fit under 65535, so the same call now succeeds
  // with a matching length prefix.
  noise.resize(60000);
  ASSERT_TRUE(Marlet::PackEventRequest("big", {{"noise", noise}}, frame));
  EXPECT_EQ(size_t(uint8_t(frame[0])) << 8 | uint8_t(frame[1]), frame.size());
  EXPECT_LE(frame.size(), 65535u);
}

// &, =, | and + become percent forms, and CR and LF become spaces. % and non-ASCII bytes pass
// through unchanged, and the value ends at its first NUL.
TEST(MarletPackagingParts, EscapingTable) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"a&b=c|d+e\r\n", "a%26b%3Dc%7Cd%2Be  "},
      {std::string("a\0b", 3), "a"},
      {std::string("\0b", 2), ""},
      {"100%", "100%"},
      {"\xE5\xAE\x89", "\xE5\xAE\x89"},
      {"&&", "%26%26"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marlet::EscapeReportValue(c.in), c.out) << testing::PrintToString(c.in);
}

// event_time is read as a signed decimal that allows leading whitespace and one sign, and ignores
// trailing junk. An absent value, no digits, or a value outside int64 gives the current time in
// milliseconds, which must fall between before and after.
TEST(MarletPackagingParts, EventTimeTable) {
  using namespace std::chrono;
  struct Case {
    const char* value;  // nullptr: parameter absent
    bool now;
    int64_t want;
  };
  const Case cases[] = {
      {nullptr, true, 0},
      {"1700000000123", false, 1700000000123},
      {"  \t42", false, 42},
      {"+7", false, 7},
      {"-15", false, -15},
      {"123abc", false, 123},
      {"9223372036854775807", false, INT64_MAX},
      {"-9223372036854775808", false, INT64_MIN},
      {"9223372036854775808", true, 0},
      {"99999999999999999999", true, 0},
      {"abc", true, 0},
      {"", true, 0},
      {"-", true, 0},
      {" + 5", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    Marlet::ParamMap params = {{"x", "1"}};
    if (c.value) params["event_time"] = c.value;
    const int64_t before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const int64_t got = Marlet::ReadEventTime(params);
    const int64_t after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    if (c.now) {
      EXPECT_GE(got, before);
      EXPECT_LE(got, after);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// The cipher size is the gzip size rounded up to the next 16-byte block, with a whole block added
// on an exact multiple. For example, 33 becomes 48 with 15 bytes of value 15, and 32 becomes 48
// with 16 bytes of value 16.
TEST(MarletPackagingParts, PaddingFillsTheLastBlock) {
  // Inputs whose gzip form has the wanted size, found with zlib itself.
  struct Case {
    size_t gzip_size, cipher_size;
    uint8_t pad;
  };
  const Case cases[] = {{31, 32, 1}, {32, 48, 16}, {33, 48, 15}, {47, 48, 1}, {48, 64, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gzip_size);
    Bytes input;
    // Each seed draws letters from a different alphabet size (1 + seed % 26), which changes how
    // well the text compresses. The loop grows a candidate until its gzip size hits the target.
    for (uint32_t seed = 0; seed < 200 && input.empty(); ++seed) {
      std::mt19937 rng(seed);
      Bytes candidate;
      for (size_t n = 1; n <= 64; ++n) {
        candidate.push_back(static_cast<uint8_t>('a' + rng() % (1 + seed % 26)));
        if (Gzip(candidate).size() == c.gzip_size) {
          input = candidate;
          break;
        }
      }
    }
    ASSERT_EQ(Gzip(input).size(), c.gzip_size) << "no input found";
    std::string cipher;
    ASSERT_TRUE(Marlet::EncryptPackage(kKey, input.data(), input.size(), &cipher));
    ASSERT_EQ(cipher.size(), c.cipher_size);
    // Padding is left in place so the loop below can check each pad byte.
    const Bytes plain = Aes(false, kKey, ToBytes(cipher), false);
    for (size_t i = plain.size() - c.pad; i < plain.size(); ++i) EXPECT_EQ(plain[i], c.pad);
    EXPECT_EQ(Gunzip(Bytes(plain.begin(), plain.end() - c.pad)), input);
    // And back through our own path, padding left in place.
    std::string back;
    // DecryptPackage removes the padding and gunzips, returning the original input.
    ASSERT_TRUE(Marlet::DecryptPackage(kKey, Data(cipher), cipher.size(), &back));
    EXPECT_EQ(ToBytes(back), input);
  }
}

// Lengths 0..69 cover every remainder mod 3, so every Base64 padding case is compared with
// OpenSSL's encoder.
TEST(MarletPackagingParts, Base64MatchesOpenSsl) {
  std::mt19937 rng(11);
  for (size_t n = 0; n < 70; ++n) {
    Bytes in;
    for (size_t i = 0; i < n; ++i) in.push_back(static_cast<uint8_t>(rng()));
    // EVP_EncodeBlock writes 4 * ceil(n / 3) characters plus a NUL, and returns the count without
    // the NUL.
    std::string want(4 * ((n + 2) / 3) + 1, '\0');
    want.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()), in.data(), n));
    EXPECT_EQ(Marlet::Base64Encode(in.data(), in.size()), want) << n;
  }
}

// ---- Replies ----

Bytes Detail(int32_t result) {
  // The result is written in IntAtTag0's narrowest form, so different codes exercise each integer
  // width.
  return Cat({Hex("0A"), IntAtTag0(result), Hex("16 00 2C 36 00 0B")});
}

Bytes ReplyPlain(const std::string& key_name, const Bytes& detail) {
  // A map with a single entry keyed by key_name. Its value is a byte list with the detail's length
  // in front.
  const Bytes map = Cat({Hex("08 00 01 06"), {static_cast<uint8_t>(key_name.size())}, Str(key_name), Hex("1D 00"),
                         IntAtTag0(detail.size()), detail});
  return Cat({Hex("00 00 00 00 10 02 4C 56 00 66 00 7D 00"), IntAtTag0(map.size()), map});
}

Bytes SocketReply(const Bytes& body) {
  // The reply uses the request framing: the total counts the payload, the two length bytes and CR
  // LF.
  const Bytes payload = Cat({Hex("0C 18 0C 2D 00"), IntAtTag0(body.size()), body});
  const size_t total = payload.size() + 4;
  return Cat({{static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)}, payload, Hex("0D 0A")});
}

// Gzip first, then AES with kKey, the order the decoder undoes.
Bytes Encrypted(const Bytes& plain) { return Aes(true, kKey, Gzip(plain)); }

// The result code, or nullopt for the parse-failure outcome.
std::optional<int32_t> Judge(const Bytes& reply) {
  // The socket frame and the response body are decoded separately, and a failure in either gives
  // nullopt.
  auto socket = Marlet::DecodeSocketResponse(reply.data(), reply.size());
  if (!socket) return std::nullopt;
  auto response = Marlet::DecodeResponseBody(socket->body->data, socket->body->length);
  if (!response) return std::nullopt;
  return response->result;
}

class MarletReply : public testing::Test {
 protected:
  // Replies below are encrypted with kKey, so the decoder must hold that key.
  MarletReply() { Marlet::SetPackageKeyForTesting(kKey); }
  ~MarletReply() override { Marlet::ResetPackageKeyForTesting(); }
};

TEST_F(MarletReply, ResultCodesComeBack) {
  // The codes cover zero, one-byte values, 300 in two bytes and -70000 in four bytes.
  for (int32_t code : {-1, 0, 1, -2, 300, -70000}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Judge(SocketReply(Encrypted(ReplyPlain("detail", Detail(code))))), code);
  }
  // Bytes after the gzip stream (besides the padding) are ignored.
  Bytes gz = Gzip(ReplyPlain("detail", Detail(1)));
  // Extra bytes after the complete gzip stream are fed through the AES layer.
  gz.insert(gz.end(), {1, 2, 3});
  EXPECT_EQ(Judge(SocketReply(Aes(true, kKey, gz))), 1);
}

TEST_F(MarletReply, AReplyMadeByOtherToolsDecodes) {
  // Gzipped by Python, encrypted by the openssl command.
  const std::string reply = testing_support::ReadFile(MARLET_FIXTURES "/reply_result_minus1.bin");
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(Judge(ToBytes(reply)), -1);
}

TEST_F(MarletReply, BrokenRepliesTakeTheParseFailureOutcome) {
  const Bytes good_plain = ReplyPlain("detail", Detail(-1));
  // Removing 6 bytes cuts into the 8-byte gzip trailer.
  Bytes truncated = Gzip(good_plain);
  truncated.resize(truncated.size() - 6);
  // 2 MiB of zeros compresses to a small stream that inflates to 2 MiB.
  const Bytes bomb = Gzip(Bytes(2 << 20, 0));
  std::mt19937 rng(5);
  const Bytes good_cipher = Encrypted(good_plain);
  Bytes noise(48);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  struct Case {
    const char* name;
    Bytes reply;
  };
  const Case cases[] = {
      {"empty", {}},
      {"one byte", Hex("00")},
      {"three bytes", Hex("00 03 0D")},
      {"frame only", Hex("00 04 0D 0A")},
      {"bad ciphertext", SocketReply(noise)},
      {"body not a multiple of 16", SocketReply(Bytes(good_cipher.begin(), good_cipher.end() - 3))},
      {"empty body", SocketReply({})},
      {"truncated gzip", SocketReply(Aes(true, kKey, truncated))},
      {"gzip bomb", SocketReply(Aes(true, kKey, bomb))},
      {"no detail", SocketReply(Encrypted(ReplyPlain("details", Detail(-1))))},
      {"detail missing a field", SocketReply(Encrypted(ReplyPlain("detail", Hex("0A 00 FF 16 00 2C 0B"))))},
      {"detail not a struct", SocketReply(Encrypted(ReplyPlain("detail", Hex("00 FF"))))},
      {"reply packet too short", SocketReply(Encrypted(Hex("00 00 00")))},
      {"reply packet without field 4", SocketReply(Encrypted(Hex("00 00 00 00 10 02 56 00 66 00 7D 00 0C")))},
      {"wrong key", SocketReply(Aes(true, "FEDCBA9876543210", Gzip(good_plain)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Judge(c.reply), std::nullopt);
  }
  // Without any package key nothing can be deciphered.
  Marlet::ResetPackageKeyForTesting();
  setenv(Marlet::kPublicKeyVariable, "/nonexistent/key.pem", 1);
  EXPECT_EQ(Judge(SocketReply(Encrypted(good_plain))), std::nullopt);
  unsetenv(Marlet::kPublicKeyVariable);
}

TEST_F(MarletReply, GzipDecompressNeedsACompleteStreamWithinTheCap) {
  std::string out = "kept";
  // Exactly kMaxInflated bytes are accepted, and one byte more is refused. On refusal the output
  // string keeps its old content.
  const Bytes ok = Gzip(Bytes(Marlet::kMaxInflated, 'a'));
  EXPECT_EQ(Marlet::GzipDecompress(ok.data(), ok.size(), &out), 0);
  EXPECT_EQ(out.size(), Marlet::kMaxInflated);
  const Bytes over = Gzip(Bytes(Marlet::kMaxInflated + 1, 'a'));
  out = "kept";
  EXPECT_EQ(Marlet::GzipDecompress(over.data(), over.size(), &out), -1);
  EXPECT_EQ(out, "kept");
  // A stream cut anywhere, even in its trailer, is not a reply.
  const Bytes text = Gzip(Str("a reply that would pass for a shorter one"));
  // Cuts of 1, 4 and 8 bytes fall inside the 8-byte gzip trailer of CRC and length. The stream is
  // refused even though the deflate data may be whole.
  for (size_t cut : {size_t(1), size_t(4), size_t(8), text.size() / 2}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(Marlet::GzipDecompress(text.data(), text.size() - cut, &out), -1);
  }
  EXPECT_EQ(Marlet::GzipDecompress(text.data(), text.size(), &out), 0);
  // Only the gzip wrapper is accepted.
  const Bytes raw_deflate = Hex("78 9C 4B 04 00 00 62 00 62");  // zlib wrapper, not gzip
  EXPECT_EQ(Marlet::GzipDecompress(raw_deflate.data(), raw_deflate.size(), &out), -1);
  EXPECT_EQ(Marlet::GzipDecompress(nullptr, 0, &out), -1);
}

// Mutations of valid encodings and of a real reply: decoding ends in 0 or -3, never
// anything else, and stays clean under the sanitizers.
TEST_F(MarletReply, SeededMutationsOnlyEverSucceedOrFail) {
  // The fixed seed repeats the same 3000 mutation rounds on every run.
  std::mt19937 rng(20261212);
  const Bytes reply = SocketReply(Encrypted(ReplyPlain("detail", Detail(1))));
  const Bytes packet = ReplyPlain("detail", Detail(-2));
  const Bytes request = GoldenRequestPackage();
  // In GoldenRequestPackage, 34 bytes of fields come before the record (2 + 18 + 2 + 9 + 3) and 15
  // come after it (10 + 2 + 3).
  const Bytes event(request.begin() + 34, request.end() - 15);  // the struct in the tag-4 list
  auto mutate = [&](Bytes b) {
    // Each mutant gets 1 to 4 edits: a bit flip, a random byte, a truncation, an insertion, or a
    // byte from kHostile.
    const int edits = 1 + rng() % 4;
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 5) {
        case 0:
          if (!b.empty()) b[rng() % b.size()] ^= static_cast<uint8_t>(1 << (rng() % 8));
          break;
        case 1:
          if (!b.empty()) b[rng() % b.size()] = static_cast<uint8_t>(rng());
          break;
        case 2:
          if (!b.empty()) b.resize(rng() % b.size());
          break;
        case 3: b.insert(b.begin() + (b.empty() ? 0 : rng() % b.size()), static_cast<uint8_t>(rng())); break;
        case 4: {
          static const uint8_t kHostile[] = {0x7F, 0xFF, 0x80, 0x0A, 0x08, 0x09, 0x0D, 0xF0};
          if (!b.empty()) b[rng() % b.size()] = kHostile[rng() % std::size(kHostile)];
          break;
        }
      }
    }
    return b;
  };
  // Codec readers must return either success or -3.
  auto codec_result_ok = [](int rc) { return rc == 0 || rc == -3; };
  for (int i = 0; i < 3000; ++i) {
    const Bytes r = mutate(reply);
    // The result is ignored: a mutated reply may decode or fail, but it must not crash or trip a
    // sanitizer.
    Judge(r);
    const Bytes p = mutate(packet);
    Marlet::ReplyPacket* rp = nullptr;
    // Each round makes and destroys its own packet, so no decoded state carries from one mutant to
    // the next.
    ASSERT_EQ(Marlet::MakeReplyPacket(&rp), 0);
    const int rc = Marlet::DecodeReplyPacket(rp, p.data(), p.size());
    Marlet::DestroyReplyPacket(rp);
    ASSERT_TRUE(codec_result_ok(rc)) << rc;

    const Bytes ev = mutate(event);
    Marlet::EventRecord* record = nullptr;
    ASSERT_EQ(Marlet::MakeEventRecord(&record), 0);
    // One stream serves both the event and the request; CodecStreamSetBytes points it at new bytes
    // before each read.
    marlet_test::StreamPtr s(Marlet::MakeCodecStream());
    Marlet::CodecStreamSetBytes(s.get(), ev.data(), ev.size());
    ASSERT_TRUE(codec_result_ok(Marlet::ReadStruct(s.get(), &record->base, true)));
    Marlet::DestroyEventRecord(record);

    const Bytes rq = mutate(request);
    Marlet::RequestPackage* package = nullptr;
    ASSERT_EQ(Marlet::MakeRequestPackage(&package), 0);
    Marlet::CodecStreamSetBytes(s.get(), rq.data(), rq.size());
    ASSERT_TRUE(codec_result_ok(Marlet::ReadFields(&package->base, s.get())));
    Marlet::DestroyRequestPackage(package);
  }
}

}  // namespace
