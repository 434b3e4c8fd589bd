// Shared-memory blocks of the sync layer: mapping a block by name, robust
// process-shared mutexes inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <pthread.h>

namespace q9sync::detail {

// Maps the shared-memory object systemName of size bytes, creating it when it
// does not exist. init runs for the first opener only: until it has stored
// magic at *magicAt(block), every opener sees the block as new and runs it. Throws
// std::system_error when the object cannot be opened or mapped.
void* MapBlock(const std::string& systemName, std::size_t size, std::uint32_t* (*magicAt)(void*), std::uint32_t magic,
              void (*init)(void*));
void UnmapBlock(void* block, std::size_t size);

// A robust process-shared mutex: the death of its holder is seen by the next
// locker.
void InitRobustMutex(pthread_mutex_t* mutex);

// Locks a robust mutex, spinning a little before sleeping, as its holders keep
// it only for a few copies; after the death of its holder the mutex is made
// consistent and true is returned in ownerDied.
int LockRobust(pthread_mutex_t* mutex, bool* ownerDied = nullptr);

// A pause inside a spin loop.
void CpuRelax();

}  // namespace q9sync::detail
