// The child process driver: what a forked child does before it runs its program.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zolv_test/child.hpp"

#ifdef __SANITIZE_ADDRESS__
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, std::size_t),
                                                          void (*on_free)(const volatile void*));
#endif

namespace {

#ifdef __SANITIZE_ADDRESS__
// Allocations made by a process other than the test's, counted in memory the forks share.
pid_t test_pid = 0;
std::atomic<int>* child_allocations = nullptr;
void on_malloc(const volatile void*, std::size_t) {
  if (child_allocations != nullptr && ::getpid() != test_pid) child_allocations->fetch_add(1);
}
void on_free(const volatile void*) {}
#endif

// Another thread may hold an allocator's lock at the fork, which nobody in the child would
// release: the child must run its program without allocating.
TEST(Child, ForkedChildRunsItsProgramWithoutAllocating) {
#ifndef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "counts allocations through the address sanitizer's hooks";
#else
  void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  child_allocations = new (shared) std::atomic<int>(0);
  test_pid = ::getpid();
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);

  zolv_test::ChildOptions o;
  o.argv = {"/bin/sh", "-c", "echo '{\"event\":\"ran\"}'", "a longer argument than the small-string buffer holds"};
  o.env = {{"ZOLV_CHILD_TEST", "a value longer than the small-string buffer holds"}};
  o.cwd = "/";
  o.keep_stderr = false;
  o.with_stdin = false;
  zolv_test::JsonLinesChild<nlohmann::json> child(o);
  EXPECT_EQ(child.finish(), 0);
  EXPECT_NE(child.stdout_text().find("\"ran\""), std::string::npos);
  EXPECT_EQ(child_allocations->load(), 0);
  child_allocations = nullptr;
  ::munmap(shared, sizeof(std::atomic<int>));
#endif
}

}  // namespace
