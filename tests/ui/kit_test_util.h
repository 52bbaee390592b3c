// Shared pieces of the window-kit tests.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/ui/skin.h"
#include "platform/ui/window.h"

namespace kit_test {

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector rather
// than an error, which LoadKitArchive turns into a failed assertion.
inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The ASSERTs return only from this helper, so a caller such as SetUp goes on running after a
// failure unless it checks for one.
inline void LoadKitArchive() {
  const auto bytes = ReadFile(std::string(UI_FIXTURES) + "/kit.zip");
  ASSERT_FALSE(bytes.empty());
  ASSERT_TRUE(ui::SetSkinArchive(bytes));
}

// One record per notification, filled in by TestWindow::Notify at the moment it arrives.
struct Seen {
  std::string type;
  std::string sender;
  uintptr_t wparam;
  bool selected_then;  // an option's state when the notification arrived
  int64_t clock;
};

class TestWindow : public ui::Window {
 public:
  TestWindow(std::wstring cls, std::string skin) : cls_(std::move(cls)), skin_(std::move(skin)) {}
  std::wstring GetWindowClassName() const override { return cls_; }
  std::string GetSkinFile() const override { return skin_; }
  bool OnCloseRequest(int code) override {
    close_requests.push_back(code);
    // Answers true only for the first close request after keep_open_once is set, since the
    // assignment clears the flag; every other request answers false and is still recorded.
    return keep_open_once ? !(keep_open_once = false) : false;
  }
  intptr_t HandleCustomMessage(const ui::Message& m, bool& handled) override {
    // Every custom message is marked handled and answers 0, whether or not on_message is set.
    handled = true;
    if (on_message) on_message(m);
    return 0;
  }
  void Notify(ui::Notification& n) override {
    auto* o = dynamic_cast<ui::Option*>(n.sender);
    // A null sender is recorded with an empty name, and any sender that is not an Option records
    // selected_then as false.
    seen.push_back({n.type, n.sender ? n.sender->name() : "", n.wparam, o && o->selected(), ui::GetClock().NowMs()});
    if (on_notify) on_notify(n);
  }

  std::vector<Seen> seen;
  std::vector<int> close_requests;
  bool keep_open_once = false;
  std::function<void(const ui::Message&)> on_message;
  std::function<void(ui::Notification&)> on_notify;

 private:
  std::wstring cls_;
  std::string skin_;
};

}  // namespace kit_test
