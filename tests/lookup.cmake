# Unit tests of the lookup alone, against recording stand-ins of the
# primitives and of the compiled-database probe (defined in the test).
servdb_add_test(lookup_test LIBRARIES servdb_lookup)
