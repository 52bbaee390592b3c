#include "src/impl/engine_services.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/logger.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "src/impl/app_status.h"
#include "src/impl/oem_table.h"
#include "config/install_state.h"

namespace {

std::mutex& ToasterMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<Toaster>& SystemToasterSlot() {
  static std::shared_ptr<Toaster> toaster;
  return toaster;
}

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Obrisk\\Velmoro";

std::mutex& JournalMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
bool g_journal_started = false;  // guarded by JournalMutex

}  // namespace

void StartProductKeysJournal() {
  std::lock_guard lock(JournalMutex());
  if (g_journal_started) return;
  g_journal_started = platform::Machine::Current().registry().StartJournal(
                          {{Hive::kLocalMachine, kProductKey}, {Hive::kCurrentUser, kProductKey}}) ==
                      platform::reg::kSuccess;
}

bool RollBackProductKeys() {
  std::lock_guard lock(JournalMutex());
  if (!g_journal_started) return false;
  g_journal_started = false;
  // A rollback that failed part-way still ran: what it could not undo stays.
  std::vector<std::wstring> kept;
  const bool ran = platform::Machine::Current().registry().RollBackJournal(&kept) != platform::reg::kFileNotFound;
  if (!kept.empty()) {
    std::string names;
    for (const auto& name : kept) names += (names.empty() ? "" : ", ") + platform::WideToUtf8(name);
    LOG_WRITE("rollback: {} value(s) changed by another program after this run wrote them are left as they are: {}",
              kept.size(), names);
  }
  return ran;
}

void EndProductKeysJournal() {
  std::lock_guard lock(JournalMutex());
  if (!g_journal_started) return;
  g_journal_started = false;
  platform::Machine::Current().registry().EndJournal();
}

int64_t SystemFileTime() {
  using namespace std::chrono;
  constexpr int64_t kUnixEpochAsFileTime = 116444736000000000;  // 1970-01-01 in 100-ns units since 1601
  const auto since_1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
  return kUnixEpochAsFileTime + since_1970;
}

void EngineServices::SetSystemToaster(std::shared_ptr<Toaster> toaster) {
  std::lock_guard<std::mutex> lock(ToasterMutex());
  SystemToasterSlot() = std::move(toaster);
}

EngineServices EngineServices::Default() {
  EngineServices s;
  s.app_status = std::make_shared<AppStatusBroadcast>();
  {
    std::lock_guard<std::mutex> lock(ToasterMutex());
    s.toaster = SystemToasterSlot();
  }
  s.now = SystemFileTime;
  s.is_installed = IsInstalled;
  s.is_reinstall = IsReinstall;
  s.roll_back_product_keys = RollBackProductKeys;
  s.drop_oem_component_list = [](uint64_t channel_id) { oem::OemTable().Delete(oem::ClientUpdateInfoKey(channel_id)); };
  s.add_oem_count = [](const std::string& name) { OemCounter::GetInstance().Add(name); };
  return s;
}
