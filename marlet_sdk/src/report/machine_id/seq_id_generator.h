// The machine id: 16 bytes made from the network address, the first disk's identity and
// the processor's brand, hashed with MD5 and kept with hashes of those inputs in the
// profile file <application data>\Obrisk\marlet\GlobalMgr.db, so later runs find the same
// id even when one input has changed.
//
// A generator works on the stack of its caller and keeps no state of its own. Processes
// that run it at once are kept apart by an exclusive lock on the profile's folder, taken
// around read, match and write; the file is replaced whole by rename, so the lock (on the
// folder) survives every rewrite and readers never see half a profile. Nothing throws; the
// profile file is optional: without it the id is made from the current inputs.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "marlet_sdk/src/report/machine_id/hardware_probes.h"
#include "platform/private_profile.h"

namespace SentrixMacID {

// Twelve lower-case hexadecimal digits, no separators.
std::string MacToHex(const MacAddress& mac);

// Where the probes read from; the host's sources unless a test replaces them.
struct ProbeSources {
  const platform::AdapterSource* adapters = &platform::HostAdapters();
  const platform::DiskIoSource* disks = &platform::HostDiskIo();
  const platform::CpuidSource* cpuid = &platform::HostCpuid();
};

class CSeqIDGenerator {
 public:
  // OpenProfileStore statuses.
  static constexpr uint32_t kStoreExisted = 80;
  static constexpr uint32_t kStoreCreated = 0;
  static constexpr uint32_t kStoreNoFolder = 3;
  static constexpr uint32_t kStoreNoFile = 1631;
  // Which sources MatchStoredProfile counts as present now.
  static constexpr unsigned kHasAddress = 1, kHasDisk = 2, kHasBrand = 4;

  // The open profile: its path and the lock on its folder, held while this lives.
  struct ProfileStore {
    std::wstring path;
    platform::FolderLock lock;
    bool open = false;
  };

  explicit CSeqIDGenerator(ProbeSources sources = {}) : sources_(sources) {}
  virtual ~CSeqIDGenerator() = default;

  // Writes the id into `id`; true whenever an id was written (always).
  bool Generate(uint8_t id[16]);

  // Makes the folders, takes the folder lock and makes sure the file exists. `status` is
  // kStoreExisted, kStoreCreated, kStoreNoFolder or kStoreNoFile; false (store not open)
  // for the last two.
  bool OpenProfileStore(ProfileStore* store, uint32_t* status);
  // Whether the stored id stays; on yes it is in `id`. `add_brand` is set when an older
  // profile asks for the brand to enter the new id.
  bool MatchStoredProfile(const std::wstring& path, const std::string& address_hash, const std::string& disk_hash,
                          const std::string& brand_hash, unsigned present, uint8_t id[16], bool* add_brand);
  // Replaces the file with the id and the three hashes (temporary file and rename).
  bool WriteProfile(const ProfileStore& store, const uint8_t id[16], const std::string& address_hash,
                    const std::string& disk_hash, const std::string& brand_hash);
  // MD5 of `text`: the 16 bytes in `digest`, the result as 32 lower-case digits.
  static std::string HashHex(const std::string& text, uint8_t digest[16]);
  static std::string HashHex(const std::string& text);

  // The profile's Windows path; empty without an application-data folder.
  static std::wstring ProfilePath();

 private:
  ProbeSources sources_;
};

}  // namespace SentrixMacID
