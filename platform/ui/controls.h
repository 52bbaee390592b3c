// The window kit's controls: a tree built from a skin file, owned by its window.
// Controls are touched only on the UI thread.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ui {

class Window;

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

// 0xAARRGGBB.
using Color = uint32_t;

enum class Kind { kControl, kVerticalLayout, kHorizontalLayout, kLabel, kButton, kOption, kEdit, kProgress };
const char* KindName(Kind kind);

enum class HAlign { kLeft, kCenter, kRight };
enum class VAlign { kTop, kCenter, kBottom };

class Control {
 public:
  explicit Control(Kind kind) : kind_(kind) {}
  virtual ~Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  Control* parent() const { return parent_; }
  Window* window() const { return window_; }

  // Applies one skin attribute; false when its value is malformed. Every attribute,
  // known or not, is also kept as text.
  virtual bool SetAttribute(const std::string& name, const std::string& value);
  std::optional<std::string> GetAttribute(const std::string& name) const;
  const std::map<std::string, std::string>& attributes() const { return attributes_; }

  bool visible() const { return visible_; }
  // Visible itself and every ancestor visible.
  bool IsShown() const;
  void SetVisible(bool visible);
  bool enabled() const { return enabled_; }
  // Enabled itself and every ancestor enabled.
  bool IsEnabledInTree() const;
  void SetEnabled(bool enabled);

  const std::wstring& text() const { return text_; }
  void SetText(const std::wstring& text);

  const Rect& padding() const { return padding_; }
  void SetPadding(const Rect& padding);
  int fixed_width() const { return width_; }    // 0: from the layout
  int fixed_height() const { return height_; }  // 0: from the layout
  void SetFixedWidth(int w);
  void SetFixedHeight(int h);
  bool is_float() const { return float_; }
  const Rect& float_pos() const { return pos_; }

  const std::string& bkimage() const { return bkimage_; }
  void SetBkImage(const std::string& path);
  std::optional<Color> bkcolor() const { return bkcolor_; }

  // Text look (drawn by labels and their kin).
  std::optional<Color> text_color() const { return text_color_; }
  int font() const { return font_; }  // -1: the default font
  const Rect& text_padding() const { return text_padding_; }
  HAlign halign() const { return halign_; }
  VAlign valign() const { return valign_; }
  bool word_break() const { return word_break_; }
  void SetTextColor(Color c);

  // Rect computed by the last layout, in client coordinates.
  const Rect& rect() const { return rect_; }
  void SetRect(const Rect& r) { rect_ = r; }  // the layout's

  virtual std::vector<Control*> children() const { return {}; }

 protected:
  friend class Window;
  friend class Container;
  friend class SkinBuilder;
  void Invalidate();
  void SetWindow(Window* w);

  Kind kind_;
  std::string name_;
  Control* parent_ = nullptr;
  Window* window_ = nullptr;
  std::map<std::string, std::string> attributes_;
  bool visible_ = true;
  bool enabled_ = true;
  std::wstring text_;
  Rect padding_;
  int width_ = 0, height_ = 0;
  bool float_ = false;
  Rect pos_;
  std::string bkimage_;
  std::optional<Color> bkcolor_;
  std::optional<Color> text_color_;
  int font_ = -1;
  Rect text_padding_;
  HAlign halign_ = HAlign::kLeft;
  VAlign valign_ = VAlign::kCenter;
  bool word_break_ = false;
  Rect rect_;
};

class Container : public Control {
 public:
  explicit Container(Kind kind) : Control(kind) {}
  std::vector<Control*> children() const override;
  void Add(std::unique_ptr<Control> child);

 private:
  std::vector<std::unique_ptr<Control>> children_;
};

class VerticalLayout : public Container {
 public:
  VerticalLayout() : Container(Kind::kVerticalLayout) {}
};

class HorizontalLayout : public Container {
 public:
  HorizontalLayout() : Container(Kind::kHorizontalLayout) {}
};

class Label : public Control {
 public:
  Label() : Control(Kind::kLabel) {}

 protected:
  explicit Label(Kind kind) : Control(kind) {}
};

class Button : public Label {
 public:
  Button() : Label(Kind::kButton) { halign_ = HAlign::kCenter; }
  bool SetAttribute(const std::string& name, const std::string& value) override;
  const std::string& normal_image() const { return normal_; }
  const std::string& hot_image() const { return hot_; }
  const std::string& pushed_image() const { return pushed_; }
  const std::string& disabled_image() const { return disabled_; }
  void SetNormalImage(const std::string& p);
  void SetHotImage(const std::string& p);
  void SetPushedImage(const std::string& p);
  void SetDisabledImage(const std::string& p);
  // The image shown now: disabled, else pushed while pressed, else hot under the
  // pointer, else normal.
  const std::string& StateImage() const;

 protected:
  explicit Button(Kind kind) : Label(kind) { halign_ = HAlign::kCenter; }
  std::string normal_, hot_, pushed_, disabled_;
};

class Option : public Button {
 public:
  Option() : Button(Kind::kOption) {}
  bool SetAttribute(const std::string& name, const std::string& value) override;
  bool selected() const { return selected_; }
  // Sends "selectchanged" when the state changes and `notify` is set.
  void Selected(bool selected, bool notify = true);
  const std::string& selected_image() const { return selected_image_; }
  const std::string& OptionImage() const;

 private:
  bool selected_ = false;
  std::string selected_image_;
};

class Edit : public Label {
 public:
  // A Windows edit control's default limit: typing and pasting stop there.
  static constexpr size_t kTextLimit = 30000;

  Edit() : Label(Kind::kEdit) {}
  bool SetAttribute(const std::string& name, const std::string& value) override;
  bool read_only() const { return read_only_; }
  // How far the painter slid the text left, in pixels, to keep the caret in view. Kept
  // between frames, so the view moves only when the caret leaves it.
  int scroll() const { return scroll_; }
  void SetScroll(int pixels) const { scroll_ = pixels; }

 private:
  bool read_only_ = false;
  mutable int scroll_ = 0;
};

class Progress : public Label {
 public:
  Progress() : Label(Kind::kProgress) { halign_ = HAlign::kCenter; }
  bool SetAttribute(const std::string& name, const std::string& value) override;
  int min() const { return min_; }
  int max() const { return max_; }
  int value() const { return value_; }
  void SetValue(int value);  // clamped to [min, max]
  const std::string& fore_image() const { return fore_; }

 private:
  int min_ = 0, max_ = 100, value_ = 0;
  std::string fore_;
};

std::unique_ptr<Control> MakeControl(const std::string& element);

// Attribute value parsers, shared with the skin reader. All reject trailing junk.
std::optional<int> ParseInt(const std::string& s);  // optional "px"; |n| <= 100000
std::optional<Rect> ParseRect(const std::string& s);  // "l,t,r,b"
std::optional<std::pair<int, int>> ParseSize(const std::string& s);  // "w,h"
// "#AARRGGBB", "0xAARRGGBB", "AARRGGBB", or six digits with opaque alpha.
std::optional<Color> ParseColor(const std::string& s);
std::optional<bool> ParseBool(const std::string& s);

}  // namespace ui
