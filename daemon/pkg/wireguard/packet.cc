/*
 * Backs each Element with its own anonymous mapping and, on Reset, returns the pages past the
 * first to the system while the mapping stays usable.
 */
#include "wireguard/packet.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace holvane::wireguard {

namespace {

size_t pageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// With 4096-byte pages, 4097 gives 8192. Allocation and release share it so that munmap covers the
// whole mapping.
size_t roundUpToPage(size_t n) { return (n + pageSize() - 1) / pageSize() * pageSize(); }

}  // namespace

void* Element::operator new(size_t bytes) {
  void* p = ::mmap(nullptr, roundUpToPage(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void Element::operator delete(void* p, size_t bytes) { ::munmap(p, roundUpToPage(bytes)); }

void Element::Reset() {
  // What the packet may have touched: the datagram, or the plaintext with
  // the header, padding and tag around it.
  auto* base = reinterpret_cast<uint8_t*>(this);
  const size_t touched =
      static_cast<size_t>(data - base) + std::min(size, kMaxMessageSize) + kMessageTransportOverhead + kPaddingMultiple;
  // The first page holds the fields reset below, so it is kept.
  if (touched > pageSize()) {
    (void)::madvise(base + pageSize(), roundUpToPage(std::min(touched, sizeof(Element))) - pageSize(), MADV_DONTNEED);
  }
  size = 0;
  counter = 0;
  ok = false;
  // Dropping the references keeps a pooled element from prolonging their lifetime.
  keypair.reset();
  peer.reset();
  endpoint.reset();
}

}  // namespace holvane::wireguard
