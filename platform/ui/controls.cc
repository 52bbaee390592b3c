#include "platform/ui/controls.h"

#include <charconv>

#include "platform/text.h"
#include "platform/ui/window.h"

namespace ui {

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kControl: return "Control";
    case Kind::kVerticalLayout: return "VerticalLayout";
    case Kind::kHorizontalLayout: return "HorizontalLayout";
    case Kind::kLabel: return "Label";
    case Kind::kButton: return "Button";
    case Kind::kOption: return "Option";
    case Kind::kEdit: return "Edit";
    case Kind::kProgress: return "Progress";
  }
  return "?";
}

std::optional<int> ParseInt(const std::string& s) {
  std::string_view v = s;
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  if (v.size() > 2 && v.substr(v.size() - 2) == "px") v.remove_suffix(2);
  if (v.empty()) return std::nullopt;
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  if (n < -100000 || n > 100000) return std::nullopt;
  return n;
}

namespace {
std::optional<std::vector<int>> ParseList(const std::string& s, size_t count) {
  std::vector<int> out;
  size_t start = 0;
  while (true) {
    const size_t comma = s.find(',', start);
    auto n = ParseInt(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!n) return std::nullopt;
    out.push_back(*n);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (out.size() != count) return std::nullopt;
  return out;
}
}  // namespace

std::optional<Rect> ParseRect(const std::string& s) {
  auto v = ParseList(s, 4);
  if (!v) return std::nullopt;
  return Rect{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
}

std::optional<std::pair<int, int>> ParseSize(const std::string& s) {
  auto v = ParseList(s, 2);
  if (!v || (*v)[0] < 0 || (*v)[1] < 0) return std::nullopt;
  return std::pair{(*v)[0], (*v)[1]};
}

std::optional<Color> ParseColor(const std::string& s) {
  std::string_view v = s;
  if (v.starts_with("#")) {
    v.remove_prefix(1);
  } else if (v.starts_with("0x") || v.starts_with("0X")) {
    v.remove_prefix(2);
  }
  if (v.size() != 6 && v.size() != 8) return std::nullopt;
  uint32_t c = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), c, 16);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  if (v.size() == 6) c |= 0xff000000u;
  return c;
}

std::optional<bool> ParseBool(const std::string& s) {
  if (s == "true") return true;
  if (s == "false") return false;
  return std::nullopt;
}

void Control::SetWindow(Window* w) {
  window_ = w;
  for (Control* c : children()) c->SetWindow(w);
}

void Control::Invalidate() {
  if (window_) window_->InvalidateRect(rect_);
}

bool Control::SetAttribute(const std::string& name, const std::string& value) {
  attributes_[name] = value;
  if (name == "name") {
    name_ = value;
  } else if (name == "text") {
    text_ = platform::Utf8ToWide(value);
  } else if (name == "visible" || name == "enabled" || name == "float" || name == "wordbreak") {
    auto b = ParseBool(value);
    if (!b) return false;
    if (name == "visible") visible_ = *b;
    if (name == "enabled") enabled_ = *b;
    if (name == "float") float_ = *b;
    if (name == "wordbreak") word_break_ = *b;
  } else if (name == "width" || name == "height" || name == "font") {
    auto n = ParseInt(value);
    if (!n || *n < (name == "font" ? -1 : 0)) return false;
    (name == "width" ? width_ : name == "height" ? height_ : font_) = *n;
  } else if (name == "padding" || name == "pos" || name == "textpadding") {
    auto r = ParseRect(value);
    if (!r) return false;
    (name == "padding" ? padding_ : name == "pos" ? pos_ : text_padding_) = *r;
    if (name == "pos" && width_ == 0 && height_ == 0) {
      width_ = std::max(0, r->right - r->left);
      height_ = std::max(0, r->bottom - r->top);
    }
  } else if (name == "bkimage") {
    bkimage_ = value;
  } else if (name == "bkcolor" || name == "textcolor") {
    auto c = ParseColor(value);
    if (!c) return false;
    (name == "bkcolor" ? bkcolor_ : text_color_) = *c;
  } else if (name == "align") {
    if (value == "left") {
      halign_ = HAlign::kLeft;
    } else if (value == "center") {
      halign_ = HAlign::kCenter;
    } else if (value == "right") {
      halign_ = HAlign::kRight;
    } else {
      return false;
    }
  } else if (name == "valign") {
    if (value == "top") {
      valign_ = VAlign::kTop;
    } else if (value == "center" || value == "vcenter") {
      valign_ = VAlign::kCenter;
    } else if (value == "bottom") {
      valign_ = VAlign::kBottom;
    } else {
      return false;
    }
  }
  return true;
}

std::optional<std::string> Control::GetAttribute(const std::string& name) const {
  auto it = attributes_.find(name);
  if (it == attributes_.end()) return std::nullopt;
  return it->second;
}

bool Control::IsShown() const {
  for (const Control* c = this; c; c = c->parent_)
    if (!c->visible_) return false;
  return true;
}

bool Control::IsEnabledInTree() const {
  for (const Control* c = this; c; c = c->parent_)
    if (!c->enabled_) return false;
  return true;
}

void Control::SetVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  if (window_) window_->NeedLayout();
  Invalidate();
}

void Control::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  Invalidate();
}

void Control::SetText(const std::wstring& text) {
  if (text_ == text) return;
  text_ = text;
  Invalidate();
}

void Control::SetPadding(const Rect& padding) {
  padding_ = padding;
  if (window_) window_->NeedLayout();
  Invalidate();
}

void Control::SetFixedWidth(int w) {
  width_ = std::max(0, w);
  if (window_) window_->NeedLayout();
  Invalidate();
}

void Control::SetFixedHeight(int h) {
  height_ = std::max(0, h);
  if (window_) window_->NeedLayout();
  Invalidate();
}

void Control::SetBkImage(const std::string& path) {
  bkimage_ = path;
  Invalidate();
}

void Control::SetTextColor(Color c) {
  text_color_ = c;
  Invalidate();
}

std::vector<Control*> Container::children() const {
  std::vector<Control*> out;
  out.reserve(children_.size());
  for (const auto& c : children_) out.push_back(c.get());
  return out;
}

void Container::Add(std::unique_ptr<Control> child) {
  child->parent_ = this;
  child->SetWindow(window_);
  children_.push_back(std::move(child));
}

bool Button::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "normalimage") normal_ = value;
  if (name == "hotimage") hot_ = value;
  if (name == "pushedimage") pushed_ = value;
  if (name == "disabledimage") disabled_ = value;
  return Label::SetAttribute(name, value);
}

void Button::SetNormalImage(const std::string& p) {
  normal_ = p;
  Invalidate();
}
void Button::SetHotImage(const std::string& p) {
  hot_ = p;
  Invalidate();
}
void Button::SetPushedImage(const std::string& p) {
  pushed_ = p;
  Invalidate();
}
void Button::SetDisabledImage(const std::string& p) {
  disabled_ = p;
  Invalidate();
}

const std::string& Button::StateImage() const {
  if (!IsEnabledInTree()) return disabled_.empty() ? normal_ : disabled_;
  if (window_ && window_->pressed() == this && !pushed_.empty()) return pushed_;
  if (window_ && window_->hot() == this && !hot_.empty()) return hot_;
  return normal_;
}

bool Option::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "selectedimage") selected_image_ = value;
  if (name == "selected") {
    auto b = ParseBool(value);
    if (!b) return false;
    selected_ = *b;
  }
  return Button::SetAttribute(name, value);
}

void Option::Selected(bool selected, bool notify) {
  if (selected_ == selected) return;
  selected_ = selected;
  Invalidate();
  if (notify && window_) window_->SendNotify(this, "selectchanged");
}

const std::string& Option::OptionImage() const {
  if (selected_ && !selected_image_.empty()) return selected_image_;
  return StateImage();
}

bool Edit::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "readonly") {
    auto b = ParseBool(value);
    if (!b) return false;
    read_only_ = *b;
  }
  return Label::SetAttribute(name, value);
}

bool Progress::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "foreimage") fore_ = value;
  if (name == "min" || name == "max" || name == "value") {
    auto n = ParseInt(value);
    if (!n) return false;
    (name == "min" ? min_ : name == "max" ? max_ : value_) = *n;
  }
  return Label::SetAttribute(name, value);
}

void Progress::SetValue(int value) {
  const int lo = std::min(min_, max_), hi = std::max(min_, max_);
  value = std::clamp(value, lo, hi);
  if (value == value_) return;
  value_ = value;
  Invalidate();
}

std::unique_ptr<Control> MakeControl(const std::string& element) {
  if (element == "VerticalLayout") return std::make_unique<VerticalLayout>();
  if (element == "HorizontalLayout") return std::make_unique<HorizontalLayout>();
  if (element == "Label") return std::make_unique<Label>();
  if (element == "Button") return std::make_unique<Button>();
  if (element == "Option") return std::make_unique<Option>();
  if (element == "Edit") return std::make_unique<Edit>();
  if (element == "Progress") return std::make_unique<Progress>();
  if (element == "Control") return std::make_unique<Control>(Kind::kControl);
  return nullptr;
}

}  // namespace ui
