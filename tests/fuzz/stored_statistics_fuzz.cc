// The IPC statistics kept in the registry between runs: the user can edit the value, so
// it is read as hostile text, merged with this run's counts and written back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/product_paths.h"
#include "common/registry_util.h"
#include "common/text_encoding.h"
#include "ipc/ipc_quality.h"
#include "platform/machine.h"

namespace {
using platform::reg::Hive;

void Put(const wchar_t* name, const std::string& text) {
  const std::wstring key = ProductPaths::GetInstance().product_key;
  platform::Machine::Current().registry().CreateKey(Hive::kCurrentUser, key);
  WriteRegistryString(Hive::kCurrentUser, key, name, Utf8ToWide(text));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool product_named = [] {
    ProductPaths::GetInstance().Init(L"Velmoro");
    return true;
  }();
  (void)product_named;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const ipc::StatKey key{1, 2, 3};
  {
    Put(L"ipc_send_analysis", text);
    Put(L"ipc_recv_analysis", text);
    ipc::IpcQualityMonitor monitor;
    (void)monitor.LoadSendStats();
    (void)monitor.LoadRecvStats();
  }
  {
    // A save adds the stored totals to this run's counts.
    Put(L"ipc_send_analysis", text);
    Put(L"ipc_recv_analysis", text);
    ipc::IpcQualityMonitor monitor;
    monitor.OnSend(key, true);
    monitor.OnRecv(key, 5);
    monitor.SaveSendStats();
    monitor.SaveRecvStats();
    ipc::IpcQualityMonitor reader;
    const auto sent = reader.LoadSendStats();
    const auto received = reader.LoadRecvStats();
    const auto s = sent.find(key);
    const auto r = received.find(key);
    // This run's packet is never lost, whatever was stored before. (An edited value may
    // claim more successes than packets; that is the user's text, kept as it is.)
    if (s == sent.end() || s->second.total < 1 || s->second.success < 1) std::abort();
    if (r == received.end() || r->second.total < 1) std::abort();
  }
  return 0;
}
