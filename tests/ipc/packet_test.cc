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
  EXPECT_EQ(ipc::ToWire(p), expected + std::string(1, '\0'));

  p.response_channel = "VelmoroInstaller.exe-0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  p.uac.reset();
  p.send_time_us.reset();
  EXPECT_EQ(json(p).dump(),
            "{\"data\":{\"list\":[1,-2],\"name\":\"v\xC3\xA9lo\",\"z\":1},\"from\":10008,\"from_process_id\":4242,"
            "\"handle_self_ipc\":false,\"msg_id\":80001,\"response_channel\":\"VelmoroInstaller.exe-0F1E2D3C-4B5A-"
            "6978-8796-A5B4C3D2E1F0\",\"to\":20001,\"to_process_id\":0,\"unique_id\":\"0F1E2D3C-4B5A-6978-8796-"
            "A5B4C3D2E1F0\"}");
}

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
  EXPECT_GT(j["send_time_us"].get<uint64_t>(), 1600000000000000ull);
}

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
  p = ipc::FromWire(more.data(), more.size());
  EXPECT_EQ(p.send_time_us, 1500u);
  EXPECT_EQ(p.from, 1);
}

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
      "{\"data\":null,\"from\":1,",                                              // cut short
      "",
  };
  for (const std::string& text : cases) {
    EXPECT_THROW(ipc::FromWire(text.data(), text.size()), json::exception) << text;
  }
}

TEST(PacketTest, WritingTextThatIsNotUtf8Throws) {
  ipc::IpcPacket p;
  p.data = std::string("\xFF\xFE");
  EXPECT_THROW(ipc::ToWire(p), json::exception);
}

TEST(PacketTest, ClientNames) {
  const std::pair<int32_t, const char*> table[] = {
      {0, "UNKNOWN"},          {10007, "UNKNOWN"},         {10012, "UNKNOWN"},      {-1, "UNKNOWN"},
      {10001, "AppStore"},     {10008, "Installer"},       {10011, "InstallerDownloader"},
      {10015, "kAiAssistant"}, {20001, "VizaraVev"},       {70001, "Rizado"},
  };
  for (const auto& [type, name] : table) EXPECT_EQ(ipc::GetClientName(type), name) << type;
  EXPECT_EQ(ipc::MakeInitMutexName(10008, true), "Global\\velmoro_ipc_inited_Installer");
  EXPECT_EQ(ipc::MakeInitMutexName(10011, false), "velmoro_ipc_inited_InstallerDownloader");
}

TEST(PacketTest, ResponseChannelNamesHaveTheExeGuidShape) {
  const std::string made = ipc::MakeResponseChannelName();
  EXPECT_TRUE(ipc::IsResponseChannelName(made)) << made;
  EXPECT_NE(made, ipc::MakeResponseChannelName());
  const std::string guid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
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

TEST(PacketTest, QueryArgumentsText) {
  EXPECT_EQ(json(QueryStopDownload{}).dump(), "null");
  EXPECT_EQ(json(QueryStopDownload{42}).dump(), "{\"channel_id\":42}");
  EXPECT_EQ(json(ipc::QueryRequest{50001, nullptr}).dump(), "{\"data\":null,\"query_id\":50001}");
  EXPECT_THROW(json::parse("{\"query_id\":1}").get<ipc::QueryRequest>(), json::exception);
}

}  // namespace
