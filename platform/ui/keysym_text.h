// The character an X keysym stands for, for the keyboard when no input method opens.
// Internal to the window kit.
#pragma once

namespace ui::x11 {

// The Unicode character of `keysym`; 0 for a key that types none (function keys,
// modifiers, dead keys). Covers Latin-1, the keysyms that carry a code point
// (0x01000000 + U), the older keysym blocks (Latin-2 to Latin-9, Cyrillic, Greek, Arabic,
// Hebrew, Thai, Katakana, Hangul, the technical and publishing signs) and the keypad.
char32_t KeysymToUcs(unsigned long keysym);

}  // namespace ui::x11
