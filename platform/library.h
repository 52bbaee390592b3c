// Dynamic libraries by Windows path: the LoadLibraryW / GetProcAddress pair over the
// host's dynamic loader. Loaded libraries are never unloaded.
#pragma once
#include <string>

namespace platform {

using LibraryHandle = void*;

enum class LibraryLoad {
  kLoaded,
  kMissing,    // no such file, or a file the rules below refuse
  kNotLoaded,  // the file is there but the loader refused it
};

// Loads the library at a Windows path. Only a regular file (a link is not followed) owned
// by the running user or root and writable by neither group nor others is taken; when
// `elevated`, the file must be owned by root and lie in a folder that only root can
// write. The checked file is the one loaded (no second lookup by name). On success
// *handle holds the library.
LibraryLoad LoadLibraryChecked(const std::wstring& path, bool elevated, LibraryHandle* handle);

// The address of an exported symbol, or nullptr.
void* GetProcAddress(LibraryHandle library, const char* name);

}  // namespace platform
