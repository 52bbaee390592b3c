// Named objects between real processes: segments, robust mutexes, presence objects, the
// condition and waiter, and the spin lock, including holders that are killed.
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/ipc.h"
#include "ipc/shm_channel.h"
#include "ipc/shm_sync.h"
#include "platform/named_objects.h"
#include "platform/process.h"
#include "tests/ipc/test_util.h"

namespace {

using ipc_test::Fork;
using ipc_test::Join;
using ipc_test::Signal;
using platform::kobj::NamedMutex;
using platform::kobj::PresenceObject;
using platform::kobj::SharedMemory;
using platform::kobj::WaitResult;

class NamedObjectsTest : public ipc_test::IsolatedTest {};

TEST_F(NamedObjectsTest, SegmentIsSharedKeepsTheFirstSizeAndVanishesWithItsLastHolder) {
  SharedMemory a;
  ASSERT_TRUE(a.Open("Local\\seg", 100));
  EXPECT_TRUE(a.created());
  EXPECT_EQ(a.size(), 4096u);  // whole pages
  std::memcpy(a.data(), "abc", 3);

  Signal done;
  pid_t child = Fork([&] {
    SharedMemory b;
    // A bigger request still maps the object the first opener made.
    if (!b.Open("seg", 20000) || b.created() || b.size() != 4096) return 1;
    if (std::memcmp(b.data(), "abc", 3) != 0) return 2;
    std::memcpy(b.data(), "xyz", 3);
    return 0;
  });
  EXPECT_EQ(Join(child), 0);
  EXPECT_EQ(std::memcmp(a.data(), "xyz", 3), 0);

  // The same short name in the other namespace is another object.
  SharedMemory global;
  ASSERT_TRUE(global.Open("Global\\seg", 100));
  EXPECT_TRUE(global.created());
  EXPECT_EQ(static_cast<char*>(global.data())[0], 0);

  a.Close();
  SharedMemory again;
  ASSERT_TRUE(again.Open("seg", 100));
  EXPECT_TRUE(again.created());
  EXPECT_EQ(static_cast<char*>(again.data())[0], 0);
}

TEST_F(NamedObjectsTest, KilledHolderLeavesAFreshSegmentARecoverableMutexAndNoPresence) {
  NamedMutex parent_mutex;
  ASSERT_TRUE(parent_mutex.Open("Global\\m"));
  SharedMemory words;  // the parent keeps this one open through the kill
  ASSERT_TRUE(words.Open("Global\\words", 64));
  const bool elevated = platform::IsElevated();
  EXPECT_FALSE(ipc::IsClientAlive(ipc::kAppStore, elevated));

  Signal ready;
  pid_t child = Fork([&] {
    SharedMemory seg;
    if (!seg.Open("Global\\only-child", 64)) return 1;
    std::memset(seg.data(), 0xAB, 64);
    NamedMutex m;
    if (!m.Open("Global\\m") || m.Lock() != WaitResult::kSignaled) return 2;
    ipc::shm::spin_lock spin(static_cast<uint32_t*>(words.data()));
    spin.lock();
    platform::kobj::PresenceObject presence;
    if (!presence.Hold(ipc::MakeInitMutexName(ipc::kAppStore, elevated))) return 3;
    ready.Notify();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  ASSERT_EQ(ready.Wait(), '1');
  EXPECT_TRUE(ipc::IsClientAlive(ipc::kAppStore, elevated));
  EXPECT_EQ(parent_mutex.Lock(50), WaitResult::kTimeout);

  ipc_test::Kill(child);
  EXPECT_EQ(Join(child), 128 + 9);

  EXPECT_FALSE(ipc::IsClientAlive(ipc::kAppStore, elevated));
  SharedMemory seg;
  ASSERT_TRUE(seg.Open("Global\\only-child", 64));
  EXPECT_TRUE(seg.created());
  EXPECT_EQ(static_cast<unsigned char*>(seg.data())[0], 0);
  EXPECT_EQ(parent_mutex.Lock(), WaitResult::kAbandoned);
  EXPECT_TRUE(parent_mutex.Unlock());
  EXPECT_EQ(parent_mutex.Lock(), WaitResult::kSignaled);
  EXPECT_TRUE(parent_mutex.Unlock());
  // The spin lock word still names the dead process; it is taken over.
  EXPECT_EQ(*static_cast<uint32_t*>(words.data()), static_cast<uint32_t>(child));
  ipc::shm::spin_lock spin(static_cast<uint32_t*>(words.data()));
  spin.lock();
  EXPECT_EQ(*static_cast<uint32_t*>(words.data()), platform::CurrentProcessId());
  spin.unlock();
}

TEST_F(NamedObjectsTest, AbandonedMutexIsTakenOverByTheTransportLock) {
  ipc::shm::mutex m;
  ASSERT_TRUE(m.open("Local\\abandoned"));
  Signal ready;
  pid_t child = Fork([&] {
    ipc::shm::mutex mine;
    if (!mine.open("Local\\abandoned") || !mine.lock()) return 1;
    ready.Notify();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  ASSERT_EQ(ready.Wait(), '1');
  ipc_test::Kill(child);
  Join(child);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(m.lock());
  EXPECT_NE(testing::internal::GetCapturedStdout().find("WAIT_ABANDONED, try again."), std::string::npos);
  EXPECT_TRUE(m.unlock());
}

TEST_F(NamedObjectsTest, PresenceLastsWhileAnyHolderHoldsIt) {
  EXPECT_FALSE(PresenceObject::Exists("Global\\p"));
  PresenceObject first;
  bool existed = true;
  ASSERT_TRUE(first.Hold("Global\\p", &existed));
  EXPECT_FALSE(existed);
  EXPECT_TRUE(PresenceObject::Exists("Global\\p"));
  EXPECT_FALSE(PresenceObject::Exists("p"));  // Local is another namespace
  {
    PresenceObject second;
    ASSERT_TRUE(second.Hold("Global\\p", &existed));
    EXPECT_TRUE(existed);
    first.Release();
    EXPECT_TRUE(PresenceObject::Exists("Global\\p"));
  }
  EXPECT_FALSE(PresenceObject::Exists("Global\\p"));
}

TEST_F(NamedObjectsTest, ConditionWakesAWaiterInAnotherProcessAndTimeoutsLeaveTheCounter) {
  ipc::shm::waiter w;
  ASSERT_TRUE(w.open("wake", false));
  // Nobody waits: a broadcast posts nothing.
  EXPECT_FALSE(w.cond().broadcast());
  // A wait that times out leaves the counter as it was.
  ASSERT_TRUE(w.lock().lock());
  EXPECT_FALSE(w.cond().wait(w.lock(), 20));
  EXPECT_TRUE(w.lock().unlock());
  EXPECT_EQ(w.cond().waiting(), 0);

  ipc::shm::handle flag("wake-flag", 4, false);
  ASSERT_NE(flag.get(), nullptr);
  auto word = std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(flag.get()));
  Signal waiting;
  pid_t child = Fork([&] {
    ipc::shm::waiter cw;
    if (!cw.open("wake", false)) return 1;
    if (!cw.lock().lock()) return 2;
    waiting.Notify();
    while (word.load() == 0) {
      if (!cw.cond().wait(cw.lock(), 10000)) return 3;
    }
    cw.lock().unlock();
    return 0;
  });
  ASSERT_EQ(waiting.Wait(), '1');
  word.store(1);
  // The barrier in broadcast guarantees the child is either asleep or sees the flag.
  w.broadcast();
  EXPECT_EQ(Join(child), 0);
}

TEST_F(NamedObjectsTest, EmptySegmentNameFailsWithoutTouchingTheSystem) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(ipc::shm::acquire("", 16, true), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "fail acquire: name is empty\n");
}

// Creates a host object as a process of another user would: directly, with the given mode.
bool PreCreate(char kind, const std::string& name, mode_t mode, size_t size) {
  const std::string host = platform::kobj::HostName(kind, name);
  int fd = ::shm_open(host.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
  if (fd < 0) return false;
  const bool ok = ::fchmod(fd, mode) == 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  return ok;
}

TEST_F(NamedObjectsTest, ObjectsWeMakeAreOpenToTheirOwnerOnly) {
  // Whatever the process's umask: no other local user may open or tamper with them.
  const mode_t old_mask = ::umask(0);
  const std::string name = "Global\\mode-check-" + std::to_string(::getpid());
  SharedMemory segment;
  NamedMutex mutex;
  ASSERT_TRUE(segment.Open(name, 64));
  ASSERT_TRUE(mutex.Open(name));
  ::umask(old_mask);
  for (char kind : {'m', 'x'}) {
    SCOPED_TRACE(kind);
    struct stat st {};
    ASSERT_EQ(::stat(("/dev/shm" + platform::kobj::HostName(kind, name)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

TEST_F(NamedObjectsTest, ObjectsAnotherUserMadeOrOpenedUpAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string ring = "Global\\__IPC_SHM____QU_CONN__64__8__hostile";
  struct Case {
    char kind;
    std::string name;
    bool other_user;
    mode_t mode;
  };
  const Case cases[] = {
      {'m', "Global\\open-to-all", true, 0666},
      {'m', "Global\\private-of-other", true, 0600},
      {'m', "Global\\own-but-open", false, 0666},
      {'m', ring, true, 0666},
      {'p', "Global\\velmoro_ipc_inited_AppStore", true, 0666},
  };
  pid_t other = Fork([&] {
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) return 1;
    for (const Case& c : cases) {
      if (c.other_user && !PreCreate(c.kind, c.name, c.mode, 24832)) return 2;
    }
    return 0;
  });
  ASSERT_EQ(Join(other), 0);
  for (const Case& c : cases) {
    if (!c.other_user) ASSERT_TRUE(PreCreate(c.kind, c.name, c.mode, 4096)) << c.name;
  }
  for (const Case& c : cases) {
    if (c.kind != 'm') continue;
    SharedMemory m;
    EXPECT_FALSE(m.Open(c.name, 4096)) << c.name;
    EXPECT_EQ(m.error(), EACCES) << c.name;
  }
  // The channel whose ring another user made first is not used: no receiver joins it and no
  // message goes into it.
  testing::internal::CaptureStderr();
  ipc::shm::channel_info channel("hostile", true);
  EXPECT_EQ(channel.ring(), nullptr);
  EXPECT_FALSE(channel.connect(true));
  EXPECT_FALSE(channel.send("stop", 4, 0));
  testing::internal::GetCapturedStderr();
  // Another user's object does not make a client look alive, nor can it be held.
  EXPECT_FALSE(PresenceObject::Exists("Global\\velmoro_ipc_inited_AppStore"));
  EXPECT_FALSE(ipc::IsClientAlive(ipc::kAppStore, true));
  PresenceObject presence;
  EXPECT_FALSE(presence.Hold("Global\\velmoro_ipc_inited_AppStore"));
}

}  // namespace
