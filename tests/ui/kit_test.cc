/*
 * Exercises the UI kit and its platform window layer: parsing of skin values and skin XML,
 * attributes and fonts read from a skin, layout rectangles, click and selection order,
 * cross-thread message posting and payload freeing, nested modal loops, timers driven by a manual
 * clock, and a driver and JSONL scripts acting inside a running modal loop. The KitTest fixture
 * loads the kit archive, collects skin failures into a vector, and resets the global clock,
 * handler and queue on teardown so no test's state reaches the next. The cross-process tests fork
 * a window owner, coordinate with it through pipes, and check that lookups and show commands
 * travel through its per-process command file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/text.h"
#include "platform/ui/testing.h"
#include "tests/support/isolated_machine.h"
#include "tests/ui/kit_test_util.h"

namespace {

using kit_test::TestWindow;
using ui::Rect;

class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loaded before any window is created, since every TestWindow loads its skin from this
    // archive.
    kit_test::LoadKitArchive();
    // Routes skin failures into `failures` instead of the default handling, which ends the
    // process, as the last skin test shows.
    ui::SetSkinFailureHandler([this](const std::string& why) { failures.push_back(why); });
  }
  // Tests point the clock at a ManualClock on their own stack. Clearing it here keeps later tests
  // from using a clock that no longer exists. Dropping the queue keeps posts left in one test from
  // reaching the next.
  void TearDown() override {
    ui::SetSkinFailureHandler(nullptr);
    ui::SetClock(nullptr);
    ui::DiscardQueueForTesting();
  }
  // Gives each test its own root, used here for scripts and for the windows folder that holds
  // command files.
  testing_support::IsolatedMachine machine;
  std::vector<std::string> failures;
};

TEST(SkinValues, ColoursNumbersAndRects) {
  struct Case {
    std::string text;
    std::optional<ui::Color> color;
  };
  // Accepted forms are 8 hex digits after "#", "0x", "0X" or no prefix, in either case. Six digits
  // get a full alpha, so "#112233" becomes 0xff112233. Seven or nine digits, non-hex characters, a
  // sign, an empty string or a bare prefix all give nullopt.
  const Case colours[] = {
      {"#ff112233", 0xff112233}, {"0xff112233", 0xff112233}, {"ff112233", 0xff112233}, {"0XFF112233", 0xff112233},
      {"#112233", 0xff112233},   {"#80112233", 0x80112233},  {"#ff11223", std::nullopt}, {"", std::nullopt},
      {"#gg112233", std::nullopt}, {"0x", std::nullopt},     {"#ff1122334", std::nullopt}, {"#-f112233", std::nullopt},
  };
  for (const auto& c : colours) EXPECT_EQ(ui::ParseColor(c.text), c.color) << c.text;

  // ParseInt allows a "px" suffix and surrounding spaces. It refuses any other suffix, a suffix
  // with no digits, and 99999999999, which is larger than an int can hold.
  EXPECT_EQ(ui::ParseInt("16px"), 16);
  EXPECT_EQ(ui::ParseInt(" 7 "), 7);
  EXPECT_EQ(ui::ParseInt("-3"), -3);
  EXPECT_EQ(ui::ParseInt("12x"), std::nullopt);
  EXPECT_EQ(ui::ParseInt("px"), std::nullopt);
  EXPECT_EQ(ui::ParseInt("99999999999"), std::nullopt);
  // A rect needs exactly four comma-separated fields with none empty; a size refuses a negative
  // part.
  EXPECT_EQ(ui::ParseRect("1,2,3,4"), (Rect{1, 2, 3, 4}));
  EXPECT_EQ(ui::ParseRect("1,2,3"), std::nullopt);
  EXPECT_EQ(ui::ParseRect("1,2,3,4,5"), std::nullopt);
  EXPECT_EQ(ui::ParseRect("1,,3,4"), std::nullopt);
  EXPECT_EQ(ui::ParseSize("664,480"), (std::pair{664, 480}));
  EXPECT_EQ(ui::ParseSize("-1,480"), std::nullopt);
}

TEST(SkinValues, MalformedSkinsAreRefused) {
  // Nesting 100 layouts deep and putting 5000 labels in one layout are both refused, so the parser
  // bounds both depth and count somewhere below these figures.
  std::string deep = "<Window size=\"1,1\">";
  for (int i = 0; i < 100; ++i) deep += "<VerticalLayout>";
  for (int i = 0; i < 100; ++i) deep += "</VerticalLayout>";
  deep += "</Window>";
  std::string wide = "<Window size=\"1,1\"><VerticalLayout>";
  for (int i = 0; i < 5000; ++i) wide += "<Label/>";
  wide += "</VerticalLayout></Window>";
  const std::string cases[] = {
      "",
      "<Window size=\"10,10\"><VerticalLayout>",
      "<Dialog size=\"10,10\"><VerticalLayout/></Dialog>",
      "<Window size=\"10,10\"></Window>",
      "<Window size=\"10,10\"><VerticalLayout/><VerticalLayout/></Window>",
      "<Window size=\"10,10\"><Marquee/></Window>",
      "<Window size=\"10\"><VerticalLayout/></Window>",
      "<Window size=\"10,10\"><Label textcolor=\"#zz000000\"/></Window>",
      "<Window size=\"10,10\"><Label width=\"12x\"/></Window>",
      "<Window size=\"10,10\"><Label visible=\"yes\"/></Window>",
      "<Window size=\"10,10\"><Label padding=\"1,2\"/></Window>",
      "<Window size=\"10,10\"><Label align=\"middle\"/></Window>",
      "<Window size=\"10,10\"><Label><Label/></Label></Window>",
      "<Window size=\"10,10\"><Font size=\"0\"/><VerticalLayout/></Window>",
      "<Window size=\"10,10\"><Font id=\"9999\"/><VerticalLayout/></Window>",
      "<Window size=\"10,10\"><Progress value=\"x\"/></Window>",
      deep,
      wide,
  };
  // Every malformed skin must both fail and leave a non-empty reason in `why`.
  for (const auto& xml : cases) {
    std::string why;
    EXPECT_FALSE(ui::ParseSkin(xml, &why).has_value()) << xml.substr(0, 80);
    EXPECT_FALSE(why.empty());
  }
  // The smallest accepted skin: a Window with a two-part size and exactly one VerticalLayout as
  // its root.
  EXPECT_TRUE(ui::ParseSkin("<Window size=\"10,10\"><VerticalLayout/></Window>").has_value());
}

TEST_F(KitTest, AttributesAndFontsFromTheSkin) {
  TestWindow w(L"kit_layout", "layout.xml");
  ASSERT_TRUE(w.Create(nullptr, L"t", 0, 0));
  EXPECT_EQ(w.client_width(), 200);
  EXPECT_EQ(w.client_height(), 100);
  // An attribute the kit does not know is kept as text, both on the window and on a control.
  EXPECT_EQ(w.skin_attributes().at("custom"), "kept as text");
  ASSERT_EQ(w.fonts().size(), 2u);
  // Fonts are indexed in the order the skin lists them; label "c" picks font 1, which is the bold
  // size-20 one.
  EXPECT_EQ(w.fonts()[0].size, 12);
  EXPECT_FALSE(w.fonts()[0].bold);
  EXPECT_EQ(w.fonts()[1].size, 20);
  EXPECT_TRUE(w.fonts()[1].bold);

  auto* c = w.Find<ui::Label>("c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->text_color(), 0xff112233u);
  EXPECT_EQ(c->font(), 1);
  EXPECT_EQ(c->halign(), ui::HAlign::kRight);
  EXPECT_EQ(c->valign(), ui::VAlign::kBottom);
  EXPECT_TRUE(c->word_break());
  EXPECT_EQ(c->text_padding(), (Rect{1, 2, 3, 4}));
  EXPECT_EQ(c->GetAttribute("custom"), "hello");
  EXPECT_EQ(w.Find<ui::Label>("auto1")->text_color(), 0xff445566u);
  EXPECT_EQ(w.Find<ui::Label>("auto2")->text_color(), 0xff778899u);
  EXPECT_EQ(w.Find<ui::Label>("auto2")->text(), L"两行");
  // hidden_card is hidden itself. hidden_btn is not hidden itself, but IsShown is false because
  // its card is hidden.
  EXPECT_FALSE(w.Find<ui::Control>("hidden_card")->visible());
  EXPECT_FALSE(w.Find<ui::Control>("hidden_btn")->IsShown());
  auto* bar = w.Find<ui::Progress>("bar");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->value(), 25);
  // Progress values are clamped to 0..100: 400 becomes 100 and -4 becomes 0.
  bar->SetValue(400);
  EXPECT_EQ(bar->value(), 100);
  bar->SetValue(-4);
  EXPECT_EQ(bar->value(), 0);

  // Typed look-up: a control of another kind counts as missing.
  EXPECT_EQ(w.Find<ui::Option>("b"), nullptr);
  EXPECT_EQ(w.Find<ui::Progress>("a"), nullptr);
  // Find<T> matches by kind through inheritance, so an Option is found as a Button but not as a
  // Progress.
  EXPECT_NE(w.Find<ui::Button>("opt"), nullptr);  // an option is a button
  EXPECT_NE(w.Find<ui::Container>("middle"), nullptr);
  EXPECT_EQ(w.Find<ui::Control>("nothing"), nullptr);
  EXPECT_EQ(w.Find<ui::Control>(""), nullptr);
}

TEST_F(KitTest, LayoutRects) {
  TestWindow w(L"kit_layout", "layout.xml");
  ASSERT_TRUE(w.Create(nullptr, L"t", 0, 0));
  // Rects are only meaningful after Layout(); they read as left, top, right, bottom. For example,
  // "b" ends at 145 exactly where "c" begins.
  w.Layout();
  struct Case {
    const char* name;
    Rect rect;
  };
  const Case cases[] = {
      {"root", {0, 0, 200, 100}},   {"top", {0, 0, 200, 30}},      {"a", {5, 5, 25, 15}},
      {"b", {35, 0, 145, 30}},      {"c", {145, 0, 195, 30}},      {"middle", {10, 35, 190, 85}},
      {"opt", {10, 35, 20, 45}},    {"auto1", {10, 45, 190, 64}},  {"auto2", {10, 64, 190, 83}},
      {"floater", {110, 35, 140, 55}}, {"bar", {50, 90, 150, 94}},
  };
  for (const auto& c : cases) EXPECT_EQ(w.FindControl(c.name)->rect(), c.rect) << c.name;

  // A card that shows takes its room; the automatic ones share what is left.
  w.Find<ui::Control>("hidden_card")->SetVisible(true);
  w.Layout();
  EXPECT_EQ(w.FindControl("hidden_card")->rect(), (Rect{0, 30, 200, 50}));
  EXPECT_EQ(w.FindControl("middle")->rect(), (Rect{10, 55, 190, 85}));
  EXPECT_EQ(w.FindControl("bar")->rect(), (Rect{50, 90, 150, 94}));
}

TEST_F(KitTest, ClickComesBeforeTheToggleAndSkipsHiddenOrDisabled) {
  TestWindow w(L"kit_layout", "layout.xml");
  // kWsVisible is passed because a click on a window that is not shown would not reach the option.
  ASSERT_TRUE(w.Create(nullptr, L"t", ui::kWsVisible, 0));
  auto* opt = w.Find<ui::Option>("opt");
  ASSERT_TRUE(w.Click(opt));
  // The click notification arrives while the option is still unselected, and selectchanged follows
  // with it selected.
  ASSERT_EQ(w.seen.size(), 2u);
  EXPECT_EQ(w.seen[0].type, "click");
  EXPECT_FALSE(w.seen[0].selected_then);
  EXPECT_EQ(w.seen[1].type, "selectchanged");
  EXPECT_TRUE(w.seen[1].selected_then);
  EXPECT_TRUE(opt->selected());

  w.seen.clear();
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  // Each case's preparation stays in effect for the cases after it, so by the end b and middle are
  // disabled and a is hidden.
  const Case cases[] = {
      {"hidden_btn", [] {}},                                             // parent card hidden
      {"b", [&] { w.Find<ui::Control>("b")->SetEnabled(false); }},        // disabled itself
      {"opt", [&] { w.Find<ui::Control>("middle")->SetEnabled(false); }},  // disabled parent
      {"a", [&] { w.Find<ui::Control>("a")->SetVisible(false); }},        // hidden itself
  };
  for (const auto& c : cases) {
    c.prepare();
    EXPECT_FALSE(w.Click(w.FindControl(c.name))) << c.name;
  }
  // None of the refused clicks produced a notification, and the option kept its selection.
  EXPECT_TRUE(w.seen.empty());
  EXPECT_TRUE(opt->selected());

  // A window disabled by a modal child takes no clicks either.
  w.Find<ui::Control>("middle")->SetEnabled(true);
  // Disabling the window itself blocks clicks even once every control inside it is enabled again.
  w.SetEnabled(false);
  EXPECT_FALSE(w.Click(opt));
  w.SetEnabled(true);
  EXPECT_TRUE(w.Click(opt));
  // A second accepted click on a selected option deselects it.
  EXPECT_FALSE(opt->selected());

  EXPECT_TRUE(w.TypeText(w.FindControl("edit"), L"x"));
  EXPECT_EQ(w.FindControl("edit")->text(), L"x");
  // Typing is refused on locked_edit and on a label, returning false.
  EXPECT_FALSE(w.TypeText(w.FindControl("locked_edit"), L"x"));
  EXPECT_FALSE(w.TypeText(w.FindControl("a"), L"x"));
}

// Counts its own destruction through the shared atomic, so a test can check that each payload is
// freed exactly once.
struct Stamp {
  int thread;
  int seq;
  std::atomic<int>* freed;
  ~Stamp() { ++*freed; }
};

TEST_F(KitTest, PostsFromEightThreadsArriveInOrder) {
  TestWindow w(L"kit_small", "small.xml");
  ASSERT_TRUE(w.Create(nullptr, L"t", 0, 0));
  // 8 threads × 500 posts gives 4000 messages and 4000 payloads.
  constexpr int kThreads = 8, kEach = 500;
  std::atomic<int> freed{0};
  std::vector<std::vector<int>> got(kThreads);
  w.on_message = [&](const ui::Message& m) {
    // wparam holds the Stamp's raw address. The test relies on the shared_ptr passed as the
    // payload to keep the Stamp alive until this handler runs.
    const auto* s = reinterpret_cast<const Stamp*>(m.wparam);
    ASSERT_EQ(m.id, ui::kWmUser + 16);
    got[s->thread].push_back(s->seq);
  };
  const auto hwnd = w.hwnd();
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int t = 0; t < kThreads; ++t) {
    // Each thread counts itself ready and then spins until all 8 are, so the posts from different
    // threads interleave.
    threads.emplace_back([&, t] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        auto payload = std::make_shared<Stamp>(t, i, &freed);
        const auto address = reinterpret_cast<uintptr_t>(payload.get());
        ASSERT_TRUE(ui::PostMessage(hwnd, ui::kWmUser + 16, address, 0, std::move(payload)));
      }
    });
  }
  // Posts the close only after every poster has joined, so it is queued behind all 4000 stamps and
  // ShowModal returns 5.
  std::thread closer([&] {
    for (auto& th : threads) th.join();
    ui::PostMessage(hwnd, ui::kWmClose, 5);
  });
  EXPECT_EQ(w.ShowModal(), 5);
  closer.join();
  // Only the order within each sender is checked; how the threads interleave is not.
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), size_t(kEach)) << t;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(got[t][i], i);
  }
  EXPECT_EQ(freed.load(), kThreads * kEach);
}

TEST_F(KitTest, PostToAGoneWindowFreesItsPayload) {
  std::atomic<int> freed{0};
  auto w = std::make_unique<TestWindow>(L"kit_small", "small.xml");
  ASSERT_TRUE(w->Create(nullptr, L"t", 0, 0));
  const auto hwnd = w->hwnd();
  // Queued, then the window goes before the loop handles it.
  EXPECT_TRUE(ui::PostMessage(hwnd, ui::kWmUser + 1, 0, 0, std::make_shared<Stamp>(0, 0, &freed)));
  w.reset();
  EXPECT_FALSE(ui::IsWindow(hwnd));
  // A post to a window that is gone is refused and its payload freed at once, so the count is 1
  // while the queued Stamp still lives.
  EXPECT_FALSE(ui::PostMessage(hwnd, ui::kWmUser + 1, 0, 0, std::make_shared<Stamp>(0, 1, &freed)));
  EXPECT_EQ(freed.load(), 1);  // the refused one, at once
  // A null window behaves the same way, bringing the count to 2.
  EXPECT_FALSE(ui::PostMessage(nullptr, ui::kWmUser + 1, 0, 0, std::make_shared<Stamp>(0, 2, &freed)));
  EXPECT_EQ(freed.load(), 2);
  // A loop drops the queued one when it reaches it.
  TestWindow other(L"kit_small", "small.xml");
  ASSERT_TRUE(other.Create(nullptr, L"t", 0, 0));
  // The close is posted before the loop starts, so the loop runs the queue, reaches the stale
  // message and drops it (count 3) without delivering it to this window.
  other.Close(0);
  other.ShowModal();
  EXPECT_EQ(freed.load(), 3);
  EXPECT_TRUE(other.seen.empty());
}

TEST_F(KitTest, NestedModalLoopsReturnTheirCodes) {
  TestWindow outer(L"kit_outer", "small.xml");
  ASSERT_TRUE(outer.Create(nullptr, L"outer", 0, 0));
  std::vector<std::string> log;
  // Runs once the outer loop has started; the inner window, with outer as parent, runs its own
  // loop nested inside it.
  ui::PostTask([&] {
    TestWindow inner(L"kit_inner", "small.xml");
    ASSERT_TRUE(inner.Create(outer.hwnd(), L"inner", 0, 0));
    ui::PostTask([&] {
      log.push_back(outer.enabled() ? "outer enabled" : "outer disabled");
      // The first close request is refused, so the inner loop ends only on the second one, with 7,
      // which makes two requests in all.
      inner.keep_open_once = true;
      inner.Close(9);  // refused by the window: it stays
      ui::PostTask([&] { inner.Close(7); });
    });
    log.push_back("inner " + std::to_string(inner.ShowModal()));
    log.push_back("inner requests " + std::to_string(inner.close_requests.size()));
    // The outer window was disabled while the inner loop ran and is enabled again once it returns.
    log.push_back(outer.enabled() ? "outer enabled" : "outer disabled");
    outer.Close(3);
  });
  EXPECT_EQ(outer.ShowModal(), 3);
  EXPECT_EQ(log, (std::vector<std::string>{"outer disabled", "inner 7", "inner requests 2", "outer enabled"}));
  EXPECT_FALSE(outer.alive());
}

TEST_F(KitTest, TimersFireExactlyOnTheManualClock) {
  ui::ManualClock clock;
  // Starts at 1000 ms: "flag" fires every 300 ms from 1300 and "ok" every 1000 ms from 2000.
  clock.Set(1000);
  ui::SetClock(&clock);
  TestWindow w(L"kit_small", "small.xml");
  ASSERT_TRUE(w.Create(nullptr, L"t", 0, 0));
  auto* ok = w.FindControl("ok");
  auto* flag = w.FindControl("flag");
  ASSERT_TRUE(w.SetTimer(ok, 42, 1000));
  ASSERT_TRUE(w.SetTimer(flag, 7, 300));
  w.on_notify = [&](ui::Notification& n) {
    // Kills "flag" from inside its own notification once the clock reaches 1900, so 1900 is its
    // last firing.
    if (n.type == "timer" && n.wparam == 7 && ui::GetClock().NowMs() >= 1900) w.KillTimer(flag, 7);
  };
  auto fired = [&] {
    std::vector<std::string> out;
    for (const auto& s : w.seen) out.push_back(s.sender + "/" + std::to_string(s.wparam) + "@" + std::to_string(s.clock));
    w.seen.clear();
    return out;
  };
  ui::AdvanceClock(299);
  EXPECT_TRUE(fired().empty());
  // 1000 + 299 + 1 = 1300 is exactly flag's first due time.
  ui::AdvanceClock(1);
  EXPECT_EQ(fired(), (std::vector<std::string>{"flag/7@1300"}));
  // One advance to 1999 fires flag at both 1600 and 1900. Each firing records its due time rather
  // than 1999, so the clock steps through each deadline in turn.
  ui::AdvanceClock(699);
  EXPECT_EQ(fired(), (std::vector<std::string>{"flag/7@1600", "flag/7@1900"}));
  ui::AdvanceClock(1);
  EXPECT_EQ(fired(), (std::vector<std::string>{"ok/42@2000"}));
  // From 2000 to 4500, "ok" fires at 3000 and 4000; "flag" is already gone.
  ui::AdvanceClock(2500);
  EXPECT_EQ(fired(), (std::vector<std::string>{"ok/42@3000", "ok/42@4000"}));
  EXPECT_EQ(clock.NowMs(), 4500);
  EXPECT_FALSE(w.HasTimer(flag, 7));
  // Returns true because the timer existed; after it, 5000 more ms fire nothing.
  EXPECT_TRUE(w.KillTimer(ok, 42));
  ui::AdvanceClock(5000);
  EXPECT_TRUE(fired().empty());
}

TEST_F(KitTest, DriverActsInsideTheModalLoop) {
  ui::ManualClock clock;
  ui::SetClock(&clock);
  TestWindow w(L"kit_small", "small.xml");
  ASSERT_TRUE(w.Create(nullptr, L"t", 0, 0));
  // 50 ms period: the driver's 120 ms advance covers two firings, which are the 2 timers counted
  // at the end.
  w.SetTimer(w.FindControl("ok"), 1, 50);
  w.on_notify = [&](ui::Notification& n) {
    if (n.type == "click" && n.sender->name() == "ok") w.Close(4);
  };
  // The driver runs on another thread while the modal loop runs here, and each call acts inside
  // that loop.
  std::thread user([&] {
    ui::testing::Driver d;
    ASSERT_TRUE(d.WaitForWindow(L"kit_small"));
    EXPECT_TRUE(d.Click(L"kit_small", "flag"));
    auto flag = d.Get(L"kit_small", "flag");
    ASSERT_TRUE(flag);
    EXPECT_TRUE(flag->selected);
    EXPECT_EQ(flag->kind, "Option");
    // Get returns a snapshot taken after the click: the selection, the kind name and the laid-out
    // rect.
    EXPECT_EQ(flag->rect, (Rect{0, 20, 10, 30}));
    EXPECT_FALSE(d.Get(L"kit_small", "nothing"));
    EXPECT_FALSE(d.Click(L"kit_small", "nothing"));
    EXPECT_TRUE(d.Advance(120));
    EXPECT_TRUE(d.Idle());
    EXPECT_TRUE(d.Click(L"kit_small", "ok"));
  });
  EXPECT_EQ(w.ShowModal(), 4);
  user.join();
  int timers = 0;
  for (const auto& s : w.seen) timers += s.type == "timer";
  EXPECT_EQ(timers, 2);
}

// The kit's log lines (a script's failed step says so there) for the length of a test.
class KitLog {
 public:
  KitLog() {
    // Lines can arrive from the loop or script threads, so appends happen under mutex_.
    ui::SetLogHandler([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~KitLog() { ui::SetLogHandler(nullptr); }
  // Copying is deleted because the handler captures `this`.
  KitLog(const KitLog&) = delete;
  KitLog& operator=(const KitLog&) = delete;
  // Waits for a first line, up to 30 s.
  void WaitForALine() {
    // 3000 polls of 10 ms make the 30 s limit. On timeout it returns silently, and the test fails
    // later on what it expects.
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (!lines_.empty()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The lines so far, the handler let go.
  std::vector<std::string> Take() {
    // The handler is cleared first, so no line is appended after the vector is copied.
    ui::SetLogHandler(nullptr);
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(KitTest, ScriptRunsItsStepsAndStopsAtABadOne) {
  ui::ManualClock clock;
  ui::SetClock(&clock);
  const auto dir = machine.root();
  const auto shot = dir / "shot.png";
  // The blank second line still counts in the step numbers. That makes the "lots" advance step 6,
  // so the final click on "ok" never runs.
  std::ofstream(dir / "script.jsonl") << "{\"op\":\"wait\",\"window\":\"kit_small\"}\n"
                                      << "\n"
                                      << "{\"op\":\"click\",\"window\":\"kit_small\",\"control\":\"flag\"}\n"
                                      << "{\"op\":\"advance\",\"ms\":120}\n"
                                      << "{\"op\":\"snapshot\",\"window\":\"kit_small\",\"path\":\"" << shot.string()
                                      << "\"}\n"
                                      << "{\"op\":\"advance\",\"ms\":\"lots\"}\n"
                                      << "{\"op\":\"click\",\"window\":\"kit_small\",\"control\":\"ok\"}\n";
  KitLog kit_log;
  TestWindow w(L"kit_small", "small.xml");
  ASSERT_TRUE(w.Create(nullptr, L"t", 0, 0));
  w.SetTimer(w.FindControl("ok"), 1, 50);
  ui::testing::StartScript(dir / "script.jsonl");
  // Ends the loop once the script has given up on its bad step.
  std::thread watcher([&] {
    // The first kit log line is the script's failure report, so the loop is closed only after the
    // script has stopped.
    kit_log.WaitForALine();
    ui::PostTask([&] { w.Close(6); });
  });
  EXPECT_EQ(w.ShowModal(), 6);
  watcher.join();
  const auto logged = kit_log.Take();
  std::vector<std::string> seen;
  for (const auto& s : w.seen) seen.push_back(s.type + " " + s.sender);
  // Advancing 120 ms over the 50 ms timer gives two "ok" timers. There is no click on "ok" because
  // the step before it failed.
  EXPECT_EQ(seen, (std::vector<std::string>{"click flag", "selectchanged flag", "timer ok", "timer ok"}));
  EXPECT_TRUE(std::filesystem::exists(shot));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("step 6 failed"), std::string::npos) << logged[0];
}

// A file step holds the script until the file exists (a test's signal that something
// outside the run is ready), then the script goes on; a file step without a path fails.
TEST_F(KitTest, ScriptWaitsAtAFileStepUntilTheFileExists) {
  // Steps: 1 waits for the window, 2 waits for the file, 3 clicks flag, and 4 is a file step with
  // an empty path, which fails.
  const auto dir = machine.root();
  const auto go = dir / "go";
  std::ofstream(dir / "script.jsonl") << "{\"op\":\"wait\",\"window\":\"kit_small\"}\n"
                                      << "{\"op\":\"file\",\"path\":\"" << go.string() << "\"}\n"
                                      << "{\"op\":\"click\",\"window\":\"kit_small\",\"control\":\"flag\"}\n"
                                      << "{\"op\":\"file\",\"path\":\"\"}\n";
  KitLog kit_log;
  TestWindow w(L"kit_small", "small.xml");
  ASSERT_TRUE(w.Create(nullptr, L"t", 0, 0));
  ui::testing::StartScript(dir / "script.jsonl");
  std::atomic<int> seen_before_file{-1};
  std::thread user([&] {
    // Long enough for a script that does not wait to have clicked many times over.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::atomic<bool> read{false};
    // seen is read through a posted task so the read happens on the loop's thread, not in parallel
    // with it.
    ui::PostTask([&] {
      seen_before_file = static_cast<int>(w.seen.size());
      read = true;
    });
    while (!read) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Only now may the script pass step 2, click flag and then fail at step 4.
    std::ofstream(go) << "go\n";
    kit_log.WaitForALine();
    ui::PostTask([&] { w.Close(6); });
  });
  EXPECT_EQ(w.ShowModal(), 6);
  user.join();
  const auto logged = kit_log.Take();
  EXPECT_EQ(seen_before_file.load(), 0) << "the script went past its file step before the file existed";
  std::vector<std::string> seen;
  for (const auto& s : w.seen) seen.push_back(s.type + " " + s.sender);
  EXPECT_EQ(seen, (std::vector<std::string>{"click flag", "selectchanged flag"}));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("step 4 failed"), std::string::npos) << logged[0];
}

TEST_F(KitTest, ABrokenSkinTakesTheFailurePath) {
  TestWindow w(L"kit_missing", "no_such.xml");
  // A missing skin fails Create and reports once through the handler, with the file name in the
  // reason.
  EXPECT_FALSE(w.Create(nullptr, L"t", 0, 0));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("no_such.xml"), std::string::npos);
  EXPECT_FALSE(w.alive());
}

TEST_F(KitTest, SkinFailureWithoutAHandlerEndsTheProcess) {
  ui::SetSkinFailureHandler(nullptr);
  // EXPECT_EXIT runs the block in a separate process, which must exit with the kit's failure code
  // and print a message matching "skin load failed".
  EXPECT_EXIT(
      {
        TestWindow w(L"kit_missing", "no_such.xml");
        w.Create(nullptr, L"t", 0, 0);
      },
      ::testing::ExitedWithCode(ui::kSkinFailureExitCode), "skin load failed");
}

// Both ends of a pipe, closed when the test leaves (an owner waiting for "sent" then ends).
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() { CloseBoth(); }
  // Closing is idempotent: a closed end is set to -1, so the destructor never closes a descriptor
  // twice.
  void Close(int end) {
    if (fd[end] >= 0) close(fd[end]);
    fd[end] = -1;
  }
  void CloseBoth() { Close(0), Close(1); }
};

// In a forked owner: takes window commands every `pause_ms` until the other side closes
// `sent`, then once more, since a command sent before the close is in the file that last
// take reads.
void TakeCommandsUntilSent(Pipe& sent, int pause_ms) {
  // Drops this process's copy of the write end, so that once the other side closes its copy, poll
  // reports end-of-file.
  sent.Close(1);
  pollfd done{sent.fd[0], POLLIN, 0};
  while (poll(&done, 1, pause_ms) == 0) platform::ApplyWindowCommands();
  // A command written just before the close reaches the file before the close, so this last take
  // picks it up.
  platform::ApplyWindowCommands();
}

TEST_F(KitTest, AnotherProcessFindsAndShowsAWindow) {
  Pipe ready, sent;
  // The owner runs in a forked child so window lookups cross a process boundary.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The owner: one listed window whose host records what it is asked.
    struct Host : platform::WindowHost {
      int shown = -1;
      void Show(platform::WindowHandle, int cmd) override { shown = cmd; }
      void Foreground(platform::WindowHandle) override {}
    } host;
    // Registers a window of class velmoro_install with the title 其他, and tells the parent through
    // `ready` that it is listed.
    auto h = platform::RegisterWindow(L"velmoro_install", L"其他", &host);
    char c = 1;
    (void)!write(ready.fd[1], &c, 1);
    // Polls for commands every 5 ms until the parent closes `sent`.
    TakeCommandsUntilSent(sent, 5);
    platform::UnregisterWindow(h);
    // _exit skips the test framework's exit handling in the forked copy; the status says whether
    // Show received command 1.
    _exit(host.shown == 1 ? 0 : 1);
  }
  // Closing the unused ends makes a read on `ready` return 0 instead of hanging if the child dies,
  // and lets the parent's close of `sent` reach the child as end-of-file.
  ready.Close(1);
  sent.Close(0);
  char c;
  ASSERT_EQ(read(ready.fd[0], &c, 1), 1);
  // A class name that only starts with the registered one does not match.
  EXPECT_EQ(platform::FindWindowW(L"velmoro_install_sdk", nullptr), nullptr);
  auto h = platform::FindWindowW(L"velmoro_install", nullptr);
  ASSERT_NE(h, nullptr);
  // Looking up by class and title together finds the same handle as by class alone.
  EXPECT_EQ(platform::FindWindowW(L"velmoro_install", L"其他"), h);
  // Returns true once the command is handed to the owner, before the owner acts on it.
  EXPECT_TRUE(platform::ShowWindow(h, 1));
  sent.Close(1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Gone with its owner.
  EXPECT_EQ(platform::FindWindowW(L"velmoro_install", nullptr), nullptr);
  // Once the owner has unregistered and exited, lookup finds nothing and a show to the old handle
  // is refused.
  EXPECT_FALSE(platform::ShowWindow(h, 1));
}

// A sender stopped while it holds the owner's command file (frozen mid-line) stalls
// neither the owner nor the commands: they come at the next take after it lets go.
TEST_F(KitTest, AHeldCommandFileWaitsForTheNextTakeWithoutStallingTheOwner) {
  struct Host : platform::WindowHost {
    int shown = 0;
    void Show(platform::WindowHandle, int) override { ++shown; }
    void Foreground(platform::WindowHandle) override {}
  } host;
  // This process is the owner; the forked child only sends.
  auto h = platform::RegisterWindow(L"velmoro_install", L"t", &host);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child's command lands in the owner's command file, named after the owner's pid, in the
  // windows folder under the machine root.
  if (child == 0) _exit(platform::ShowWindow(h, 1) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::filesystem::path file = machine.root() / "windows" / (std::to_string(getpid()) + ".cmd");
  const int held = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // Holding an exclusive lock stands in for a sender frozen in the middle of a write.
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  // The take returns without blocking on the lock and shows nothing.
  platform::ApplyWindowCommands();
  EXPECT_EQ(host.shown, 0);
  close(held);
  platform::ApplyWindowCommands();
  EXPECT_EQ(host.shown, 1);
  platform::ApplyWindowCommands();
  // A third take finds nothing: the command was consumed by the take before.
  EXPECT_EQ(host.shown, 1);  // read once
  platform::UnregisterWindow(h);
}

// The owner takes its command file again and again while commands are written to it:
// none is lost to a file taken between a sender's open and its write.
TEST_F(KitTest, CommandsSentWhileTheOwnerTakesThemAllArrive) {
  // 200 fits in an exit status, which carries only 0 to 255, so the child can report its count as
  // its status.
  constexpr int kCommands = 200;
  Pipe ready, sent;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct Host : platform::WindowHost {
      int shown = 0;
      void Show(platform::WindowHandle, int) override { ++shown; }
      void Foreground(platform::WindowHandle) override {}
    } host;
    auto h = platform::RegisterWindow(L"velmoro_install", L"t", &host);
    char c = 1;
    (void)!write(ready.fd[1], &c, 1);
    // A pause of 0 makes poll return immediately, so the file is taken as often as possible while
    // the parent writes.
    TakeCommandsUntilSent(sent, 0);  // as often as it can, for the most takes mid-write
    platform::UnregisterWindow(h);
    _exit(host.shown);
  }
  ready.Close(1);
  sent.Close(0);
  char c;
  ASSERT_EQ(read(ready.fd[0], &c, 1), 1);
  auto h = platform::FindWindowW(L"velmoro_install", nullptr);
  ASSERT_NE(h, nullptr);
  int delivered = 0;
  // Every one of the 200 shows must be accepted, whether or not a take is underway at that moment.
  for (int i = 0; i < kCommands; ++i) delivered += platform::ShowWindow(h, 1) ? 1 : 0;
  EXPECT_EQ(delivered, kCommands);
  sent.Close(1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The count of shows equals the count sent: none lost and none applied twice.
  EXPECT_EQ(WEXITSTATUS(status), kCommands);  // each one shown once
}

}  // namespace
