# The text form: the line parser alone, and the scan through the primitives.
servdb_add_test(text_test LIBRARIES servdb_internal)
