# CRC-32C: each implementation against a bit-serial reference, and what the
# check detects in a 4096-byte block.
servdb_add_test(crc32c_test LIBRARIES servdb_internal)
