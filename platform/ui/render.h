// Draws a window's control tree with Cairo and Pango. What is drawn: background
// colours and images, button images by state (disabled, else normal), option images by
// selection, a progress bar's track and its fill up to the value, and texts with their
// colour, font, padding, alignment and word break. Skin fonts map to the CJK font
// installed with the build. Not drawn: hover and pressed images, rounded corners,
// shadows, transparency of the window against a desktop, caret, focus borders.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/ui/window.h"

namespace ui {

// A PNG of the window's client area (client width x height); null when it cannot be
// drawn (empty size, Cairo failure). UI thread.
std::optional<std::vector<uint8_t>> RenderPng(Window& window);
bool RenderToFile(Window& window, const std::filesystem::path& path);

inline constexpr const char* kFontFamily = "WenQuanYi Micro Hei";

namespace internal {
// Writes a numbered frame of `window` when VELMORO_UI_FRAMES names a folder.
void OnFrame(Window& window);
}  // namespace internal

}  // namespace ui
