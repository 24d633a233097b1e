#pragma once
// Counts the heap allocations a benchmark makes through operator new: linking this replaces the global
// operator new of the program with one that counts.
#include <cstdint>

namespace benchsupport {

// Allocations through operator new since the program started, from every thread.
std::uint64_t allocations();

}  // namespace benchsupport
