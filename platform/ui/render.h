// Draws a window's control tree with Cairo and Pango. What is drawn: background
// colours and images, button images by state (disabled, else normal), option images by
// selection, a progress bar's track and its fill up to the value, and texts with their
// colour, font, padding, alignment and word break. Skin fonts map to the CJK font
// installed with the build. Buttons show their hot image under the pointer and their
// pushed image while pressed; children are clipped to their parent. Not drawn: rounded
// corners, shadows, transparency of the window against a desktop. A focused edit shows
// its text on one line that slides sideways to keep the caret in view, its selection and
// its caret; an edit without the focus shows its text from the start, cut with an
// ellipsis. Another focused control shows a dotted ring (around an option box, inside
// other controls), and the button Enter presses a solid one. Decoded images are kept
// while their window lives.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

typedef struct _cairo_surface cairo_surface_t;

#include "platform/ui/window.h"

namespace ui {

// A PNG of the window's client area (client width x height); null when it cannot be
// drawn (empty size, Cairo failure). UI thread.
std::optional<std::vector<uint8_t>> RenderPng(Window& window);
bool RenderToFile(Window& window, const std::filesystem::path& path);

inline constexpr const char* kFontFamily = "WenQuanYi Micro Hei";

namespace internal {
// A PNG decoded into an image surface (the caller destroys it); null when it is no PNG,
// a side is 0 or above `max_side` (checked in the header, before the decoder sees it), or
// Cairo cannot decode it.
cairo_surface_t* DecodePng(std::span<const uint8_t> bytes, uint32_t max_side);
// The window's client area drawn into a new ARGB32 image surface (the caller destroys
// it); null when it cannot be drawn. Frames and the screen both come from here.
cairo_surface_t* RenderSurface(Window& window);
// The character before which a click at client x puts the caret in `edit`, as the last
// frame showed it (a focused edit's view slides along its text).
size_t EditIndexAt(const Window& window, const Edit& edit, int x);
// Draws the window's client area into `canvas` (an ARGB32 or RGB24 image surface of the
// client size): only inside `areas` when given, else all of it. What is drawn inside an
// area equals the same pixels of RenderSurface. True when the whole canvas was drawn: no
// areas, or they were not enough (an image that could not be read before, the button
// Enter presses moved). For the screen only: it remembers what it drew.
bool RenderInto(Window& window, cairo_surface_t* canvas, const std::vector<Rect>* areas);
// Drops the decoded images kept for a window; called when it is destroyed.
void ForgetImages(const Window& window);
// Writes a numbered frame of `window` when VELMORO_UI_FRAMES names a folder.
void OnFrame(Window& window);
}  // namespace internal

}  // namespace ui
