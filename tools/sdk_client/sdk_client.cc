// A partner's SDK client, as the demo needs one:
//   velmoro-sdk-client listen [STOP_FILE] [--json | --in-place]
//     joins the messaging as the SDK client (20001) and prints a progress line for the
//     app-status packets ("status percent% completed/total") whenever it changes (with
//     --in-place redrawn on its line while the status stays), or with --json each packet's
//     data as one line of JSON, in the order the packets came; ends when STOP_FILE appears
//     (a STOP_FILE older than this process's start is an earlier listener's and is removed,
//     a newer one ends it; the one that ends this listener is removed as it ends).
//     For tests of slow peers: --hold-ms N makes the status handler hold each packet N ms
//     before it shows it, --stuck makes it never return.
//   velmoro-sdk-client command CODE [APP_ID SOURCE] [--until-sent MS]
//     sends the installer install command 50002 (0 resume, 1 pause, 2 stop). With
//     --until-sent a send no installer takes yet is repeated every 10 ms for up to MS ms,
//     so a test can send the moment an installer that is starting opens its channel.
// The peer's packets are shown, never trusted: fields of another type print as "?".
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "ipc/ipc.h"
#include "platform/process.h"

namespace {

std::string Text(const nlohmann::json& data, const char* key) {
  if (!data.is_object()) return "?";
  auto it = data.find(key);
  if (it == data.end()) return "";
  return it->is_string() ? it->get<std::string>() : "?";
}

// Progress lines as they change: a line equal to the last one is not repeated, and with
// `in_place` (for a terminal) a packet that keeps the status redraws its line.
class ProgressPrinter {
 public:
  explicit ProgressPrinter(bool in_place) : in_place_(in_place) {}
  void Show(const std::string& status, const std::string& line) {
    if (line == last_line_) return;
    if (in_place_ && status == last_status_) {
      std::printf("\r\033[K%s", line.c_str());
    } else {
      if (open_) std::printf("\n");
      std::printf("%s", line.c_str());
      if (!in_place_) std::printf("\n");
    }
    open_ = in_place_;
    last_line_ = line;
    last_status_ = status;
    std::fflush(stdout);
  }
  void End() {
    if (open_) std::printf("\n");
    open_ = false;
    std::fflush(stdout);
  }

 private:
  const bool in_place_;
  bool open_ = false;  // a line is on screen without its newline
  std::string last_line_, last_status_;
};

// How long the status handler holds each packet; below 0 it never returns.
int g_hold_ms = 0;

// File times come from a clock that may lag the process's by a tick.
constexpr auto kFileClockSlack = std::chrono::milliseconds(20);

// When the kernel made this process, on the file clock: before exec, the loader and any
// library constructor, so a stop file a caller writes right after the spawn is newer. The
// kernel keeps it in ticks since boot (field 22 of /proc/self/stat); the boot-time clock
// read now tells how long ago that was. Without the kernel's record, now.
std::filesystem::file_time_type ProcessStart() {
  const auto now = std::filesystem::file_time_type::clock::now();
  timespec since_boot{};
  if (::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) return now;
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return now;
  // The command name may hold blanks and parentheses: the fields after it follow the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return now;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return now;
  const long hz = ::sysconf(_SC_CLK_TCK);
  unsigned long long ticks = 0;
  try {
    ticks = std::stoull(field);
  } catch (const std::exception&) {
    return now;
  }
  if (hz <= 0) return now;
  const auto started = std::chrono::nanoseconds(static_cast<int64_t>(ticks / hz) * 1000000000 +
                                                static_cast<int64_t>(ticks % hz) * 1000000000 / hz);
  const auto booted_for = std::chrono::seconds(since_boot.tv_sec) + std::chrono::nanoseconds(since_boot.tv_nsec);
  if (started > booted_for) return now;
  return now - std::chrono::duration_cast<std::filesystem::file_time_type::duration>(booted_for - started);
}

int Listen(const char* stop_file, bool as_json, bool in_place,
           std::filesystem::file_time_type start) {
  static std::mutex mu;
  static bool json_lines = as_json;
  static ProgressPrinter* printer = new ProgressPrinter(in_place);
  ipc::GetIpcContext().msg_handler->Register({ipc::kMsgAppStatus, [](ipc::PacketPtr p) {
    while (g_hold_ms < 0) std::this_thread::sleep_for(std::chrono::hours(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(g_hold_ms));
    std::lock_guard lock(mu);
    if (json_lines) {
      // Bytes that are not UTF-8 are shown replaced rather than ending the listener.
      std::printf("%s\n", p->data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
      std::fflush(stdout);
      return true;
    }
    const std::string status = Text(p->data, "status"), percent = Text(p->data, "percent");
    const std::string done = Text(p->data, "completedLength"), total = Text(p->data, "totalLength");
    char line[512];
    std::snprintf(line, sizeof line, "[sdk client] %-14s %s%s", status.c_str(),
                  percent.empty() ? "" : ("percent " + percent).c_str(),
                  total.empty() ? "" : ("  " + done + "/" + total + " bytes").c_str());
    printer->Show(status, line);
    return true;
  }});
  // A stop file from before this listener started was meant for an earlier one: left in
  // place, it would end this one at once, and with it every status it should have heard. One
  // written since the start is for this listener (a caller may stop a client that is still
  // starting) and ends it.
  std::error_code ec;
  if (stop_file) {
    const auto written = std::filesystem::last_write_time(stop_file, ec);
    if (!ec && written < start - kFileClockSlack) {
      std::filesystem::remove(stop_file, ec);
      std::fprintf(stderr, "[sdk client] removed a stop file older than this listener: %s\n", stop_file);
    } else if (!ec) {
      std::fprintf(stderr, "[sdk client] stop file written after this listener started: %s\n", stop_file);
    }
    ec.clear();
  }
  ipc::Init(ipc::kVizaraVev);
  std::printf("[sdk client] listening\n");
  std::fflush(stdout);
  while (!stop_file || !std::filesystem::exists(stop_file, ec)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ipc::Uninit();
  std::lock_guard lock(mu);
  printer->End();
  // Taken: the next listener told to use the same file starts afresh.
  std::filesystem::remove(stop_file, ec);
  return 0;
}

// A whole decimal number from min to max, all of `text`; nothing for anything else (atoi
// read "abc" as 0, and command 0 is resume).
std::optional<long> WholeNumber(const char* text, long min, long max) {
  if (!text || !*text) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return std::nullopt;
  return v;
}

int Command(int argc, char** argv, int code, long until_sent_ms) {
  nlohmann::json data{{"code", code}};
  if (argc > 4) {
    data["app_id"] = argv[3];
    data["source"] = argv[4];
  }
  auto packet = std::make_shared<ipc::IpcPacket>(ipc::kVizaraVev, ipc::kInstaller, ipc::kMsgInstallCtrl, data, false);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(until_sent_ms);
  bool sent = ipc::Send(packet, platform::IsElevated());
  while (!sent && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sent = ipc::Send(packet, platform::IsElevated());
  }
  std::printf("[sdk client] command %s %s\n", data.dump().c_str(), sent ? "sent" : "not delivered");
  return sent ? 0 : 1;
}

constexpr char kUsage[] =
    "usage: %s listen [STOP_FILE] [--json | --in-place] | command CODE [APP_ID SOURCE] [--until-sent MS]\n"
    "  listen   joins the messaging as the SDK client and prints the installer's app-status\n"
    "           packets until STOP_FILE appears: a progress line when it changes (--in-place:\n"
    "           redrawn on one line while the status stays), or each packet as JSON\n"
    "  command  sends the install command: CODE 0 resume, 1 pause, 2 stop; --until-sent repeats\n"
    "           a send no installer takes yet for up to MS ms\n"
    "A usage error sends nothing and exits 64.\n";

// A usage error: the reason, the usage, and the one code every tool gives it.
int BadUsage(const char* program, const std::string& why) {
  std::fprintf(stderr, "velmoro-sdk-client: %s\n", why.c_str());
  std::fprintf(stderr, kUsage, program);
  return 64;
}

// A number that is not one.
int BadNumber(const char* program, const char* what, long min, long max, const char* text) {
  return BadUsage(program, std::string(what) + " wants a whole number from " + std::to_string(min) + " to " +
                               std::to_string(max) + ", not \"" + (text ? text : "") + "\"");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--help" || mode == "-h") {
    std::printf(kUsage, argv[0]);
    return 0;
  }
  if (mode == "listen") {
    const char* stop_file = nullptr;
    bool as_json = false, in_place = false;
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--json") {
        as_json = true;
      } else if (arg == "--in-place") {
        in_place = true;
      } else if (arg == "--hold-ms") {
        const char* text = i + 1 < argc ? argv[++i] : nullptr;
        const auto ms = WholeNumber(text, 0, 3600000);
        if (!ms) return BadNumber(argv[0], "--hold-ms", 0, 3600000, text);
        g_hold_ms = static_cast<int>(*ms);
      } else if (arg == "--stuck") {
        g_hold_ms = -1;
      } else if (arg.empty() || arg[0] == '-') {
        // An option it does not know is no stop file (a file named so is still ./-x): taken as
        // one, it would keep the listener up for ever.
        return BadUsage(argv[0], "unknown option \"" + arg + "\" for listen");
      } else if (stop_file) {
        return BadUsage(argv[0], "listen takes one STOP_FILE, not also \"" + arg + "\"");
      } else {
        stop_file = argv[i];
      }
    }
    return Listen(stop_file, as_json, in_place, ProcessStart());
  }
  if (mode == "command" && argc > 2) {
    // Any code an int holds: the installer's answer to an unknown one is worth testing.
    const auto code = WholeNumber(argv[2], INT32_MIN, INT32_MAX);
    if (!code) return BadNumber(argv[0], "CODE", INT32_MIN, INT32_MAX, argv[2]);
    long until_sent_ms = 0;
    if (argc > 3 && std::string(argv[argc - 2]) == "--until-sent") {
      const auto ms = WholeNumber(argv[argc - 1], 0, 600000);
      if (!ms) return BadNumber(argv[0], "--until-sent", 0, 600000, argv[argc - 1]);
      until_sent_ms = *ms;
      argc -= 2;
    }
    // CODE alone or with both APP_ID and SOURCE; an option it does not know sends nothing.
    for (int i = 3; i < argc; ++i)
      if (argv[i][0] == '-' && argv[i][1] == '-') return BadUsage(argv[0], std::string("unknown option ") + argv[i]);
    if (argc != 3 && argc != 5) return BadUsage(argv[0], "command takes CODE, or CODE APP_ID SOURCE");
    return Command(argc, argv, static_cast<int>(*code), until_sent_ms);
  }
  if (mode == "command") return BadUsage(argv[0], "command needs a CODE");
  return BadUsage(argv[0], mode.empty() ? "no mode given" : "unknown mode \"" + mode + "\"");
}
