// The component kinds of the product, numbered as the client-update service sends them;
// the same numbers index the product's folder and registry-key tables.
#pragma once
#include <cstdint>

enum ComponentType : int32_t {
  kComponentOther = 0,
  kComponentMain = 1,      // the product's main package (store and runtime)
  kComponentEngine = 2,    // the virtualisation engine
  kComponentImage = 3,     // the Android subsystem image
  kComponentTrova = 4,     // the mini-program runtime
  kComponentHalvo = 5,     // the cloud-gaming component
  kComponentKiwa = 6,      // the messenger applet runtime
};

inline constexpr int kComponentTypeCount = 7;
// A type the service may send that this build has no folder or key for.
inline constexpr bool IsKnownComponentType(int type) { return type >= 0 && type < kComponentTypeCount; }
