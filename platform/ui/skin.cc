/*
 * Holds the process's skin archive, a zip kept in memory behind one mutex, and reads entries from
 * it. It parses window skin XML into a WindowSpec, loads image bytes from the archive or a host
 * file, and checks PNGs before they are drawn. LoadSkin and archive image paths both get their
 * bytes through ReadSkinEntry, so SetSkinArchive must run first or they fail with "no skin
 * archive". IsWholePng runs its checks from cheapest to costliest: header sides, then every
 * chunk's length and CRC up to an IEND at the very end, then the inflated pixel size against what
 * the header allows, and last a real Cairo decode of the bytes PngWithoutCompressedChunks leaves.
 */
#include "platform/ui/skin.h"
#include "platform/host_path.h"

#include <cairo.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <pugixml.hpp>

#include "platform/machine.h"
#include "platform/text.h"

namespace ui {
namespace {

// Owns the copied zip bytes and the libzip handle reading them. The buffer source does not own the
// bytes, so `bytes` must outlive `zip`. The destructor body discards the handle before the members
// are destroyed, which keeps that order.
struct Archive {
  std::vector<uint8_t> bytes;
  zip_t* zip = nullptr;
  ~Archive() {
    if (zip) zip_discard(zip);
  }
};

// Guards g_archive for every reader and for replacement; ReadSkinEntry holds it for a whole entry
// read, so two threads never read through the one zip_t at once.
std::mutex g_archive_mu;
std::unique_ptr<Archive> g_archive;

// Callers may pass null for error; the reason is then dropped.
void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

// The new archive is built completely before the lock is taken, so readers wait only for the
// pointer swap.
bool SetSkinArchive(std::span<const uint8_t> zip_bytes, std::string* error) {
  auto archive = std::make_unique<Archive>();
  archive->bytes.assign(zip_bytes.begin(), zip_bytes.end());
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The source reads `archive->bytes` in place, without owning it; the vector is not resized
  // afterwards, so its data pointer stays valid for the zip's lifetime.
  zip_source_t* src = zip_source_buffer_create(archive->bytes.data(), archive->bytes.size(), 0, &zerr);
  if (src) archive->zip = zip_open_from_source(src, ZIP_RDONLY, &zerr);
  const bool ok = archive->zip != nullptr;
  // An opened zip has taken over `src`; only when opening failed is the source still this
  // function's to free.
  if (!ok) {
    SetError(error, std::string("skin archive unreadable: ") + zip_error_strerror(&zerr));
    if (src) zip_source_free(src);
  }
  zip_error_fini(&zerr);
  std::lock_guard lock(g_archive_mu);
  // The previous archive is destroyed here, under the lock, so no reader can still be inside it; a
  // failed install leaves no archive at all.
  g_archive = ok ? std::move(archive) : nullptr;
  return ok;
}

bool HasSkinArchive() {
  std::lock_guard lock(g_archive_mu);
  return g_archive != nullptr;
}

// The name is normalized to forward slashes before lookup, and with ZIP_FL_NOCASE "IMG\\X.PNG"
// finds "img/x.png". The lock is held until the entry has been read and closed.
std::optional<std::vector<uint8_t>> ReadSkinEntry(std::string_view path, std::string* error) {
  std::string name(path);
  std::replace(name.begin(), name.end(), '\\', '/');
  std::lock_guard lock(g_archive_mu);
  if (!g_archive) {
    SetError(error, "no skin archive");
    return std::nullopt;
  }
  zip_t* z = g_archive->zip;
  const zip_int64_t index = zip_name_locate(z, name.c_str(), ZIP_FL_NOCASE);
  if (index < 0) {
    SetError(error, "no entry " + name);
    return std::nullopt;
  }
  zip_stat_t st;
  zip_stat_init(&st);
  // The declared size is checked against kMaxSkinEntryBytes before anything is allocated, so a
  // huge claimed size costs nothing; an entry whose stat carries no size is refused too.
  if (zip_stat_index(z, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || st.size > kMaxSkinEntryBytes) {
    SetError(error, "entry " + name + " has no usable size");
    return std::nullopt;
  }
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (!f) {
    SetError(error, "entry " + name + " cannot be opened: " + zip_strerror(z));
    return std::nullopt;
  }
  std::vector<uint8_t> out(static_cast<size_t>(st.size));
  size_t done = 0;
  bool ok = true;
  // Fills the buffer up to the declared size; a zero or negative count means the data ended early
  // or failed to decompress, and the entry is refused.
  while (done < out.size()) {
    const zip_int64_t n = zip_fread(f, out.data() + done, out.size() - done);
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Read on to the end so the stored checksum is checked, and so an entry longer than
  // its header claims is caught.
  uint8_t extra;
  if (ok && zip_fread(f, &extra, 1) != 0) ok = false;
  if (!ok) SetError(error, "entry " + name + " is damaged: " + zip_file_strerror(f));
  zip_fclose(f);
  if (!ok) return std::nullopt;
  return out;
}

// Turns one skin document into a WindowSpec. count_ counts controls across the whole tree, and
// ParseSkin makes a fresh builder for each call, so the limit applies per document.
class SkinBuilder {
 public:
  // All root attributes are kept as text, and size and caption are also parsed, failing the whole
  // skin when malformed. Among element children, Font fills the font table, Default and Image are
  // skipped, and exactly one other element becomes the root control; text and comment nodes are
  // ignored.
  std::optional<WindowSpec> Build(std::string_view xml, std::string* error) {
    pugi::xml_document doc;
    const auto result = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!result) return Fail(error, std::string("bad XML: ") + result.description());
    pugi::xml_node win = doc.document_element();
    if (std::string_view(win.name()) != "Window") return Fail(error, "root element is not Window");
    WindowSpec spec;
    for (auto a : win.attributes()) {
      const std::string name = a.name(), value = a.value();
      spec.attributes[name] = value;
      if (name == "size") {
        auto s = ParseSize(value);
        if (!s) return Fail(error, "bad Window size");
        spec.width = s->first;
        spec.height = s->second;
      } else if (name == "caption") {
        auto r = ParseRect(value);
        if (!r) return Fail(error, "bad Window caption");
        spec.caption = *r;
      }
    }
    for (auto child : win.children()) {
      if (child.type() != pugi::node_element) continue;
      const std::string element = child.name();
      if (element == "Font") {
        if (!AddFont(child, spec)) return Fail(error, "bad Font");
      } else if (element == "Default" || element == "Image") {
        continue;  // kit-wide defaults: kept by name only
      } else {
        if (spec.root) return Fail(error, "Window holds more than one root control");
        spec.root = BuildControl(child, 1, error);
        if (!spec.root) return std::nullopt;
      }
    }
    if (!spec.root) return Fail(error, "Window holds no control");
    return spec;
  }

 private:
  // Returns nullopt_t, which converts to an empty optional here; in BuildControl it is paired with
  // nullptr through the comma operator to return an empty pointer while still recording the
  // reason.
  static std::nullopt_t Fail(std::string* error, std::string text) {
    SetError(error, std::move(text));
    return std::nullopt;
  }

  // A font without an id takes the next index (the table's current size). An explicit id from 0 to
  // 255 may land past the end; the gap is then filled with default FontSpecs (12 pixels, not bold,
  // empty name). Example: an empty table and id="3" gives four entries, with the font in slot 3. A
  // repeated id replaces the earlier font. Other attributes are ignored.
  static bool AddFont(pugi::xml_node node, WindowSpec& spec) {
    FontSpec font;
    int id = static_cast<int>(spec.fonts.size());
    for (auto a : node.attributes()) {
      const std::string name = a.name(), value = a.value();
      if (name == "id") {
        auto n = ParseInt(value);
        if (!n || *n < 0 || *n > 255) return false;
        id = *n;
      } else if (name == "name") {
        font.name = value;
      } else if (name == "size") {
        auto n = ParseInt(value);
        if (!n || *n <= 0 || *n > 512) return false;
        font.size = *n;
      } else if (name == "bold") {
        auto b = ParseBool(value);
        if (!b) return false;
        font.bold = *b;
      }
    }
    if (spec.fonts.size() <= static_cast<size_t>(id)) spec.fonts.resize(id + 1);
    spec.fonts[id] = font;
    return true;
  }

  // Depth starts at 1 for the root, so a root plus 63 nested levels pass the limit of 64. count_
  // grows before the element name is checked, so unknown elements count as well. Every attribute
  // must be accepted by the control.
  std::unique_ptr<Control> BuildControl(pugi::xml_node node, int depth, std::string* error) {
    if (depth > kMaxSkinDepth) return Fail(error, "skin nested too deep"), nullptr;
    if (++count_ > kMaxSkinControls) return Fail(error, "skin holds too many controls"), nullptr;
    auto control = MakeControl(node.name());
    if (!control) return Fail(error, std::string("unknown element ") + node.name()), nullptr;
    for (auto a : node.attributes()) {
      if (!control->SetAttribute(a.name(), a.value()))
        return Fail(error, std::string("bad value of ") + a.name() + " on " + node.name()), nullptr;
    }
    // A non-container still passes when its only children are text or comments, because only
    // element children reach the check below.
    auto* container = dynamic_cast<Container*>(control.get());
    for (auto child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      if (!container) return Fail(error, std::string(node.name()) + " cannot hold controls"), nullptr;
      auto c = BuildControl(child, depth + 1, error);
      if (!c) return nullptr;
      // Children are added in document order.
      container->Add(std::move(c));
    }
    return control;
  }

  int count_ = 0;
};

std::optional<WindowSpec> ParseSkin(std::string_view xml, std::string* error) {
  return SkinBuilder().Build(xml, error);
}

// ReadSkinEntry's own message already names the entry; parse errors get the file name in front,
// for example "main.xml: bad Window size".
std::optional<WindowSpec> LoadSkin(std::string_view file, std::string* error) {
  auto bytes = ReadSkinEntry(file, error);
  if (!bytes) return std::nullopt;
  std::string inner;
  auto spec = ParseSkin(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), &inner);
  if (!spec) SetError(error, std::string(file) + ": " + inner);
  return spec;
}

// Only a drive form such as "C:\\..." or "C:/..." is read from the host; any other path is looked
// up as an archive entry. Failures on either route return null with no reason.
std::optional<std::vector<uint8_t>> LoadImageBytes(std::string_view path) {
  const bool windows_path = path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  if (!windows_path) return ReadSkinEntry(path);
  const auto host = platform::ToHostPath(platform::Machine::Current(), platform::Utf8ToWide(path));
  if (host.empty()) return std::nullopt;
  std::ifstream in(host, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> out;
  char buf[65536];
  // read() fails on the last partial block, so the gcount test still appends those bytes. The
  // limit is checked after each block, so at most one block past kMaxSkinEntryBytes is held before
  // the file is refused.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.insert(out.end(), buf, buf + in.gcount());
    if (out.size() > kMaxSkinEntryBytes) return std::nullopt;
  }
  return out;
}

namespace {
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
}  // namespace

// Needs 24 bytes: the 8-byte signature, the first chunk's length and type, then width and height
// as big-endian 32-bit values at offsets 16 and 20. Only the first chunk's type is checked, not
// its length or CRC.
std::optional<std::pair<uint32_t, uint32_t>> PngSize(std::span<const uint8_t> b) {
  if (b.size() < 24 || !std::equal(kPngSignature, kPngSignature + 8, b.begin())) return std::nullopt;
  if (b[12] != 'I' || b[13] != 'H' || b[14] != 'D' || b[15] != 'R') return std::nullopt;
  auto be32 = [&](size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
  };
  return std::pair{be32(16), be32(20)};
}

namespace {

// Built at compile time: the reflected CRC-32 table that PNG chunk CRCs use, with one entry per
// byte value.
constexpr std::array<uint32_t, 256> kCrcTable = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}();

// Table-driven, one byte per step, with the register inverted before and after, to match the CRC
// stored after each PNG chunk.
uint32_t Crc32(std::span<const uint8_t> bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Feeds Cairo's PNG stream decoder from a byte span; `at` is the offset of the next unread byte.
struct PngReader {
  std::span<const uint8_t> bytes;
  size_t at = 0;
  static cairo_status_t Read(void* closure, unsigned char* data, unsigned int length) {
    auto* r = static_cast<PngReader*>(closure);
    // A request that runs past the end fails whole instead of being partly served, and Cairo
    // reports it as a decode error. The subtraction cannot wrap because `at` never passes the
    // size.
    if (r->bytes.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
    std::copy_n(r->bytes.begin() + static_cast<std::ptrdiff_t>(r->at), length, data);
    r->at += length;
    return CAIRO_STATUS_SUCCESS;
  }
};

// The bytes the pixel data inflates to when it holds exactly the header's rows (each row
// with its filter byte, and for an interlaced picture the rows of its seven passes); 0
// for a header no decoder takes.
uint64_t PixelDataBytes(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour, uint8_t interlace) {
  uint64_t channels = 0;
  bool depth_ok = false;
  switch (colour) {
    case 0: channels = 1, depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
    case 3: channels = 1, depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
    case 2: channels = 3, depth_ok = depth == 8 || depth == 16; break;
    case 4: channels = 2, depth_ok = depth == 8 || depth == 16; break;
    case 6: channels = 4, depth_ok = depth == 8 || depth == 16; break;
    default: return 0;
  }
  if (!depth_ok || interlace > 1) return 0;
  const uint64_t bits = channels * depth;
  // A row is its filter byte plus its bits rounded up to whole bytes. Example: colour type 6 at
  // depth 8 gives 32 bits per pixel, so 10x2 pixels need 2 * (1 + 40) = 82 bytes. An empty pass
  // has no rows and so no filter bytes.
  auto rows = [&](uint64_t w, uint64_t h) { return w == 0 || h == 0 ? 0 : h * (1 + (w * bits + 7) / 8); };
  if (interlace == 0) return rows(width, height);
  struct Pass {
    uint32_t x, y, dx, dy;
  };
  static constexpr Pass kAdam7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  uint64_t total = 0;
  // Each pass starts at (x, y) and steps by (dx, dy), and its sides count the columns and rows it
  // reaches, rounded up. Example: a 1x1 RGBA picture at depth 8 has its only pixel in the first
  // pass, so it needs 1 + 4 = 5 bytes.
  for (const Pass& p : kAdam7) {
    const uint64_t w = width > p.x ? (uint64_t{width} - p.x + p.dx - 1) / p.dx : 0;
    const uint64_t h = height > p.y ? (uint64_t{height} - p.y + p.dy - 1) / p.dy : 0;
    total += rows(w, h);
  }
  return total;
}

// Inflates the pixel data (every IDAT chunk's bytes in turn) and says whether it stays within
// `limit` bytes. The decoder inflates whatever follows the last row too, so a few hundred
// kilobytes of compressed zeros would cost it seconds: the count stops as soon as it passes.
bool PixelDataFits(std::span<const uint8_t> b, uint64_t limit) {
  // Called only after IsWholePng has checked that every chunk fits the bytes, so the lengths read
  // below are not bounds-checked again.
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  // Inflated output goes into a 64 KiB scratch buffer and is thrown away; only its count matters.
  std::vector<uint8_t> scratch(64 * 1024);
  uint64_t inflated = 0;
  bool fits = true, ended = false;
  size_t at = 8;
  while (fits && !ended && b.size() - at >= 12) {
    const size_t data = uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
    const bool idat = b[at + 4] == 'I' && b[at + 5] == 'D' && b[at + 6] == 'A' && b[at + 7] == 'T';
    if (idat) {
      z.next_in = const_cast<Bytef*>(b.data() + at + 8);
      z.avail_in = static_cast<uInt>(data);
      while (z.avail_in > 0) {
        z.next_out = scratch.data();
        z.avail_out = static_cast<uInt>(scratch.size());
        const int r = inflate(&z, Z_NO_FLUSH);
        inflated += scratch.size() - z.avail_out;
        // The limit is the exact size the header allows, so even one byte beyond the last row
        // fails. A stream that stops short still fits here; the later decode in IsWholePng judges
        // that case.
        if (inflated > limit || (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)) {
          fits = false;
          break;
        }
        if (r == Z_STREAM_END) {
          ended = true;
          break;
        }
        if (r == Z_BUF_ERROR && z.avail_out != 0) break;  // wants the next chunk
      }
    }
    // Every chunk, IDAT or not, is passed over by its data length plus 12 bytes of length, type
    // and CRC.
    at += 12 + data;
  }
  inflateEnd(&z);
  return fits;
}

}  // namespace

// The output is never longer than the input, hence the reserve of b.size(). Once anything is left
// out, the returned span points into `kept`, so `kept` must outlive it; it is cleared on every
// call.
std::span<const uint8_t> PngWithoutCompressedChunks(std::span<const uint8_t> b, std::vector<uint8_t>& kept) {
  static constexpr std::array<std::array<uint8_t, 4>, 3> kDropped = {
      {{'z', 'T', 'X', 't'}, {'i', 'T', 'X', 't'}, {'i', 'C', 'C', 'P'}}};
  kept.clear();
  if (b.size() < 8 || !std::equal(kPngSignature, kPngSignature + 8, b.begin())) return b;
  // Most pictures hold none of them: those are decoded from where they are, and a copy is
  // made only from the first chunk left out on.
  bool copying = false;
  size_t at = 8;
  // The decoder reads chunk after chunk from the signature on, as this walk does; the
  // first chunk that does not fit stops both, so what follows it is kept as it is.
  while (b.size() - at >= 12) {
    const uint64_t data = uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
    if (data > b.size() - at - 12) break;
    const size_t next = at + 12 + static_cast<size_t>(data);
    // Types are compared byte for byte, so case matters: a "ztxt" chunk is kept.
    const bool dropped = std::any_of(kDropped.begin(), kDropped.end(), [&](const auto& type) {
      return std::equal(type.begin(), type.end(), b.begin() + static_cast<std::ptrdiff_t>(at + 4));
    });
    if (dropped && !copying) {
      kept.reserve(b.size());
      kept.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at));
      copying = true;
    } else if (!dropped && copying) {
      // Each chunk kept after the first dropped one is copied whole, with its length, type, data
      // and CRC; dropped chunks are just not copied.
      kept.insert(kept.end(), b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(next));
    }
    at = next;
  }
  if (!copying) return b;
  // Whatever the walk stopped at, fewer than 12 bytes or a chunk running past the end, is appended
  // unchanged.
  kept.insert(kept.end(), b.begin() + static_cast<std::ptrdiff_t>(at), b.end());
  return kept;
}

// Always copies, even when nothing was left out.
std::vector<uint8_t> PngWithoutCompressedChunks(std::span<const uint8_t> b) {
  std::vector<uint8_t> kept;
  const std::span<const uint8_t> out = PngWithoutCompressedChunks(b, kept);
  return {out.begin(), out.end()};
}

bool IsWholePng(std::span<const uint8_t> b, uint32_t max_side) {
  const auto size = PngSize(b);
  if (!size || size->first == 0 || size->second == 0 || size->first > max_side || size->second > max_side) return false;
  auto be32 = [&](size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
  };
  size_t at = 8;  // past the signature
  bool ended = false;
  while (!ended && b.size() - at >= 12) {
    const uint64_t data = be32(at);
    if (data > b.size() - at - 12) return false;
    // The decoder below passes over a damaged chunk it does not need: every chunk is checked.
    if (Crc32(b.subspan(at + 4, 4 + static_cast<size_t>(data))) != be32(at + 8 + static_cast<size_t>(data))) return false;
    ended = b[at + 4] == 'I' && b[at + 5] == 'E' && b[at + 6] == 'N' && b[at + 7] == 'D';
    at += 12 + static_cast<size_t>(data);
  }
  // IEND must end the bytes exactly: data after it, or no IEND at all, fails.
  if (!ended || at != b.size()) return false;
  // Bytes 24, 25 and 28 are IHDR's bit depth, colour type and interlace method.
  const uint64_t pixel_bytes = PixelDataBytes(size->first, size->second, b[24], b[25], b[28]);
  if (pixel_bytes == 0 || !PixelDataFits(b, pixel_bytes)) return false;
  // Whole only when its pixels decode at the size the header announces, drawn as the
  // windows draw it.
  std::vector<uint8_t> kept;
  // Decodes the same stripped bytes the windows decode, so a picture that breaks only once those
  // chunks are gone is refused here too.
  PngReader reader{PngWithoutCompressedChunks(b, kept)};
  cairo_surface_t* image = cairo_image_surface_create_from_png_stream(&PngReader::Read, &reader);
  // On failure Cairo returns an error surface, not null, so the status check covers it and
  // destroying it is still correct.
  const bool whole = cairo_surface_status(image) == CAIRO_STATUS_SUCCESS &&
                     static_cast<uint32_t>(cairo_image_surface_get_width(image)) == size->first &&
                     static_cast<uint32_t>(cairo_image_surface_get_height(image)) == size->second;
  cairo_surface_destroy(image);
  return whole;
}

}  // namespace ui
