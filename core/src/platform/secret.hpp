// Secrets of this process for the hashes that index untrusted text, so that
// nobody can prepare texts whose hashes collide.
#pragma once

#include <array>
#include <cstdint>

namespace zuv {

// Two random 64-bit words, drawn from the system's entropy on first use and
// the same for the rest of the process.
const std::array<std::uint64_t, 2>& process_secret();

// A seed of its own for each call: the secret stirred with a counter, so
// that seeds differ between calls and follow from nothing a caller sees.
// Cheap; opening the entropy device per call cost more than some calls' work.
std::uint64_t fresh_seed();

}  // namespace zuv
