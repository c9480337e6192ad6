# Lookups make no heap allocation once the state's buffers have grown,
# checked with a counting allocator (the test replaces malloc).
servdb_add_test(alloc_test LIBRARIES servdb_compile)
