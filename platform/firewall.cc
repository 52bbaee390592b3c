/*
 * Keeps firewall rules in a per-machine SQLite table and serves them through Policy, Rules and
 * Rule objects whose calls return HRESULTs. Every store operation opens its own connection through
 * OpenStore, runs one statement and drops the connection, so no database state lasts between
 * calls. A Rule with a non-zero id re-reads its row on each getter and writes one column on each
 * setter. Most operations first consult a process-wide fault table, guarded by a mutex, that tests
 * fill through SetFaultForTesting. Any SQLite exception becomes E_FAIL, and a row that has
 * vanished becomes kFileNotFound.
 */
#include "platform/firewall.h"
#include "platform/host_path.h"

#include <array>
#include <atomic>
#include <exception>
#include <mutex>

#include <SQLiteCpp/SQLiteCpp.h>

#include "platform/machine.h"
#include "platform/text.h"
#include "platform/win.h"

namespace platform::fw {
namespace {

// One slot per Op; hr 0 or times 0 lets the operation run normally.
struct Fault {
  HRESULT hr = 0;
  int times = 0;  // negative: every call
};
std::mutex g_faults_mu;
std::array<Fault, static_cast<size_t>(Op::kCount)> g_faults{};

// Returns the injected code and uses up one of a positive count: with times 2, the first two calls
// fail and the third finds times 0 and returns 0. A negative count is never decremented, so it
// fails every call.
HRESULT Injected(Op op) {
  std::lock_guard lock(g_faults_mu);
  Fault& f = g_faults[static_cast<size_t>(op)];
  if (f.hr == 0 || f.times == 0) return 0;
  if (f.times > 0) --f.times;
  return f.hr;
}

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS rules(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, application_name TEXT,"
    " action INTEGER NOT NULL, profiles INTEGER NOT NULL, enabled INTEGER NOT NULL)";

// A fresh connection per call. The busy timeout lets a statement wait up to 10 seconds for another
// process's lock, and the schema is created here, so the first operation on a machine makes the
// table.
std::unique_ptr<SQLite::Database> OpenStore() {
  auto db = std::make_unique<SQLite::Database>((platform::HostRoot(Machine::Current()) / "firewall.db").string(),
                                               SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db->setBusyTimeout(10000);
  db->exec("PRAGMA journal_mode=WAL");
  db->exec(kSchema);
  return db;
}

// An empty optional binds SQL NULL, which keeps a null string apart from an empty one; ColumnText
// below reverses the mapping.
void BindText(SQLite::Statement& s, int index, const std::optional<std::wstring>& text) {
  if (text) {
    s.bind(index, WideToUtf8(*text));
  } else {
    s.bind(index);  // NULL
  }
}

std::optional<std::wstring> ColumnText(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return Utf8ToWide(c.getString());
}

}  // namespace

void SetFaultForTesting(Op op, HRESULT hr, int times) {
  std::lock_guard lock(g_faults_mu);
  g_faults[static_cast<size_t>(op)] = Fault{hr, times};
}

void ClearFaultsForTesting() {
  std::lock_guard lock(g_faults_mu);
  g_faults.fill(Fault{});
}

// ---- Rule ----

HRESULT Rule::Load() {
  // A detached rule has no row, so its getters return the in-memory fields unchanged.
  if (id_ == 0) return 0;
  try {
    auto db = OpenStore();
    // Otherwise all five fields are overwritten from the row, so a live rule shows changes made by
    // any process.
    SQLite::Statement s(*db, "SELECT name, application_name, action, profiles, enabled FROM rules WHERE id=?");
    s.bind(1, id_);
    if (!s.executeStep()) return kFileNotFound;  // removed meanwhile
    name_ = ColumnText(s.getColumn(0));
    application_name_ = ColumnText(s.getColumn(1));
    action_ = s.getColumn(2).getInt();
    profiles_ = s.getColumn(3).getInt();
    enabled_ = s.getColumn(4).getInt() != 0;
    return 0;
  } catch (const std::exception&) {
    return kE_FAIL;
  }
}

HRESULT Rule::Store(const char* column, const std::optional<std::wstring>* text, const int64_t* number) {
  // As in Load, a detached rule stores nothing; only the caller's member assignment takes effect.
  if (id_ == 0) return 0;
  try {
    auto db = OpenStore();
    // The column name is spliced into the SQL; the setters below pass only fixed column literals.
    // The text pointer is used when non-null, otherwise number must be.
    SQLite::Statement s(*db, std::string("UPDATE rules SET ") + column + "=? WHERE id=?");
    if (text) {
      BindText(s, 1, *text);
    } else {
      s.bind(1, *number);
    }
    s.bind(2, id_);
    // exec returns the count of changed rows, so 0 means the row was removed after this rule was
    // fetched.
    return s.exec() == 1 ? 0 : kFileNotFound;
  } catch (const std::exception&) {
    return kE_FAIL;
  }
}

HRESULT Rule::get_Name(std::optional<std::wstring>* out) {
  if (HRESULT hr = Load()) return hr;
  *out = name_;
  return 0;
}

HRESULT Rule::put_Name(const std::optional<std::wstring>& name) {
  if (HRESULT hr = Injected(Op::kPutName)) return hr;
  if (HRESULT hr = Store("name", &name, nullptr)) return hr;
  // The cached field changes only after the store succeeds, so a failed setter leaves the rule as
  // it was; the other setters keep the same order.
  name_ = name;
  return 0;
}

HRESULT Rule::get_ApplicationName(std::optional<std::wstring>* out) {
  if (HRESULT hr = Injected(Op::kGetApplicationName)) return hr;
  if (HRESULT hr = Load()) return hr;
  *out = application_name_;
  return 0;
}

HRESULT Rule::put_ApplicationName(const std::optional<std::wstring>& path) {
  if (HRESULT hr = Injected(Op::kPutApplicationName)) return hr;
  if (HRESULT hr = Store("application_name", &path, nullptr)) return hr;
  application_name_ = path;
  return 0;
}

HRESULT Rule::get_Action(int32_t* out) {
  if (HRESULT hr = Load()) return hr;
  *out = action_;
  return 0;
}

HRESULT Rule::put_Action(int32_t action) {
  if (HRESULT hr = Injected(Op::kPutAction)) return hr;
  // Checked after the injected fault, so a test fault wins over a bad argument.
  if (action != kActionBlock && action != kActionAllow) return kE_INVALIDARG;
  const int64_t v = action;
  if (HRESULT hr = Store("action", nullptr, &v)) return hr;
  action_ = action;
  return 0;
}

HRESULT Rule::get_Profiles(int32_t* out) {
  if (HRESULT hr = Load()) return hr;
  *out = profiles_;
  return 0;
}

HRESULT Rule::put_Profiles(int32_t profiles) {
  if (HRESULT hr = Injected(Op::kPutProfiles)) return hr;
  const int64_t v = profiles;
  if (HRESULT hr = Store("profiles", nullptr, &v)) return hr;
  profiles_ = profiles;
  return 0;
}

HRESULT Rule::get_Enabled(bool* out) {
  if (HRESULT hr = Injected(Op::kGetEnabled)) return hr;
  if (HRESULT hr = Load()) return hr;
  *out = enabled_;
  return 0;
}

HRESULT Rule::put_Enabled(bool enabled) {
  if (HRESULT hr = Injected(Op::kPutEnabled)) return hr;
  const int64_t v = enabled ? 1 : 0;
  if (HRESULT hr = Store("enabled", nullptr, &v)) return hr;
  enabled_ = enabled;
  return 0;
}

// ---- Rules ----

HRESULT Rules::Item(const std::wstring& name, std::shared_ptr<Rule>* out) {
  if (HRESULT hr = Injected(Op::kItem)) return hr;
  try {
    auto db = OpenStore();
    SQLite::Statement s(*db, "SELECT id FROM rules WHERE name=? ORDER BY id LIMIT 1");
    s.bind(1, WideToUtf8(name));
    if (!s.executeStep()) return kFileNotFound;
    // Built with new because the constructor is open only to friends; setting id_ makes the rule
    // live.
    std::shared_ptr<Rule> rule(new Rule());
    rule->id_ = s.getColumn(0).getInt64();
    // When Load fails, *out is left untouched.
    if (HRESULT hr = rule->Load()) return hr;
    *out = std::move(rule);
    return 0;
  } catch (const std::exception&) {
    return kE_FAIL;
  }
}

HRESULT Rules::Add(const std::shared_ptr<Rule>& rule) {
  if (HRESULT hr = Injected(Op::kAdd)) return hr;
  // name_ must hold a value; an empty string is still accepted.
  if (!rule || !rule->name_) return kE_INVALIDARG;
  try {
    auto db = OpenStore();
    SQLite::Statement s(*db,
                        "INSERT INTO rules(name, application_name, action, profiles, enabled) VALUES (?,?,?,?,?)");
    BindText(s, 1, rule->name_);
    BindText(s, 2, rule->application_name_);
    s.bind(3, rule->action_);
    s.bind(4, rule->profiles_);
    s.bind(5, rule->enabled_ ? 1 : 0);
    // The new row's id is not written back, so the object stays detached: later setters change
    // only the object itself, and adding it again inserts another row.
    s.exec();
    return 0;
  } catch (const std::exception&) {
    return kE_FAIL;
  }
}

HRESULT Rules::Remove(const std::wstring& name) {
  if (HRESULT hr = Injected(Op::kRemove)) return hr;
  try {
    auto db = OpenStore();
    // The subquery picks the lowest id of the name, so only one of several same-named rules is
    // deleted. When nothing matches, nothing is deleted and the call still returns 0.
    SQLite::Statement s(*db, "DELETE FROM rules WHERE id=(SELECT id FROM rules WHERE name=? ORDER BY id LIMIT 1)");
    s.bind(1, WideToUtf8(name));
    s.exec();
    return 0;
  } catch (const std::exception&) {
    return kE_FAIL;
  }
}

// ---- Policy ----

HRESULT Policy::get_Rules(std::shared_ptr<Rules>* out) {
  if (HRESULT hr = Injected(Op::kGetRules)) return hr;
  // Rules carries no state, so each call hands out an independent object over the same table.
  out->reset(new Rules());
  return 0;
}

HRESULT CreatePolicy(std::shared_ptr<Policy>* out) {
  // Checked before the fault table, so a thread without COM fails with CO_E_NOTINITIALIZED even
  // when a fault is set.
  if (ComInitCount() == 0) return kCO_E_NOTINITIALIZED;
  if (HRESULT hr = Injected(Op::kCreatePolicy)) return hr;
  out->reset(new Policy());
  return 0;
}

HRESULT CreateRule(std::shared_ptr<Rule>* out) {
  if (ComInitCount() == 0) return kCO_E_NOTINITIALIZED;
  if (HRESULT hr = Injected(Op::kCreateRule)) return hr;
  out->reset(new Rule());
  return 0;
}

}  // namespace platform::fw
