# The compiled database: reader and writer.
# servdb_internal for the digest, which the writer shares with the library.
servdb_add_test(cdb_test
  LIBRARIES servdb_cdb servdb_writer servdb_internal)
