// Skin files: XML window descriptions and their images, read from the process's skin
// archive (a zip held in memory) or, for images, from Windows paths.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/controls.h"

namespace ui {

struct FontSpec {
  std::string name;
  int size = 12;  // pixels
  bool bold = false;
};

struct WindowSpec {
  int width = 0, height = 0;
  Rect caption;
  std::map<std::string, std::string> attributes;  // every Window attribute, as text
  std::vector<FontSpec> fonts;                    // by id
  std::unique_ptr<Control> root;
};

// Installs the skin archive (copied). Any thread, before windows are created; a later
// call replaces it. False, with the reason, when the bytes are not a readable zip; the
// previous archive is then dropped.
bool SetSkinArchive(std::span<const uint8_t> zip_bytes, std::string* error = nullptr);
bool HasSkinArchive();

// One archive entry by path ("img/x.png"; backslashes count as slashes, case is
// ignored). Null, with the reason, when missing, damaged or over the size limit.
std::optional<std::vector<uint8_t>> ReadSkinEntry(std::string_view path, std::string* error = nullptr);

// Parses a window skin. Null, with the reason, on malformed XML, an unknown element,
// a malformed attribute value, or a tree over the depth or size limits.
std::optional<WindowSpec> ParseSkin(std::string_view xml, std::string* error = nullptr);
std::optional<WindowSpec> LoadSkin(std::string_view file, std::string* error = nullptr);

// Image bytes by archive path, or by Windows path ("C:\...") through the machine root.
std::optional<std::vector<uint8_t>> LoadImageBytes(std::string_view path);
// Width and height from a PNG's IHDR; null when the bytes do not start a PNG.
std::optional<std::pair<uint32_t, uint32_t>> PngSize(std::span<const uint8_t> bytes);
// A whole PNG: the signature and IHDR with sides from 1 to `max_side`, then chunks that
// fit the bytes, each with its right CRC, ending with IEND at their very end, whose pixels
// decode whole at the header's size as the windows decode them, without the chunks
// below (decoded once, so costly for large sides).
bool IsWholePng(std::span<const uint8_t> bytes, uint32_t max_side);
// The PNG without its zTXt, iTXt and iCCP chunks, the bytes the windows decode: text and a
// colour profile change no pixel the kit draws, and each of them inflates on its own, to
// megabytes from a few bytes, however small the file. Bytes that are no PNG come back
// as they are, and so does anything from the first chunk that runs past their end on.
std::vector<uint8_t> PngWithoutCompressedChunks(std::span<const uint8_t> bytes);
// The same bytes without a copy when there is nothing to leave out: `bytes` itself, else
// `kept`, filled with them.
std::span<const uint8_t> PngWithoutCompressedChunks(std::span<const uint8_t> bytes, std::vector<uint8_t>& kept);

inline constexpr size_t kMaxSkinEntryBytes = 32u << 20;
inline constexpr int kMaxSkinDepth = 64;
inline constexpr int kMaxSkinControls = 4096;

}  // namespace ui
