// Test helpers of the memory crate: a fresh store in a temporary folder and a few raw reads.
#pragma once

#include "zerudur_memory/store/store.h"

#include "platform_test/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace zerudur_memory::test {

// Opens memory.db in `folder` with two readers (one recall permit); fails the test on error.
inline std::shared_ptr<store::MemoryStore> open_test_store(const std::filesystem::path& folder, unsigned processors = 2)
{
    if (auto registered = store::register_vector_extension(); !registered)
        ADD_FAILURE() << registered.error().to_string();
    auto opened = store::MemoryStore::open(folder / "memory.db", {.processor_count = processors});
    if (!opened) {
        ADD_FAILURE() << opened.error().to_string();
        return nullptr;
    }
    return *opened;
}

inline std::int64_t count_rows(store::MemoryStore& memory, const std::string& sql)
{
    auto lease = memory.reader();
    auto statement = lease.connection().prepare(sql);
    if (!statement) {
        ADD_FAILURE() << statement.error().to_string();
        return -1;
    }
    if (auto step = statement->step(); !step) {
        ADD_FAILURE() << step.error().to_string();
        return -1;
    }
    return statement->column_int64(0);
}

} // namespace zerudur_memory::test
