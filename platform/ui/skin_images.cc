// Draws the skin's images, at their skin sizes, in plain shapes:
//   velmoro-skin-images <folder>   writes <folder>/img/*.png and <folder>/icon.png
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using Draw = std::function<void(cairo_t*, int w, int h)>;

// Unpacks 0xAARRGGBB: alpha in the top byte, then red, green and blue, each scaled to 0..1;
// 0xff0080ff is opaque, with no red, about half green and full blue.
void Rgba(cairo_t* cr, uint32_t argb) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xff) / 255.0, ((argb >> 8) & 0xff) / 255.0, (argb & 0xff) / 255.0,
                        ((argb >> 24) & 0xff) / 255.0);
}

// Traces a closed rounded rectangle clockwise from the top-right corner. The radius is clamped to
// half the shorter side, so a 16x4 shape with radius 2 becomes a capsule. cairo_new_sub_path keeps
// the first arc from joining an earlier current point.
void Round(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::min({r, w / 2, h / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// A radius of 0 gives square corners; the whole w x h area is filled.
Draw Fill(uint32_t argb, double radius = 0) {
  return [=](cairo_t* cr, int w, int h) {
    Rgba(cr, argb);
    Round(cr, 0, 0, w, h, radius);
    cairo_fill(cr);
  };
}

// Paints the canvas white, then puts a vertical gradient from `top` (its alpha byte unused) to
// white over the top 60%, so it blends into the white below; for 480 rows the gradient ends at row
// 288.
Draw Background(uint32_t top) {
  return [=](cairo_t* cr, int w, int h) {
    Rgba(cr, 0xffffffff);
    cairo_paint(cr);
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, h * 0.6);
    cairo_pattern_add_color_stop_rgba(g, 0, ((top >> 16) & 0xff) / 255.0, ((top >> 8) & 0xff) / 255.0,
                                      (top & 0xff) / 255.0, 1);
    cairo_pattern_add_color_stop_rgba(g, 1, 1, 1, 1, 1);
    cairo_set_source(cr, g);
    cairo_rectangle(cr, 0, 0, w, h * 0.6);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
  };
}

// Two 1.6-unit strokes from corner to corner over the middle 60% of each side; 16x16 gives one
// line from (3.2, 3.2) to (12.8, 12.8).
Draw Cross(uint32_t argb) {
  return [=](cairo_t* cr, int w, int h) {
    Rgba(cr, argb);
    cairo_set_line_width(cr, 1.6);
    cairo_move_to(cr, w * 0.2, h * 0.2);
    cairo_line_to(cr, w * 0.8, h * 0.8);
    cairo_move_to(cr, w * 0.8, h * 0.2);
    cairo_line_to(cr, w * 0.2, h * 0.8);
    cairo_stroke(cr);
  };
}

// A 1.6-unit bar centred on the middle row and 60% of the width wide.
Draw Dash(uint32_t argb) {
  return [=](cairo_t* cr, int w, int h) {
    Rgba(cr, argb);
    cairo_rectangle(cr, w * 0.2, h * 0.5 - 0.8, w * 0.6, 1.6);
    cairo_fill(cr);
  };
}

// When `down`, the ends sit at 35% of the height and the middle at 65%, so the point is at the
// bottom; otherwise the heights swap and it points up.
Draw Chevron(uint32_t argb, bool down) {
  return [=](cairo_t* cr, int w, int h) {
    Rgba(cr, argb);
    cairo_set_line_width(cr, 1.6);
    const double a = down ? 0.35 : 0.65, b = down ? 0.65 : 0.35;
    cairo_move_to(cr, w * 0.2, h * a);
    cairo_line_to(cr, w * 0.5, h * b);
    cairo_line_to(cr, w * 0.8, h * a);
    cairo_stroke(cr);
  };
}

// Both states use one rounded outline inset by half a unit, so a 1-unit stroke lands on whole
// pixels. Checked fills it blue and strokes a white tick; unchecked only strokes it grey.
Draw Box(bool checked) {
  return [=](cairo_t* cr, int w, int h) {
    if (checked) {
      Rgba(cr, 0xff0080ff);
      Round(cr, 0.5, 0.5, w - 1, h - 1, 2);
      cairo_fill(cr);
      Rgba(cr, 0xffffffff);
      cairo_set_line_width(cr, 1.8);
      cairo_move_to(cr, w * 0.22, h * 0.52);
      cairo_line_to(cr, w * 0.42, h * 0.72);
      cairo_line_to(cr, w * 0.78, h * 0.3);
      cairo_stroke(cr);
    } else {
      Rgba(cr, 0xffbfbfbf);
      cairo_set_line_width(cr, 1);
      Round(cr, 0.5, 0.5, w - 1, h - 1, 2);
      cairo_stroke(cr);
    }
  };
}

// The radius is half the shorter side less 1, which leaves a 1-pixel margin: 12x12 gives a radius
// of 5.
Draw Dot(uint32_t argb) {
  return [=](cairo_t* cr, int w, int h) {
    Rgba(cr, argb);
    cairo_arc(cr, w / 2.0, h / 2.0, std::min(w, h) / 2.0 - 1, 0, 2 * M_PI);
    cairo_fill(cr);
  };
}

// A centred rounded square 90% of the shorter side across, with a white triangle pointing right;
// 104x104 gives a side of 93.6 and a corner radius of about 20.6.
Draw Logo(uint32_t argb) {
  return [=](cairo_t* cr, int w, int h) {
    const double s = std::min(w, h) * 0.9;
    const double x = (w - s) / 2, y = (h - s) / 2;
    Rgba(cr, argb);
    Round(cr, x, y, s, s, s * 0.22);
    cairo_fill(cr);
    Rgba(cr, 0xffffffff);
    cairo_move_to(cr, x + s * 0.38, y + s * 0.28);
    cairo_line_to(cr, x + s * 0.38, y + s * 0.72);
    cairo_line_to(cr, x + s * 0.74, y + s * 0.5);
    cairo_close_path(cr);
    cairo_fill(cr);
  };
}

// A blue h x h square at the left, then four dark bars that share the width left after a 6-unit
// gap, each 4 units shorter than its slot. For 88x16: slots of (88 - 16 - 6) / 4 = 16.5 starting
// at x = 22, bars 12.5 wide and 6.4 tall at y = 4.8.
Draw Strip() {
  return [](cairo_t* cr, int w, int h) {
    Rgba(cr, 0xff0080ff);
    Round(cr, 0, 0, h, h, 3);
    cairo_fill(cr);
    for (int i = 0; i < 4; ++i) {
      Rgba(cr, 0xff3d3d3d);
      cairo_rectangle(cr, h + 6 + i * (w - h - 6) / 4.0, h * 0.3, (w - h - 6) / 4.0 - 4, h * 0.4);
      cairo_fill(cr);
    }
  };
}

// A rounded body over the top 75%, plus a triangle tail down to the bottom edge; the tail starts
// at 70%, inside the body, so no gap shows between them.
Draw Bubble() {
  return [](cairo_t* cr, int w, int h) {
    Rgba(cr, 0xff0080ff);
    Round(cr, 1, 1, w - 2, h * 0.75, 3);
    cairo_fill(cr);
    cairo_move_to(cr, w * 0.3, h * 0.7);
    cairo_line_to(cr, w * 0.3, h - 1);
    cairo_line_to(cr, w * 0.55, h * 0.7);
    cairo_fill(cr);
  };
}

// Two overlapping circles sized by the height; with alpha bytes of 0x66 (about 40%) both stay
// see-through, and the second tints the first where they overlap.
Draw Picture(uint32_t a, uint32_t b) {
  return [=](cairo_t* cr, int w, int h) {
    Rgba(cr, a);
    cairo_arc(cr, w * 0.35, h * 0.45, h * 0.3, 0, 2 * M_PI);
    cairo_fill(cr);
    Rgba(cr, b);
    cairo_arc(cr, w * 0.62, h * 0.5, h * 0.24, 0, 2 * M_PI);
    cairo_fill(cr);
  };
}

// fill_preserve keeps the path, so the same outline is stroked after the fill.
Draw Outline(uint32_t fill, uint32_t line) {
  return [=](cairo_t* cr, int w, int h) {
    Rgba(cr, fill);
    Round(cr, 0.5, 0.5, w - 1, h - 1, 4);
    cairo_fill_preserve(cr);
    Rgba(cr, line);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
  };
}

// Runs `base` first, then puts a translucent white 16x16 square 12 units from the left, centred
// vertically.
Draw Tagged(Draw base) {
  // The app-icon variant of the install button: a small square at its left end.
  return [=](cairo_t* cr, int w, int h) {
    base(cr, w, h);
    Rgba(cr, 0xccffffff);
    Round(cr, 12, h / 2.0 - 8, 16, 16, 3);
    cairo_fill(cr);
  };
}

// One output file: its path under the folder, its size in pixels, and how it is drawn.
struct Image {
  const char* name;
  int w, h;
  Draw draw;
};

}  // namespace

int main(int argc, char** argv) {
  constexpr char kUsage[] = "usage: %s <folder>   (writes <folder>/img/*.png and <folder>/icon.png)\n";
  const std::string first = argc > 1 ? argv[1] : "";
  if (argc == 2 && (first == "--help" || first == "-h")) {
    std::printf(kUsage, argv[0]);
    return 0;
  }
  // An option is never a folder to fill: "--help" would become ./--help/ (a folder named so
  // is still reached as ./--help).
  if (argc != 2 || first.empty() || first[0] == '-') {
    // The unknown-option message appears only for a single non-empty argument; a wrong count or an
    // empty argument just gets the usage text.
    if (argc == 2 && !first.empty()) std::fprintf(stderr, "velmoro-skin-images: unknown option %s\n", first.c_str());
    std::fprintf(stderr, kUsage, argv[0]);
    return 64;
  }
  const std::filesystem::path out = argv[1];
  const uint32_t blue = 0xff0080ff, blue_dark = 0xff006ad4, grey = 0xffe6e6e6;
  const std::vector<Image> images = {
      {"img/bkg_main.png", 664, 480, Background(0xffdcecff)},
      {"img/bkg_custom_install.png", 664, 596, Background(0xffdcecff)},
      {"img/bkg_sdk_main.png", 606, 412, Background(0xffe4f0ff)},
      {"img/bkg_message.png", 464, 220, Fill(0xffffffff, 4)},
      {"img/lumo_title.png", 88, 16, Strip()},
      {"img/lumo.png", 120, 160, Logo(blue)},
      {"img/lumo_logo_tag_tavro.png", 47, 21, Fill(0xffff8a00, 4)},
      {"img/app_logo.png", 104, 104, Logo(0xff34c759)},
      {"img/sdk_lumo.png", 104, 104, Logo(blue)},
      {"img/minimum_btn_normal.png", 16, 16, Dash(0xff8c8c8c)},
      {"img/minimum_btn_hover.png", 16, 16, Dash(0xff262626)},
      {"img/close_btn_normal.png", 16, 16, Cross(0xff8c8c8c)},
      {"img/close_btn_hover.png", 16, 16, Cross(0xffe81123)},
      {"img/main_btn_normal.png", 148, 42, Fill(blue, 6)},
      {"img/main_btn_hover.png", 148, 42, Fill(blue_dark, 6)},
      {"img/main_btn_disable.png", 148, 42, Fill(grey, 6)},
      {"img/main_app_btn_normal.png", 148, 42, Tagged(Fill(blue, 6))},
      {"img/main_app_btn_hover.png", 148, 42, Tagged(Fill(blue_dark, 6))},
      {"img/main_app_btn_disable.png", 148, 42, Tagged(Fill(grey, 6))},
      {"img/expand_down_btn_normal.png", 16, 16, Chevron(blue, true)},
      {"img/expand_down_btn_hover.png", 16, 16, Chevron(blue_dark, true)},
      {"img/expand_up_btn_normal.png", 16, 16, Chevron(blue, false)},
      {"img/expand_up_btn_hover.png", 16, 16, Chevron(blue_dark, false)},
      {"img/normal_opt.png", 16, 16, Box(false)},
      {"img/select_opt.png", 16, 16, Box(true)},
      {"img/custom_install_edit.png", 614, 32, Fill(0xfff2f2f2, 4)},
      {"img/browse_btn_normal.png", 72, 28, Outline(0xffffffff, 0xffd9d9d9)},
      {"img/browse_btn_hover.png", 72, 28, Outline(0xfff0f7ff, blue)},
      {"img/carousel_0.png", 664, 355, Picture(0x660080ff, 0x6634c759)},
      {"img/carousel_1.png", 664, 355, Picture(0x66ff8a00, 0x660080ff)},
      {"img/carousel_2.png", 664, 355, Picture(0x66af52de, 0x66ff2d55)},
      {"img/carousel_3.png", 664, 355, Picture(0x6634c759, 0x66ffcc00)},
      {"img/carousel_enable_btn.png", 12, 12, Dot(blue)},
      {"img/carousel_disable_btn.png", 12, 12, Dot(0xffc4c4c4)},
      {"img/feedback_icon.png", 17, 17, Bubble()},
      {"img/process_normal.png", 614, 4, Fill(grey, 2)},
      {"img/process_light.png", 614, 4, Fill(blue, 2)},
      {"img/confirm_btn_normal.png", 112, 40, Fill(blue, 6)},
      {"img/confirm_btn_hover.png", 112, 40, Fill(blue_dark, 6)},
      {"img/cancel_btn_normal.png", 112, 40, Outline(0xffffffff, 0xffd9d9d9)},
      {"img/cancel_btn_hover.png", 112, 40, Outline(0xfff5f5f5, 0xffbfbfbf)},
      {"img/sdk_confirm_btn_normal.png", 136, 48, Fill(blue, 8)},
      {"img/sdk_confirm_btn_hover.png", 136, 48, Fill(blue_dark, 8)},
      {"img/sdk_confirm_btn_disable.png", 136, 48, Fill(0xffa6cfff, 8)},
      {"img/sdk_cancel_btn_normal.png", 136, 48, Outline(0xffffffff, 0xffd9d9d9)},
      {"img/sdk_cancel_btn_hover.png", 136, 48, Outline(0xfff5f5f5, 0xffbfbfbf)},
      {"icon.png", 32, 32, Logo(blue)},
  };
  std::error_code ec;
  // Errors are ignored here; a folder that could not be made shows up as the first write failing.
  std::filesystem::create_directories(out / "img", ec);
  for (const auto& image : images) {
    // A new ARGB32 surface starts fully transparent, so anything a drawing leaves untouched, such
    // as the area outside rounded corners, stays transparent in the PNG.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.w, image.h);
    cairo_t* cr = cairo_create(s);
    // The context is destroyed before the write; the surface keeps the pixels.
    image.draw(cr, image.w, image.h);
    cairo_destroy(cr);
    const auto path = out / image.name;
    // The first file that cannot be written ends the run with status 1; files written before it
    // stay.
    if (cairo_surface_write_to_png(s, path.c_str()) != CAIRO_STATUS_SUCCESS) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      cairo_surface_destroy(s);
      return 1;
    }
    cairo_surface_destroy(s);
  }
  return 0;
}
