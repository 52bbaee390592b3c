// A program named like the store, for the tests of the store launch and the repair flow.
// PEER_RECORD=<file>: writes each argument, each ended by a NUL byte, then exits.
// PEER_LISTEN=<file>: joins the messaging as the store, appends every packet it receives
// (message id, a blank, the data as JSON, a line feed), writes "<file>.ready" once it
// listens, and exits when "<file>.stop" appears or after PEER_LIFETIME_MS (default 30 s).
// PEER_LOG=<file>: appends one line with the arguments joined by blanks.
// PEER_SLEEP_MS: stays alive that long before exiting (a store that does not listen).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "ipc/ipc.h"

int main(int argc, char** argv) {
  if (const char* record = std::getenv("PEER_RECORD")) {
    std::ofstream out(std::string(record) + ".part", std::ios::binary);
    for (int i = 1; i < argc; ++i) out.write(argv[i], static_cast<std::streamsize>(std::string(argv[i]).size() + 1));
    out.close();
    std::filesystem::rename(std::string(record) + ".part", record);
  }
  if (const char* log = std::getenv("PEER_LOG")) {
    std::string line;
    for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
    std::ofstream(log, std::ios::app) << line << '\n';
  }
  if (const char* ms = std::getenv("PEER_SLEEP_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
  const char* listen = std::getenv("PEER_LISTEN");
  if (!listen) return 0;
  const std::string file = listen;
  static std::mutex mu;
  for (int id : {ipc::kMsgStoreCommand, ipc::kMsgShowStore}) {
    ipc::GetIpcContext().msg_handler->Register({id, [file](ipc::PacketPtr p) {
                                                  std::lock_guard lock(mu);
                                                  std::ofstream out(file, std::ios::app);
                                                  out << p->msg_id << ' ' << p->from << ' ' << p->data.dump() << '\n';
                                                  return true;
                                                }});
  }
  ipc::Init(ipc::kAppStore);
  std::ofstream(file + ".ready") << "1";
  const char* life = std::getenv("PEER_LIFETIME_MS");
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(life ? std::atoi(life) : 30000);
  while (!std::filesystem::exists(file + ".stop") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ipc::Uninit();
  return 0;
}
