// Seams through which tests make the machine fail the way it does in the field, at a moment
// they choose: memory running out while a picture is processed, a disk filling up while a file
// is written. Production code never sets them; each costs one relaxed atomic load where it is
// consulted.
#pragma once

namespace lumivex::fault_seams {

// While set, every allocation of a large picture buffer (LargeBufferAllocator) throws
// std::bad_alloc, as it does when the memory is exhausted.
void failLargeBufferAllocations(bool fail) noexcept;

// While set (a path such as "/dev/full", which refuses every write with ENOSPC), the data of
// every new pending file goes to this device instead of the file, which is still created,
// and removed, in its folder as usual. Null switches the redirection off.
void redirectPendingFileData(const char* devicePath) noexcept;

}  // namespace lumivex::fault_seams
