// How much of this process's memory is resident, for tests that bound what an operation touches,
// and which of its addresses are mapped, for tests of storage given back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace unres::test {

// The bytes of this process's address space in memory now (its working set on Windows).
std::int64_t ResidentBytes();

// Whether any of the `size` bytes at `data` still belongs to this process's address space (mapped
// on Linux; reserved or committed on Windows).
bool AnyAddressIsMapped(const void* data, std::size_t size);

}  // namespace unres::test
