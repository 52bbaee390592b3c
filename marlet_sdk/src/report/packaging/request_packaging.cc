/*
 * Builds the encrypted frames the socket uploader sends and opens its replies. PackEventRequest
 * takes the process-wide package key from PackageKey and serializes the event and its parameters
 * through the codec calls. It then compresses and encrypts that with the key, wraps the cipher in
 * a socket request whose header carries the RSA-encrypted key, and prefixes a 16-bit length.
 * Replies run the other way: DecodeSocketResponse strips the frame, DecodeResponseBody decrypts
 * and inflates the body with the same key, and DecodeReplyPlain reads its "detail" entry as a
 * response. The key pair is the only shared state; it is made once and afterwards read without the
 * lock.
 */
#include "marlet_sdk/src/report/packaging/request_packaging.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "marlet_sdk/src/report/log/marlet_logger.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace Marlet {
namespace {

// Output is drained in 16 KiB rounds; the input is handed to zlib whole.
constexpr size_t kRound = 16384;  // inflate/deflate output window

// Owns one codec stream for a scope; `s` is null when creation fails, and every user checks it.
struct StreamGuard {
  CodecStream* s = MakeCodecStream();
  ~StreamGuard() { DestroyCodecStream(s); }
};

// The key is written once under the lock, then only read.
std::mutex g_key_mutex;
// Set with release only after g_key is complete, so a reader that sees true with acquire sees the
// whole pair.
std::atomic<bool> g_key_ready{false};
PackageKeyPair g_key;

// Header entries in the order they are appended; the one null value is replaced by the encrypted
// package key.
const char* const kHeader[][2] = {
    {"sdk_platform", "2"}, {"encr_type", "rsapost"}, {"version", "v2"}, {"cmd", "request_v2"},
    {"marlet_key", nullptr},  // the encrypted package key
    {"orbo_version", "3.0"}, {"TYPE_COMPRESS", "2"},
};

// Milliseconds since the Unix epoch, the fallback event time.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool AesCbc(bool encrypt, std::string_view key16, const uint8_t* in, size_t size, std::string* out) {
  // The key must be exactly 16 bytes and the input whole blocks within int range, because EVP
  // counts in int. Padding is off, so output length must equal input length, checked after Final;
  // `out` changes only on success.
  if (key16.size() != 16 || size % 16 != 0 || size > INT32_MAX) return false;
  const auto* key = reinterpret_cast<const unsigned char*>(key16.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  std::string result(size, '\0');
  int n = 0, tail = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, key, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(result.data()), &n, in, static_cast<int>(size)) == 1 &&
            EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(result.data()) + n, &tail) == 1 &&
            static_cast<size_t>(n + tail) == size;
  EVP_CIPHER_CTX_free(ctx);
  if (ok) *out = std::move(result);
  return ok;
}

}  // namespace

// Padded Base64, 4 characters per started group of 3 bytes: one byte 0x4D gives "TQ==", 128 bytes
// give 172 characters.
std::string Base64Encode(const uint8_t* bytes, size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    const uint32_t a = bytes[i];
    const uint32_t b = i + 1 < size ? bytes[i + 1] : 0;
    const uint32_t c = i + 2 < size ? bytes[i + 2] : 0;
    const uint32_t v = a << 16 | b << 8 | c;
    out.push_back(kBase64Alphabet[v >> 18 & 63]);
    out.push_back(kBase64Alphabet[v >> 12 & 63]);
    // '=' stands for digits that would come only from missing bytes.
    out.push_back(i + 1 < size ? kBase64Alphabet[v >> 6 & 63] : '=');
    out.push_back(i + 2 < size ? kBase64Alphabet[v & 63] : '=');
  }
  return out;
}

std::string EndpointPublicKeyPem() {
  const char* file = std::getenv(kPublicKeyVariable);
  // An unset or empty variable selects the built-in key.
  if (!file || !*file) return kEndpointPublicKey;
  // A Windows path, as every path the product is given; a file that cannot be read is no
  // key, and nothing is sealed.
  std::string pem;
  if (platform::files::ReadFile(platform::Utf8ToWide(file), &pem) != 0) return {};
  return pem;
}

std::string RsaEncryptToBase64(const std::string& text) {
  const std::string pem = EndpointPublicKeyPem();
  if (pem.empty()) return {};
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return {};
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  // The BIO is freed once the key is parsed; a PEM that does not parse gives the empty string.
  BIO_free_all(bio);
  if (!key) return {};
  std::string result;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t size = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // The first EVP_PKEY_encrypt call, with a null output, only asks for the buffer size. The second
  // fills the buffer and may lower `size`, which is what gets encoded.
  if (ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_encrypt(ctx, nullptr, &size, in, text.size()) == 1) {
    std::string cipher(size, '\0');
    if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &size, in, text.size()) == 1)
      result = Base64Encode(reinterpret_cast<const uint8_t*>(cipher.data()), size);
  }
  // Reached on every path after parsing; ctx may be null here.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return result;
}

bool GeneratePackageKey(PackageKeyPair* out) {
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) return false;
  char key[17];
  // Eight random bytes become 16 upper-case hex digits plus NUL. That text is itself the AES key,
  // so the 16 key bytes are ASCII hex characters.
  std::snprintf(key, sizeof key, "%02X%02X%02X%02X%02X%02X%02X%02X", random[0], random[1], random[2], random[3],
                random[4], random[5], random[6], random[7]);
  const std::string encrypted = RsaEncryptToBase64(key);
  // 172 characters: a 1024-bit key, the size the collector expects.
  if (encrypted.size() != 172) return false;
  // 173 copies the 172 characters plus the NUL from c_str.
  std::memcpy(out->encrypted, encrypted.c_str(), 173);
  std::memcpy(out->key, key, 17);
  return true;
}

const PackageKeyPair* PackageKey() {
  // Double-checked: the fast path reads the flag with acquire and no lock, and the second check
  // under the lock stops two threads from both generating.
  if (g_key_ready.load(std::memory_order_acquire)) return &g_key;
  std::lock_guard lock(g_key_mutex);
  if (g_key_ready.load(std::memory_order_relaxed)) return &g_key;
  // No built-in fallback pair: nothing is ever sent under a key shipped in the binary.
  PackageKeyPair made{};
  // A failure leaves the flag false, so the next call tries again; every caller must handle null.
  if (!GeneratePackageKey(&made)) return nullptr;
  g_key = made;
  g_key_ready.store(true, std::memory_order_release);
  return &g_key;
}

void ResetPackageKeyForTesting() {
  std::lock_guard lock(g_key_mutex);
  // Clearing the flag makes the next PackageKey call generate a fresh pair.
  g_key_ready.store(false);
  g_key = PackageKeyPair{};
}

void SetPackageKeyForTesting(std::string_view key16) {
  std::lock_guard lock(g_key_mutex);
  g_key = PackageKeyPair{};
  // The header field gets 172 'A' characters, the length an encrypted key has; the NUL after them
  // comes from the value-initialized pair.
  std::memset(g_key.encrypted, 'A', 172);
  // The test key is copied with snprintf, truncated to fit and NUL-terminated.
  std::snprintf(g_key.key, sizeof g_key.key, "%.*s", static_cast<int>(key16.size()), key16.data());
  g_key_ready.store(true);
}

// Returns 1 on success and -1 on failure; callers test for 1. Window bits 31 (15 + 16) select a
// gzip header and trailer; sizes beyond 32 bits are refused because avail_in is uInt.
int GzipCompress(const uint8_t* in, size_t size, std::string* out) {
  if (size > UINT32_MAX) return -1;
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return -1;
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(size);
  std::string result;
  unsigned char window[kRound];
  int rc;
  do {
    z.next_out = window;
    z.avail_out = sizeof window;
    rc = deflate(&z, Z_FINISH);
    result.append(reinterpret_cast<char*>(window), sizeof window - z.avail_out);
  } while (rc == Z_OK);
  // deflateEnd runs even after a failed deflate, so the stream's memory is always freed.
  const bool ok = deflateEnd(&z) == Z_OK && rc == Z_STREAM_END;
  if (!ok) return -1;
  *out = std::move(result);
  return 1;
}

// Returns 0 on success, unlike GzipCompress. Only gzip input is accepted, and bytes after the gzip
// trailer are left unread.
int GzipDecompress(const uint8_t* in, size_t size, std::string* out) {
  if (size > UINT32_MAX) return -1;
  z_stream z{};
  if (inflateInit2(&z, 31) != Z_OK) return -1;
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(size);
  std::string result;
  unsigned char window[kRound];
  int rc;
  do {
    z.next_out = window;
    z.avail_out = sizeof window;
    rc = inflate(&z, Z_NO_FLUSH);
    // Errors such as Z_DATA_ERROR, or Z_BUF_ERROR when input runs out before the end, leave rc
    // short of Z_STREAM_END, so the result is refused below.
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    result.append(reinterpret_cast<char*>(window), sizeof window - z.avail_out);
    // A reply inflating past the cap is refused as soon as it passes it.
    if (result.size() > kMaxInflated) break;
  } while (rc != Z_STREAM_END);
  inflateEnd(&z);
  // Only a complete stream counts: a truncated one would pass for a shorter reply.
  if (rc != Z_STREAM_END || result.size() > kMaxInflated) return -1;
  *out = std::move(result);
  return 0;
}

// CR and LF become blanks and & + = | become %26 %2B %3D %7C, so "a=b|c" gives "a%3Db%7Cc"; an
// embedded NUL ends the value.
std::string EscapeReportValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\0': return out;
      case '\r':
      case '\n': out.push_back(' '); break;
      case '&': out += "%26"; break;
      case '+': out += "%2B"; break;
      case '=': out += "%3D"; break;
      case '|': out += "%7C"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

int64_t ReadEventTime(const ParamMap& params) {
  const auto it = params.find("event_time");
  // A missing key, an empty or non-numeric value, or one that overflows int64 gives the current
  // time. Leading whitespace and one sign are allowed and text after the digits is ignored: "
  // -12ms" gives -12.
  if (it == params.end()) return NowMs();
  const std::string& s = it->second;
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return NowMs();
  // Accumulated as a negative number so INT64_MIN fits.
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const int d = s[i] - '0';
    // Tested before v * 10 - d. For d = 8 the bound is exactly INT64_MIN / 10, so
    // "-9223372036854775808" still fits, while a last digit of 9 falls back to now.
    if (v < (INT64_MIN + d) / 10) return NowMs();
    v = v * 10 - d;
  }
  if (!negative) {
    // "9223372036854775808" without a minus reaches INT64_MIN, which has no positive counterpart,
    // so it falls back to now.
    if (v == INT64_MIN) return NowMs();
    v = -v;
  }
  return v;
}

bool EncryptPackage(std::string_view key16, const uint8_t* plain, size_t size, std::string* out) {
  std::string packed;
  if (GzipCompress(plain, size, &packed) != 1) return false;
  // Always 1 to 16 bytes, each holding the pad length: 30 compressed bytes get two 0x02 bytes, 32
  // get a whole block of 0x10.
  const size_t pad = 16 - packed.size() % 16;
  packed.append(pad, static_cast<char>(pad));
  return AesCbc(true, key16, reinterpret_cast<const uint8_t*>(packed.data()), packed.size(), out);
}

bool DecryptPackage(std::string_view key16, const uint8_t* cipher, size_t size, std::string* out) {
  if (size == 0 || size % 16 != 0) return false;
  std::string plain;
  if (!AesCbc(false, key16, cipher, size, &plain)) return false;
  // The padding is not stripped: inflating stops at the end of the gzip stream and never reads it.
  return GzipDecompress(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), out) == 0;
}

int BuildRequestPackage(const std::string& event_code, const ParamMap& params, EventRecord** out) {
  EventRecord* record = nullptr;
  int rc = MakeEventRecord(&record);
  if (rc != kCodecOk) return rc;
  // A failed assign leaves rc set, so the loop adds nothing and the record is freed below.
  rc = ByteBufferAssign(record->event_code, event_code.data(), static_cast<uint32_t>(event_code.size()));
  record->event_time = ReadEventTime(params);
  // Every parameter, event_time included, is escaped and appended in the map's byte-wise key
  // order.
  for (auto it = params.begin(); rc == kCodecOk && it != params.end(); ++it) {
    const std::string value = EscapeReportValue(it->second);
    rc = StringMapAppend(record->params, it->first.data(), static_cast<uint32_t>(it->first.size()), value.data(),
                         static_cast<uint32_t>(value.size()));
  }
  if (rc != kCodecOk) {
    // On failure the record is freed and `out` stays unchanged; on success the caller owns it.
    DestroyEventRecord(record);
    return rc;
  }
  *out = record;
  return kCodecOk;
}

int FillRequestPackage(RequestPackage* package, const std::string& app_key) {
  package->protocol = kRequestProtocol;
  int rc = ByteBufferAssign(package->app_key, app_key.data(), static_cast<uint32_t>(app_key.size()));
  // Lengths leave out the terminating NUL.
  if (rc == kCodecOk) rc = ByteBufferAssign(package->sdk_version, kSdkVersion, sizeof kSdkVersion - 1);
  if (rc == kCodecOk) rc = ByteBufferAssign(package->platform, kSdkPlatform, sizeof kSdkPlatform - 1);
  return rc;
}

bool EncodeRequestPackage(const std::string& event_code, const ParamMap& params, const std::string& app_key,
                          std::string* out) {
  // The codec takes uint32_t sizes, hence the 32-bit limits.
  if (event_code.size() > UINT32_MAX || app_key.size() > UINT32_MAX) return false;
  EventRecord* record = nullptr;
  if (BuildRequestPackage(event_code, params, &record) != kCodecOk) return false;
  RequestPackage* package = nullptr;
  // `event` receives the serialized event record, which becomes one element of the package's
  // events array; `fields` then receives the whole package.
  StreamGuard event, fields;
  // Each step runs only if every earlier one succeeded; both objects are destroyed on every path
  // and `out` is written only on success.
  int rc = event.s && fields.s ? WriteStruct(event.s, &record->base) : kCodecNoMemory;
  if (rc == kCodecOk) rc = MakeRequestPackage(&package);
  if (rc == kCodecOk) rc = FillRequestPackage(package, app_key);
  if (rc == kCodecOk) rc = ElementArrayAppend(package->events, CodecStreamData(event.s), CodecStreamLength(event.s));
  if (rc == kCodecOk) rc = WriteFields(&package->base, fields.s);
  if (rc == kCodecOk)
    out->assign(reinterpret_cast<const char*>(CodecStreamData(fields.s)), CodecStreamLength(fields.s));
  DestroyRequestPackage(package);
  DestroyEventRecord(record);
  return rc == kCodecOk;
}

int BuildSocketRequest(const char* encrypted_key, const std::string& cipher, SocketRequestPackage** out) {
  if (cipher.size() > INT32_MAX) return kCodecNoMemory;
  SocketRequestPackage* package = nullptr;
  int rc = MakeSocketRequestPackage(&package);
  if (rc != kCodecOk) return rc;
  for (const auto& entry : kHeader) {
    const char* value = entry[1] ? entry[1] : encrypted_key;
    rc = StringMapAppend(package->header, entry[0], static_cast<uint32_t>(std::strlen(entry[0])), value,
                         static_cast<uint32_t>(std::strlen(value)));
    if (rc != kCodecOk) break;
  }
  if (rc == kCodecOk) rc = ByteBufferAssign(package->body, cipher.data(), static_cast<uint32_t>(cipher.size()));
  if (rc != kCodecOk) {
    DestroySocketRequestPackage(package);
    return rc;
  }
  *out = package;
  return kCodecOk;
}

// Frame layout: a 2-byte big-endian length, the serialized fields, then "\r\n"; the length counts
// those 4 extra bytes. 300 bytes of fields give 304, written as 0x01 0x30.
bool FrameSocketRequest(const SocketRequestPackage* package, std::string* frame, size_t* total_size) {
  StreamGuard fields;
  if (!fields.s || WriteFields(&package->base, fields.s) != kCodecOk) return false;
  const size_t total = CodecStreamLength(fields.s) + 4;
  // Reported even when the frame is refused, so the caller can log the size.
  if (total_size) *total_size = total;
  if (total > kMaxFrame) return false;
  std::string out;
  out.push_back(static_cast<char>(total >> 8));
  out.push_back(static_cast<char>(total & 0xFF));
  out.append(reinterpret_cast<const char*>(CodecStreamData(fields.s)), CodecStreamLength(fields.s));
  out += "\r\n";
  *frame = std::move(out);
  return true;
}

bool PackEventRequest(const std::string& event_code, const ParamMap& params, std::string& frame) {
  if (event_code.empty()) return false;
  // The first call may read the key file and run RSA; with no key the event is logged and dropped.
  const PackageKeyPair* key = PackageKey();
  if (!key) {
    MARLET_LOG(3) << "no package key, event_code=" << event_code;
    return false;
  }
  std::string plain, cipher;
  // The app key comes from a copy of the kept configuration.
  if (!EncodeRequestPackage(event_code, params, KeptConfig().app_key, &plain)) {
    MARLET_LOG(3) << "request package not encoded, event_code=" << event_code;
    return false;
  }
  if (!EncryptPackage(std::string_view(key->key, 16), reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                      &cipher)) {
    MARLET_LOG(3) << "request package not compressed or encrypted, event_code=" << event_code;
    return false;
  }
  SocketRequestPackage* socket = nullptr;
  // BuildSocketRequest frees its own package on failure.
  if (BuildSocketRequest(key->encrypted, cipher, &socket) != kCodecOk) return false;
  std::string out;
  size_t total = 0;
  const bool framed = FrameSocketRequest(socket, &out, &total);
  // Destroyed before the result is checked; only the framed bytes are kept.
  DestroySocketRequestPackage(socket);
  if (!framed) {
    // The 16-bit length field cannot carry it; a wrapped length would garble the stream.
    MARLET_LOG(3) << "request frame too large, event_code=" << event_code
                  << ", size=" << static_cast<uint64_t>(total);
    return false;
  }
  // `frame` is left untouched on every failure.
  frame = std::move(out);
  return true;
}

SocketResponsePtr DecodeSocketResponse(const uint8_t* reply, size_t size) {
  SocketResponsePackage* package = nullptr;
  if (MakeSocketResponsePackage(&package) != kCodecOk) return nullptr;
  SocketResponsePtr owner(package);
  // The codec reads bytes 2 through size-3, skipping the 2-byte length and the 2 trailing bytes: a
  // 10-byte reply gives 6 bytes. Short, oversized or null input returns an empty package; null
  // means only that a package or stream could not be made.
  if (size < 4 || size - 4 > UINT32_MAX || !reply) return owner;
  StreamGuard in;
  if (!in.s || CodecStreamSetBytes(in.s, reply + 2, static_cast<uint32_t>(size - 4)) != kCodecOk) return nullptr;
  // What was read stays; a broken reply just leaves fields (the body) empty.
  ReadFields(&package->base, in.s);
  return owner;
}

ResponsePtr DecodeResponseBody(const uint8_t* body, size_t size) {
  const PackageKeyPair* key = PackageKey();
  // Uses the same process key as requests; without one nothing can be decrypted.
  if (!key || !body) return nullptr;
  std::string plain;
  if (!DecryptPackage(std::string_view(key->key, 16), body, size, &plain)) return nullptr;
  return DecodeReplyPlain(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
}

ResponsePtr DecodeReplyPlain(const uint8_t* plain, size_t size) {
  // The plaintext is read as a reply packet whose data map must hold a "detail" entry, and that
  // entry's bytes are read as a ResponsePackage. Any failure returns null, and packet_owner frees
  // the packet on every path.
  if (!plain || size > UINT32_MAX) return nullptr;
  ReplyPacket* packet = nullptr;
  if (MakeReplyPacket(&packet) != kCodecOk) return nullptr;
  std::unique_ptr<ReplyPacket, void (*)(ReplyPacket*)> packet_owner(packet, DestroyReplyPacket);
  if (DecodeReplyPacket(packet, plain, static_cast<uint32_t>(size)) != kCodecOk) return nullptr;
  const int32_t at = StringMapFind(packet->data, "detail", 6);
  const uint8_t* detail;
  uint32_t detail_size;
  if (at < 0 || !ElementArrayAt(packet->data->values, at, &detail, &detail_size)) return nullptr;
  ResponsePackage* response = nullptr;
  if (MakeResponsePackage(&response) != kCodecOk) return nullptr;
  ResponsePtr owner(response);
  StreamGuard in;
  if (!in.s || CodecStreamSetBytes(in.s, detail, detail_size) != kCodecOk) return nullptr;
  if (ReadStruct(in.s, &response->base, true) != kCodecOk) return nullptr;
  return owner;
}

}  // namespace Marlet
