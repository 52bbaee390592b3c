// Facts about the machine's processor and board.
#pragma once
#include <string>

bool IsHyperVPresent();
int GetCpuVtSupport();  // 1 supported, 0 not, -1 unknown
std::string GetBaseBoardManufacturer();
// IsProcessorFeaturePresent for the features the reports ask about (20 SLAT, 21 VT enabled).
bool IsProcessorFeaturePresent(int feature);
