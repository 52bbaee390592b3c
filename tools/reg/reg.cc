// reg.exe for a machine root:
//   velmoro-reg [--root DIR] query KEY [/v NAME | /ve] [/s]
//   velmoro-reg [--root DIR] add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
//   velmoro-reg [--root DIR] delete KEY [/v NAME | /ve | /va] [/f]
// The root (--root DIR or --root=DIR, else VELMORO_MACHINE_ROOT or the per-user default
// machine) must be a machine root a run made: a mistyped path or any other folder is
// refused rather than turned into a machine.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/cmdline.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/host_path.h"

using namespace platform;
using namespace platform::reg;

namespace {

constexpr char kUsage[] =
    "usage: velmoro-reg [--root DIR] query KEY [/v NAME | /ve] [/s]\n"
    "       velmoro-reg [--root DIR] add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n"
    "       velmoro-reg [--root DIR] delete KEY [/v NAME | /ve | /va] [/f]\n"
    "KEY starts with HKLM, HKCU or HKCR; TYPE is REG_SZ (default), REG_EXPAND_SZ, REG_DWORD,\n"
    "REG_QWORD or REG_BINARY. DIR (also --root=DIR) is an existing machine root, one holding\n"
    "machine.json (default: VELMORO_MACHINE_ROOT, else the per-user machine).\n"
    "Exit code 0, 1 when the operation fails, 64 for a usage error.\n";

int Usage() {
  std::cerr << kUsage;
  return 64;
}

// The outermost key of `key` (hive-relative) that does not exist yet; empty when the whole
// path exists.
std::wstring FirstMissingKey(Registry& r, Hive hive, const std::wstring& key) {
  size_t end = 0;
  while (end != std::wstring::npos) {
    end = key.find(L'\\', end + 1);
    const std::wstring prefix = key.substr(0, end);
    if (prefix.empty()) continue;
    if (!r.KeyExists(hive, prefix)) return prefix;
  }
  return {};
}

std::string FormatData(const Value& v) {
  switch (v.type) {
    case kRegSz:
    case kRegExpandSz:
      return WideToUtf8(Utf16LeToWide(v.data.data(), v.data.size()));
    case kRegDword:
    case kRegQword:
      if (v.data.size() == 4 || v.data.size() == 8) {
        uint64_t n = 0;
        for (size_t i = 0; i < v.data.size(); ++i) n |= static_cast<uint64_t>(v.data[i]) << (8 * i);
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(n));
        return buf;
      }
      [[fallthrough]];
    default: {
      std::string out;
      char buf[4];
      for (uint8_t b : v.data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
      }
      return out;
    }
  }
}

void PrintValue(const Value& v) {
  std::cout << "    " << (v.name.empty() ? "(Default)" : WideToUtf8(v.name)) << "    "
            << WideToUtf8(TypeName(v.type)) << "    " << FormatData(v) << "\n";
}

int Query(Registry& r, Hive hive, const std::wstring& key, const std::optional<std::wstring>& name, bool recurse) {
  if (!r.KeyExists(hive, key)) {
    std::cerr << "ERROR: The system was unable to find the specified registry key or value.\n";
    return 1;
  }
  const std::wstring full = HiveName(hive) + (key.empty() ? L"" : L"\\" + key);
  if (name) {
    Value v;
    if (r.QueryValue(hive, key, *name, &v) != kSuccess) {
      std::cerr << "ERROR: The system was unable to find the specified registry key or value.\n";
      return 1;
    }
    std::cout << "\n" << WideToUtf8(full) << "\n";
    PrintValue(v);
    return 0;
  }
  std::vector<Value> values;
  r.EnumValues(hive, key, &values);
  std::cout << "\n" << WideToUtf8(full) << "\n";
  for (const auto& v : values) PrintValue(v);
  std::vector<std::wstring> subs;
  r.EnumSubKeys(hive, key, &subs);
  for (const auto& s : subs) {
    const std::wstring child = key.empty() ? s : key + L"\\" + s;
    if (recurse) Query(r, hive, child, std::nullopt, true);
    else std::cout << WideToUtf8(HiveName(hive) + L"\\" + child) << "\n";
  }
  return 0;
}

std::optional<uint8_t> HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return static_cast<uint8_t>(c - L'0');
  if (c >= L'a' && c <= L'f') return static_cast<uint8_t>(c - L'a' + 10);
  if (c >= L'A' && c <= L'F') return static_cast<uint8_t>(c - L'A' + 10);
  return std::nullopt;
}

// "0x" and hex digits only, or decimal digits only, no larger than `max`: reg.exe refuses
// "0x12zz" and "0x-1" rather than storing what a lenient conversion makes of them.
std::optional<uint64_t> ParseNumber(std::wstring_view text, uint64_t max) {
  std::optional<uint64_t> v;
  if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
    uint64_t n = 0;
    for (wchar_t c : text.substr(2)) {
      const auto d = HexDigit(c);
      if (!d || n > (UINT64_MAX >> 4)) return std::nullopt;
      n = n << 4 | *d;
    }
    v = n;
  } else if (!text.empty() && text[0] != L'+') {
    v = ParseDecimalUint64(text);
  }
  if (!v || *v > max) return std::nullopt;
  return v;
}

std::optional<std::vector<uint8_t>> EncodeData(uint32_t type, const std::wstring& data) {
  switch (type) {
    case kRegSz:
    case kRegExpandSz:
      return SzData(data);
    case kRegDword: {
      const auto v = ParseNumber(data, 0xFFFFFFFFull);
      if (!v) return std::nullopt;
      return DwordData(static_cast<uint32_t>(*v));
    }
    case kRegQword: {
      const auto v = ParseNumber(data, UINT64_MAX);
      if (!v) return std::nullopt;
      return QwordData(*v);
    }
    case kRegBinary: {
      if (data.size() % 2) return std::nullopt;
      std::vector<uint8_t> out;
      for (size_t i = 0; i < data.size(); i += 2) {
        const auto high = HexDigit(data[i]);
        const auto low = HexDigit(data[i + 1]);
        if (!high || !low) return std::nullopt;
        out.push_back(static_cast<uint8_t>(*high << 4 | *low));
      }
      return out;
    }
    default:
      return std::nullopt;
  }
}

// Empty when `root` holds a machine (its machine.json); else why it is refused, naming it.
// A machine.json that cannot be taken (a folder, a link to nothing), a machine that lost it,
// or a root holding what no run makes, is the machine's to name and refuse.
std::string NotAMachineRoot(const std::filesystem::path& root) {
  std::error_code ec;
  if (root.empty()) return "no machine root named (--root is empty).";
  if (!std::filesystem::is_directory(root, ec))
    return "no machine root at " + root.string() + (std::filesystem::exists(root, ec) ? " (not a folder)." : " (no such folder).");
  if (std::filesystem::exists(std::filesystem::symlink_status(root / "machine.json", ec))) return {};
  // A seed under way holds the root's lock from before its first entry until its description
  // is in place, so a lock held before or after the listing means the listing may show one.
  const bool locked_before = RootLockHeld(root);
  const RootWithoutDescription held = ReadRootWithoutDescription(root);
  const bool locked = locked_before || RootLockHeld(root);
  if (std::filesystem::exists(std::filesystem::symlink_status(root / "machine.json", ec))) return {};
  switch (held) {
    case RootWithoutDescription::kNothing:
    case RootWithoutDescription::kUnfinishedSeed:
      if (locked)
        return "no machine root at " + root.string() +
               " yet (a run is making this machine now; try again once it has ended).";
      return "no machine root at " + root.string() +
             (held == RootWithoutDescription::kNothing
                  ? " (no machine.json in it; a run of the installer makes one)."
                  : " (a run was stopped while it made this machine; the next run of the installer makes it whole).");
    case RootWithoutDescription::kMachine:
    case RootWithoutDescription::kForeign:
      break;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::wstring> args;
  for (int i = 1; i < argc; ++i) args.push_back(Utf8ToWide(argv[i]));
  if (args.size() == 1 && (args[0] == L"--help" || args[0] == L"-h" || args[0] == L"/?")) {
    std::cout << kUsage;
    return 0;
  }
  std::filesystem::path root = platform::DefaultMachineRoot();
  if (!args.empty() && args[0].rfind(L"--root=", 0) == 0) {
    root = WideToUtf8(args[0].substr(7));
    args.erase(args.begin());
  } else if (args.size() >= 2 && args[0] == L"--root") {
    root = WideToUtf8(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 2) return Usage();
  const std::wstring op = FoldCase(args[0]);
  // The verb, and an option where KEY belongs, are the command line's: refused before the root
  // is looked at, as every other word of the line.
  if (op != L"query" && op != L"add" && op != L"delete") return Usage();
  if (args[1].starts_with(L"-")) return Usage();
  Hive hive;
  std::wstring key;
  if (!SplitFullKey(args[1], &hive, &key)) {
    std::cerr << "ERROR: Invalid key name.\n";
    return 1;
  }
  std::optional<std::wstring> name;
  std::wstring type_name = L"REG_SZ", data;
  bool recurse = false, all_values = false;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::wstring a = FoldCase(args[i]);
    auto next = [&]() -> std::optional<std::wstring> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == L"/v") { if (!(name = next())) return Usage(); }
    else if (a == L"/ve") name = L"";
    else if (a == L"/va") all_values = true;
    else if (a == L"/t") { auto t = next(); if (!t) return Usage(); type_name = *t; }
    else if (a == L"/d") { auto d = next(); if (!d) return Usage(); data = *d; }
    else if (a == L"/s") recurse = true;
    else if (a == L"/f") {}
    else return Usage();
  }
  if (const std::string why = NotAMachineRoot(root); !why.empty()) {
    std::cerr << "ERROR: " << why << "\n";
    return 1;
  }

  try {
    Machine machine(root);
    Registry& r = machine.registry();
    if (op == L"query") return Query(r, hive, key, name, recurse);
    if (op == L"add") {
      auto type = ParseTypeName(type_name);
      if (!type) { std::cerr << "ERROR: Invalid type.\n"; return 1; }
      std::optional<std::vector<uint8_t>> bytes;
      if (name) {
        bytes = EncodeData(*type, data);
        if (!bytes) { std::cerr << "ERROR: Invalid data for the type.\n"; return 1; }
      }
      // A failed add leaves the registry as it found it: keys it made are removed again.
      const std::wstring made = FirstMissingKey(r, hive, key);
      if (const Status s = r.CreateKey(hive, key); s != kSuccess) {
        if (!made.empty()) r.DeleteTree(hive, made);
        std::cerr << (s == kInvalidParameter ? "ERROR: Invalid key name.\n" : "ERROR: Access is denied.\n");
        return 1;
      }
      if (name && r.SetValue(hive, key, *name, *type, *bytes) != kSuccess) {
        if (!made.empty()) r.DeleteTree(hive, made);
        std::cerr << "ERROR: Access is denied.\n";
        return 1;
      }
      std::cout << "The operation completed successfully.\n";
      return 0;
    }
    if (op == L"delete") {
      // The hive itself is never deleted.
      if (key.empty() && !name && !all_values) { std::cerr << "ERROR: Invalid key name.\n"; return 1; }
      Status s;
      if (name) {
        s = r.DeleteValue(hive, key, *name);
      } else if (all_values) {
        std::vector<Value> values;
        s = r.EnumValues(hive, key, &values);
        for (const auto& v : values) r.DeleteValue(hive, key, v.name);
      } else {
        s = r.DeleteTree(hive, key);
      }
      if (s != kSuccess) {
        std::cerr << "ERROR: The system was unable to find the specified registry key or value.\n";
        return 1;
      }
      std::cout << "The operation completed successfully.\n";
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << "\n";
    return 1;
  }
  return Usage();
}
