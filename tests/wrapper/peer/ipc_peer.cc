// A peer of the installer for the front-end tests, started as a process of its own (a
// fork of the multi-threaded test would inherit locks held by its other threads):
//   ipc_peer send MSG_ID JSON [COUNT]   sends COUNT (1) packets to the download-only
//                                       installer; with COUNT, "state" is the packet's index
//   ipc_peer query JSON TIMEOUT_MS      asks query 50001 of the download-only installer
// Exit code: 0 sent, or answered with null; 1 answered otherwise or not sent; 10 + status
// when the query was not answered.
#include <cstdlib>
#include <string>

#include "ipc/ipc.h"
#include "ipc/ipc_query.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  using nlohmann::json;
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool global = platform::IsElevated();
  if (mode == "send" && argc > 3) {
    const int32_t msg = std::atoi(argv[2]);
    json data = json::parse(argv[3]);
    const int count = argc > 4 ? std::atoi(argv[4]) : 1;
    for (int i = 0; i < count; ++i) {
      if (argc > 4) data["state"] = std::to_string(i);
      auto packet = std::make_shared<ipc::IpcPacket>(ipc::kVizaraVev, ipc::kInstallerDownloader, msg, data, false);
      if (!ipc::Send(packet, global)) return 1;
    }
    return 0;
  }
  if (mode == "query" && argc > 3) {
    const ipc::QueryResult r = ipc::IpcQuerier::DoQuery(ipc::kInstallerDownloader, ipc::kQueryStopDownload,
                                                        json::parse(argv[2]), std::strtoull(argv[3], nullptr, 10), global);
    if (r.status != ipc::kQueryAnswered) return 10 + static_cast<int>(r.status);
    return r.reply.is_null() ? 0 : 1;
  }
  return 2;
}
