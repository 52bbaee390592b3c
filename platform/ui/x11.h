// The window kit's X11 screen: each shown window an X window painted by the renderer,
// pointer and keyboard turned into the kit's clicks and typing. Internal to the kit; all
// but Wake run on the UI thread.
#pragma once
#include <cstdint>
#include <vector>

namespace ui {
class Window;
struct Rect;
}

namespace ui::x11 {

// Opens the display on first use: true when DISPLAY names a reachable server and
// VELMORO_UI_HEADLESS is not "1".
bool Active();
// Any thread: wakes the UI thread from Wait.
void Wake();
// Waits up to `ms` for X input or a Wake.
void Wait(int64_t ms);
// Handles every X event that has arrived.
void Pump();
// The connection to the display broke; the screen does nothing from then on.
bool Lost();
// True once, on the first call after the connection broke.
bool TakeLost();

// Brings the X window in line with the kit window: created when first shown, mapped,
// withdrawn or iconified, moved, resized, its icon set.
void Sync(Window& window);
// Raises and activates the window.
void Activate(Window& window);
// Puts the window's current drawing on the screen: only the rectangles in `changed`
// (client coordinates), or the whole window when it is null. A new size reaches the
// screen with the frame drawn for it once the window manager answers (any size reported
// after the request, or 1 s of silence on the kit's clock); a window held at another size
// shows its drawing cut to that size, or white beyond it.
void Paint(Window& window, const std::vector<Rect>* changed = nullptr);
// The window is being destroyed.
void Forget(Window& window);
// The screen's size; false when there is no display.
bool ScreenSize(int* width, int* height);
// The X window id behind a kit window; 0 when it has none.
unsigned long NativeId(const Window& window);

}  // namespace ui::x11
