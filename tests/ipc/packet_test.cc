// The packet's wire text, its reader's rejections, the client-type table and the shape of
// response channel names.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "ipc/ipc.h"
#include "ipc/ipc_packet.h"
#include "ipc/ipc_query.h"
#include "platform/process.h"

namespace {

using nlohmann::json;

// Every field is fixed so ToWire's output can be compared whole: the expected text has its keys in
// alphabetical order, keeps the accented letter as its two UTF-8 bytes, and prints optionals that
// hold a value as plain values.
TEST(PacketTest, WireTextOfAFixedPacketByteForByte) {
  ipc::IpcPacket p;
  p.from = 10008;
  p.to = 20001;
  p.msg_id = 80001;
  p.data = json{{"z", 1}, {"name", "vélo"}, {"list", {1, -2}}};
  p.uac = true;
  p.handle_self_ipc = false;
  p.send_time_us = 1700000000123456ull;
  p.unique_id = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  p.from_process_id = 4242;
  p.to_process_id = 0;
  const std::string expected =
      "{\"data\":{\"list\":[1,-2],\"name\":\"v\xC3\xA9lo\",\"z\":1},\"from\":10008,\"from_process_id\":4242,"
      "\"handle_self_ipc\":false,\"msg_id\":80001,\"send_time_us\":1700000000123456,\"to\":20001,"
      "\"to_process_id\":0,\"uac\":true,\"unique_id\":\"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\"}";
  // ToWire gives the JSON text followed by exactly one NUL, so the expected string gets a single
  // '\0' appended.
  EXPECT_EQ(ipc::ToWire(p), expected + std::string(1, '\0'));

  // Optional keys appear only while they hold a value: once response_channel is set and uac and
  // send_time_us are reset, the dump gains response_channel between msg_id and to and loses uac
  // and send_time_us.
  p.response_channel = "VelmoroInstaller.exe-0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  p.uac.reset();
  p.send_time_us.reset();
  EXPECT_EQ(json(p).dump(),
            "{\"data\":{\"list\":[1,-2],\"name\":\"v\xC3\xA9lo\",\"z\":1},\"from\":10008,\"from_process_id\":4242,"
            "\"handle_self_ipc\":false,\"msg_id\":80001,\"response_channel\":\"VelmoroInstaller.exe-0F1E2D3C-4B5A-"
            "6978-8796-A5B4C3D2E1F0\",\"to\":20001,\"to_process_id\":0,\"unique_id\":\"0F1E2D3C-4B5A-6978-8796-"
            "A5B4C3D2E1F0\"}");
}

// The constructor fills in everything not passed to it. The ten keys are data, from,
// from_process_id, handle_self_ipc, msg_id, send_time_us, to, to_process_id, uac and unique_id;
// response_channel stays out until it is set.
TEST(PacketTest, ConstructedPacketCarriesTenKeys) {
  ipc::IpcPacket p(10008, 10001, 10011, json{{"show_tray", true}}, true);
  const json j = p;
  EXPECT_EQ(j.size(), 10u);
  EXPECT_FALSE(j.contains("response_channel"));
  EXPECT_EQ(j["to_process_id"], 0);
  EXPECT_EQ(j["handle_self_ipc"], true);
  EXPECT_EQ(j["from_process_id"], platform::CurrentProcessId());
  EXPECT_EQ(j["uac"], platform::IsElevated());
  EXPECT_TRUE(std::regex_match(j["unique_id"].get<std::string>(),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  // The bound is a microsecond count, so a send time written in seconds or milliseconds would fail
  // it.
  EXPECT_GT(j["send_time_us"].get<uint64_t>(), 1600000000000000ull);
}

// Only data, from, msg_id and to are required. A packet without the others still reads, with the
// defaults checked below.
TEST(PacketTest, AbsentOptionalKeysReadAsDefaults) {
  const std::string text = "{\"data\":null,\"from\":1,\"msg_id\":3,\"to\":2}";
  ipc::IpcPacket p = ipc::FromWire(text.data(), text.size());
  EXPECT_EQ(p.from, 1);
  EXPECT_EQ(p.to, 2);
  EXPECT_EQ(p.msg_id, 3);
  EXPECT_EQ(p.to_process_id, 0u);     // any process
  EXPECT_EQ(p.uac, true);             // elevated
  EXPECT_EQ(p.handle_self_ipc, false);
  EXPECT_EQ(p.from_process_id, 0u);
  EXPECT_FALSE(p.send_time_us);
  EXPECT_FALSE(p.unique_id);
  EXPECT_FALSE(p.response_channel);

  // Numbers stored as floating point convert; bytes after the NUL are never read.
  const std::string more = std::string("{\"data\":1,\"from\":1.0,\"msg_id\":3,\"send_time_us\":1500.0,\"to\":2}") +
                           std::string(1, '\0') + "garbage";
  // FromWire stops at the first NUL even though the size passed covers the trailing bytes. The
  // values 1.0 and 1500.0 are whole doubles and convert to integers.
  p = ipc::FromWire(more.data(), more.size());
  EXPECT_EQ(p.send_time_us, 1500u);
  EXPECT_EQ(p.from, 1);
}

// Every text must make FromWire throw a json::exception. The cases are wrong types, missing
// required keys, a non-object root, invalid UTF-8, and numbers outside the field's range:
// 4294967298 is 2^32 + 2, and -2147483649 is one below the smallest 32-bit signed value. Negative
// values for unsigned fields, cut-short text and empty input also throw.
TEST(PacketTest, ReaderRejectsMalformedPackets) {
  const std::string cases[] = {
      "{\"data\":null,\"from\":1,\"msg_id\":\"3\",\"to\":2}",                  // msg_id a string
      "{\"from\":1,\"msg_id\":3,\"to\":2}",                                     // no data
      "{\"data\":null,\"msg_id\":3,\"to\":2}",                                  // no from
      "[{\"data\":null,\"from\":1,\"msg_id\":3,\"to\":2}]",                     // root an array
      "{\"data\":null,\"from\":true,\"msg_id\":3,\"to\":2}",                    // from a boolean
      "{\"data\":null,\"from\":1,\"msg_id\":3,\"to\":2,\"uac\":1}",             // uac not a boolean
      "{\"data\":null,\"from\":1,\"msg_id\":3,\"to\":2,\"send_time_us\":\"1\"}",  // not a number
      "{\"data\":null,\"from\":1,\"msg_id\":3,\"to\":2,\"unique_id\":5}",        // not a string
      "{\"data\":null,\"from\":1,\"msg_id\":3,\"to\":2,\"response_channel\":[]}",
      "{\"data\":\"\xC3\x28\",\"from\":1,\"msg_id\":3,\"to\":2}",               // invalid UTF-8
      "{\"data\":null,\"from\":1e300,\"msg_id\":3,\"to\":2}",                // beyond the field's range
      "{\"data\":null,\"from\":1,\"msg_id\":-3e9,\"to\":2}",
      "{\"data\":null,\"from\":1,\"msg_id\":3,\"to\":2,\"send_time_us\":-5.0}",
      "{\"data\":null,\"from\":1,\"msg_id\":3,\"to\":2,\"to_process_id\":1e30}",
      "{\"data\":null,\"from\":4294967298,\"msg_id\":3,\"to\":2}",          // would wrap to 2
      "{\"data\":null,\"from\":1,\"msg_id\":-2147483649,\"to\":2}",
      "{\"data\":null,\"from\":1,\"msg_id\":3,\"to\":2,\"from_process_id\":-1}",
      "{\"data\":null,\"from\":1,",                                              // cut short
      "",
  };
  for (const std::string& text : cases) {
    EXPECT_THROW(ipc::FromWire(text.data(), text.size()), json::exception) << text;
  }
}

// The writer checks UTF-8 as well: a data string holding bytes 0xFF 0xFE makes ToWire throw
// instead of emitting text a reader would refuse.
TEST(PacketTest, WritingTextThatIsNotUtf8Throws) {
  ipc::IpcPacket p;
  p.data = std::string("\xFF\xFE");
  EXPECT_THROW(ipc::ToWire(p), json::exception);
}

// Type numbers missing from the table, including 0, negatives and gaps such as 10007 and 10012,
// all name "UNKNOWN".
TEST(PacketTest, ClientNames) {
  const std::pair<int32_t, const char*> table[] = {
      {0, "UNKNOWN"},          {10007, "UNKNOWN"},         {10012, "UNKNOWN"},      {-1, "UNKNOWN"},
      {10001, "AppStore"},     {10008, "Installer"},       {10011, "InstallerDownloader"},
      {10015, "kAiAssistant"}, {20001, "VizaraVev"},       {70001, "Rizado"},
  };
  for (const auto& [type, name] : table) EXPECT_EQ(ipc::GetClientName(type), name) << type;
  // MakeInitMutexName adds the "Global\\" prefix only when its second argument is true; the rest
  // is velmoro_ipc_inited_ followed by the client name.
  EXPECT_EQ(ipc::MakeInitMutexName(10008, true), "Global\\velmoro_ipc_inited_Installer");
  EXPECT_EQ(ipc::MakeInitMutexName(10011, false), "velmoro_ipc_inited_InstallerDownloader");
}

TEST(PacketTest, ResponseChannelNamesHaveTheExeGuidShape) {
  // Each call must give a name of the accepted shape, and two calls must differ.
  const std::string made = ipc::MakeResponseChannelName();
  EXPECT_TRUE(ipc::IsResponseChannelName(made)) << made;
  EXPECT_NE(made, ipc::MakeResponseChannelName());
  const std::string guid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  // The accepted shape is a non-empty executable name without a backslash, then ".exe-" and an
  // upper-case hyphenated GUID with no braces and nothing after it. Plain client channel names
  // never match.
  const std::pair<std::string, bool> table[] = {
      {"VelmoroInstaller.exe-" + guid, true},
      {"Installer", false},                                   // another client's channel
      {"InstallerDownloader", false},
      {"-" + guid, false},                                    // no executable name
      {"a\\b.exe-" + guid, false},
      {"a.exe-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", false},  // lower case
      {"a.exe-{" + guid + "}", false},
      {"a.exe-" + guid + "x", false},
  };
  for (const auto& [name, ok] : table) EXPECT_EQ(ipc::IsResponseChannelName(name), ok) << name;
}

// A QueryStopDownload without channel_id serializes as null and with one as an object. A
// QueryRequest cannot be read without its data key.
TEST(PacketTest, QueryArgumentsText) {
  EXPECT_EQ(json(QueryStopDownload{}).dump(), "null");
  EXPECT_EQ(json(QueryStopDownload{42}).dump(), "{\"channel_id\":42}");
  EXPECT_EQ(json(ipc::QueryRequest{50001, nullptr}).dump(), "{\"data\":null,\"query_id\":50001}");
  EXPECT_THROW(json::parse("{\"query_id\":1}").get<ipc::QueryRequest>(), json::exception);
}

// Each pair of hex digits becomes one byte; an odd last digit is dropped.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Nested(3) gives "[[[]]]": that many arrays, each inside the one before.
std::string Nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(PacketTest, DeeplyNestedPacketsAreRefusedLikeMalformedOnes) {
  // A peer's 200 KB packet used to overflow the stack when the parsed value was copied.
  for (size_t levels : {size_t{200}, size_t{100000}}) {
    const std::string text = "{\"data\":" + Nested(levels) + ",\"from\":0,\"msg_id\":1,\"to\":0}";
    EXPECT_THROW(ipc::FromWire(text.data(), text.size()), json::exception) << levels;
  }
  // Brackets inside strings are text, not nesting.
  const std::string quoted = "{\"data\":\"" + std::string(100000, '[') + "\",\"from\":0,\"msg_id\":1,\"to\":0}";
  // A run of 100000 '[' inside quotes is ordinary text and comes back unchanged in data.
  EXPECT_EQ(ipc::FromWire(quoted.data(), quoted.size()).data, std::string(100000, '['));
  const std::string shallow = "{\"data\":" + Nested(100) + ",\"from\":0,\"msg_id\":1,\"to\":0}";
  EXPECT_NO_THROW(ipc::FromWire(shallow.data(), shallow.size()));
}

TEST(PacketTest, QueryIdsAndChannelIdsOutOfRangeAreRefused) {
  // A query whose query_id is 1e300: the packet itself is sound, its query is not.
  const std::string wire = FromHex(
      "7b2264617461223a7b2264617461223a302c2271756572795f6964223a31653330307d2c2266726f6d223a302c226d73675f6964223a3939"
      "39392c22726573706f6e73655f6368616e6e656c223a2278222c22746f223a31303030387d00");
  // The packet itself reads without error; only converting its data to a QueryRequest throws, so
  // the query's reader does its own range checks.
  const ipc::IpcPacket packet = ipc::FromWire(wire.data(), wire.size());
  EXPECT_THROW(packet.data.get<ipc::QueryRequest>(), json::exception);

  // query_id accepts 5e4 because it is a whole number in range. It refuses 2147483648, one past
  // the largest 32-bit signed value, and it refuses a string.
  const std::pair<const char*, bool> queries[] = {
      {R"({"data":0,"query_id":50001})", true},   {R"({"data":0,"query_id":5e4})", true},
      {R"({"data":0,"query_id":-1e300})", false}, {R"({"data":0,"query_id":2147483648})", false},
      {R"({"data":0,"query_id":"1"})", false},
  };
  for (const auto& [text, ok] : queries) {
    if (ok) {
      EXPECT_NO_THROW(json::parse(text).get<ipc::QueryRequest>()) << text;
    } else {
      EXPECT_THROW(json::parse(text).get<ipc::QueryRequest>(), json::exception) << text;
    }
  }

  for (const char* text : {R"({"channel_id":1e300})", R"({"channel_id":-1.5})", R"({"channel_id":-1})"}) {
    EXPECT_THROW(json::parse(text).get<QueryStopDownload>(), json::exception) << text;
  }
  // A channel_id of 7.9 is truncated to 7. A string does not throw; it reads as an absent
  // channel_id, unlike the numbers above, which do throw.
  EXPECT_EQ(json::parse(R"({"channel_id":7})").get<QueryStopDownload>().channel_id, 7u);
  EXPECT_EQ(json::parse(R"({"channel_id":7.9})").get<QueryStopDownload>().channel_id, 7u);
  EXPECT_FALSE(json::parse(R"({"channel_id":"7"})").get<QueryStopDownload>().channel_id);
}

// ReceiveCostUs(now, sent) is now minus sent, clamped so that its size never passes INT64_MAX in
// either direction. For example, {10, 3} gives 7 and {3, 10} gives -7.
TEST(PacketTest, ReceiveCostOfAnyPeerSendTimeStaysInRange) {
  const std::string wire = FromHex(
      "7b2264617461223a6e756c6c2c2266726f6d223a302c226d73675f6964223a312c2273656e645f74696d655f7573223a3932323333373230"
      "33363835343737353830382c22746f223a307d00");
  const ipc::IpcPacket packet = ipc::FromWire(wire.data(), wire.size());
  // The peer's send time parses as 2^63, past the int64 range; the cost measured from the present
  // must still come out negative instead of wrapping.
  ASSERT_EQ(packet.send_time_us, uint64_t{1} << 63);
  EXPECT_LT(ipc::ReceiveCostUs(ipc::NowMicros(), *packet.send_time_us), 0);

  struct Case {
    uint64_t now, sent;
    int64_t cost;
  } cases[] = {
      {10, 3, 7},
      {3, 10, -7},
      {0, UINT64_MAX, -INT64_MAX},
      {UINT64_MAX, 0, INT64_MAX},
      {uint64_t{1} << 63, 0, INT64_MAX},
      {0, uint64_t{1} << 63, -INT64_MAX},
  };
  // The extreme pairs clamp: {0, UINT64_MAX} gives -INT64_MAX (never INT64_MIN), and {2^63, 0}
  // gives INT64_MAX.
  for (const auto& c : cases) EXPECT_EQ(ipc::ReceiveCostUs(c.now, c.sent), c.cost) << c.now << " " << c.sent;
}

}  // namespace
