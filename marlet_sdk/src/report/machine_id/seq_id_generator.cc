/*
 * Derives the machine id and keeps it stable across runs. Generate reads the MAC text, disk
 * identity and processor brand, and hashes each into 32 hex digits. It then opens the profile
 * store, which makes the folders and takes the folder lock, and asks MatchStoredProfile whether
 * the stored id still applies. If it does not, Generate hashes the concatenated inputs into a new
 * id and rewrites the profile with WriteProfile. The lock lives in ProfileStore from
 * OpenProfileStore until `store` leaves scope in Generate, so the read, the match and the write
 * all happen under it.
 */
#include "marlet_sdk/src/report/machine_id/seq_id_generator.h"

#include <openssl/evp.h>

#include <cstring>

#include "marlet_sdk/src/report/utils/path_utils.h"
#include "platform/files.h"
#include "platform/text.h"

namespace SentrixMacID {
namespace {

constexpr wchar_t kSection[] = L"Profile";
// Values are read through 33-character buffers: at most 32 characters.
constexpr size_t kValueBuffer = 33;

std::string ToHex(const uint8_t* bytes, size_t size) {
  // High nibble first, lower case: byte 0xA5 gives "a5".
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// Both cases are accepted, so a stored id in upper case still parses.
int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Compared without case; an empty stored value equals an empty current hash, so a source that is
// absent now and was absent when stored counts as matching.
bool SameHash(const std::wstring& stored, const std::string& now) {
  return platform::EqualsNoCase(stored, platform::Utf8ToWide(now));
}

// A missing key or section reads as the empty string.
std::wstring Read(const std::wstring& path, const wchar_t* key) {
  return platform::GetPrivateProfileStringW(kSection, key, L"", kValueBuffer, path);
}

}  // namespace

std::string MacToHex(const MacAddress& mac) { return ToHex(mac.data(), mac.size()); }

std::string CSeqIDGenerator::HashHex(const std::string& text, uint8_t digest[16]) {
  unsigned int size = 0;
  // If MD5 fails or reports a length other than 16, the digest is zeroed and the result is 32
  // zeros, not an error.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1 || size != 16)
    std::memset(digest, 0, 16);
  return ToHex(digest, 16);
}

std::string CSeqIDGenerator::HashHex(const std::string& text) {
  uint8_t digest[16];
  return HashHex(text, digest);
}

std::wstring CSeqIDGenerator::ProfilePath() {
  const std::wstring appdata = utils::GetAppDataPath();
  // An empty path makes OpenProfileStore report kStoreNoFolder.
  if (appdata.empty()) return {};
  return appdata + L"\\Obrisk\\marlet\\GlobalMgr.db";
}

bool CSeqIDGenerator::OpenProfileStore(ProfileStore* store, uint32_t* status) {
  store->open = false;
  store->path = ProfilePath();
  const size_t cut = store->path.rfind(L'\\');
  // The folder is everything before the last backslash; the empty test comes first, so rfind's
  // npos never reaches substr. The lock is on the folder, not the file, so replacing the file
  // leaves it held.
  if (store->path.empty() || !utils::CreateDirectoryTree(store->path.substr(0, cut)) ||
      !store->lock.Lock(store->path.substr(0, cut))) {
    *status = kStoreNoFolder;
    return false;
  }
  const platform::files::Kind kind = platform::files::KindOf(store->path);
  // An existing file is kept as it is and a missing one is created empty; anything else (a folder
  // at that path, a failed create) releases the lock and fails.
  if (kind == platform::files::Kind::kFile) {
    *status = kStoreExisted;
  } else if (kind == platform::files::Kind::kMissing && platform::ReplaceFileContents(store->path, "")) {
    *status = kStoreCreated;
  } else {
    store->lock.Unlock();
    *status = kStoreNoFile;
    return false;
  }
  store->open = true;
  return true;
}

bool CSeqIDGenerator::MatchStoredProfile(const std::wstring& path, const std::string& address_hash,
                                         const std::string& disk_hash, const std::string& brand_hash,
                                         unsigned present, uint8_t id[16], bool* add_brand) {
  *add_brand = false;
  const std::wstring config1 = Read(path, L"config1");
  const std::wstring config2 = Read(path, L"config2");
  const std::wstring config3 = Read(path, L"config3");
  const std::wstring config4 = Read(path, L"config4");
  const int config5 = platform::GetPrivateProfileIntW(kSection, L"config5", 0, path);

  // The brand hash must always agree; of the address and disk hashes one is enough, so the id
  // survives a change of the adapter or of the disk alone.
  const bool matches = SameHash(config4, brand_hash) && (SameHash(config2, address_hash) || SameHash(config3, disk_hash));
  // Only an id of exactly 32 hexadecimal digits is ever used.
  uint8_t stored[16];
  // config1 is parsed before any other decision, so a malformed id returns false without ever
  // setting `add_brand`.
  if (config1.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    const int hi = HexDigit(config1[2 * i]);
    const int lo = HexDigit(config1[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    stored[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  // `now` counts sources read this run and `kept` the nonempty stored hashes; the id stays only if
  // it matched and now <= kept. Stored address and disk hashes (kept 2), a run reading address and
  // disk but no brand (now 2) and the same address give yes.
  const int now = ((present & kHasAddress) ? 1 : 0) + ((present & kHasDisk) ? 1 : 0) + ((present & kHasBrand) ? 1 : 0);
  const int kept = (config2.empty() ? 0 : 1) + (config3.empty() ? 0 : 1) + (config4.empty() ? 0 : 1);
  const bool answer = matches && now <= kept;
  // Only for a profile without config5=1. Example: config2 and config4 stored, config3 empty,
  // config5 absent, and address and brand read now (now 2, kept 2): add_brand is set and the
  // stored id is dropped even when the hashes match.
  if (config5 == 0 && (present & kHasBrand) && !(!config2.empty() && !config3.empty()) && now < 3 && now >= kept) {
    *add_brand = true;
    return false;
  }
  if (answer) std::memcpy(id, stored, 16);
  return answer;
}

bool CSeqIDGenerator::WriteProfile(const ProfileStore& store, const uint8_t id[16], const std::string& address_hash,
                                   const std::string& disk_hash, const std::string& brand_hash) {
  // The whole file is written at once, empty hashes as empty values; config5=1 keeps the add_brand
  // branch from ever applying to it again.
  const std::string text = "[Profile]\r\nconfig1=" + ToHex(id, 16) + "\r\nconfig2=" + address_hash +
                           "\r\nconfig3=" + disk_hash + "\r\nconfig4=" + brand_hash + "\r\nconfig5=1\r\n";
  // A store that did not open is never written.
  return store.open && platform::ReplaceFileContents(store.path, text);
}

bool CSeqIDGenerator::Generate(uint8_t id[16]) {
  MacAddress mac{};
  GetPrimaryMac(mac, *sources_.adapters);
  const std::string address = MacToHex(mac);
  std::string serial, model, firmware;
  const bool has_disk = ProbeDiskIdentity(&serial, &model, &firmware, *sources_.disks);
  const std::string brand = ReadProcessorBrand(*sources_.cpuid);

  const std::string address_hash = HashHex(address);
  // The disk hash and the new id both use serial, model and firmware joined without separators.
  const std::string disk_hash = has_disk ? HashHex(serial + model + firmware) : std::string();
  const std::string brand_hash = brand.empty() ? std::string() : HashHex(brand);
  const unsigned present = kHasAddress | (has_disk ? kHasDisk : 0) | (brand.empty() ? 0 : kHasBrand);

  ProfileStore store;
  uint32_t status = 0;
  // The return value is not needed: `status` singles out an existing file and `store.open` guards
  // the write.
  OpenProfileStore(&store, &status);
  bool add_brand = false;
  // A file just created is empty, so it is not matched.
  if (status == kStoreExisted &&
      MatchStoredProfile(store.path, address_hash, disk_hash, brand_hash, present, id, &add_brand))
    return true;

  // The brand enters the new id only when add_brand was set; otherwise the id rests on address and
  // disk alone, though the brand hash is still stored.
  std::string input = address;
  if (has_disk) input += serial + model + firmware;
  if (add_brand) input += brand;
  HashHex(input, id);
  if (store.open) WriteProfile(store, id, address_hash, disk_hash, brand_hash);
  // The folder lock held in `store` is released as it leaves scope, after the write.
  return true;
}

}  // namespace SentrixMacID
