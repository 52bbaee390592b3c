// The hardware probes over fake sources: adapter ranking, disk probe order and the
// decoders of identify data and descriptor texts, with hostile sizes and offsets.
#include <gtest/gtest.h>

#include "marlet_sdk/src/report/machine_id/hardware_probes.h"
#include "tests/sdk_machine/fakes.h"

using namespace sdk_machine_test;
using SentrixMacID::MacAddress;

namespace {

// Nonzero addresses that differ only in the last byte, so each row names its winner by one number.
MacAddress Mac(uint8_t last) { return {0x02, 0, 0, 0, 0, last}; }

// Adapters are listed in enumeration order: name, address, a type number, an optional connection
// value and an optional PnP instance id. The rows show that the first nonzero address is taken
// whatever its type. A later adapter replaces it only when it ranks lower and, as the two wireless
// rows show, only for some types (6 yes, 71 no).
TEST(AdapterRanking, Table) {
  const std::optional<uint32_t> none;
  struct Case {
    const char* what;
    std::vector<FakeAdapter> adapters;
    bool list_fails;
    MacAddress want;
  } cases[] = {
      {"virtual then PCI Ethernet",
       {{"virt", Mac(1), 6, 1, "ROOT\\NET\\0000"}, {"pci", Mac(2), 6, 1, "PCI\\VEN_8086"}}, false, Mac(2)},
      {"wireless after USB Ethernet, typed Ethernet",
       {{"usb", Mac(1), 6, 1, "USB\\VID_0BDA"}, {"wifi", Mac(2), 6, 2, "PCI\\VEN_14E4"}}, false, Mac(2)},
      {"wireless after USB Ethernet, typed other",
       {{"usb", Mac(1), 6, 1, "USB\\VID_0BDA"}, {"wifi", Mac(2), 71, 2, "PCI\\VEN_14E4"}}, false, Mac(1)},
      {"PPP replaces an unreadable first",
       {{"odd", Mac(1), 6, none, "PCI\\X"}, {"ppp", Mac(2), 23, 2, ""}}, false, Mac(2)},
      {"equal ranks keep the first",
       {{"pci1", Mac(1), 6, 1, "PCI\\A"}, {"pci2", Mac(2), 6, 1, "PCI\\B"}}, false, Mac(1)},
      {"first taken whatever its type",
       {{"tunnel", Mac(1), 131, 1, "PCI\\A"}, {"eth", Mac(2), 6, 3, "PCI\\B"}}, false, Mac(1)},
      {"zero address skipped for the next one",
       {{"zero", MacAddress{}, 6, 1, "PCI\\A"}, {"usb", Mac(2), 71, 1, "USB\\A"}}, false, Mac(2)},
      {"missing PnpInstanceID ranks 3", {{"a", Mac(1), 6, 2, std::nullopt}, {"b", Mac(2), 6, 2, "X"}}, false, Mac(2)},
      {"no adapters", {}, false, SentrixMacID::kFixedMac},
      {"no adapter list", {{"pci", Mac(1), 6, 1, "PCI\\A"}}, true, SentrixMacID::kFixedMac},
      {"only zero addresses", {{"zero", MacAddress{}, 6, 1, "PCI\\A"}}, false, SentrixMacID::kFixedMac},
  };
  // GetPrimaryMac returns true in every row, including those that end with kFixedMac, so a caller
  // always gets some address.
  for (const auto& c : cases) {
    FakeAdapters source(c.adapters, c.list_fails);
    MacAddress mac{};
    EXPECT_TRUE(SentrixMacID::GetPrimaryMac(mac, source));
    EXPECT_EQ(mac, c.want) << c.what;
  }
}

// The ranks are as follows. Connection value 1 with an upper-case "PCI\" id ranks 0, and value 2
// ranks 1. Value 1 with any other id, including lower-case "pci\", ranks 2. Value 3, no value, or
// an unknown name ranks 3. The addresses are zero here, which does not affect rank.
TEST(AdapterRanking, RanksOfTheConnectionValues) {
  FakeAdapters source({{"pci", {}, 6, 1, "PCI\\VEN"},
                       {"wifi", {}, 6, 2, ""},
                       {"usb", {}, 6, 1, "USB\\VID"},
                       {"lower", {}, 6, 1, "pci\\ven"},
                       {"three", {}, 6, 3, "PCI\\VEN"},
                       {"nomedia", {}, 6, std::nullopt, "PCI\\VEN"}});
  const std::pair<const char*, int> want[] = {{"pci", 0},   {"wifi", 1},  {"usb", 2},      {"lower", 2},
                                              {"three", 3}, {"nomedia", 3}, {"absent", 3}};
  for (const auto& [name, rank] : want) EXPECT_EQ(SentrixMacID::AdapterRank(source, name), rank) << name;
}

// Puts text after `at` zero bytes and ends it with a NUL, like a string field at an offset. For
// example, "AB" gives 43 bytes with 'A' at index 40.
std::vector<uint8_t> WithText(const std::string& text, size_t at = 40) {
  std::vector<uint8_t> d(at, 0);
  d.insert(d.end(), text.begin(), text.end());
  d.push_back(0);
  return d;
}

// Text made wholly of hex pairs, with blanks counting as zero digits, is decoded pair by pair and
// stops at a decoded NUL. If a decoded byte is unprintable, the raw text is kept instead. Blanks
// at either end are trimmed, swap exchanges each character pair and drops an odd last one, and
// output stops at 255 characters; for example, 600 '4' digits decode to 300 'D', cut to 255.
TEST(DescriptorText, Table) {
  struct Case {
    std::string text;
    bool swap;
    std::string want;
  } cases[] = {
      {"41424344", false, "ABCD"},
      {"41424344", true, "BADC"},
      {"WD-ABC", true, "DWA-CB"},
      {"WD-ABC", false, "WD-ABC"},
      {"ABCDEFG", true, "BADCFE"},          // odd length: the last character falls off
      {"ABCD", true, "BADC"},               // AB is not printable: copied
      {"4142434", false, "ABC"},            // a trailing half pair is dropped
      {"  4142  ", false, ""},              // blanks are zero digits: a leading NUL byte ends the text
      {"2020414220", false, "AB"},
      {"4100", false, "A"},                 // a decoded NUL ends the text
      {"417F", false, "417F"},              // 7F is not printable: copied
      {"  SERIAL  ", false, "SERIAL"},
      {"AB\x01" "CD", false, ""},           // stops at an unprintable character
      {"", false, ""},
      {std::string(300, 'Z'), false, std::string(255, 'Z')},
      {std::string(600, '4').replace(0, 0, ""), false, std::string(255, 'D')},
  };
  // The offset 40 matches WithText's default padding, so each row decodes exactly the text it
  // wrote.
  for (const auto& c : cases) {
    const auto d = WithText(c.text);
    EXPECT_EQ(SentrixMacID::DecodeDescriptorText(d.data(), d.size(), 40, c.swap), c.want) << c.text;
  }
}

TEST(DescriptorText, OffsetsAndEnds) {
  const auto d = WithText("41424344");
  // Offset 0 lands on the zero padding, which ends the text at once. Offsets at or far past the
  // end give an empty string. Offset 42 skips the first hex pair.
  EXPECT_EQ(SentrixMacID::DecodeDescriptorText(d.data(), d.size(), 0, false), "");
  EXPECT_EQ(SentrixMacID::DecodeDescriptorText(d.data(), d.size(), d.size(), false), "");
  EXPECT_EQ(SentrixMacID::DecodeDescriptorText(d.data(), d.size(), 0xFFFFFFFFu, false), "");
  EXPECT_EQ(SentrixMacID::DecodeDescriptorText(d.data(), d.size(), 42, false), "BCD");
  // No NUL before the end of the bytes: the scan stops at the end.
  const std::vector<uint8_t> cut(d.begin(), d.end() - 2);  // "414243" + "4"
  EXPECT_EQ(SentrixMacID::DecodeDescriptorText(cut.data(), cut.size(), 40, false), "ABC");
  // Offset 1 skips the leading zero byte, and the plain text runs to the end of the bytes with no
  // NUL.
  const std::vector<uint8_t> plain = {0, 'W', 'D', '-', 'X'};
  EXPECT_EQ(SentrixMacID::DecodeDescriptorText(plain.data(), plain.size(), 1, false), "WD-X");
}

// PutIdentifyText writes text at a word index for a byte length. IdentifyWordsToString reads the
// first to last word inclusive, putting each word's second byte before its first, and trims only
// trailing blanks, so the leading blanks of "  WD-XYZ" survive.
TEST(IdentifyWords, SwapAndTrailingBlanks) {
  std::vector<uint8_t> id(512, 0);
  PutIdentifyText(id, 10, "  WD-XYZ", 20);
  PutIdentifyText(id, 23, "FW01", 8);
  PutIdentifyText(id, 27, "Model", 40);
  EXPECT_EQ(SentrixMacID::IdentifyWordsToString(id.data(), id.size(), 10, 19), "  WD-XYZ");
  EXPECT_EQ(SentrixMacID::IdentifyWordsToString(id.data(), id.size(), 23, 26), "FW01");
  EXPECT_EQ(SentrixMacID::IdentifyWordsToString(id.data(), id.size(), 27, 46), "Model");
  // Bytes written directly: word 0 = 'B','A' low first; NULs kept, trailing blanks only trimmed.
  const uint8_t raw[] = {'B', 'A', 0, 'C', ' ', ' ', ' ', 0};
  EXPECT_EQ(SentrixMacID::IdentifyWordsToString(raw, sizeof raw, 0, 3), std::string("ABC\0  \0", 7));
  // Words past the data are not read.
  EXPECT_EQ(SentrixMacID::IdentifyWordsToString(raw, 3, 0, 3), "AB");
  EXPECT_EQ(SentrixMacID::IdentifyWordsToString(raw, 0, 0, 3), "");
}

// Keys are method, drive and form, and the asked counts show the order. First comes SMART on
// drives 0 to 15 (16 asks), then the miniport with two forms per drive (32), then the storage
// query (16), then a second SMART form (16). That makes 80 asks when nothing answers, and asking
// stops at the first success. In the miniport row both forms of drive 2 are asked, and the second
// form's values are returned.
TEST(DiskProbe, FirstSuccessStopsAndOrderIsKept) {
  const auto smart = SmartOutput(Identify("SMART-SER", "SmartModel", "S1"));
  const auto mini = MiniportOutput(Identify("MINI-SER", "MiniModel", "M1"));
  // The serial text is hex for "12345"; decoded, pair-swapped and with the odd last character
  // dropped, it reads "2143".
  const auto desc = Descriptor(std::string("DescModel"), std::string("D1"), std::string("3132333435"));
  const auto smart2 = SmartOutput(Identify("SMART2", "Smart2Model", "T1"));
  struct Case {
    const char* what;
    std::map<std::tuple<int, uint32_t, uint32_t>, FakeDiskIo::Bytes> answers;
    bool ok;
    std::string serial, model, fw;
    size_t asked;
  } cases[] = {
      {"SMART on drive 3", {{{0, 3, 0}, smart}, {{1, 0, 0}, mini}}, true, "SMART-SER", "SmartModel", "S1", 4},
      {"miniport, second drive number kept",
       {{{1, 2, 0}, mini}, {{1, 2, 1}, MiniportOutput(Identify("MINI2", "Mini2", "M2"))}},
       true, "MINI2", "Mini2", "M2", 16 + 6},
      {"storage query, serial swapped", {{{2, 1, 0}, desc}}, true, "2143", "DescModel", "D1", 16 + 32 + 2},
      {"second SMART form last", {{{3, 15, 0}, smart2}}, true, "SMART2", "Smart2Model", "T1", 16 + 32 + 16 + 16},
      {"nothing readable", {}, false, "", "", "", 16 + 32 + 16 + 16},
  };
  for (const auto& c : cases) {
    FakeDiskIo disks;
    disks.answers = c.answers;
    std::string serial, model, fw;
    EXPECT_EQ(SentrixMacID::ProbeDiskIdentity(&serial, &model, &fw, disks), c.ok) << c.what;
    EXPECT_EQ(serial, c.serial) << c.what;
    EXPECT_EQ(model, c.model) << c.what;
    EXPECT_EQ(fw, c.fw) << c.what;
    EXPECT_EQ(disks.asked.size(), c.asked) << c.what;
  }
}

// Every answer before the last is rejected and the probe moves on. The last answer, cut to 46
// bytes, still succeeds with only the serial words present, so the model and firmware come back
// empty.
TEST(DiskProbe, HostileAnswersMoveOn) {
  auto small = SmartOutput(Identify("X", "Y", "Z"), 46);     // buffer size not above 46
  auto shorty = SmartOutput(Identify("SHORT", "M", "F"));
  shorty.resize(16 + 30);                                     // words 10-14 only
  auto zero54 = Identify("S", "MODEL", "F");
  zero54[54] = 0;
  auto mini_zero = MiniportOutput(zero54);
  const std::vector<uint8_t> tiny = {1, 2, 3};
  // A descriptor whose offsets point past its end, one with a serial starting blank-only.
  auto wild = Descriptor(std::string("M"), std::string("R"), std::string("S"));
  // Stores 0x7FFFFFF0, little-endian, in the three offset fields at bytes 16, 20 and 24, each far
  // past the descriptor's end.
  for (size_t f : {16, 20, 24}) wild[f] = 0xF0, wild[f + 1] = 0xFF, wild[f + 2] = 0xFF, wild[f + 3] = 0x7F;
  auto punct = Descriptor(std::string("M"), std::string("R"), std::string("-- --"));
  FakeDiskIo disks;
  disks.answers = {{{0, 0, 0}, small},   {{0, 1, 0}, tiny},     {{1, 0, 0}, tiny},       {{1, 0, 1}, mini_zero},
                   {{2, 0, 0}, wild},    {{2, 1, 0}, punct},    {{2, 2, 0}, tiny},       {{3, 0, 0}, shorty}};
  std::string serial, model, fw;
  ASSERT_TRUE(SentrixMacID::ProbeDiskIdentity(&serial, &model, &fw, disks));
  EXPECT_EQ(serial, "SHORT");  // cut where the returned bytes end
  EXPECT_EQ(model, "");
  EXPECT_EQ(fw, "");
}

// The serial's first and twentieth characters decide acceptance. A leading '-' fails unless a
// twentieth character exists and passes, and trailing blanks are trimmed before counting. So 19
// blanks after '-' leave no twentieth character, and 18 characters have none either.
TEST(DiskProbe, SerialCharacterTestedOnlyWhenPresent) {
  struct Case {
    std::string serial_text;
    bool ok;
  } cases[] = {
      {"A", true},
      {"-", false},
      {"-" + std::string(19, ' '), false},  // trimmed: the 20th character is gone
      {"-" + std::string(18, '-') + "Z", true},
      {"-" + std::string(16, '-') + "Z", false},  // 18 characters: no 20th
      {"", false},
  };
  for (const auto& c : cases) {
    FakeDiskIo disks;
    // Swapping is applied to the serial: write it pre-swapped so it reads back as given.
    std::string pre = c.serial_text;
    for (size_t i = 0; i + 1 < pre.size(); i += 2) std::swap(pre[i], pre[i + 1]);
    // The pad is added after the pre-swap, so the decoder's own swap moves the last character into
    // place, and the blank is then trimmed.
    if (pre.size() % 2) pre.push_back(' ');
    disks.answers = {{{2, 0, 0}, Descriptor(std::string("M"), std::string("R"), pre)}};
    std::string serial, model, fw;
    EXPECT_EQ(SentrixMacID::ProbeDiskIdentity(&serial, &model, &fw, disks), c.ok) << c.serial_text;
  }
}

// Runs on the real host. The address may be the fixed fallback but is never zero, the disk result
// is not checked, and the brand is at most the 48 bytes a CPUID brand string holds.
TEST(HostProbes, RunWhateverIsReadable) {
  MacAddress mac{};
  EXPECT_TRUE(SentrixMacID::GetPrimaryMac(mac));
  EXPECT_NE(mac, MacAddress{});
  std::string serial, model, fw;
  SentrixMacID::ProbeDiskIdentity(&serial, &model, &fw);  // readable or not, it returns
  const std::string brand = SentrixMacID::ReadProcessorBrand();
  EXPECT_LE(brand.size(), 48u);
}

}  // namespace
