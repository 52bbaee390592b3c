#include "platform/ui/render.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "platform/text.h"

namespace ui {
namespace {

constexpr uint32_t kMaxImageSide = 8192;

struct PngReader {
  const uint8_t* p;
  size_t left;
};

cairo_status_t ReadPng(void* closure, unsigned char* data, unsigned int length) {
  auto* r = static_cast<PngReader*>(closure);
  if (length > r->left) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, r->p, length);
  r->p += length;
  r->left -= length;
  return CAIRO_STATUS_SUCCESS;
}

cairo_status_t WritePng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::vector<uint8_t>*>(closure)->insert(static_cast<std::vector<uint8_t>*>(closure)->end(), data,
                                                       data + length);
  return CAIRO_STATUS_SUCCESS;
}

bool IsDiskPath(const std::string& path) {
  return path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

// Decoded images of a window, kept while it lives; a skin path that cannot be drawn maps
// to null. A file on disk that cannot be drawn yet (still being written) is tried again
// at the next drawing.
class Images {
 public:
  Images() = default;
  Images(const Images&) = delete;
  Images& operator=(const Images&) = delete;
  ~Images() {
    for (auto& [path, s] : cache_)
      if (s) cairo_surface_destroy(s);
  }
  cairo_surface_t* Get(const std::string& path) {
    if (path.empty()) return nullptr;
    auto it = cache_.find(path);
    if (it != cache_.end()) return it->second;
    cairo_surface_t* s = nullptr;
    if (auto bytes = LoadImageBytes(path)) s = internal::DecodePng(*bytes, kMaxImageSide);
    if (s || !IsDiskPath(path)) {
      cache_[path] = s;
    } else {
      missed_ = true;
    }
    return s;
  }
  // A disk image could not be read since the last call: the next drawing tries all again.
  bool TakeMissed() { return std::exchange(missed_, false); }

 private:
  std::map<std::string, cairo_surface_t*> cache_;
  bool missed_ = false;
};

// Live windows' images (UI thread). Immortal, like the kit's window table.
std::map<const Window*, std::unique_ptr<Images>>& WindowImages() {
  static auto* images = new std::map<const Window*, std::unique_ptr<Images>>();
  return *images;
}

void SetColor(cairo_t* cr, Color c) {
  cairo_set_source_rgba(cr, ((c >> 16) & 0xff) / 255.0, ((c >> 8) & 0xff) / 255.0, (c & 0xff) / 255.0,
                        ((c >> 24) & 0xff) / 255.0);
}

void DrawImage(cairo_t* cr, cairo_surface_t* img, const Rect& r, int clip_width = -1) {
  if (!img || r.width() <= 0 || r.height() <= 0) return;
  const int iw = cairo_image_surface_get_width(img), ih = cairo_image_surface_get_height(img);
  cairo_save(cr);
  cairo_rectangle(cr, r.left, r.top, clip_width < 0 ? r.width() : clip_width, r.height());
  cairo_clip(cr);
  cairo_translate(cr, r.left, r.top);
  cairo_scale(cr, double(r.width()) / iw, double(r.height()) / ih);
  cairo_set_source_surface(cr, img, 0, 0);
  // Edges repeat their own pixels, so a stretched image never fades into what is under it.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_rectangle(cr, 0, 0, iw, ih);
  cairo_fill(cr);
  cairo_restore(cr);
}

// The control's rect inside its text padding.
Rect TextArea(const Control& c) {
  const Rect& tp = c.text_padding();
  const Rect& r = c.rect();
  return {r.left + tp.left, r.top + tp.top, r.right - tp.right, r.bottom - tp.bottom};
}

PangoLayout* NewLayout(cairo_t* cr, const Window& w, const Control& c) {
  FontSpec font{"", 12, false};
  const auto& fonts = w.fonts();
  const int index = c.font() >= 0 ? c.font() : 0;
  if (static_cast<size_t>(index) < fonts.size()) font = fonts[index];
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, kFontFamily);
  pango_font_description_set_absolute_size(desc, font.size * PANGO_SCALE);
  pango_font_description_set_weight(desc, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  const std::string utf8 = platform::WideToUtf8(c.text());
  pango_layout_set_text(layout, utf8.c_str(), static_cast<int>(utf8.size()));
  return layout;
}

int TextTop(const Control& c, const Rect& r, int text_height) {
  if (c.valign() == VAlign::kCenter) return r.top + (r.height() - text_height) / 2;
  if (c.valign() == VAlign::kBottom) return r.bottom - text_height;
  return r.top;
}

void DrawText(cairo_t* cr, const Window& w, const Control& c) {
  if (c.text().empty()) return;
  const Rect r = TextArea(c);
  if (r.width() <= 0 || r.height() <= 0) return;
  PangoLayout* layout = NewLayout(cr, w, c);
  pango_layout_set_width(layout, r.width() * PANGO_SCALE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  if (!c.word_break()) pango_layout_set_height(layout, 0);  // one line
  pango_layout_set_ellipsize(layout, c.word_break() ? PANGO_ELLIPSIZE_NONE : PANGO_ELLIPSIZE_END);
  pango_layout_set_alignment(layout, c.halign() == HAlign::kCenter  ? PANGO_ALIGN_CENTER
                                     : c.halign() == HAlign::kRight ? PANGO_ALIGN_RIGHT
                                                                    : PANGO_ALIGN_LEFT);
  int tw = 0, th = 0;
  pango_layout_get_pixel_size(layout, &tw, &th);
  cairo_save(cr);
  cairo_rectangle(cr, r.left, r.top, r.width(), r.height());
  cairo_clip(cr);
  SetColor(cr, c.text_color().value_or(0xff000000u));
  cairo_move_to(cr, r.left, TextTop(c, r, th));
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

// Byte offset in the UTF-8 form of `text` of its character `chars`.
int ByteIndex(const std::wstring& text, size_t chars) {
  return static_cast<int>(platform::WideToUtf8(text.substr(0, std::min(chars, text.size()))).size());
}

// A focused edit's text as one line, never cut: the view slides along it.
struct EditLine {
  EditLine() = default;
  EditLine(const EditLine&) = delete;
  EditLine& operator=(const EditLine&) = delete;
  ~EditLine() {
    if (layout) g_object_unref(layout);
  }
  PangoLayout* layout = nullptr;
  Rect area;
  int x = 0, y = 0;  // where the layout's origin sits
  int height = 0;
};

int CaretX(PangoLayout* layout, const std::wstring& text, size_t caret) {
  PangoRectangle pos{};
  pango_layout_index_to_pos(layout, ByteIndex(text, caret), &pos);
  return pos.x / PANGO_SCALE;
}

// `caret`: the view follows it so it stays inside, as the painter does; without it the
// view stays where the last frame had it (what a click lands on).
bool LayOutEdit(cairo_t* cr, const Window& w, const Edit& e, std::optional<size_t> caret, EditLine& line) {
  line.area = TextArea(e);
  if (line.area.width() <= 0 || line.area.height() <= 0) return false;
  line.layout = NewLayout(cr, w, e);
  pango_layout_set_single_paragraph_mode(line.layout, TRUE);
  int tw = 0;
  pango_layout_get_pixel_size(line.layout, &tw, &line.height);
  line.y = TextTop(e, line.area, line.height);
  // The last column is the caret's, after the last character.
  const int room = line.area.width() - 1;
  if (tw <= room) {
    const int spare = room - tw;
    line.x = line.area.left + (e.halign() == HAlign::kCenter ? spare / 2 : e.halign() == HAlign::kRight ? spare : 0);
    if (caret) e.SetScroll(0);
    return true;
  }
  int scroll = e.scroll();
  if (caret) {
    const int at = CaretX(line.layout, e.text(), *caret);
    if (at < scroll) scroll = at;
    if (at > scroll + room) scroll = at - room;
  }
  scroll = std::clamp(scroll, 0, tw - room);
  if (caret) e.SetScroll(scroll);
  line.x = line.area.left - scroll;
  return true;
}

constexpr Color kSelectionBack = 0xff0078d7u;
constexpr Color kSelectionText = 0xffffffffu;

void DrawFocusedEdit(cairo_t* cr, const Window& w, const Edit& e) {
  const std::wstring& text = e.text();
  const size_t caret = std::min(w.caret(), text.size()), anchor = std::min(w.anchor(), text.size());
  EditLine line;
  if (!LayOutEdit(cr, w, e, caret, line)) return;
  const Rect& r = line.area;
  cairo_save(cr);
  cairo_rectangle(cr, r.left, r.top, r.width(), r.height());
  cairo_clip(cr);
  if (anchor != caret) {
    const int from = ByteIndex(text, std::min(anchor, caret)), to = ByteIndex(text, std::max(anchor, caret));
    int* ranges = nullptr;
    int count = 0;
    pango_layout_line_get_x_ranges(pango_layout_get_line_readonly(line.layout, 0), from, to, &ranges, &count);
    SetColor(cr, kSelectionBack);
    for (int i = 0; i < count; ++i) {
      const int left = ranges[2 * i] / PANGO_SCALE, right = ranges[2 * i + 1] / PANGO_SCALE;
      cairo_rectangle(cr, line.x + left, line.y, right - left, line.height);
    }
    cairo_fill(cr);
    g_free(ranges);
    PangoAttrList* attrs = pango_attr_list_new();
    PangoAttribute* white = pango_attr_foreground_new(((kSelectionText >> 16) & 0xff) * 257,
                                                      ((kSelectionText >> 8) & 0xff) * 257, (kSelectionText & 0xff) * 257);
    white->start_index = static_cast<guint>(from);
    white->end_index = static_cast<guint>(to);
    pango_attr_list_insert(attrs, white);
    pango_layout_set_attributes(line.layout, attrs);
    pango_attr_list_unref(attrs);
  }
  SetColor(cr, e.text_color().value_or(0xff000000u));
  cairo_move_to(cr, line.x, line.y);
  pango_cairo_show_layout(cr, line.layout);
  const double x = std::clamp(std::floor(double(line.x + CaretX(line.layout, text, caret))), double(r.left),
                              double(r.right - 1)) + 0.5;
  SetColor(cr, e.text_color().value_or(0xff000000u));
  cairo_set_line_width(cr, 1);
  cairo_move_to(cr, x, line.y);
  cairo_line_to(cr, x, line.y + line.height);
  cairo_stroke(cr);
  cairo_restore(cr);
}

bool Takes(const Control* c) { return c && c->IsShown() && c->IsEnabledInTree(); }

// The button Enter presses: the focused button, else the window's default one.
const Control* EnterTarget(const Window& w) {
  const Control* focus = w.focus();
  if (Takes(focus) && (focus->kind() == Kind::kButton || focus->kind() == Kind::kOption)) return focus;
  const Control* fallback = w.DefaultButton();
  return Takes(fallback) && fallback->kind() == Kind::kButton ? fallback : nullptr;
}

// A 1 px ring `inset` pixels inside the control (outside for a negative one), dotted for the keyboard focus, solid
// around the button Enter presses.
void DrawRing(cairo_t* cr, const Rect& r, int inset, bool dotted) {
  if (r.width() <= 2 * inset + 1 || r.height() <= 2 * inset + 1) return;
  cairo_save(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  cairo_set_line_width(cr, 1);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  if (dotted) {
    const double dash[] = {1, 1};
    cairo_set_dash(cr, dash, 2, 0);
  }
  cairo_rectangle(cr, r.left + inset + 0.5, r.top + inset + 0.5, r.width() - 2 * inset - 1, r.height() - 2 * inset - 1);
  cairo_stroke(cr);
  cairo_restore(cr);
}

bool Meets(const Rect& a, const Rect& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// `area`: where the drawing is clipped to; a control (and what it holds) wholly outside,
// rings around it included, is not drawn at all.
void DrawControl(cairo_t* cr, const Window& w, const Control& c, Images& images, const Rect* area = nullptr) {
  if (!c.visible()) return;
  const Rect& r = c.rect();
  constexpr int kAround = 4;
  if (area && !Meets(*area, {r.left - kAround, r.top - kAround, r.right + kAround, r.bottom + kAround})) return;
  if (auto bk = c.bkcolor()) {
    SetColor(cr, *bk);
    cairo_rectangle(cr, r.left, r.top, r.width(), r.height());
    cairo_fill(cr);
  }
  DrawImage(cr, images.Get(c.bkimage()), r);
  if (auto* p = dynamic_cast<const Progress*>(&c)) {
    const int span = p->max() - p->min();
    const int fill = span > 0 ? static_cast<int>(int64_t(r.width()) * (p->value() - p->min()) / span) : 0;
    DrawImage(cr, images.Get(p->fore_image()), r, fill);
  } else if (auto* o = dynamic_cast<const Option*>(&c)) {
    DrawImage(cr, images.Get(o->OptionImage()), r);
  } else if (auto* b = dynamic_cast<const Button*>(&c)) {
    DrawImage(cr, images.Get(b->StateImage()), r);
  }
  const bool focused = &c == w.focus() && Takes(&c);
  auto* edit = dynamic_cast<const Edit*>(&c);
  if (focused && edit) {
    DrawFocusedEdit(cr, w, *edit);
  } else {
    // Shown from its start, cut with an ellipsis where it is too long.
    if (edit) edit->SetScroll(0);
    DrawText(cr, w, c);
  }
  // An option box is too small to hold a ring that leaves its tick visible: its focus
  // ring goes around it, and it carries no mark of Enter's button over its edge.
  const bool box = c.kind() == Kind::kOption;
  if (&c == EnterTarget(w) && !box) DrawRing(cr, r, 0, false);
  if (focused && !edit) DrawRing(cr, r, box ? -2 : 2, true);
  const auto children = c.children();
  if (children.empty()) return;
  // A child never paints outside its parent, whatever the layout gave it.
  cairo_save(cr);
  cairo_rectangle(cr, r.left, r.top, std::max(0, r.width()), std::max(0, r.height()));
  cairo_clip(cr);
  for (const Control* child : children) DrawControl(cr, w, *child, images, area);
  cairo_restore(cr);
}

Images& ImagesOf(const Window& window) {
  auto& images = WindowImages()[&window];
  if (!images) images = std::make_unique<Images>();
  return *images;
}

// The button Enter pressed in each window's last frame on the screen (UI thread).
std::map<const Window*, const Control*>& ScreenEnterTargets() {
  static auto* targets = new std::map<const Window*, const Control*>();
  return *targets;
}

}  // namespace

namespace internal {

bool RenderInto(Window& window, cairo_surface_t* canvas, const std::vector<Rect>* areas) {
  if (!window.root() || !window.alive()) return false;
  window.Layout();
  Images& images = ImagesOf(window);
  const Control* enter = EnterTarget(window);
  const Control*& last_enter = ScreenEnterTargets()[&window];
  const bool whole = !areas || images.TakeMissed() || enter != last_enter;
  last_enter = enter;
  cairo_t* cr = cairo_create(canvas);
  if (whole) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    DrawControl(cr, window, *window.root(), images);
  } else {
    for (const Rect& a : *areas) {
      // One area at a time, so each is drawn exactly as the whole window would be.
      cairo_save(cr);
      cairo_rectangle(cr, a.left, a.top, a.width(), a.height());
      cairo_clip(cr);
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_paint(cr);
      DrawControl(cr, window, *window.root(), images, &a);
      cairo_restore(cr);
    }
  }
  cairo_destroy(cr);
  cairo_surface_flush(canvas);
  return whole;
}

cairo_surface_t* DecodePng(std::span<const uint8_t> bytes, uint32_t max_side) {
  const auto size = PngSize(bytes);
  // The header is checked first, so a hostile size never reaches the decoder.
  if (!size || size->first == 0 || size->second == 0 || size->first > max_side || size->second > max_side) {
    return nullptr;
  }
  std::vector<uint8_t> kept;
  const std::span<const uint8_t> drawn = PngWithoutCompressedChunks(bytes, kept);
  PngReader reader{drawn.data(), drawn.size()};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(ReadPng, &reader);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  return s;
}
cairo_surface_t* RenderSurface(Window& window) {
  const int w = window.client_width(), h = window.client_height();
  if (w <= 0 || h <= 0 || w > int(kMaxImageSide) || h > int(kMaxImageSide) || !window.root()) return nullptr;
  window.Layout();
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  if (window.alive()) {
    DrawControl(cr, window, *window.root(), ImagesOf(window));
  } else {
    Images images;
    DrawControl(cr, window, *window.root(), images);
  }
  cairo_destroy(cr);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_surface_flush(surface);
  return surface;
}
}  // namespace internal

std::optional<std::vector<uint8_t>> RenderPng(Window& window) {
  cairo_surface_t* surface = internal::RenderSurface(window);
  if (!surface) return std::nullopt;
  std::vector<uint8_t> out;
  const bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
                  cairo_surface_write_to_png_stream(surface, WritePng, &out) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  if (!ok) return std::nullopt;
  return out;
}

bool RenderToFile(Window& window, const std::filesystem::path& path) {
  auto png = RenderPng(window);
  if (!png) return false;
  FILE* f = std::fopen(path.c_str(), "wbe");
  if (!f) return false;
  const bool ok = std::fwrite(png->data(), 1, png->size(), f) == png->size();
  return std::fclose(f) == 0 && ok;
}

namespace internal {
size_t EditIndexAt(const Window& window, const Edit& edit, int x) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  size_t chars = edit.text().size();
  {
    EditLine line;
    if (LayOutEdit(cr, window, edit, std::nullopt, line)) {
      int index = 0, trailing = 0;
      pango_layout_xy_to_index(line.layout, (x - line.x) * PANGO_SCALE, 0, &index, &trailing);
      const std::string utf8 = platform::WideToUtf8(edit.text());
      size_t at = 0;
      for (int i = 0; i < index && i < static_cast<int>(utf8.size()); ++i)
        if ((static_cast<unsigned char>(utf8[i]) & 0xc0) != 0x80) ++at;
      chars = std::min(edit.text().size(), at + static_cast<size_t>(std::max(0, trailing)));
    }
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return chars;
}

void ForgetImages(const Window& window) {
  WindowImages().erase(&window);
  ScreenEnterTargets().erase(&window);
}

void OnFrame(Window& window) {
  const char* dir = std::getenv("VELMORO_UI_FRAMES");
  if (!dir || !*dir) return;
  static std::atomic<int> counter{0};
  char name[64];
  std::snprintf(name, sizeof name, "%06d_", ++counter);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  RenderToFile(window, std::filesystem::path(dir) / (name + platform::WideToUtf8(window.GetWindowClassName()) + ".png"));
}
}  // namespace internal

}  // namespace ui

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig keeps its font caches until exit by design; the leak checker is told so,
// and nothing else.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

#if defined(__SANITIZE_THREAD__)
// Pango loads fonts on a thread of its own; fontconfig's internal locking is not
// visible to the race checker. Only races inside fontconfig itself are set aside.
extern "C" const char* __tsan_default_suppressions() { return "race:libfontconfig.so\n"; }
#endif
