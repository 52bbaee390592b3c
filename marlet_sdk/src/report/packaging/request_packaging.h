// The report request and reply wire format: one event becomes a framed, gzip-compressed,
// AES-128-CBC-encrypted package whose key travels RSA-encrypted in the header; the
// endpoint's reply is read back the same way down to its result code.
//
// Every function may run on several threads at once: the package key is made under a
// lock and only read afterwards, and each cipher call has its own context. Replies are
// hostile input: decoding never reads past what it was given and gives up (an empty
// package, or none) instead of failing loudly.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "marlet_sdk/src/report/codec/tagged_codec.h"
#include "marlet_sdk/src/report/marlet_config.h"

namespace Marlet {

// The process's package key: 16 upper-case hex characters used byte for byte as AES key
// and IV, and its RSA-encrypted Base64 form (172 characters).
struct PackageKeyPair {
  char encrypted[173];
  char key[17];
};

// Made on first use and then fixed for the process. Null while no key could be made
// (no random bytes, no usable endpoint key): the next call tries again.
const PackageKeyPair* PackageKey();
// Fresh random key and its encrypted form; false when either step fails.
bool GeneratePackageKey(PackageKeyPair* out);
// Tests: forget the process key, or install a fixed one (with a placeholder encrypted form).
void ResetPackageKeyForTesting();
void SetPackageKeyForTesting(std::string_view key16);

// The endpoint key: the PEM file named by VELMORO_REPORT_PUBKEY, else the built-in one.
// Empty when the named file cannot be read.
std::string EndpointPublicKeyPem();
// RSA PKCS#1 v1.5 under the endpoint key, Base64; empty on any failure.
std::string RsaEncryptToBase64(const std::string& text);
// Standard alphabet, '=' padding, no line breaks.
std::string Base64Encode(const uint8_t* bytes, size_t size);

// Gzip wrapper, zlib's default level. 1 on success, -1 on failure.
int GzipCompress(const uint8_t* in, size_t size, std::string* out);
// Gzip only. 0 when the stream is complete and inflates to at most kMaxInflated bytes;
// -1 otherwise (corrupt, truncated, too large). Bytes after the stream are ignored.
int GzipDecompress(const uint8_t* in, size_t size, std::string* out);
inline constexpr size_t kMaxInflated = 1 << 20;

// Request value escaping: CR and LF become blanks; & + = | are percent-encoded; the
// value ends at its first NUL.
std::string EscapeReportValue(const std::string& value);
// "event_time" as a signed decimal (leading blanks, optional sign, digits, anything
// after ignored); the current time in milliseconds when absent or unusable.
int64_t ReadEventTime(const ParamMap& params);

// Gzip, PKCS#7 padding to 16, AES-128-CBC with key = IV = the 16 key characters.
bool EncryptPackage(std::string_view key16, const uint8_t* plain, size_t size, std::string* out);
// AES-128-CBC without removing padding, then gunzip. The ciphertext must be a non-empty
// multiple of 16 bytes.
bool DecryptPackage(std::string_view key16, const uint8_t* cipher, size_t size, std::string* out);

// The steps of the request path, each usable alone.
int BuildRequestPackage(const std::string& event_code, const ParamMap& params, EventRecord** out);
int FillRequestPackage(RequestPackage* package, const std::string& app_key);
// The request package's fields (no struct heads) for one event.
bool EncodeRequestPackage(const std::string& event_code, const ParamMap& params, const std::string& app_key,
                          std::string* out);
int BuildSocketRequest(const char* encrypted_key, const std::string& cipher, SocketRequestPackage** out);
// Two-byte big-endian total length, the package's fields, CR LF. False when the frame
// would pass 65,535 bytes; `total_size` receives the frame's size either way.
bool FrameSocketRequest(const SocketRequestPackage* package, std::string* frame, size_t* total_size = nullptr);
inline constexpr size_t kMaxFrame = 65535;

// The whole request path. On success the frame replaces `frame`; on failure `frame` is
// untouched and an Error line says why.
bool PackEventRequest(const std::string& event_code, const ParamMap& params, std::string& frame);

struct SocketResponseDeleter {
  void operator()(SocketResponsePackage* p) const { DestroySocketResponsePackage(p); }
};
struct ResponseDeleter {
  void operator()(ResponsePackage* p) const { DestroyResponsePackage(p); }
};
using SocketResponsePtr = std::unique_ptr<SocketResponsePackage, SocketResponseDeleter>;
using ResponsePtr = std::unique_ptr<ResponsePackage, ResponseDeleter>;

// The reply frame's package, with whatever could be read (an empty body for a reply
// that is short or broken). Null only when memory runs out.
SocketResponsePtr DecodeSocketResponse(const uint8_t* reply, size_t size);
// The response package inside a reply body (decrypt, gunzip, reply packet, "detail");
// null on any failure.
ResponsePtr DecodeResponseBody(const uint8_t* body, size_t size);
// The same from the deciphered, inflated body: reply packet, "detail", response package.
ResponsePtr DecodeReplyPlain(const uint8_t* plain, size_t size);

}  // namespace Marlet
