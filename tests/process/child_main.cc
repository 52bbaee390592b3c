// Test helper. CHILD_RECORD=<file>: writes the working folder, then each argument, each
// ended by a NUL byte. CHILD_SLEEP_MS: sleeps first. CHILD_EXIT: the exit code.
// CHILD_SAY: written to standard output, CHILD_COMPLAIN to standard error.
// CHILD_SAY_AFTER_NUL: written to standard output after CHILD_SAY and one NUL byte.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (const char* ms = std::getenv("CHILD_SLEEP_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
  if (const char* say = std::getenv("CHILD_SAY")) std::fputs(say, stdout);
  if (const char* after = std::getenv("CHILD_SAY_AFTER_NUL")) {
    std::fputc('\0', stdout);
    std::fputs(after, stdout);
  }
  std::fflush(stdout);
  if (const char* complain = std::getenv("CHILD_COMPLAIN")) std::fputs(complain, stderr);
  if (const char* record = std::getenv("CHILD_RECORD")) {
    std::ofstream out(record, std::ios::binary);
    const std::string cwd = std::filesystem::current_path().string();
    out.write(cwd.c_str(), static_cast<std::streamsize>(cwd.size() + 1));
    for (int i = 1; i < argc; ++i) out.write(argv[i], static_cast<std::streamsize>(std::string(argv[i]).size() + 1));
  }
  const char* code = std::getenv("CHILD_EXIT");
  return code ? std::atoi(code) : 0;
}
