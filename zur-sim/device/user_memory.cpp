#include "zur-sim/device/user_memory.hpp"

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "zur-common/checked.hpp"

namespace zur_sim::device {
namespace {

// The process's id, asked of the system once: a host packet of a few hundred
// bytes would otherwise pay a second system call for it. A forked child asks
// again, so that it never reaches into its parent's memory.
std::atomic<pid_t> cached_pid{0};

pid_t own_pid() {
  static const bool forgotten_on_fork = [] {
    return ::pthread_atfork(nullptr, nullptr, [] { cached_pid.store(0, std::memory_order_relaxed); }) == 0;
  }();
  pid_t known = forgotten_on_fork ? cached_pid.load(std::memory_order_relaxed) : 0;
  if (known == 0) {
    known = ::getpid();
    if (forgotten_on_fork) cached_pid.store(known, std::memory_order_relaxed);
  }
  return known;
}

// The process reads and writes its own memory through the kernel, which
// reports a fault instead of delivering it.
template <class Transfer>
int transfer(void* local, std::uint64_t address, std::size_t length, Transfer call) {
  if (length == 0) return 0;
  if (!zur_common::checked_add(address, std::uint64_t{length})) return EFAULT;
  auto* at = static_cast<std::uint8_t*>(local);
  std::size_t done = 0;
  while (done < length) {
    iovec mine{at + done, length - done};
    iovec theirs{reinterpret_cast<void*>(address + done), length - done};
    ssize_t n = call(own_pid(), &mine, 1, &theirs, 1, 0);
    if (n <= 0) return EFAULT;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

int copy_from_user(std::span<std::uint8_t> out, std::uint64_t address) {
  return transfer(out.data(), address, out.size(), ::process_vm_readv);
}

int copy_to_user(std::uint64_t address, std::span<const std::uint8_t> bytes) {
  return transfer(const_cast<std::uint8_t*>(bytes.data()), address, bytes.size(), ::process_vm_writev);
}

int check_user_range(std::uint64_t address, std::uint64_t length) {
  if (length == 0) return 0;
  auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  auto end = zur_common::checked_add(address, length);
  if (!end) return EFAULT;
  auto last = zur_common::checked_add(*end, page - 1);
  if (!last) return EFAULT;
  std::uint64_t first = address & ~(page - 1);
  std::uint64_t bytes = (*last & ~(page - 1)) - first;
  std::vector<unsigned char> resident(bytes / page);
  if (::mincore(reinterpret_cast<void*>(first), bytes, resident.data()) != 0) return EFAULT;
  return 0;
}

}  // namespace zur_sim::device
