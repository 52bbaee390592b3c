// The hardware facts the machine id is made from: a network adapter's address, the first
// readable disk's identity and the processor's brand text. Plain queries on the calling
// thread that keep no state and report no errors: what cannot be read moves on to the next
// adapter, drive, port or probe. Every byte a device returns is treated as hostile:
// offsets and lengths are checked against what the call returned.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/disk_identity.h"
#include "platform/net_adapters.h"
#include "platform/system_info.h"

namespace SentrixMacID {

using MacAddress = std::array<uint8_t, 6>;
// The address used when no adapter has one.
inline constexpr MacAddress kFixedMac = {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};

// 0 PCI wired, 1 wireless, 2 other wired, 3 anything else or unreadable.
int AdapterRank(const platform::AdapterSource& adapters, const std::string& adapter);
// The best-ranked adapter's address (the first listed adapter, replaced only by an Ethernet
// or PPP adapter of a strictly better rank). `mac` must come in as six zero bytes. True when
// the chosen address is not all zero.
bool GetRankedAdapterMac(MacAddress& mac, const platform::AdapterSource& adapters = platform::HostAdapters());
// Always true: the ranked address, else the fixed address (NetBIOS finds nothing here).
bool GetPrimaryMac(MacAddress& mac, const platform::AdapterSource& adapters = platform::HostAdapters());

// The four disk probes in order (SMART, SCSI miniport, storage property query, SMART second
// form), stopping at the first that succeeds. False when all fail.
bool ProbeDiskIdentity(std::string* serial, std::string* model, std::string* firmware,
                       const platform::DiskIoSource& disks = platform::HostDiskIo());

// Words first..last of ATA identify data, each word's high byte first (NULs kept), then
// trailing blanks removed. Words past the end of `size` bytes are not read.
std::string IdentifyWordsToString(const uint8_t* data, size_t size, int first, int last);

// A text of a storage device descriptor of `size` bytes at `offset`: hexadecimal pairs when
// they all decode to printable bytes, else the printable characters up to the NUL; pairs
// swapped with `swap`; blanks trimmed; at most 255 characters. Offset 0 or an offset past
// the end gives the empty string; scans stop at the end of the bytes.
std::string DecodeDescriptorText(const uint8_t* descriptor, size_t size, size_t offset, bool swap);

// The processor's brand text (CPUID 0x80000002-4) up to its first NUL; empty when the
// processor has no such leaves.
std::string ReadProcessorBrand(const platform::CpuidSource& cpuid = platform::HostCpuid());

}  // namespace SentrixMacID
