// Protection of stored text values: XXTEA (Corrected Block TEA) under a caller's key,
// carried as Base64.
//
// Key: the first 16 bytes of the key text, zero from its first NUL on (a shorter text
// is zero-padded). Cipher block: the plain bytes zero-padded to whole little-endian
// 32-bit words, then the plain length as one more word, all enciphered together.
#pragma once
#include <optional>
#include <string>
#include <string_view>

// The enciphered block; nothing for empty input.
std::optional<std::string> XxteaEncrypt(std::string_view data, std::string_view key);
// The plain bytes; nothing for empty input or a block whose length word does not fit it
// (a wrong key, most of the time).
std::optional<std::string> XxteaDecrypt(std::string_view data, std::string_view key);

// Base64 (standard alphabet, "=" padding, no line breaks) of the enciphered block;
// empty for empty plain text or failure.
std::string XxteaEncryptToBase64(std::string_view key, std::string_view plain);
// Reads `text` up to its first NUL. Empty on any failure, and when the plain text is
// empty: empty means no value could be read back.
std::string XxteaDecryptFromBase64(std::string_view key, std::string_view text);
