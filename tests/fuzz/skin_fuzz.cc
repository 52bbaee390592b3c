// Skin input from hostile bytes: the first byte picks the reader. 0: window XML; 1: a skin
// archive whose entries are read and parsed; 2: image bytes through the PNG readers (its
// size, the whole-picture check with the decoder behind it, the chunks the windows decode).
#include <cstdint>
#include <string_view>

#include "platform/ui/skin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  ++data;
  --size;
  if (mode == 0) {
    (void)ui::ParseSkin(std::string_view(reinterpret_cast<const char*>(data), size));
  } else if (mode == 1) {
    if (ui::SetSkinArchive({data, size})) {
      for (const char* name : {"velmoro_install_messagebox.xml", "velmoro_install_ui.xml", "img/bkg_message.png"}) {
        (void)ui::LoadSkin(name);
        (void)ui::ReadSkinEntry(name);
      }
    }
  } else {
    (void)ui::PngSize({data, size});
    (void)ui::PngWithoutCompressedChunks({data, size});
    // Sides as small as the corpus's pictures keep each decode short.
    (void)ui::IsWholePng({data, size}, 64);
  }
  return 0;
}
