# The compiled form's record decoder, on records written out byte by byte.
servdb_add_test(record_test LIBRARIES servdb_internal)
