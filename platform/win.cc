#include "platform/win.h"

#include "platform/resource_table.h"
#include "platform/text.h"

namespace platform {
namespace {
thread_local int t_com_depth = 0;
thread_local ComApartment t_com_apartment = ComApartment::kNone;
}  // namespace

long CoInitializeEx(void*, uint32_t coinit) {
  const ComApartment want =
      (coinit & kCoinitApartmentThreaded) ? ComApartment::kSingleThreaded : ComApartment::kMultithreaded;
  if (t_com_depth == 0) {
    t_com_apartment = want;
    t_com_depth = 1;
    return kS_OK;
  }
  if (t_com_apartment != want) return kRPC_E_CHANGED_MODE;
  ++t_com_depth;
  return kS_FALSE;
}

void CoUninitialize() {
  if (t_com_depth > 0 && --t_com_depth == 0) t_com_apartment = ComApartment::kNone;
}

ComApartment CurrentComApartment() { return t_com_apartment; }

int ComInitCount() { return t_com_depth; }

// No native windows exist in this process yet.
WindowHandle FindWindowW(const wchar_t*, const wchar_t*) { return nullptr; }
bool ShowWindow(WindowHandle window, int) { return window != nullptr; }

std::span<const uint8_t> FindResourceData(const std::wstring& type, int id) {
  if (velmoro_resource_table == nullptr) return {};  // this binary carries no resources
  const std::string want = WideToUtf8(type);
  for (const ResourceEntry* e = velmoro_resource_table; e->type != nullptr; ++e) {
    // Resource types compare without regard to case, as FindResource does.
    if (e->id == id && EqualsNoCase(Utf8ToWide(e->type), Utf8ToWide(want)))
      return {e->begin, static_cast<size_t>(e->end - e->begin)};
  }
  return {};
}

}  // namespace platform
