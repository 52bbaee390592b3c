// Toasts from a real child process: recorded without a session bus; sent to a
// notification server of the test's own on a private dbus-daemon; refused by a bus
// without a server or by a server that answers with an error.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, so a log or
// JSONL file the child never wrote reads as having no lines.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t CountLines(const std::string& log, const std::string& message) {
  // The pattern must match a whole line: a bracketed timestamp of the form MM-DD HH:MM:SS.mmm,
  // then a bracketed digits.digits number, then "[ShowToast]: " and the message. The message is
  // pasted into the pattern as regex text, not escaped.
  const std::regex re("^\\[\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[\\d+\\.\\d+\\]\\[ShowToast\\]: " + message + "$");
  size_t n = 0;
  std::istringstream in(log);
  // regex_match needs the entire line to match, so a line with extra text after the message is not
  // counted.
  std::string line;
  while (std::getline(in, line)) n += std::regex_match(line, re) ? 1 : 0;
  return n;
}

// Spawns a program with extra environment (entries replacing the same names; a value of
// nullptr removes the name) and waits for it; the exit status.
int Spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, const char*>>& env,
          pid_t* started = nullptr, int stdout_fd = -1) {
  // Builds the child's environment from the test's own. Any entry whose name appears in `env` is
  // dropped, whether its new value is set or nullptr.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : env) replaced |= entry.rfind(name + "=", 0) == 0;
    if (!replaced) env_text.push_back(entry);
  }
  // Only names with a non-null value are added back, which is how nullptr removes a variable such
  // as DISPLAY.
  for (const auto& [name, value] : env)
    if (value) env_text.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawnp takes non-const char pointers, so the arguments are copied into strings the
  // function owns for the duration of the call.
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only when a descriptor is given does the child's stdout become that descriptor; otherwise it
  // inherits the test's stdout.
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  pid_t pid = -1;
  // posix_spawnp searches PATH for args[0], which lets a bare "dbus-daemon" be found.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn returns -1 without waiting and leaves `*started` untouched.
  if (rc != 0) return -1;
  // With `started`, the call returns 0 at once and the caller becomes responsible for reaping the
  // pid, as PrivateBus's destructor does.
  if (started) {
    *started = pid;
    return 0;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// A dbus-daemon of the test's own, listening at <dir>/bus, with nothing to activate.
class PrivateBus {
 public:
  PrivateBus() {
    // The config makes a session-type bus listening on a unix socket named "bus" inside the temp
    // dir, accepts EXTERNAL authentication, and allows sending to any destination, eavesdropping
    // and owning any name.
    const fs::path config = dir_.path() / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << (dir_.path() / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    int out[2];
    // If the pipe cannot be made, address_ stays empty; every test asserts a non-empty address
    // before going on.
    if (pipe(out) != 0) return;
    Spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address"}, {}, &pid_, out[1]);
    // The parent closes its write end so that the read below sees end-of-file if the daemon exits
    // before printing, instead of blocking forever.
    close(out[1]);
    // --print-address writes the address followed by a newline. Reading up to that newline makes
    // the constructor block until the daemon is listening.
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
    close(out[0]);
  }
  // Stops and reaps the daemon. pid_ stays -1 when the spawn failed, so nothing is signalled in
  // that case.
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }
  // The socket is the file "bus" in this directory, which is what the runtime-folder case hands
  // the child as XDG_RUNTIME_DIR.
  fs::path runtime_dir() const { return dir_.path(); }

 private:
  // Declared first, so it is built before the constructor body writes into it and destroyed only
  // after the destructor body has stopped the daemon.
  testing_support::TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// Fields copied out of one Notify call. sound_name stays empty unless the hints carry a string
// "sound-name".
struct ReceivedToast {
  std::string app_name, app_icon, summary, body, sound_name;
  uint32_t replaces_id = 0;
  int32_t expire_timeout = 0;
};

// Owns org.freedesktop.Notifications on the bus and answers from a thread of its own.
class NotificationServer {
 public:
  // Starts the serving thread, then blocks until Serve publishes kServing or kFailed. Because of
  // this, owns_name() called right after construction already gives the final answer.
  NotificationServer(const std::string& address, bool refuse) : refuse_(refuse) {
    thread_ = std::thread([this, address] { Serve(address); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return state_ != kStarting; });
  }
  // loop_ is written before state_ is published under mu_, and the constructor waited on that, so
  // it is visible here. The quit is handed to the server's own context so it runs on the serving
  // thread. When startup failed, loop_ is null and Serve returns by itself, so the join alone
  // suffices.
  ~NotificationServer() {
    if (loop_) {
      g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      }, loop_);
    }
    thread_.join();
  }
  // The accessors read under mu_ because OnCall writes these fields on the server thread.
  bool owns_name() {
    std::lock_guard lock(mu_);
    return state_ == kServing;
  }
  std::vector<ReceivedToast> toasts() {
    std::lock_guard lock(mu_);
    return toasts_;
  }
  int info_queries() {
    std::lock_guard lock(mu_);
    return info_queries_;
  }

 private:
  enum State { kStarting, kServing, kFailed };

  // Runs on the server thread, dispatched through the context pushed in Serve, and picks its reply
  // by method name.
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<NotificationServer*>(self_ptr);
    const std::string name = method;
    // Each GetServerInformation call is counted so the test can bound how often the child
    // initialises.
    if (name == "GetServerInformation") {
      {
        std::lock_guard lock(self->mu_);
        ++self->info_queries_;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "velmoro-tests", "1.0", "1.2"));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", "sound", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "Notify") {
      ReceivedToast t;
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      GVariant *actions = nullptr, *hints = nullptr;
      // "&s" borrows strings from params without copying them, so they are copied into std::string
      // below. "@as" and "@a{sv}" return new references, which is why actions and hints are
      // unreferenced afterwards.
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &t.replaces_id, &icon, &summary, &body, &actions, &hints,
                    &t.expire_timeout);
      t.app_name = app;
      t.app_icon = icon;
      t.summary = summary;
      t.body = body;
      const gchar* sound = nullptr;
      // Succeeds only if the hint exists and holds a string.
      if (g_variant_lookup(hints, "sound-name", "&s", &sound)) t.sound_name = sound;
      g_variant_unref(actions);
      g_variant_unref(hints);
      uint32_t id;
      {
        std::lock_guard lock(self->mu_);
        self->toasts_.push_back(t);
        // The id is the count after the push, so the first toast gets 1, the second 2, and so on.
        id = static_cast<uint32_t>(self->toasts_.size());
      }
      // A refusing server still records the toast before answering with the error, so refused
      // toasts show up in toasts().
      if (self->refuse_)
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Refused", "no");
      else
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else {
      // Any other method, such as CloseNotification, gets an empty reply with no out arguments.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void Serve(const std::string& address) {
    static const char kXml[] =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "</interface></node>";
    // The new context is made this thread's default before the connection is created and the
    // object registered, so bus traffic and method calls are dispatched to this thread's loop
    // rather than to the test thread.
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    State result = kFailed;
    GError* error = nullptr;
    // With the message-bus flag, GDBus performs the bus Hello itself, so the connection has a
    // unique name before RequestName is sent.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    if (connection && node) {
      static const GDBusInterfaceVTable vtable = {OnCall, nullptr, nullptr, {}};
      const guint id = g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                                         node->interfaces[0], &vtable, this, nullptr, nullptr);
      // Asks the bus for the notification name with a 5000 ms timeout; a failed call leaves reply
      // null.
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      // Serving requires both a registered object and a reply. Only a reply of 1 counts as owning
      // the name; any other value leaves the state at kFailed.
      if (id != 0 && reply) {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        if (answer == 1) result = kServing;
      }
      if (reply) g_variant_unref(reply);
    }
    if (error) g_error_free(error);
    // The loop is created only when serving; otherwise Serve cleans up and the thread ends.
    if (result == kServing) loop_ = g_main_loop_new(context_, FALSE);
    {
      std::lock_guard lock(mu_);
      state_ = result;
    }
    cv_.notify_all();
    // Runs until the destructor's quit, then releases the loop.
    if (loop_) {
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
    }
    if (node) g_dbus_node_info_unref(node);
    if (connection) {
      // Closing the connection drops the name on the bus, so the next case's server can take it.
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    // Popped before unref, matching the push at the start of Serve.
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  bool refuse_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Guards state_, toasts_ and info_queries_, which are shared between the server thread and the
  // test thread.
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = kStarting;
  std::vector<ReceivedToast> toasts_;
  int info_queries_ = 0;
};

// status is the raw waitpid status, or -1 when the spawn failed; root is the machine root where
// the child writes toasts.jsonl and drive_c/logs.
struct ChildResult {
  int status = -1;
  std::string log;
  fs::path root;
};

// Runs the child in a machine root of its own; `bus` decides what it sees of a bus.
struct BusView {
  const char* dbus_address = nullptr;  // DBUS_SESSION_BUS_ADDRESS, nullptr unset
  // When left empty, RunChild points XDG_RUNTIME_DIR at an empty temp dir, so the child finds no
  // bus socket there.
  std::string runtime_dir;             // XDG_RUNTIME_DIR
};

class ToastTest : public ::testing::Test {
 protected:
  // Runs the child to completion with `count` toasts, DISPLAY removed, the bus address set or
  // unset, and VELMORO_MACHINE_ROOT pointing at root_.
  ChildResult RunChild(int count, const BusView& bus) {
    ChildResult r;
    r.root = root_.path();
    const std::string runtime = bus.runtime_dir.empty() ? empty_runtime_.path().string() : bus.runtime_dir;
    r.status = Spawn({TOAST_CHILD, "C:\\logs", std::to_string(count)},
                     {{"DBUS_SESSION_BUS_ADDRESS", bus.dbus_address},
                      {"XDG_RUNTIME_DIR", runtime.c_str()},
                      {"DISPLAY", nullptr},
                      {"VELMORO_MACHINE_ROOT", root_.path().c_str()}});
    // The child is given C:\logs as its log folder; the test expects that folder's toast.log under
    // drive_c/logs of the machine root.
    r.log = ReadAll(root_.path() / "drive_c" / "logs" / "toast.log");
    return r;
  }
  // Both directories are fresh for each test, so a toasts.jsonl or log left by one test never
  // reaches another.
  testing_support::TempDir root_, empty_runtime_;
};

TEST_F(ToastTest, WithoutABusEachToastIsRecorded) {
  // No bus address and an empty runtime folder: the child has no way to reach a bus.
  const ChildResult r = RunChild(2, {});
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
  std::istringstream lines(ReadAll(r.root / "toasts.jsonl"));
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    ++n;
    const auto j = nlohmann::json::parse(line);
    // The lines are compared as parsed JSON, so key order in the file does not matter.
    EXPECT_EQ(j, nlohmann::json::parse(R"({"app_name":"ObriskLumo安装器","app_user_model_id":"ObriskLumo安装器",
        "layout":"ImageAndText03","title":"ObriskLumo开始下载","text":"ObriskLumo将为您在电脑上启动手机软件，请稍候",
        "duration":"long","audio_option":"default","audio":"ms-winsoundevent:Notification.Default"})"));
  }
  // One line per toast: a count of 2 must give exactly 2 lines.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(CountLines(r.log, "WinToast::initialize fail"), 0u) << r.log;
  EXPECT_EQ(CountLines(r.log, "showToast fail"), 0u) << r.log;
}

TEST_F(ToastTest, ANotificationServerReceivesTheFields) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  const std::string address = bus.address();
  struct Case {
    const char* what;
    BusView view;
  };
  // The same bus reached in two ways: by an explicit address, or with the address unset and
  // XDG_RUNTIME_DIR holding the "bus" socket.
  const Case cases[] = {
      {"bus address given", {address.c_str(), ""}},
      {"bus found in the runtime folder", {nullptr, bus.runtime_dir().string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each case, so toasts() counts only that case's calls. Its destruction at
    // the end of the iteration releases the name before the next server asks for it.
    NotificationServer server(address, /*refuse=*/false);
    ASSERT_TRUE(server.owns_name());
    const ChildResult r = RunChild(3, c.view);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
    const auto toasts = server.toasts();
    ASSERT_EQ(toasts.size(), 3u);
    for (const ReceivedToast& t : toasts) {
      EXPECT_EQ(t.app_name, "ObriskLumo安装器");
      EXPECT_EQ(t.summary, "ObriskLumo开始下载");
      EXPECT_EQ(t.body, "ObriskLumo将为您在电脑上启动手机软件，请稍候");
      EXPECT_EQ(t.app_icon, "");
      EXPECT_EQ(t.expire_timeout, 25000);
      EXPECT_EQ(t.sound_name, "message-new-instant");
      EXPECT_EQ(t.replaces_id, 0u);
    }
    // Initialised once for all toasts: the kit's one query, and libnotify's own on its
    // first show, never one per toast.
    EXPECT_LE(server.info_queries(), 2);
    EXPECT_EQ(CountLines(r.log, "WinToast::initialize fail"), 0u) << r.log;
    EXPECT_EQ(CountLines(r.log, "showToast fail"), 0u) << r.log;
    // When a server takes the toasts, nothing is written to the no-bus record.
    EXPECT_FALSE(fs::exists(r.root / "toasts.jsonl"));
  }
}

TEST_F(ToastTest, ABusWithoutAServerFailsEveryCallWithoutRetrying) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  // The bus exists but nobody owns the notification name.
  const ChildResult r = RunChild(3, {bus.address().c_str(), ""});
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
  // Three toasts give exactly three initialisation failures and no show failures: one failed
  // attempt per toast, with no repeats.
  EXPECT_EQ(CountLines(r.log, "WinToast::initialize fail"), 3u) << r.log;
  EXPECT_EQ(CountLines(r.log, "showToast fail"), 0u) << r.log;
  EXPECT_FALSE(fs::exists(r.root / "toasts.jsonl"));
}

TEST_F(ToastTest, AServerThatRefusesGivesTheShowFailure) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  NotificationServer server(bus.address(), /*refuse=*/true);
  ASSERT_TRUE(server.owns_name());
  // The server owns the name but answers every Notify with an error.
  const ChildResult r = RunChild(2, {bus.address().c_str(), ""});
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
  // Both Notify calls reached the server, and each one produced exactly one show failure.
  EXPECT_EQ(server.toasts().size(), 2u);
  EXPECT_EQ(CountLines(r.log, "showToast fail"), 2u) << r.log;
  EXPECT_EQ(CountLines(r.log, "WinToast::initialize fail"), 0u) << r.log;
}

}  // namespace

#if defined(__SANITIZE_THREAD__)
// GLib and GIO are not built for the race checker: their own atomics and slice allocator
// look like races to it. Only races inside those libraries are set aside.
extern "C" const char* __tsan_default_suppressions() {
  // Each line names one library whose internal races the sanitizer skips.
  return "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libgobject-2.0.so\n";
}
#endif
