// A window over the base with the full skin, a scripted engine, and the recorded reports.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/testing.h"
#include "report/report.h"
#include "src/impl/install_impl.h"
#include "src/wrapper/install_ui.h"
#include "tests/support/isolated_machine.h"

namespace windows_test {

// Runs until stopped or finished; ignores a stop when told to hang.
class ScriptedEngine : public InstallImpl {
 public:
  // Sizes the inherited component list to the given count; with hang set, Stop only counts its
  // calls and never releases Run.
  ScriptedEngine(size_t components, bool hang = false)
      : InstallImpl(std::weak_ptr<IInstallNotify>{}), hang_(hang) {
    components_.resize(components);
  }
  // Blocks the engine thread until Stop or Finish sets its flag under mu_. The predicate also
  // covers a notify that came before the wait began.
  int Run() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || finished_; });
    // If both flags are set, stopped wins, so the final state is kCancelled.
    SetFinalState(stopped_ ? InstallState::kCancelled : InstallState::kComplete);
    return 0;
  }
  // stops counts every call, including those ignored when hang_ is set. A test can then see that a
  // stop was asked of an engine that never ends.
  void Stop() override {
    ++stops;
    if (hang_) return;
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  void Finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  void Pause() override {}
  void Resume() override {}
  // The engine's own step into the install stage; no front-end hears of it.
  void EnterInstallStage() { NotifyInstallStart(); }
  std::atomic<int> stops{0};

 private:
  bool hang_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false, finished_ = false;
};

class TestWindow : public InstallUI {
 public:
  std::wstring GetWindowClassName() const override { return L"velmoro_install"; }
  std::string GetSkinFile() const override { return "velmoro_install_ui.xml"; }
  // Starts the window on install_start_card once the controls exist.
  void InitWindow() override {
    InitControls();
    current_card = {"install_start_card", false};
  }
  void OnFeedbackConfigReady() override { ++feedback_ready; }
  // Records every requested state, even when install_btn is null, so a test can check the whole
  // sequence of updates.
  void UpdateInstallButton(bool enabled) override {
    if (install_btn) install_btn->SetEnabled(enabled);
    button_updates.push_back(enabled);
  }
  // handled reports whether DispatchInstallMessage took the message; the last message argument is
  // not used.
  void HandleInstallMessage(uint32_t m, uintptr_t w, intptr_t, bool& handled) override {
    handled = DispatchInstallMessage(m, w);
  }
  void OnNotify(ui::Notification& n) override {
    if (n.type != "click") return;
    if (n.sender == close_btn) Close(0);
    if (n.sender == authorize_option) OnAuthorizeClicked();
    if (n.sender == agreement_label) OpenAgreement();
    if (n.sender == policy_label) OpenPrivacyPolicy();
  }
  // Keeps each progress state as an int in arrival order. Reaching kInstallStart locks closing.
  void HandleProgress(const InstallProgress& p) override {
    states.push_back(static_cast<int>(p.state));
    if (p.state == InstallState::kInstallStart) SetCloseLocked(true);
  }
  // These overrides do nothing, so the card flow moves only by what the test itself drives.
  void ShowStartCard() override {}
  void StartInstall() override {}
  void ShowInstallingBar(double) override {}
  void OnInstallComplete() override {}
  void Exec() override {}
  // Starts the install thread only when an engine is attached, then runs the visible window and
  // returns its result.
  int Run() {
    if (engine()) StartInstallThread();
    return RunWindow(L"ObriskLumo", ui::kWsVisible);
  }

  int feedback_ready = 0;
  std::vector<bool> button_updates;
  std::vector<int> states;
};

// Reports sent since construction.
class ReportMark {
 public:
  // from_ is the count of reports already sent at construction. Since copies the sent list and
  // keeps what follows that index, so it relies on the list only growing.
  ReportMark() : from_(velmoro_report::Reporter::GetInstance().Sent().size()) {}
  std::vector<std::pair<std::string, ReportParams>> Since() const {
    auto all = velmoro_report::Reporter::GetInstance().Sent();
    return {all.begin() + from_, all.end()};
  }
  // "event card/element" for each report.
  std::vector<std::string> Names() const {
    // A report "click" with card_id "a" and no element_id gives "click a/".
    std::vector<std::string> out;
    for (auto& [event, p] : Since())
      out.push_back(event + " " + (p.count("card_id") ? p.at("card_id") : "") + "/" +
                    (p.count("element_id") ? p.at("element_id") : ""));
    return out;
  }

 private:
  size_t from_;
};

class WindowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;
  std::string BrowserLog() const;
  static std::filesystem::path Artifacts();

  testing_support::IsolatedMachine machine;
  ui::ManualClock clock;
};

}  // namespace windows_test
