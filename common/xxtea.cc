#include "common/xxtea.h"

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

constexpr uint32_t kDelta = 0x9E3779B9;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using Key = std::array<uint32_t, 4>;

Key FormKey(std::string_view text) {
  uint8_t bytes[16] = {};
  for (size_t i = 0; i < 16 && i < text.size() && text[i] != '\0'; ++i) bytes[i] = static_cast<uint8_t>(text[i]);
  Key k{};
  for (int i = 0; i < 4; ++i)
    k[i] = bytes[4 * i] | (bytes[4 * i + 1] << 8) | (bytes[4 * i + 2] << 16) |
           (static_cast<uint32_t>(bytes[4 * i + 3]) << 24);
  return k;
}

std::vector<uint32_t> ToWords(std::string_view data, size_t extra) {
  std::vector<uint32_t> v((data.size() + 3) / 4 + extra, 0);
  for (size_t i = 0; i < data.size(); ++i) v[i >> 2] |= static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << ((i & 3) * 8);
  return v;
}

std::string ToBytes(const std::vector<uint32_t>& v, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(v[i >> 2] >> ((i & 3) * 8));
  return out;
}

uint32_t Mx(uint32_t sum, uint32_t y, uint32_t z, size_t p, uint32_t e, const Key& k) {
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
}

void Encipher(std::vector<uint32_t>& v, const Key& k) {
  const size_t n = v.size();
  if (n < 2) return;
  uint32_t z = v[n - 1], y = 0, sum = 0;
  for (size_t rounds = 6 + 52 / n; rounds > 0; --rounds) {
    sum += kDelta;
    const uint32_t e = (sum >> 2) & 3;
    size_t p = 0;
    for (; p < n - 1; ++p) {
      y = v[p + 1];
      z = v[p] += Mx(sum, y, z, p, e, k);
    }
    y = v[0];
    z = v[n - 1] += Mx(sum, y, z, p, e, k);
  }
}

void Decipher(std::vector<uint32_t>& v, const Key& k) {
  const size_t n = v.size();
  if (n < 2) return;
  const size_t rounds = 6 + 52 / n;
  uint32_t y = v[0], z = 0;
  for (uint32_t sum = static_cast<uint32_t>(rounds * kDelta); sum != 0; sum -= kDelta) {
    const uint32_t e = (sum >> 2) & 3;
    size_t p = n - 1;
    for (; p > 0; --p) {
      z = v[p - 1];
      y = v[p] -= Mx(sum, y, z, p, e, k);
    }
    z = v[n - 1];
    y = v[0] -= Mx(sum, y, z, p, e, k);
  }
}

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t n = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                       static_cast<uint8_t>(in[i + 2]);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  if (in.size() - i == 1) {
    const uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    const uint32_t n = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

// Characters outside the alphabet decode as zero bits; the length check of the
// decipher step then refuses the result.
uint32_t Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;
}

std::optional<std::string> Base64Decode(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t g = 0; g < in.size(); g += 4) {
    uint32_t n = 0;
    int chars = 0;
    while (chars < 4 && in[g + chars] != '=') {
      n |= Sextet(in[g + chars]) << (18 - 6 * chars);
      ++chars;
    }
    if (chars >= 2) out.push_back(static_cast<char>(n >> 16));
    if (chars >= 3) out.push_back(static_cast<char>(n >> 8));
    if (chars == 4) out.push_back(static_cast<char>(n));
  }
  return out;
}

}  // namespace

std::optional<std::string> XxteaEncrypt(std::string_view data, std::string_view key) {
  const Key k = FormKey(key);
  if (data.empty() || data.size() > std::numeric_limits<uint32_t>::max() - 8) return std::nullopt;
  std::vector<uint32_t> v = ToWords(data, 1);
  v.back() = static_cast<uint32_t>(data.size());
  Encipher(v, k);
  return ToBytes(v, v.size() * 4);
}

std::optional<std::string> XxteaDecrypt(std::string_view data, std::string_view key) {
  const Key k = FormKey(key);
  if (data.empty()) return std::nullopt;
  std::vector<uint32_t> v = ToWords(data, 0);
  Decipher(v, k);
  // The length word must leave no whole spare data word: 4m-7 <= L <= 4m-4.
  const int64_t m = static_cast<int64_t>(v.size());
  const int64_t length = v.back();
  if (length < 4 * m - 7 || length > 4 * m - 4) return std::nullopt;
  return ToBytes(v, static_cast<size_t>(length));
}

std::string XxteaEncryptToBase64(std::string_view key, std::string_view plain) {
  const auto block = XxteaEncrypt(plain, key);
  return block ? Base64Encode(*block) : std::string();
}

std::string XxteaDecryptFromBase64(std::string_view key, std::string_view text) {
  text = text.substr(0, text.find('\0'));
  const auto block = Base64Decode(text);
  if (!block || block->empty()) return {};
  const auto plain = XxteaDecrypt(*block, key);
  return plain ? *plain : std::string();
}
