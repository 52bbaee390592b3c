// The report SDK's configuration record, the event priority, and the constants several
// parts of the SDK share.
//
// The process keeps one copy of the configuration: defaults until it is set once at SDK
// start-up, read from any thread afterwards.
#pragma once
#include <cstdint>
#include <map>
#include <string>

struct MarletConfig {
  std::string app_key;       // 16 upper-case letters and digits
  bool tcp_upload = true;    // false: the HTTP uploader
  std::string spare_text_1;  // kept, read by nothing
  std::string spare_text_2;
  std::string spare_text_3;
  bool debug = false;
  std::string db_dir;        // UTF-8; empty: the SDK's default folder
  int32_t use_db = 1;        // 0: the transport works without a request store
  int32_t stop_wait_ms = 1000;
};

namespace Marlet {

// Event parameters: text keys ordered byte-wise, UTF-8 text values.
using ParamMap = std::map<std::string, std::string>;

// Passed by value as a 32-bit integer; the installer always passes 0.
enum RequestPriority : int32_t {};

// The configuration the SDK keeps. Safe from any thread.
MarletConfig KeptConfig();
// Replaces the kept copy (SDK start-up; tests).
void SetKeptConfig(const MarletConfig& config);

// Socket worker pool size for a machine with `hardware_threads` (0 when unknown).
int SocketPoolSize(unsigned hardware_threads);

// Wire constants of the request package.
inline constexpr char kSdkVersion[] = "1.1.2.3";
inline constexpr char kSdkPlatform[] = "win";
inline constexpr int32_t kRequestProtocol = 2;
inline constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Environment variable naming a PEM file (a Windows path) that replaces the built-in endpoint key.
inline constexpr char kPublicKeyVariable[] = "VELMORO_REPORT_PUBKEY";
// The collection endpoint's RSA public key (1024-bit, SubjectPublicKeyInfo PEM).
extern const char kEndpointPublicKey[];

}  // namespace Marlet
